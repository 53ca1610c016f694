// A flag of the calling thread set while one of these lives, and put back
// as it was when it ends, so that scopes of the same flag nest.
//
// Threads: one object per scope, on the thread whose flag it sets.
#pragma once

#include <utility>

namespace quorvel {

class ScopedFlag {
 public:
  explicit ScopedFlag(bool& flag) : flag_(flag), before_(std::exchange(flag, true)) {}
  ~ScopedFlag() { flag_ = before_; }
  ScopedFlag(const ScopedFlag&) = delete;
  ScopedFlag& operator=(const ScopedFlag&) = delete;

 private:
  bool& flag_;
  bool before_;
};

}  // namespace quorvel

// A reading scope for records whose reading must name the key it refuses,
// wherever they are read from (a model's reply, an interface's argument).
//
// Threads: the scope is the calling thread's; it nests.
#pragma once

namespace quorvel::json {

// While alive on a thread (and no `QuietInput` is), "unknown field" and
// "unknown variant" name the key or word met whatever it holds, control
// characters escaped; values met stay undescribed.
class NamedKeys {
 public:
  NamedKeys();
  ~NamedKeys();
  NamedKeys(const NamedKeys&) = delete;
  NamedKeys& operator=(const NamedKeys&) = delete;

 private:
  bool outer_;
};

}  // namespace quorvel::json

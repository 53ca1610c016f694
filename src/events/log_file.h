// File helpers shared by the session event log and the parse-failure log
// (internal to this area): an owned descriptor and a whole-buffer write.
// Used by one thread at a time per descriptor.
#pragma once

#include <unistd.h>

#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/result.h"

namespace quorvel::events {

// The log target of the store's warnings about stored lines.
using log::kStoreLogTarget;

}  // namespace quorvel::events

namespace quorvel::events::detail {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Writes every byte, repeating partial writes; a write that takes nothing
// fails with "write zero".
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace quorvel::events::detail

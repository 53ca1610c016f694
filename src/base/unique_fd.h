// Owns one file descriptor and closes it when dropped. Move-only; not shared
// between threads without a lock.
#pragma once

#include <unistd.h>

#include <string_view>
#include <utility>

#include "base/result.h"

namespace quorvel {

// Writes every byte of `bytes` to a blocking descriptor, retrying after
// signals; a write that makes no progress is the error "failed to write
// whole buffer".
Result<void> write_all(int fd, std::string_view bytes);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // `write_all` above, on this descriptor.
  Result<void> write_all(std::string_view bytes) const { return quorvel::write_all(fd_, bytes); }
  // Closes now, reporting what close reports (a delayed write error).
  Result<void> close();

 private:
  int fd_ = -1;
};

}  // namespace quorvel

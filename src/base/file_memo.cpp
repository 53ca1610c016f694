#include "base/file_memo.h"

#include <sys/stat.h>

#include <algorithm>

namespace quorvel {
namespace {

std::int64_t nanoseconds_of(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{info.st_dev, info.st_ino, static_cast<std::int64_t>(info.st_size),
                   nanoseconds_of(info.st_mtim), nanoseconds_of(info.st_ctim)};
}

bool file_settled(const FileStamp& stamp, Clock::WallTime now) {
  const auto newest = std::chrono::nanoseconds(std::max(stamp.modified_ns, stamp.changed_ns));
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  return now_ns - newest >= kFileSettledAfter;
}

}  // namespace quorvel

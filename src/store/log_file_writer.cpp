/*
 * Gathers lines in memory and writes them in large pieces to a newly created file; `finish` must
 * be the last call, since it writes the remainder, flushes and closes, and a writer dropped
 * earlier loses what is still buffered.
 */
#include "store/log_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::store {
namespace {

constexpr std::size_t kFlushBytes = 1 << 20;

}  // namespace

Result<LogFileWriter> LogFileWriter::create(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) return fail_errno(errno);
  // The mode given to open is masked by the umask; make sure it is exactly 0600.
  if (::fchmod(file.get(), 0600) != 0) return fail_errno(errno);
  return LogFileWriter(std::move(file));
}

Result<void> LogFileWriter::line(std::string_view line) {
  buffer_.append(line);
  return end_line();
}

Result<void> LogFileWriter::end_line() {
  buffer_.push_back('\n');
  return flush_when_full();
}

Result<void> LogFileWriter::flush_when_full() {
  // Tested only after a whole line, so the buffer can pass the limit by up to that line's length.
  if (buffer_.size() < kFlushBytes) return ok();
  QV_TRY_VOID(file_.write_all(buffer_));
  buffer_.clear();
  return ok();
}

Result<void> LogFileWriter::finish() {
  QV_TRY_VOID(file_.write_all(buffer_));
  buffer_.clear();
  if (::fsync(file_.get()) != 0) return fail_errno(errno);
  return file_.close();
}

}  // namespace quorvel::store

/*
 * Reads and saves whole text documents for two commands, `read_doc` and `save_doc`. `read_limited`
 * serves the viewer's read, the comparison with the expected text and the backup before an
 * in-place write, so one size limit holds for all three. `save_document` refuses what it can
 * before it writes, then works on a temporary file until the rename, its last step that can fail
 * the save. A stale file is not an error: it comes back as a string, just as a finished save does.
 */
#include "projects/files/documents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/desktop/trash.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kDocsLogTarget = "qib_lib::docs";

Error errno_error() { return Error::from_errno(errno); }

// At most one byte past the limit, so a file that grew still says so.
Result<std::string> read_limited(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_error());
  std::string bytes;
  char buffer[65536];
  // The loop runs on at exactly the limit: 1,048,576 bytes fill the buffer 16 times, and one more
  // read must find the end. Any byte it finds instead makes the text too large.
  while (bytes.size() <= kDocumentLimit) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Taken before `close`, which may change errno.
      Error error = errno_error();
      ::close(fd);
      return fail(std::move(error));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (bytes.size() > kDocumentLimit) return fail(std::string(kDocumentTooLarge));
  return bytes;
}

Result<void> write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    // A short write goes round again with the rest. Zero bytes counts as a failure, since the loop
    // would otherwise make no progress.
    if (put <= 0)
      return fail(put < 0 ? errno_error() : Error::message("the write accepted no bytes"));
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return ok();
}

// The folder refuses new files: the text goes over the file in place, and
// the old text is put back when that write fails.
Result<std::string> save_in_place(const fs::path& target, std::string_view text) {
  // Must come before the open, whose O_TRUNC empties the file. If this read fails, there is no old
  // text to put back.
  auto before = read_limited(target);
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error());
  auto written = write_whole(fd, text);
  if (!written && before) {
    (void)::ftruncate(fd, 0);
    (void)::lseek(fd, 0, SEEK_SET);
    (void)write_whole(fd, *before);
  }
  ::close(fd);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::string("saved");
}

}  // namespace

Result<std::string> read_document(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(std::string(kNoFileHere));
  if (!S_ISREG(info.st_mode)) return fail(std::string(kNothingToShow));
  // An early refusal by the reported size; `read_limited` still counts the bytes, as the file may
  // grow after this check.
  if (static_cast<std::uint64_t>(info.st_size) > kDocumentLimit)
    return fail(std::string(kDocumentTooLarge));
  std::string bytes = QV_TRY(read_limited(path));
  if (!text::is_valid_utf8(bytes)) return fail(std::string(kNotUtf8));
  return bytes;
}

Result<std::string> save_document(const fs::path& path, std::string_view text,
                                  const std::optional<std::string>& expect,
                                  const DocumentTrash& move_to_trash) {
  if (text.size() > kDocumentLimit) return fail(std::string(kDocumentTooLarge));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(std::string(kNoFileHere));
  if (!S_ISREG(info.st_mode)) return fail(std::string(kNothingToSaveOver));
  // Without `expect` the save is forced. The comparison is byte for byte, and a file that cannot
  // be read, or is over the limit, gives an error rather than "stale".
  if (expect) {
    const std::string current = QV_TRY(read_limited(path));
    if (current != *expect) return std::string("stale");
  }
  std::error_code error;
  // Links are resolved first: a rename onto a link would replace the link, not the file it points
  // to. The temporary file then lies in the real file's folder, as a rename cannot cross file
  // systems.
  const fs::path target = fs::canonical(path, error);
  if (error) return fail(Error::from_errno(error.value()));
  struct stat kept {};
  if (::stat(target.c_str(), &kept) != 0) return fail(errno_error());
  if (!target.has_parent_path() || !target.has_filename())
    return fail(std::string(kNothingToSaveOver));
  const fs::path temporary =
      target.parent_path() /
      ("." + text::to_valid_utf8(target.filename().string()) + "." + uuid_v7() + ".save");
  // O_EXCL refuses a name that exists, and 0600 keeps the text to its owner until the old file's
  // mode is copied.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Only a permission refusal leads to the in-place write; another error, such as a full disk,
    // leaves the target as it was.
    if (errno == EACCES || errno == EPERM) return save_in_place(target, text);
    return fail(errno_error());
  }
  // `step` keeps the first failure and later steps are skipped, except `close`, which must run
  // either way. The flush comes before the rename, so that the name does not move to data not yet
  // on disk.
  Result<void> step = write_whole(fd, text);
  if (step && ::fsync(fd) != 0) step = fail(errno_error());
  if (::close(fd) != 0 && step) step = fail(errno_error());
  if (step && ::chmod(temporary.c_str(), kept.st_mode & 07777) != 0) step = fail(errno_error());
  if (step && ::rename(temporary.c_str(), target.c_str()) != 0) step = fail(errno_error());
  // The target still holds its old text here. The caller gets the error of the failed step even
  // when the move to Trash fails too.
  if (!step) {
    if (auto trashed = move_to_trash(temporary); !trashed) {
      log::warn(kDocsLogTarget, "[docs] could not move {} to Trash: {}", temporary.string(),
                trashed.error().text());
    }
    return std::unexpected(std::move(step.error()));
  }
  // The new text is already in place, so a failed folder sync is logged and the save still counts.
  if (auto synced = sync_parent_dir(target); !synced) {
    log::warn(kDocsLogTarget, "[docs] could not sync {}: {}", target.parent_path().string(),
              synced.error().text());
  }
  return std::string("saved");
}

void add_document_commands(std::vector<command::Command>& commands) {
  namespace arg = command::arg;
  commands.push_back(command::make_command(
      "read_doc", command::CommandKind::kAsynchronous,
      [](std::string path) { return read_document(path); }, arg::text("path")));
  commands.push_back(command::make_command(
      "save_doc", command::CommandKind::kAsynchronous,
      [](std::string path, std::string text, std::optional<std::string> expect) {
        return save_document(path, text, expect,
                             [](const fs::path& p) { return desktop::move_to_trash(p); });
      },
      arg::text("path"), arg::text("text"), arg::optional_text("expect")));
}

}  // namespace quorvel::projects

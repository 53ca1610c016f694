/*
 * Saves Markdown text at an absolute path by replacing the target in one step, so a reader finds
 * either the old content or the complete new one. export_transcript first checks the path, then
 * looks at what stands there, writes a temporary sibling and renames it over the target. Refusals
 * by check_target come back as they are; later failures are wrapped by not_saved, and a failed
 * stage or rename removes the sibling.
 */
#include "session/export_transcript.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/atomic_file.h"
#include "base/ids.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace quorvel::session {
namespace {

namespace fs = std::filesystem;

// Folds only A to Z, so "MD" equals "md" whatever the locale, and all other bytes must match
// exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The text after the last "." of a file name; none for "..", for a name
// whose only "." is its first character, and for a name without one.
std::optional<std::string_view> extension_of(std::string_view name) {
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // The last dot counts: "a.b.md" gives "md". "notes." gives an empty extension, which
  // check_target refuses.
  return name.substr(dot + 1);
}

Result<void> check_target(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail(std::string(kChooseTranscriptPlace));
  auto slash = path.rfind('/');
  std::string_view name = path.substr(slash + 1);
  auto extension = name.empty() || name == "." ? std::nullopt : extension_of(name);
  if (!extension || !text::is_valid_utf8(*extension) ||
      !(ascii_equal_ignoring_case(*extension, "md") ||
        ascii_equal_ignoring_case(*extension, "markdown")))
    return fail(std::string(kTranscriptNotMarkdown));
  std::error_code error;
  const fs::path parent = fs::path(path).parent_path();
  // The error_code overload doesn't throw; a folder that can't be examined counts as missing.
  if (!fs::is_directory(parent, error)) return fail(std::string(kTranscriptFolderMissing));
  return ok();
}

std::unexpected<Error> not_saved(std::string_view reason) {
  return fail(fmt::format(fmt::runtime(kTranscriptNotSaved), reason));
}

// The new content in a hidden sibling, synchronised; the sibling's mode is
// the old file's, or what the user's umask gives a new one.
Result<void> stage(const fs::path& temporary, std::string_view markdown,
                   std::optional<mode_t> mode) {
  UniqueFd file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file.valid()) return fail_errno(errno);
  // fchmod ignores the umask, so the old permissions are kept exactly. The mask drops the file
  // type bits: 0100640 becomes 0640.
  if (mode && ::fchmod(file.get(), *mode & 07777) != 0) return fail_errno(errno);
  QV_TRY_VOID(file.write_all(markdown));
  // Synchronised before the rename, so that the target's name is not given to content still
  // unwritten after a crash.
  if (::fsync(file.get()) != 0) return fail_errno(errno);
  return file.close();
}

}  // namespace

Result<void> export_transcript(std::string_view path, std::string_view markdown) {
  QV_TRY_VOID(check_target(path));
  const fs::path target{std::string(path)};
  struct stat existing {};
  std::optional<mode_t> mode;
  // lstat sees a link itself, where stat would follow it and the rename would then replace the
  // link. ENOENT just means a new file.
  if (::lstat(target.c_str(), &existing) == 0) {
    if (S_ISLNK(existing.st_mode)) return not_saved(kTranscriptTargetIsLink);
    if (!S_ISREG(existing.st_mode)) return not_saved(std::strerror(EISDIR));
    mode = existing.st_mode;
  } else if (errno != ENOENT) {
    return not_saved(std::strerror(errno));
  }
  // Kept in the target's own folder because rename can't cross file systems.
  const fs::path temporary =
      target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().native(), uuid_v4());
  if (auto staged = stage(temporary, markdown, mode); !staged) {
    ::unlink(temporary.c_str());
    return not_saved(staged.error().text());
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    return not_saved(std::strerror(error));
  }
  // The rename is in place; a failed directory sync only weakens durability.
  (void)sync_parent_dir(target);
  return ok();
}

}  // namespace quorvel::session

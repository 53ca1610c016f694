/*
 * Turns a stored picture into a path to display, making a reduced PNG when the picture is too
 * large. `render_thumbnail` resolves both paths, checks where the picture lies, reads its size and
 * reuses a fresh thumbnail before it decodes anything. Decoding runs outside the write lock; the
 * second freshness test, the write and the rename run inside it. `make_thumbnail` adds the permit
 * and turns exceptions into errors, and `thumbnail_job` logs failures for background callers.
 */
#include "thumbnails/thumbnails.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <optional>
#include <semaphore>
#include <system_error>

#include "attachments/picture_codec.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "thumbnails/log_targets.h"

namespace quorvel::thumbnails {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kThumbnailsFolder = "thumbnails";
constexpr std::string_view kClipboardFolder = "clipboard";

// A function-local static is set up once, on first use, even when several threads arrive together.
std::counting_semaphore<kThumbnailPermits>& job_permits() {
  static std::counting_semaphore<kThumbnailPermits> permits(kThumbnailPermits);
  return permits;
}

std::mutex& write_lock() {
  static std::mutex lock;
  return lock;
}

// Gives the permit back however the job ends.
struct Permit {
  Permit() { job_permits().acquire(); }
  ~Permit() { job_permits().release(); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
};

std::optional<struct timespec> modified_at(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mtim;
}

// Both times read and the thumbnail's not earlier than the picture's.
bool is_fresh(const fs::path& thumbnail, const fs::path& picture) {
  auto made = modified_at(thumbnail);
  auto changed = modified_at(picture);
  if (!made || !changed) return false;
  // Nanoseconds count only when the seconds are equal: 101 s 0 ns is fresh against 100 s 900 ns,
  // and two identical times are fresh too.
  if (made->tv_sec != changed->tv_sec) return made->tv_sec > changed->tv_sec;
  return made->tv_nsec >= changed->tv_nsec;
}

// `canonical` follows symbolic links, removes ".." and fails for a missing path, so `stored_name`
// compares real locations.
Result<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  auto canonical = fs::canonical(path, error);
  if (error) return fail(Error::from_errno(error.value()));
  return canonical;
}

Result<void> write_whole(const fs::path& path, std::string_view bytes) {
  // `O_NOFOLLOW` makes the open fail when the last part of the path is a symbolic link, so the
  // bytes do not land in the link's target.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) return fail_errno(errno);
  QV_TRY_VOID(file.write_all(bytes));
  // `release` gives up ownership first, so the descriptor is not closed a second time by `file`,
  // and the close's own error can be returned.
  if (::close(file.release()) != 0) return fail_errno(errno);
  return ok();
}

// The session folder and file name below the attachments directory.
struct StoredName {
  std::string session;
  std::string file;
};

Result<StoredName> stored_name(const fs::path& attachments, const fs::path& picture) {
  // Compares whole path components, so "/a/att2/x" is not below "/a/att". For "/a/att/s1/p.png"
  // the rest is "s1" and "p.png"; a file inside "s1/thumbnails" leaves three parts and is refused,
  // so thumbnails get no thumbnails of their own.
  auto [end, at] =
      std::mismatch(attachments.begin(), attachments.end(), picture.begin(), picture.end());
  if (end != attachments.end()) return fail(std::string(kOnlyArchived));
  std::vector<std::string> rest;
  for (; at != picture.end(); ++at) rest.push_back(at->string());
  if (rest.size() != 2) return fail(std::string(kOnlySessionsOwn));
  if (!text::is_valid_utf8(rest[0])) return fail(std::string(kSessionNotUtf8));
  // Tested before the id check so that pasted pictures get their own message.
  if (rest[0] == kClipboardFolder) return fail(std::string(kPastedNotThumbnailed));
  QV_TRY_VOID(check_session_id(rest[0]));
  if (!text::is_valid_utf8(rest[1])) return fail(std::string(kFileNameNotUtf8));
  return StoredName{std::move(rest[0]), std::move(rest[1])};
}

}  // namespace

std::string thumbnail_file_name(std::string_view picture_name) {
  // Keeps the picture's extension: "cat.jpg" becomes "cat.jpg.640.png", which cannot clash with
  // the thumbnail of "cat.png".
  return fmt::format("{}.{}.png", picture_name, kThumbnailSide);
}

std::string partial_file_name(std::string_view picture_name) {
  return fmt::format("{}.{}.partial", picture_name, kThumbnailSide);
}

Result<fs::path> render_thumbnail(const fs::path& attachments_dir, const fs::path& picture_path) {
  auto attachments = resolved(attachments_dir);
  if (!attachments) return fail(attachments.error().context(std::string(kNoAttachmentsDirectory)));
  auto picture = resolved(picture_path);
  if (!picture) return fail(picture.error().context(std::string(kPictureNotOnDisk)));
  auto name = QV_TRY(stored_name(*attachments, *picture));

  auto size = QV_TRY(attachments::probe_picture_file(*picture));
  // The longer side decides: 640x480 is returned as it is, 641x100 is shrunk. The path returned is
  // the resolved one.
  if (std::max(size.width, size.height) <= kThumbnailSide) return *picture;
  const fs::path folder = *attachments / name.session / kThumbnailsFolder;
  const fs::path thumbnail = folder / thumbnail_file_name(name.file);
  if (is_fresh(thumbnail, *picture)) return thumbnail;

  auto png = QV_TRY(attachments::shrink_picture_file_to_png(*picture, kThumbnailSide));
  std::lock_guard lock(write_lock());
  // Another job may have written it while this one decoded.
  if (is_fresh(thumbnail, *picture)) return thumbnail;
  // A thumbnail shows what its picture shows: private to the user, as the
  // picture is.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno);
  // The fixed name works because the write lock lets one job at a time use it within the process;
  // a leftover from an earlier failure is truncated.
  const fs::path partial = folder / partial_file_name(name.file);
  QV_TRY_VOID(write_whole(partial, png));
  if (::rename(partial.c_str(), thumbnail.c_str()) != 0) return fail_errno(errno);
  return thumbnail;
}

Result<fs::path> make_thumbnail(const fs::path& attachments, const fs::path& picture) {
  // Held until the function returns, so decoding and any wait for the write lock count against the
  // limit.
  Permit permit;
  try {
    return render_thumbnail(attachments, picture);
  } catch (const std::exception& fault) {
    return fail(
        Error::with_cause(std::string(kThumbnailThreadPanicked), Error::message(fault.what())));
  }
}

void thumbnail_job(const fs::path& attachments, const fs::path& picture) {
  auto made = make_thumbnail(attachments, picture);
  if (!made)
    log::debug(kThumbnailsLogTarget, "[thumbnail] {}: {}", picture.string(), made.error().chain());
}

}  // namespace quorvel::thumbnails

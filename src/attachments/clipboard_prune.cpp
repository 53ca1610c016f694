/*
 * Moves outdated clipboard pictures to the Trash in two stages: they are first renamed into a new
 * staging folder, which is then handed over as a whole. Because that folder's name has a fixed
 * prefix, a later run can find it again if the handover failed. Leftovers are dealt with before
 * new pictures are looked at, and an error there ends the run.
 */
#include "attachments/clipboard_prune.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "base/ids.h"

namespace quorvel::attachments {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = "clipboard-expired-";

Error os_error(const std::error_code& error) { return Error::from_errno(error.value()); }

}  // namespace

Result<std::size_t> prune_clipboard_pictures(const fs::path& app_dir,
                                             std::chrono::system_clock::time_point now,
                                             const TrashMove& move_to_trash) {
  const fs::path attachments = app_dir / "attachments";
  std::error_code error;
  // Staging folders of earlier runs whose Trash move failed.
  std::vector<fs::path> left;
  for (fs::directory_iterator it(attachments, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->path().filename().string().starts_with(kStagingPrefix)) continue;
    std::error_code type_error;
    // `symlink_status` does not follow links, so a link bearing the prefix is not taken for a
    // staging folder.
    if (it->symlink_status(type_error).type() == fs::file_type::directory)
      left.push_back(it->path());
  }
  // A missing attachments folder simply means there are no leftovers.
  if (error && error != std::errc::no_such_file_or_directory) return fail(os_error(error));
  // Stopping at the first failure keeps staging folders from piling up, since no new one is made
  // while an old one cannot be moved.
  for (const fs::path& folder : left) QV_TRY_VOID(move_to_trash(folder));

  const fs::path clipboard = attachments / "clipboard";
  const auto cutoff = now - kClipboardPictureAge;
  std::vector<fs::path> old;
  error.clear();
  for (fs::directory_iterator it(clipboard, error), end; !error && it != end; it.increment(error)) {
    struct stat info {};
    // `lstat` looks at the entry itself, so links and folders are passed over, as is an entry that
    // vanished after being listed.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(info.st_mtim.tv_sec) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // Strictly older: the limit is 2,592,000 seconds, or 30 times 86,400, and a picture of exactly
    // that age stays.
    if (modified < cutoff) old.push_back(it->path());
  }
  // No clipboard folder is nothing to prune; any other failure is reported.
  if (error == std::errc::no_such_file_or_directory) return std::size_t{0};
  // Checked before anything is moved, so a listing that broke off halfway leaves the pictures it
  // had found in place.
  if (error) return fail(os_error(error));
  // Returning here avoids sending an empty staging folder to the Trash.
  if (old.empty()) return std::size_t{0};

  const fs::path staging = attachments / (std::string(kStagingPrefix) + uuid_v7());
  if (!fs::create_directory(staging, error) || error) return fail(os_error(error));
  std::size_t moved = 0;
  for (const fs::path& picture : old) {
    std::error_code rename_error;
    // Staging lies under the same attachments folder, so this is normally a plain rename. A
    // picture that cannot be moved stays where it is, uncounted, and the rest go on.
    fs::rename(picture, staging / picture.filename(), rename_error);
    if (!rename_error) ++moved;
  }
  // On failure the count is lost and the staged pictures remain in their folder for the next run,
  // which does not include them in its own count.
  QV_TRY_VOID(move_to_trash(staging));
  return moved;
}

}  // namespace quorvel::attachments

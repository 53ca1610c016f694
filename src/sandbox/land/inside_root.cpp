/*
 * Confines path access to a root by checking the relative text first and then opening one
 * component at a time, each relative to the descriptor of the folder before it.
 * open_folder_below_root does the walk and leaves the last component unopened;
 * open_file_below_root opens that one. Failed opens go through refuse_at, which tells a link from
 * other errors.
 */
#include "sandbox/land/inside_root.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "git/runner.h"
#include "sandbox/land/workspace_path.h"
#include "store/delete_session.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;

Error link_refusal(const fs::path& root, std::string_view walked) {
  return Error::refused(
      fmt::format("refusing a link at {}", (root / std::string(walked)).string()));
}

// ELOOP and ENOTDIR from an O_NOFOLLOW open are what a link in the way
// gives; the refusal names it only when it really is one.
Result<void> refuse_at(int folder, const std::string& name, int error, const fs::path& root,
                       std::string_view walked) {
  // The caller's errno comes in as an argument because fstatat may overwrite it.
  struct stat info {};
  if ((error == ELOOP || error == ENOTDIR || error == EMLINK) &&
      ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
    return fail(link_refusal(root, walked));
  // There is no success path here, and both callers rely on that: after the call they go on as if
  // the descriptor were valid.
  return fail(Error::from_errno(error));
}

}  // namespace

void isolated_git_command(process::Command& command) { git::isolate_git_command(command); }

Result<std::filesystem::path> resolve_inside_root(const std::filesystem::path& root,
                                                  std::string_view relative) {
  QV_TRY_VOID(check_workspace_path(relative));
  // With the path checked, the store's walk sees only plain components.
  return store::resolve_inside_root(root, relative);
}

Result<FolderBelowRoot> open_folder_below_root(const fs::path& root, std::string_view relative,
                                               bool make_folders) {
  QV_TRY_VOID(check_workspace_path(relative));
  // No O_NOFOLLOW here: the root itself may be reached through a link.
  UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail(Error::from_errno(errno));
  std::size_t start = 0;
  // For "a/b/c.txt" the loop opens "a", then "b" inside it, and returns b's descriptor with
  // "c.txt". A path without a slash returns the root's descriptor at once.
  while (true) {
    const std::size_t slash = relative.find('/', start);
    std::string name(relative.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return FolderBelowRoot{std::move(folder), std::move(name)};
    const std::string_view walked = relative.substr(0, slash);
    // O_PATH with O_NOFOLLOW alone would open the link itself; O_DIRECTORY makes that fail.
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(folder.get(), name.c_str(), kFlags));
    if (!next.valid() && errno == ENOENT && make_folders) {
      // EEXIST means someone else made the name first. The second open uses the same flags, so a
      // link that took the name is still refused.
      if (::mkdirat(folder.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(Error::from_errno(errno));
      next.reset(::openat(folder.get(), name.c_str(), kFlags));
    }
    if (!next.valid()) QV_TRY_VOID(refuse_at(folder.get(), name, errno, root, walked));
    folder = std::move(next);
    start = slash + 1;
  }
}

Result<UniqueFd> open_file_below_root(const fs::path& root, std::string_view relative) {
  auto place = QV_TRY(open_folder_below_root(root, relative, false));
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
  UniqueFd file(::openat(place.folder.get(), place.name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) QV_TRY_VOID(refuse_at(place.folder.get(), place.name, errno, root, relative));
  return file;
}

}  // namespace quorvel::sandbox

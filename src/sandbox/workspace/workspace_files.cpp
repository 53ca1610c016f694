/*
 * Collects a project's files into a `FileTree` of base64 text, either from the working folder or
 * from one commit. For the working folder, `Collector` asks git for the names in each repository,
 * reads the files itself and queues nested repositories it meets. For a commit, libgit2 walks the
 * tree and hands each entry to `visit_commit_entry`, with a `CommitWalk` carrying the result. Both
 * ways leave out links and names that look like credentials, and stop at the first limit passed.
 */
#include "sandbox/workspace/workspace_files.h"

#include <fmt/format.h>
#include <git2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/runtime/bounded_pool.h"
#include "sandbox/land/credential_names.h"
#include "sandbox/land/inside_root.h"
#include "sandbox/land/libgit2.h"
#include "sandbox/workspace/bounded_read.h"
#include "sandbox/workspace/transfer_limits.h"
#include "sandbox/workspace/workspace_git.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;

// The pieces are views into `bytes`, which must outlive them. A closing NUL adds no empty piece:
// "a\0b\0" gives "a" and "b", and so does "a\0b".
std::vector<std::string_view> split_at_nul(std::string_view bytes) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    pieces.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// The paths the index dump records as nested repositories (mode 160000).
std::set<std::string, std::less<>> gitlink_paths(std::string_view stage_dump) {
  std::set<std::string, std::less<>> links;
  for (auto record : split_at_nul(stage_dump)) {
    // A record reads "160000 <object id> <stage>", a tab, then the path. The first tab ends the
    // fixed part, so a tab inside the path is kept.
    if (record.size() <= 6 || !record.starts_with("160000 ")) continue;
    auto tab = record.find('\t');
    if (tab != std::string_view::npos) links.emplace(record.substr(tab + 1));
  }
  return links;
}

// lstat; nullopt when nothing is there.
Result<std::optional<struct stat>> stat_without_following(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return std::optional<struct stat>(info);
  // ENOTDIR means that a parent of the path is now a file, so the listed entry is gone just as
  // with ENOENT.
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
  return fail(Error::from_errno(errno));
}

// Serves one run, which moves `tree_` out at its end. The tree and the byte total span the root
// and its nested repositories, so the limits hold for the whole project and not per repository.
class Collector {
 public:
  explicit Collector(fs::path root) : root_(std::move(root)) {}

  Result<FileTree> run() {
    std::vector<std::string> stack{""};
    std::set<std::string> visited;
    while (!stack.empty()) {
      std::string prefix = std::move(stack.back());
      stack.pop_back();
      // A repository queued twice is listed once. The root, with the empty prefix, is counted as
      // one of the repositories.
      if (!visited.insert(prefix).second) continue;
      if (visited.size() > kMaxTransferRepositories) return fail(too_many_repositories_text());
      QV_TRY_VOID(list_repository(prefix, stack));
    }
    QV_TRY_VOID(validate_transfer_files(tree_));
    return std::move(tree_);
  }

 private:
  Result<void> list_repository(const std::string& prefix, std::vector<std::string>& stack) {
    const fs::path dir = prefix.empty() ? root_ : QV_TRY(resolve_inside_root(root_, prefix));
    // The listing and the index dump run at the same time.
    auto dump = runtime::in_fanout([&dir] {
      return run_workspace_git(dir, {"ls-files", "--stage", "-z"});
    });
    // Tracked files are listed even if an ignore rule matches them; untracked ones only if none
    // does.
    auto listing =
        run_workspace_git(dir, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
    auto stage = dump.get();
    if (!listing || !stage) {
      Error cause = !listing ? listing.error() : stage.error();
      std::string context = prefix.empty()
                                ? std::string(kSandboxNeedsGitProject)
                                : fmt::format("Cannot read nested repository {}", prefix);
      return fail(Error::with_cause(std::move(context), std::move(cause)));
    }
    const auto gitlinks = gitlink_paths(*stage);
    for (auto piece : split_at_nul(*listing)) {
      if (piece.empty()) continue;
      if (!text::is_valid_utf8(piece)) return fail(std::string(kWorkspaceNameNotUtf8));
      // Git lists an untracked nested repository as "lib/"; without the slash it has the same form
      // as a tracked one.
      if (piece.ends_with('/')) piece.remove_suffix(1);
      const std::string relative =
          prefix.empty() ? std::string(piece) : prefix + "/" + std::string(piece);
      // Skipped before the disk is looked at, so the content is never read. The test sees the path
      // from the project's root, not just the part inside this repository.
      if (names_a_credential(relative)) continue;
      // The index dump names paths relative to its own repository, so the lookup takes `piece` and
      // not `relative`.
      QV_TRY_VOID(take_entry(relative, gitlinks.contains(piece), stack));
    }
    return ok();
  }

  Result<void> take_entry(const std::string& relative, bool is_gitlink,
                          std::vector<std::string>& stack) {
    auto found = stat_without_following(root_ / relative);
    if (!found)
      return fail(Error::with_cause(fmt::format("Cannot read {}", relative), found.error()));
    if (!*found) {
      // A nested repository missing from disk is an error and not a deletion: skipping it would
      // silently leave a part of the project out of the copy.
      if (is_gitlink) return fail(nested_not_checked_out_text(relative));
      return ok();  // tracked, but deleted from the working tree
    }
    const auto mode = (*found)->st_mode;
    if (S_ISLNK(mode)) return ok();
    if (S_ISDIR(mode)) return take_nested_repository(relative, stack);
    return take_file(relative);
  }

  Result<void> take_nested_repository(const std::string& relative,
                                      std::vector<std::string>& stack) {
    const fs::path dir = QV_TRY(resolve_inside_root(root_, relative));
    // Inside a folder that is no repository of its own, git answers the enclosing one. An empty
    // submodule folder "lib" therefore reports the project's root, and the comparison below finds
    // that it was not checked out.
    auto top = run_workspace_git(dir, {"rev-parse", "--show-toplevel"});
    if (!top) {
      return fail(Error::with_cause(fmt::format("Cannot open nested repository {}", relative),
                                    top.error()));
    }
    if (!text::is_valid_utf8(*top)) return fail(std::string(kRepositoryPathNotUtf8));
    if (top->ends_with('\n')) top->pop_back();
    std::error_code error;
    // Both sides are made canonical, so a link on the way to the project does not make one folder
    // look like two.
    const fs::path top_level = fs::canonical(*top, error);
    if (error) return fail(Error::from_errno(error.value()));
    const fs::path itself = fs::canonical(dir, error);
    if (error) return fail(Error::from_errno(error.value()));
    if (top_level != itself) return fail(nested_not_checked_out_text(relative));
    // Only queued here; `run` lists it later, which keeps deep nesting off the call stack.
    stack.push_back(relative);
    return ok();
  }

  Result<void> take_file(const std::string& relative) {
    if (tree_.contains(relative)) return ok();  // listed twice, as an unmerged entry is
    // Comes after the duplicate test, so a path listed twice does not count twice towards the
    // limit.
    if (tree_.size() >= kMaxTransferFiles) return fail(too_many_files_text());
    const fs::path path = QV_TRY(resolve_inside_root(root_, relative));
    // Read through descriptors from the root down, so a link swapped in
    // after the walk above cannot lead outside the project.
    auto opened = open_file_below_root(root_, relative);
    // The file was there for the `lstat` but is gone now, and is treated like one deleted earlier.
    if (!opened && opened.error().os_error() == ENOENT) return ok();
    UniqueFd fd = QV_TRY(std::move(opened));
    struct stat found {};
    // Asks the open descriptor, so type, size and execute bits belong to the very file that is
    // read below, whatever now stands at the path.
    if (::fstat(fd.get(), &found) != 0) return fail(Error::from_errno(errno));
    if (!S_ISREG(found.st_mode))
      return fail(fmt::format("{} is not a regular file", path.string()));
    if (static_cast<std::uint64_t>(found.st_size) > kMaxTransferFileBytes) {
      return fail(file_too_large_text(relative));
    }
    // The size above may be out of date by now, so the read keeps the limit itself and answers
    // nothing if the file has grown past it.
    auto bytes = QV_TRY(read_at_most(fd.get(), kMaxTransferFileBytes));
    if (!bytes) return fail(fmt::format("{} grew beyond the transfer limit", relative));
    total_ += bytes->size();
    if (total_ > kMaxTransferTotalBytes) return fail(total_too_large_at_text(relative));
    // One execute bit, whether for owner, group or others, makes the file executable in the copy.
    tree_.emplace(relative, File{hash::base64_encode(*bytes), (found.st_mode & 0111) != 0});
    return ok();
  }

  fs::path root_;
  FileTree tree_;
  std::uint64_t total_ = 0;
};

// State passed through libgit2's single payload pointer. The callback can return only a number, so
// the full error travels in `error`. The two raw pointers are borrowed from
// `collect_commit_files`, which keeps their owners alive during the walk.
struct CommitWalk {
  git_repository* repository = nullptr;
  git_odb* odb = nullptr;
  FileTree tree;
  std::uint64_t total = 0;
  std::optional<Error> error;
};

Result<void> take_blob(CommitWalk& walk, const std::string& path, const git_tree_entry* entry) {
  if (names_a_credential(path)) return ok();
  if (walk.tree.size() >= kMaxTransferFiles) return fail(too_many_files_text());
  const git_oid* id = git_tree_entry_id(entry);
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  // The size comes from the object's header, so a blob over a limit is refused before it is looked
  // up and encoded.
  QV_TRY_VOID(check(git_odb_read_header(&size, &type, walk.odb, id)));
  if (size > kMaxTransferFileBytes) return fail(file_too_large_text(path));
  walk.total += size;
  if (walk.total > kMaxTransferTotalBytes) return fail(total_too_large_at_text(path));
  git_blob* raw = nullptr;
  QV_TRY_VOID(check(git_blob_lookup(&raw, walk.repository, id)));
  LibraryHandle<git_blob, git_blob_free> blob(raw);
  // A view into memory owned by `blob`; it is encoded into a string of its own before the handle
  // frees it.
  std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                         static_cast<std::size_t>(git_blob_rawsize(blob.get())));
  walk.tree.emplace(path, File{hash::base64_encode(bytes),
                               git_tree_entry_filemode(entry) == GIT_FILEMODE_BLOB_EXECUTABLE});
  return ok();
}

int visit_commit_entry(const char* root, const git_tree_entry* entry, void* payload) {
  auto& walk = *static_cast<CommitWalk*>(payload);
  const auto mode = git_tree_entry_filemode(entry);
  // Returning 0 for a folder lets the walk go on into it. Links and submodule entries end here
  // too, so a commit's tree holds nothing from nested repositories.
  if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) return 0;
  // `root` is empty at the top and ends with a slash below it, so "src/" and "a.c" join to
  // "src/a.c".
  std::string path = std::string(root) + git_tree_entry_name(entry);
  if (!text::is_valid_utf8(path)) return 0;
  if (auto taken = take_blob(walk, path, entry); !taken) {
    walk.error = taken.error();
    // A negative answer stops the whole walk; in this pre-order walk a positive one would merely
    // skip the entry.
    return -1;
  }
  return 0;
}

}  // namespace

std::string nested_not_checked_out_text(std::string_view path) {
  return fmt::format(
      "Nested repository {} is not checked out. Initialize it before starting Sandbox.", path);
}

Result<FileTree> collect_workspace_files(const fs::path& root) { return Collector(root).run(); }

Result<FileTree> collect_commit_files(const fs::path& repository, std::string_view commit) {
  auto opened = open_repository_exactly(repository);
  if (!opened) return fail(Error::with_cause(std::string(kSandboxNeedsGitProject), opened.error()));
  git_oid id{};
  // Parsed as a hexadecimal object id; a branch or tag name is not resolved here.
  QV_TRY_VOID(check(git_oid_fromstrn(&id, commit.data(), commit.size())));
  git_commit* raw_commit = nullptr;
  QV_TRY_VOID(check(git_commit_lookup(&raw_commit, opened->get(), &id)));
  Commit found(raw_commit);
  git_tree* raw_tree = nullptr;
  QV_TRY_VOID(check(git_commit_tree(&raw_tree, found.get())));
  Tree tree(raw_tree);
  git_odb* raw_odb = nullptr;
  QV_TRY_VOID(check(git_repository_odb(&raw_odb, opened->get())));
  LibraryHandle<git_odb, git_odb_free> odb(raw_odb);

  CommitWalk walk{opened->get(), odb.get(), {}, 0, std::nullopt};
  int walked = git_tree_walk(tree.get(), GIT_TREEWALK_PRE, visit_commit_entry, &walk);
  // Looked at before `walked`, which in this case says only that the callback stopped the walk,
  // while the stored error tells why.
  if (walk.error) return fail(*walk.error);
  QV_TRY_VOID(check(walked));
  return std::move(walk.tree);
}

}  // namespace quorvel::sandbox

/*
 * Turns a project's working tree, or on a relaunch the tree of a kept start commit, into a commit
 * without parents and a local start beside it. make_start_commit picks the route: first_start
 * gathers paths from the index and the status list and reads their contents from disk, while
 * restart filters the kept commit's entries. Both fill a fresh index, write a tree from it and end
 * in write_commits, which makes the commits before it moves either reference.
 */
#include "sandbox/land/start_commit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "git/runner.h"
#include "sandbox/land/credential_names.h"
#include "sandbox/land/tree_paths.h"

namespace quorvel::sandbox {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStartMessage =
    "quorvel start: {}\n\nThe project as the task found it, without its history and without any "
    "file named like a credential.";
constexpr std::string_view kLocalStartMessage =
    "quorvel start: {}\n\nThe project as the task found it.";

// Any trouble with the file, be it absent, unreadable or not UTF-8, gives nothing rather than an
// error, and the launch goes on without the user's global ignore rules.
std::optional<std::string> global_excludes_text() {
  const auto file = git::global_git_excludes_file();
  if (!file) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad() || !text::is_valid_utf8(text.str())) return std::nullopt;
  return text.str();
}

Result<git_oid> parse_commit_id(const std::string& text) {
  git_oid id{};
  // git_oid_fromstrn also accepts an abbreviated id and fills the rest with zeros, so seven digits
  // would parse as a different id.
  if (text.size() != GIT_OID_HEXSZ) return fail(fmt::format("not a commit id: {}", text));
  QV_TRY_VOID(check(git_oid_fromstrn(&id, text.data(), text.size())));
  return id;
}

// The start commit's signature: the configured identity dated like the
// parent, so the same project state on the same parent is the same commit.
Result<Signature> start_signature(git_repository* repository, const git_commit* parent) {
  auto configured = QV_TRY(commit_signature(repository));
  const std::string name = text::is_valid_utf8(configured->name)
                               ? std::string(configured->name)
                               : std::string(kSandboxIdentityName);
  const std::string email = text::is_valid_utf8(configured->email)
                                ? std::string(configured->email)
                                : std::string(kSandboxIdentityEmail);
  // Without a parent the time is the present one, so launches at different times in a project
  // without commits give different start commits.
  const git_time when = parent ? git_commit_committer(parent)->when : configured->when;
  git_signature* raw = nullptr;
  QV_TRY_VOID(check(git_signature_new(&raw, name.c_str(), email.c_str(), when.time, when.offset)));
  return Signature(raw);
}

// The start tree with the parent's files that stay home put back wherever
// they do not run into the start tree's own paths.
Result<git_oid> local_start_tree(git_repository* repository, const git_oid& start_tree,
                                 const git_commit* parent) {
  auto index = QV_TRY(tree_index(repository, start_tree));
  // The start tree's paths are all collected before the parent is looked at, because a tree cannot
  // hold one name as both file and folder. Where the task has a file "a" and the parent a kept
  // "a/key", the task's file wins.
  PathCollisions start_paths;
  QV_TRY_VOID(for_each_entry(index.get(), [&](const git_index_entry& entry) -> Result<void> {
    start_paths.add(entry.path);
    return {};
  }));
  auto parent_index = QV_TRY(commit_index(parent));
  QV_TRY_VOID(for_each_entry(parent_index.get(), [&](const git_index_entry& entry) -> Result<void> {
    // What is put back comes from the parent commit, not from disk, so an uncommitted edit or
    // deletion of such a file does not show in the local start.
    if (!stays_home(entry.path) || start_paths.collides(entry.path)) return {};
    return check(git_index_add(index.get(), &entry));
  }));
  return write_tree(repository, index.get());
}

Result<git_oid> choose_local_start(git_repository* repository, std::string_view sandbox_id,
                                   const git_oid& start, const git_oid& start_tree,
                                   const git_commit* parent) {
  const git_oid tree = QV_TRY(local_start_tree(repository, start_tree, parent));
  if (git_oid_equal(&tree, git_commit_tree_id(parent))) return *git_commit_id(parent);
  // A new local start is dated now, so making it again would give the same state another id. The
  // recorded one is reused if its tree and its sole parent still match.
  if (Commit earlier = commit_of_reference(repository, local_start_reference(hex(start)))) {
    if (git_oid_equal(&tree, git_commit_tree_id(earlier.get())) &&
        git_commit_parentcount(earlier.get()) == 1 &&
        git_oid_equal(git_commit_parent_id(earlier.get(), 0), git_commit_id(parent)))
      return *git_commit_id(earlier.get());
  }
  auto signature = QV_TRY(commit_signature(repository));
  return create_commit(repository, signature.get(), signature.get(),
                       fmt::format(kLocalStartMessage, sandbox_id), tree, parent);
}

// `inherited` is the local start of an earlier launch, kept as it is.
Result<StartCommits> write_commits(git_repository* repository, std::string_view sandbox_id,
                                   const git_oid& tree, const git_commit* parent,
                                   const git_commit* inherited) {
  auto signature = QV_TRY(start_signature(repository, parent));
  const git_oid start =
      QV_TRY(create_commit(repository, signature.get(), signature.get(),
                           fmt::format(kStartMessage, sandbox_id), tree, nullptr));
  // An inherited local start is taken over; with a parent, one is chosen or made; with neither, as
  // in a repository without commits, the start commit doubles as its own local start.
  git_oid local = start;
  if (inherited != nullptr)
    local = *git_commit_id(inherited);
  else if (parent != nullptr)
    local = QV_TRY(choose_local_start(repository, sandbox_id, start, tree, parent));
  // Both commits exist by now, so a failure while making them leaves the references as they were.
  // The local start is filed under the start commit's id because landing looks it up by the root
  // of the task's branch.
  QV_TRY_VOID(point_reference(repository,
                              std::string(kStartReferencePrefix) + std::string(sandbox_id), start,
                              kStartReflogMessage));
  QV_TRY_VOID(point_reference(repository, local_start_reference(hex(start)), local,
                              kLocalStartReflogMessage));
  return StartCommits{hex(start), hex(local)};
}

// A relaunch: the kept start commit's tree without what now names a
// credential, on the kept commit, with the first launch's local start.
Result<StartCommits> restart(git_repository* repository, std::string_view sandbox_id,
                             const std::string& kept_start) {
  const git_oid kept_id = QV_TRY(parse_commit_id(kept_start));
  auto kept = QV_TRY(lookup_commit(repository, kept_id));
  auto kept_index = QV_TRY(commit_index(kept.get()));
  auto output = QV_TRY(new_index());
  QV_TRY_VOID(for_each_entry(kept_index.get(), [&](const git_index_entry& entry) -> Result<void> {
    if (stays_home(entry.path)) return {};
    return check(git_index_add(output.get(), &entry));
  }));
  const git_oid tree = QV_TRY(write_tree(repository, output.get()));
  // Landing replays onto the local start, which must grow from the
  // project's history: a relaunch keeps the one made at the first launch.
  Commit inherited = commit_of_reference(repository, local_start_reference(hex(kept_id)));
  // With nothing dropped and the same identity and sandbox id, the start commit gets the kept
  // commit's own id again, since its date comes from there too. Once an entry is dropped the id
  // changes, and the inherited local start is filed under the new id as well.
  return write_commits(repository, sandbox_id, tree, kept.get(), inherited.get());
}

// What a working-tree path holds, read without following a final link.
struct Noted {
  std::string path;
  bool link = false;
  bool executable = false;
};

// Whether any folder on the way to `path` is a link or cannot be read: git
// treats a file behind a linked folder as gone, and reading through the
// link would take a file from outside the project.
bool behind_a_link(const fs::path& root, std::string_view path) {
  fs::path current = root;
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', start)) {
    current /= std::string(path.substr(start, slash - start));
    struct stat info {};
    // For "a/b/c" this checks "a" and then "a/b", but not "c" itself, which note_path looks at. A
    // missing folder counts like a link; a path without a slash skips the loop.
    if (::lstat(current.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return true;
    start = slash + 1;
  }
  return false;
}

std::optional<Noted> note_path(const fs::path& root, const std::string& path) {
  if (behind_a_link(root, path)) return std::nullopt;
  struct stat info {};
  // A tracked path with nothing on disk gives no note and so no entry in the start tree, which is
  // how an uncommitted deletion gets into the start commit.
  if (::lstat((root / path).c_str(), &info) != 0) return std::nullopt;
  if (S_ISLNK(info.st_mode)) return Noted{path, true, false};
  // Folders leave no trace; pipes, sockets and devices are not files to read.
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  // One execute bit of owner, group or others is enough: 0654 & 0111 leaves 0010, so the file is
  // executable; 0644 & 0111 leaves 0.
  return Noted{path, false, (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0};
}

Result<std::string> read_link_target(const fs::path& file) {
  std::vector<char> buffer(256);
  while (true) {
    const ssize_t length = ::readlink(file.c_str(), buffer.data(), buffer.size());
    if (length < 0) return fail_errno(errno);
    // readlink cuts a long target without an error, so a full buffer may hold just part of it. A
    // target of 256 bytes is read again with 512; one of 255 passes at once.
    if (static_cast<std::size_t>(length) < buffer.size())
      return text::to_valid_utf8(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::string> read_regular_file(const fs::path& file) {
  // O_NOFOLLOW makes the open fail if a link has taken the file's place since note_path saw a
  // regular file, instead of reading what the link points to.
  const int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) return fail_errno(errno);
  UniqueFd fd(raw);
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (count == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

Result<std::set<std::string>> candidate_paths(git_repository* repository, git_index* index,
                                              std::set<std::string>& submodules,
                                              git_index* output) {
  // The set holds a path once however often it comes up: a file in a merge conflict can have three
  // index entries.
  std::set<std::string> candidates;
  QV_TRY_VOID(for_each_entry(index, [&](const git_index_entry& entry) -> Result<void> {
    if (!text::is_valid_utf8(entry.path)) return {};
    candidates.emplace(entry.path);
    // A submodule is a folder on disk, which note_path would drop, so its entry is copied from the
    // index and its path set aside for first_start to skip.
    if (entry.mode != GIT_FILEMODE_COMMIT) return {};
    submodules.emplace(entry.path);
    // A submodule keeps the commit the index records.
    if (!names_a_credential(entry.path)) return check(git_index_add(output, &entry));
    return {};
  }));
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Without the recursing flag an untracked folder would come back as one entry for the folder,
  // and its files would be missed.
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                  GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  git_status_list* raw = nullptr;
  QV_TRY_VOID(check(git_status_list_new(&raw, repository, &options)));
  StatusList status(raw);
  const std::size_t count = git_status_list_entrycount(status.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(status.get(), i);
    // Just untracked files are taken: a modified or deleted tracked file is a candidate from the
    // index already, and the disk decides what it holds.
    if (entry == nullptr || (entry->status & GIT_STATUS_WT_NEW) == 0 ||
        entry->index_to_workdir == nullptr)
      continue;
    const char* path = entry->index_to_workdir->new_file.path;
    if (path != nullptr && text::is_valid_utf8(path)) candidates.emplace(path);
  }
  return candidates;
}

// A first launch: the working tree as it is, every tracked and every
// untracked, non-ignored file, on the project's current commit.
Result<StartCommits> first_start(git_repository* repository, const fs::path& project,
                                 std::string_view sandbox_id,
                                 const std::optional<std::string>& excludes) {
  if (excludes) {
    // The rules go in as a C string, which would end at the first NUL and lose the rest. They must
    // be added before candidate_paths asks for the status.
    if (excludes->find('\0') != std::string::npos) return fail(std::string(kNulInText));
    QV_TRY_VOID(check(git_ignore_add_rule(repository, excludes->c_str())));
  }
  Commit head = commit_of_reference(repository, "HEAD");
  git_index* raw_index = nullptr;
  QV_TRY_VOID(check(git_repository_index(&raw_index, repository)));
  Index index(raw_index);
  auto output = QV_TRY(new_index());
  std::set<std::string> submodules;
  const auto candidates =
      QV_TRY(candidate_paths(repository, index.get(), submodules, output.get()));

  const char* workdir = git_repository_workdir(repository);
  const fs::path root = workdir != nullptr ? fs::path(workdir) : project;
  std::vector<Noted> noted;
  for (const auto& path : candidates) {
    if (submodules.contains(path) || names_a_credential(path)) continue;
    if (auto entry = note_path(root, path)) noted.push_back(std::move(*entry));
  }
  // A file that vanished since it was noted is an error and ends the launch, before either commit
  // exists or a reference has moved.
  for (const auto& entry : noted) {
    const fs::path file = root / entry.path;
    if (entry.link) {
      const auto target = QV_TRY(read_link_target(file));
      QV_TRY_VOID(add_blob(repository, output.get(), entry.path, GIT_FILEMODE_LINK, target));
    } else {
      const auto bytes = QV_TRY(read_regular_file(file));
      QV_TRY_VOID(add_blob(repository, output.get(), entry.path,
                           entry.executable ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB,
                           bytes));
    }
  }
  const git_oid tree = QV_TRY(write_tree(repository, output.get()));
  return write_commits(repository, sandbox_id, tree, head.get(), nullptr);
}

}  // namespace

std::string local_start_reference(std::string_view start_id) {
  return std::string(kLocalStartReferencePrefix) + std::string(start_id);
}

Result<Signature> commit_signature(git_repository* repository) {
  git_signature* raw = nullptr;
  if (git_signature_default(&raw, repository) == 0) return Signature(raw);
  const std::string name(kSandboxIdentityName);
  const std::string email(kSandboxIdentityEmail);
  QV_TRY_VOID(check(git_signature_now(&raw, name.c_str(), email.c_str())));
  return Signature(raw);
}

Result<StartCommits> write_start_commits(git_repository* repository, std::string_view sandbox_id,
                                         const git_oid& tree, const git_commit* parent) {
  return write_commits(repository, sandbox_id, tree, parent, nullptr);
}

Result<std::optional<StartCommits>> make_start_commit(
    const fs::path& project, std::string_view sandbox_id,
    const std::optional<std::string>& kept_start) {
  std::optional<std::string> excludes;
  if (!kept_start) excludes = global_excludes_text();
  auto repository = open_repository_exactly(project);
  // Every failure to open is answered with the warning and nothing; later failures come back as
  // errors.
  if (!repository) {
    log::warn(kLandLogTarget, "sandbox start: {} is not a git repository", project.string());
    return std::nullopt;
  }
  // The kept commit decides what the task sees: edits made in the project since the first launch
  // are not taken up.
  if (kept_start) return restart(repository->get(), sandbox_id, *kept_start);
  return first_start(repository->get(), project, sandbox_id, excludes);
}

}  // namespace quorvel::sandbox

/*
 * Names, creates, inspects and retires the git worktrees that belong to a project. A worktree's
 * place is computed from the project's text, and the ownership checks compare path components with
 * that place without reading the disk, so they also answer for a folder that is already gone.
 * Creation checks the name and the start revision before git adds anything. Retirement passes the
 * ownership check, the lock check and the search of git's registrations before its first move, so
 * a refusal or a read error there leaves everything in place. Nothing is remembered in memory
 * between calls.
 */
#include "git/worktrees.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/app_data_dir.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/state_file_read.h"
#include "base/text.h"
#include "git/background.h"
#include "git/queries.h"
#include "git/runner.h"
#include "platform/desktop/trash.h"
#include "store/worktree_names.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

bool is_plain_component(const fs::path& component) {
  return paths::is_single_component(component.native());
}

// Compares whole components, so a folder called "a..b" passes and only a real ".." part is found.
bool has_dot_dot(const fs::path& path) {
  return std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
}

bool same_components(const fs::path& a, const fs::path& b) {
  return paths::is_same_path(a.native(), b.native());
}

// The ".." test is needed because the parent of "{root}/.." is "{root}" by text, which would
// otherwise pass as a folder directly inside. A deeper path such as "{root}/a/b" fails because its
// parent is "{root}/a".
bool is_worktree_directly_inside(const fs::path& folder, const std::string& path) {
  const fs::path candidate(path);
  if (has_dot_dot(candidate) || !is_plain_component(candidate.filename())) return false;
  return same_components(candidate.parent_path(), folder);
}

// Lets two spellings of one folder, such as one through a link, compare equal. A path that cannot
// be resolved, for example because it is gone, is compared as written.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code error;
  auto canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

// Reads the digits after "(pid " and asks the system about them: "busy (pid 4242)" tests process
// 4242. Text without a usable number counts as no process.
bool process_exists(std::string_view reason) {
  const auto at = reason.find("(pid ");
  if (at == std::string_view::npos) return false;
  std::string_view rest = reason.substr(at + 5);
  const auto digits_end = rest.find_first_not_of("0123456789");
  rest = rest.substr(0, digits_end);
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  // Zero would make kill address the caller's own process group, and a value above 0x7fffffff
  // would turn negative as a pid_t, which also means a group. Digits too large for 32 bits fail in
  // from_chars.
  if (rest.empty() || error != std::errc() || pid == 0 || pid > 0x7fffffffU) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM means the process is there but
  // belongs to someone else, so it counts as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The whole file as text; nullopt when nothing is there. A file that cannot
// be opened or read, or is not UTF-8, is an error with the system's cause.
Result<std::optional<std::string>> read_text_file(const fs::path& path) {
  auto bytes = QV_TRY(read_state_file_bytes(path));
  if (bytes && !text::is_valid_utf8(*bytes))
    return fail(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

}  // namespace

// "/home/u/app" gives "app-" and eight hex digits, from the first four digest bytes. The digest
// keeps projects with the same folder name apart. It covers the text exactly as given, so another
// spelling of the same project path gives another root.
fs::path managed_worktrees_root_in(const fs::path& data_dir, const std::string& project) {
  std::string name = text::to_valid_utf8(std::string(paths::last_component(project)));
  if (name.empty()) name = "project";
  const auto digest = hash::sha256(project);
  const std::string prefix = hash::to_hex(std::span<const std::uint8_t>(digest.data(), 4));
  return data_dir / kManagedWorktreesFolder / fmt::format("{}-{}", name, prefix);
}

fs::path managed_worktrees_root(const std::string& project) {
  return managed_worktrees_root_in(app_data_path(), project);
}

std::string managed_worktree_path(const std::string& project, const std::string& name) {
  return text::to_valid_utf8((managed_worktrees_root(project) / name).native());
}

bool is_managed_worktree_path(const std::string& project, const std::string& path) {
  return is_worktree_directly_inside(managed_worktrees_root(project), path);
}

bool is_legacy_project_worktree(const std::string& project, const std::string& path) {
  return is_worktree_directly_inside(fs::path(project) / ".quorvel" / "worktrees", path) ||
         is_worktree_directly_inside(fs::path(project) / ".claude" / "worktrees", path);
}

// Answers a name to start from, not the commit it resolves to. A base branch that is named but
// does not resolve falls through to HEAD; when HEAD has no commit either, as in a new repository,
// the answer is empty rather than an error.
Result<std::optional<std::string>> resolve_worktree_start(const fs::path& project) {
  auto base = QV_TRY(default_base_branch(project));
  if (base && QV_TRY(resolve_commit(project, *base))) return base;
  if (QV_TRY(resolve_commit(project, "HEAD"))) return std::optional<std::string>("HEAD");
  return std::optional<std::string>();
}

Result<std::string> add_session_worktree(const fs::path& project, const std::string& name,
                                         const std::string& start) {
  const fs::path root = managed_worktrees_root(text::to_valid_utf8(project.native()));
  // The name becomes a folder and a branch: it must stay one folder inside the root.
  const fs::path target = root / name;
  QV_TRY_VOID(store::check_worktree_name(name));
  // Joining can leave the root: "a/b" lands one level deeper and an absolute name replaces the
  // root altogether. Both give a parent other than the root.
  if (!same_components(target.parent_path(), root))
    return fail(std::string(store::kInvalidWorktreeName));
  std::error_code error;
  fs::create_directories(root, error);
  if (error) {
    return fail(Error::with_cause(fmt::format("could not create {}", root.string()),
                                  Error::message(error.message())));
  }
  if (!QV_TRY(resolve_commit(project, start))) {
    return fail(fmt::format("{} is not a branch, tag or commit in this repository", start));
  }
  const std::string target_text = text::to_valid_utf8(target.native());
  // -B also takes over a branch left by an earlier worktree of the same name and resets it to the
  // start, where -b would refuse. After --end-of-options, a start that begins with "-" cannot be
  // read as an option.
  QV_TRY_VOID(run_git_checked(
      project, {"worktree", "add", "--no-track", "-B", std::string(kWorktreeBranchPrefix) + name,
                "--end-of-options", target_text, start}));
  return target_text;
}

nlohmann::ordered_json to_json(const WorktreeDisposition& disposition) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["exists"] = disposition.exists;
  json["changedFiles"] = disposition.changed_files;
  json["unpushedCommits"] = disposition.unpushed_commits;
  // Stays in the object as null when no live process holds the lock, while "unreadable" is left
  // out unless true.
  json["lockedBy"] =
      disposition.locked_by ? nlohmann::ordered_json(*disposition.locked_by) : nullptr;
  if (disposition.unreadable) json["unreadable"] = true;
  return json;
}

// Walks the listing line by line. A "worktree " line opens a block, and the lines after it belong
// to that worktree until the next one, so a "locked" line counts only while the block is the
// wanted one.
std::optional<std::string> live_lock_reason(std::string_view porcelain,
                                            const std::string& worktree) {
  const fs::path wanted = canonical_or_same(worktree);
  bool ours = false;
  while (!porcelain.empty()) {
    const auto end = porcelain.find('\n');
    const std::string_view line = porcelain.substr(0, end);
    // A last line without a newline empties the rest, which ends the loop.
    porcelain = end == std::string_view::npos ? std::string_view() : porcelain.substr(end + 1);
    if (line.starts_with("worktree ")) {
      const fs::path listed = canonical_or_same(std::string(text::trim(line.substr(9))));
      ours = same_components(listed, wanted);
      continue;
    }
    if (!ours) continue;
    std::optional<std::string> reason;
    if (line == "locked")
      reason = "";
    else if (line.starts_with("locked "))
      reason = std::string(text::trim(line.substr(7)));
    if (!reason) continue;
    // "locked busy (pid 4242)" answers "busy (pid 4242)" while process 4242 exists, and nothing
    // once it has ended. A worktree has one lock line, so the search stops here either way.
    if (process_exists(*reason)) return reason;
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// A git that cannot start answers nothing here: the disposition then says
// unreadable, which every caller treats as "leave it alone".
std::optional<std::string> answer_or_none(Result<std::optional<std::string>> run) {
  if (!run) return std::nullopt;
  return std::move(*run);
}

}  // namespace

WorktreeDisposition inspect_worktree(const std::string& worktree, const std::string& project) {
  WorktreeDisposition disposition;
  std::error_code error;
  // A folder that is gone answers the defaults: it does not exist, and it is not unreadable
  // either.
  if (!fs::is_directory(worktree, error) || error) return disposition;
  disposition.exists = true;
  // These three runs do not depend on one another, so they overlap. The commit count has to wait,
  // because it needs the branch name.
  auto status = in_background([&] {
    return answer_or_none(run_git(worktree, {"status", "--porcelain"}));
  });
  auto branch = in_background([&] { return answer_or_none(git_current_branch(worktree)); });
  auto list = in_background([&] {
    return answer_or_none(run_git(project, {"worktree", "list", "--porcelain"}));
  });
  const auto status_text = status.get();
  const auto branch_name = branch.get();
  const auto list_text = list.get();
  Args count_args = {"rev-list", "--count", "HEAD", "--not"};
  // Counts commits reachable from HEAD but from no other branch, remote branch or tag. The
  // worktree's own branch reaches HEAD too, so without the exclusion two new commits would count
  // as 0 instead of 2. The exclusion applies to the ref option that follows it, so it must stand
  // before --branches.
  if (branch_name) count_args.push_back("--exclude=" + *branch_name);
  count_args.insert(count_args.end(), {"--branches", "--remotes", "--tags"});
  const auto count_text = answer_or_none(run_git(worktree, count_args));
  const auto count = count_text ? parse_unsigned_count(*count_text) : std::nullopt;

  if (status_text) disposition.changed_files = count_nonblank_lines(*status_text);
  disposition.unpushed_commits = count.value_or(0);
  // A failed run leaves its number at 0, so a zero means "nothing to lose" only when this flag is
  // false.
  disposition.unreadable = !status_text || !count || !list_text;
  if (list_text) disposition.locked_by = live_lock_reason(*list_text, worktree);
  return disposition;
}

// Tidies the parent by text, then climbs to the nearest folder that exists, resolves that and puts
// the missing names back. With only "/data" on disk, "/data/x/../new/tree" becomes
// "/data/new/tree". The last component is not resolved, so a link there stands for itself and a
// checkout already moved away still gets the same answer.
Result<fs::path> resolve_worktree_path(const std::string& path) {
  const fs::path written(path);
  const fs::path last = written.filename();
  if (!is_plain_component(last)) return fail("worktree path has no name");
  if (!written.has_parent_path()) return fail("worktree path has no parent");
  fs::path parent;
  for (const auto& part : written.parent_path()) {
    if (part == ".") continue;
    if (part == "..") {
      // At the root there is nothing left to drop, so "/.." stays "/".
      if (parent.has_relative_path()) parent = parent.parent_path();
      continue;
    }
    if (part.empty()) continue;
    parent /= part;
  }
  if (!parent.is_absolute()) return fail("expected an absolute worktree path");
  std::vector<fs::path> set_aside;
  fs::path folder = parent;
  while (true) {
    std::error_code error;
    fs::path canonical = fs::canonical(folder, error);
    if (!error) {
      // Names were set aside from the deepest up, so they go back in reverse.
      for (auto it = set_aside.rbegin(); it != set_aside.rend(); ++it) canonical /= *it;
      return canonical / last;
    }
    // Only a missing folder lets the climb go on. Another error, such as a denied one, would leave
    // the true location unknown.
    if (error != std::errc::no_such_file_or_directory) {
      return fail(Error::with_cause(fmt::format("could not inspect {}", folder.string()),
                                    Error::message(error.message())));
    }
    if (!folder.has_relative_path()) return fail("worktree path has no parent");
    const fs::path name = folder.filename();
    if (!is_plain_component(name)) return fail("worktree path has no existing ancestor");
    set_aside.push_back(name);
    folder = folder.parent_path();
  }
}

// The order makes a retry work: registrations are collected first, then the checkout moves, then
// the registrations. After a failure between the moves, the next call finds no checkout, skips
// that step and still matches the remaining registrations by path.
Result<void> retire_worktree(const std::string& project, const std::string& worktree,
                             const MoveToTrash& trash) {
  if (!is_managed_worktree_path(project, worktree) &&
      !is_legacy_project_worktree(project, worktree)) {
    return fail(
        fmt::format("{} is not a worktree quorvel created, so it will not be removed", worktree));
  }
  if (auto lock = inspect_worktree(worktree, project).locked_by) {
    return fail(fmt::format("that worktree is in use by another session ({})", *lock));
  }
  struct stat info {};
  bool present = true;
  // lstat looks at the entry itself, so a link whose target is missing still counts as present.
  if (::lstat(worktree.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      return fail(Error::with_cause("could not inspect the worktree before retirement",
                                    Error::from_errno(errno)));
    }
    present = false;
  }
  const fs::path target = QV_TRY(resolve_worktree_path(worktree));
  // The common directory is shared by the main checkout and its linked worktrees, and it holds the
  // registrations. The absolute form keeps the answer independent of the folder git ran in.
  const auto common =
      QV_TRY(run_git(project, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  if (!common) return fail("could not resolve the worktree registration directory");
  const fs::path registrations = fs::path(std::string(text::trim(*common))) / "worktrees";

  std::vector<fs::path> found;
  std::error_code error;
  fs::directory_iterator entries(registrations, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail(Error::with_cause(
        fmt::format("could not inspect worktree registrations at {}", registrations.string()),
        Error::message(error.message())));
  }
  // A missing registrations folder means there is none to retire, which is not a failure.
  if (!error) {
    for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
      if (error) return fail(Error::message(error.message()));
      const fs::path entry = it->path();
      const auto type = it->symlink_status(error);
      if (error) return fail(Error::message(error.message()));
      if (!fs::is_directory(type)) continue;
      const fs::path gitdir_file = entry / "gitdir";
      auto content = read_text_file(gitdir_file);
      if (!content) {
        return fail(Error::with_cause(
            fmt::format("could not inspect worktree registration {}", gitdir_file.string()),
            content.error()));
      }
      if (!*content) continue;
      const fs::path named(std::string(text::trim(**content)));
      if (named.filename() != ".git") continue;
      // A registration's "gitdir" names the checkout's ".git": "/data/w/a/.git" stands for the
      // checkout "/data/w/a". A relative one counts from the registration folder. Both sides of
      // the comparison go through resolve_worktree_path, so links in a parent do not hide a match.
      const fs::path dot_git = named.is_absolute() ? named : entry / named;
      if (!dot_git.has_parent_path()) return fail("registration has no checkout path");
      const fs::path checkout = QV_TRY(resolve_worktree_path(dot_git.parent_path().string()));
      if (same_components(checkout, target)) found.push_back(entry);
    }
    // A failed increment turns the iterator into the end, so the loop stops and the error shows up
    // only here. Going on would work from a partial list.
    if (error) return fail(Error::message(error.message()));
  }
  if (present) QV_TRY_VOID(trash(worktree));
  for (const auto& registration : found) {
    if (auto moved = trash(registration); !moved) {
      return fail(Error::with_cause(fmt::format("checkout retired; could not retire its "
                                                "registration at {}. Retry retirement to finish",
                                                registration.string()),
                                    moved.error()));
    }
  }
  return {};
}

Result<void> retire_worktree(const std::string& project, const std::string& worktree) {
  return retire_worktree(project, worktree,
                         [](const fs::path& path) { return desktop::move_to_trash(path); });
}

}  // namespace quorvel::git

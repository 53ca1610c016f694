/*
 * Checks or invents worktree names by testing each one against three sources: the session index,
 * git's reference listing and the managed folder on disk. allocate_worktree_name gathers the names
 * in use once, then either tests the requested name against them or filters candidates from
 * pick_worktree_name, which tests the directory alone. The two reference parsers read the same git
 * output but differ in what they return: one gives whole local branch names, the other gives bare
 * worktree names from local and remote-tracking branches. No state is kept between calls, so each
 * allocation works from a fresh listing.
 */
#include "store/worktree_names.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/ids.h"

namespace quorvel::store {

namespace {

// Both prefixes end in a slash, so what follows them is the bare branch name, or the remote and
// its branch.
constexpr std::string_view kHeadsPrefix = "refs/heads/";
constexpr std::string_view kRemotesPrefix = "refs/remotes/";
constexpr std::string_view kNoUnusedName =
    "could not find an unused worktree name after 16 attempts";

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The result is a view into the argument and lives no longer than its text. Text of white space
// only gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kSpace);
  return text.substr(start, end - start + 1);
}

// lstat does not follow a symbolic link, so a link whose target is gone still counts as an
// occupied path.
bool path_exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The end of a version 4 UUID is random; its fixed version and variant bits sit further forward,
// so these three bytes carry no constant bits.
std::array<std::uint8_t, 3> default_draw() {
  auto id = uuid_v4();
  // The last three bytes are the last six hexadecimal digits.
  std::array<std::uint8_t, 3> bytes{};
  // Two digits are read per byte: an id ending in "0a1f2c" gives 10, 31 and 44. The id must end in
  // six hexadecimal digits, since std::stoul throws on text it cannot read.
  for (std::size_t i = 0; i < 3; ++i)
    bytes[i] =
        static_cast<std::uint8_t>(std::stoul(id.substr(id.size() - 6 + 2 * i, 2), nullptr, 16));
  return bytes;
}

// Tests the directory alone; on the way from allocate_worktree_name the spelling, the sessions and
// the branches have been checked before this.
Result<std::string> checked_free(const std::string& project_path, const std::string& name,
                                 const WorktreeNameSources& sources) {
  auto path = sources.managed_worktree_path(project_path, name);
  if (path_exists(path))
    return fail(fmt::format("a worktree named '{}' already exists at {}", name, path));
  return name;
}

// The ranges are spelled out so that the answer does not depend on the locale. Bytes of non-ASCII
// UTF-8 letters fall outside them, and so does '/', which keeps a name to a single path component.
bool is_name_byte(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '-';
}

}  // namespace

// Accepts "v1.2" and refuses "v1..2", ".v1", "v1." and "v1.lock". The length is counted in bytes,
// which equals characters here because only ASCII passes.
bool is_valid_worktree_name(std::string_view name) {
  // The empty test must come first: front() on an empty view is undefined.
  if (name.empty() || name.size() > kWorktreeNameMaxBytes) return false;
  // A leading '-' could be taken for an option on a command line, and a leading '.' would allow
  // "." itself.
  if (name.front() == '.' || name.front() == '-') return false;
  if (!std::all_of(name.begin(), name.end(), is_name_byte)) return false;
  return name.find("..") == std::string_view::npos && !name.ends_with('.') &&
         !name.ends_with(".lock");
}

Result<void> check_worktree_name(std::string_view name) {
  if (!is_valid_worktree_name(name)) return fail(std::string(kInvalidWorktreeName));
  return ok();
}

// Keeps everything after the prefix, slashes included: "refs/heads/fix/login" gives "fix/login".
// Remote-tracking references are left out, so the result can be compared with full local branch
// names.
std::vector<std::string> local_branch_names_from_refs(std::string_view git_output) {
  std::vector<std::string> names;
  while (!git_output.empty()) {
    auto end = git_output.find('\n');
    auto line = trim(git_output.substr(0, end));
    // The last line may lack a newline; then the rest becomes empty and the loop ends. Otherwise
    // the view moves past the newline, so each round consumes at least one byte.
    git_output = end == std::string_view::npos ? std::string_view() : git_output.substr(end + 1);
    if (line.starts_with(kHeadsPrefix) && line.size() > kHeadsPrefix.size())
      names.emplace_back(line.substr(kHeadsPrefix.size()));
  }
  return names;
}

// A branch that exists both locally and on a remote gives its name twice. That does no harm to
// allocate_worktree_name, which only asks whether a name is in the list.
std::vector<std::string> worktree_names_from_refs(std::string_view git_output) {
  std::vector<std::string> names;
  while (!git_output.empty()) {
    auto end = git_output.find('\n');
    auto line = trim(git_output.substr(0, end));
    git_output = end == std::string_view::npos ? std::string_view() : git_output.substr(end + 1);
    // Both prefixes are longer than 10 bytes, so a line dropped here could not have matched either
    // of them.
    if (line.size() <= 10) continue;
    std::string_view branch;
    if (line.starts_with(kHeadsPrefix)) {
      branch = line.substr(kHeadsPrefix.size());
    } else if (line.starts_with(kRemotesPrefix)) {
      auto remote_and_branch = line.substr(kRemotesPrefix.size());
      // The first slash ends the remote's name: "origin/worktree-calm" leaves "worktree-calm". A
      // reference with nothing but a remote name has no branch to read.
      auto slash = remote_and_branch.find('/');
      if (slash == std::string_view::npos) continue;
      branch = remote_and_branch.substr(slash + 1);
    } else {
      continue;
    }
    // The size test drops a branch called just "worktree-", which would otherwise give an empty
    // name.
    if (branch.starts_with(kWorktreeBranchPrefix) && branch.size() > kWorktreeBranchPrefix.size())
      names.emplace_back(branch.substr(kWorktreeBranchPrefix.size()));
  }
  return names;
}

// Masking with 31 keeps each index inside its 32-word table, so both must change together. Bytes
// 10, 31 and 44 give indexes 10, 31 and 12, hence "keen-peach-meadow". As 256 is a multiple of 32,
// each word is reached by exactly eight byte values.
std::string worktree_name_from_indexes(std::uint8_t first, std::uint8_t second,
                                       std::uint8_t third) {
  return fmt::format("{}-{}-{}", kWorktreeAdjectives[first & 31], kWorktreeColours[second & 31],
                     kWorktreeLandmarks[third & 31]);
}

Result<std::string> pick_worktree_name(const std::string& project_path,
                                       const std::optional<std::string>& requested,
                                       const WorktreeNameSources& sources) {
  // A requested name gets one test and no substitute: if its directory exists, the caller receives
  // the error.
  if (requested) return checked_free(project_path, *requested, sources);
  for (int draw = 0; draw < kWorktreeNameAttempts; ++draw) {
    auto bytes = sources.random_draw ? sources.random_draw() : default_draw();
    auto name = worktree_name_from_indexes(bytes[0], bytes[1], bytes[2]);
    if (!path_exists(sources.managed_worktree_path(project_path, name))) return name;
  }
  return fail(std::string(kNoUnusedName));
}

Result<std::string> allocate_worktree_name(SessionIndexStore& index,
                                           const std::string& project_path,
                                           const std::optional<std::string>& requested,
                                           const WorktreeNameSources& sources) {
  // Calling an empty std::function throws, so both required sources are tested before anything
  // uses them.
  if (!sources.managed_worktree_path)
    return fail("the managed worktrees folder of the project is not known");
  if (!sources.git) return fail(std::string(kNoGitRunner));
  // The spelling is checked before the index is read or git is run, and before the name becomes
  // part of a path or a branch.
  if (requested) QV_TRY_VOID(check_worktree_name(*requested));

  auto rows = QV_TRY(index.session_index_snapshot());
  std::vector<std::string> taken;
  for (const auto& row : *rows) {
    // Only rows of the same project count, so two projects may each have a worktree of the same
    // name.
    if (row.project_path == project_path && row.worktree_name) taken.push_back(*row.worktree_name);
  }

  std::vector<std::string> branches;
  if (auto refs = sources.git(
          project_path, {"for-each-ref", "--format=%(refname)", "refs/heads/", "refs/remotes/"})) {
    for (auto& name : worktree_names_from_refs(*refs)) taken.push_back(std::move(name));
    // The same listing serves twice, which saves a second git run when the caller gave no branch
    // source of its own.
    if (!sources.local_branches) branches = local_branch_names_from_refs(*refs);
  }
  if (sources.local_branches) {
    if (auto listed = sources.local_branches(project_path)) branches = std::move(*listed);
  }

  if (requested) {
    if (contains(taken, *requested))
      return fail(fmt::format("a session is already using the worktree name '{}'", *requested));
    // The branch list holds full names, so the prefix is put back before comparing: "calm" is
    // looked up as "worktree-calm".
    auto branch = fmt::format("{}{}", kWorktreeBranchPrefix, *requested);
    if (contains(branches, branch))
      return fail(
          fmt::format("the branch '{}' already exists, so a worktree named '{}' would reset it",
                      branch, *requested));
    return pick_worktree_name(project_path, requested, sources);
  }
  // Each round may itself use up to 16 draws, so at most 256 are made. A pick that finds no free
  // directory ends the allocation at once instead of starting another round.
  for (int attempt = 0; attempt < kWorktreeNameAttempts; ++attempt) {
    auto candidate = QV_TRY(pick_worktree_name(project_path, std::nullopt, sources));
    if (contains(taken, candidate) ||
        contains(branches, fmt::format("{}{}", kWorktreeBranchPrefix, candidate)))
      continue;
    return candidate;
  }
  return fail(std::string(kNoUnusedName));
}

}  // namespace quorvel::store

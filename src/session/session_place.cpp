/*
 * Chooses the directory a new session's agent works in, then makes or removes the managed worktree
 * that choice needs. Planning fills a SessionPlace, and the later steps act on that record alone:
 * without both a worktree name and a start commit they do nothing. A caller therefore plans first,
 * makes the worktree next, and rolls back with the same record if a later step fails.
 */
#include "session/session_place.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/log.h"
#include "base/text.h"
#include "git/queries.h"
#include "git/runner.h"
#include "git/worktrees.h"
#include "session/log_targets.h"

namespace quorvel::session {
namespace {

namespace fs = std::filesystem;

// Compares whole components: "/w/../b" is caught, while "/w/a..b" passes.
bool has_dot_dot(const fs::path& path) {
  for (const auto& part : path)
    if (part == "..") return true;
  return false;
}

// The canonical form, or the path as given.
std::string existing_path_string(const std::string& path) {
  // With an error_code, canonical does not throw. A listed worktree whose directory is gone is
  // then compared as git wrote it.
  std::error_code error;
  auto canonical = fs::canonical(path, error);
  return error ? path : canonical.string();
}

bool same_components(const std::string& a, const std::string& b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

}  // namespace

Result<std::string> validate_checkout(const std::string& project, const std::string& checkout) {
  if (checkout.empty() || checkout.front() != '/') return fail(std::string(kNotAbsoluteCheckout));
  auto not_linked = fmt::format("{} is not a linked worktree of this repository", checkout);
  // Refused before any path is resolved, because across a symlink ".." can lead somewhere other
  // than the text suggests.
  if (has_dot_dot(checkout)) return fail(not_linked);
  std::error_code error;
  if (!fs::is_directory(checkout, error))
    return fail(fmt::format("{} is not a directory quorvel can start a task in", checkout));
  // Two layers can fail here, the result and the value inside it, and both give the same refusal.
  auto ran = git::run_git(project, {"worktree", "list", "--porcelain"});
  if (!ran || !*ran) return fail(std::string(kNoWorktreeList));
  // The views cut below point into this string, so `ran` must outlive the loop.
  const std::string& listed = **ran;
  std::vector<std::string> worktrees;
  std::string_view rest = listed;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    // A last line without a newline is taken whole, and the emptied rest ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("worktree "))
      worktrees.push_back(existing_path_string(std::string(text::trim(line.substr(9)))));
  }
  if (worktrees.empty()) return fail(std::string(kNoWorktreeList));
  auto canonical = existing_path_string(checkout);
  // Git lists the main worktree first, so the front entry is the project checkout and the linked
  // ones start at index 1.
  if (same_components(canonical, worktrees.front())) return fail(std::string(kCheckoutIsProject));
  bool linked = false;
  for (std::size_t i = 1; i < worktrees.size(); ++i)
    linked = linked || same_components(canonical, worktrees[i]);
  if (!linked) return fail(not_linked);
  // Both spellings are tested, since a path through a symlink may match a session's worktree in
  // just one of them.
  for (const auto& path : {canonical, checkout}) {
    if (git::is_managed_worktree_path(project, path) ||
        git::is_legacy_project_worktree(project, path))
      return fail(std::string(kCheckoutOfSession));
  }
  return canonical;
}

Result<SessionPlace> plan_session_place(const PlaceRequest& request,
                                        store::SessionIndexStore& index,
                                        const store::WorktreeNameSources& names) {
  SessionPlace place;
  // Stays the answer for a plain request and for a repository without a commit.
  place.agent_dir = request.project;
  if (request.checkout) {
    if (request.use_worktree) return fail(std::string(kCheckoutWithWorktree));
    place.agent_dir = QV_TRY(validate_checkout(request.project, *request.checkout));
  } else if (request.use_worktree) {
    if (request.branch) {
      place.start = QV_TRY(git::resolve_commit(request.project, *request.branch));
      if (!place.start) {
        return fail(fmt::format("{} is no longer a valid worktree base. Select a branch again.",
                                *request.branch));
      }
    } else {
      place.start = QV_TRY(git::resolve_worktree_start(request.project));
    }
    // A repository without a commit runs in the project itself.
    if (place.start) {
      place.worktree_name = QV_TRY(
          store::allocate_worktree_name(index, request.project, request.worktree_name, names));
      // Only the path is worked out here; make_session_worktree creates the directory.
      place.agent_dir = git::managed_worktree_path(request.project, *place.worktree_name);
    }
  }
  // The checkout's own branch wins, then the requested one, then the project's current one. A
  // managed worktree overrides them all: the name "fix" gives "worktree-fix".
  if (request.checkout) place.branch = QV_TRY(git::git_current_branch(place.agent_dir));
  if (!place.branch) place.branch = request.branch;
  if (!place.branch) place.branch = QV_TRY(git::git_current_branch(request.project));
  if (place.worktree_name)
    place.branch = std::string(git::kWorktreeBranchPrefix) + *place.worktree_name;
  return place;
}

Result<void> make_session_worktree(const std::string& project, const SessionPlace& place) {
  if (!place.worktree_name || !place.start) return ok();
  QV_TRY(git::add_session_worktree(project, *place.worktree_name, *place.start));
  return ok();
}

void roll_back_session_worktree(const std::string& project, const SessionPlace& place) {
  if (!place.worktree_name || !place.start) return;
  // The caller is already returning the error that led here, so a failed removal is only logged.
  if (auto retired = git::retire_worktree(project, place.agent_dir); !retired) {
    log::warn(kSessionLogTarget, "could not roll back {}: {}", place.agent_dir,
              retired.error().chain());
  }
}

}  // namespace quorvel::session

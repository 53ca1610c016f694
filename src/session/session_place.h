// Where a new session's agent works: the project checkout, a linked
// worktree of the project that the user chose, or a fresh managed worktree
// on its own branch "worktree-{name}" made from the chosen branch or the
// default start. A worktree made for a session whose row cannot be stored
// is removed again.
//
// Threads: everything blocks on git and the file system (call from a worker).
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "store/session_index.h"
#include "store/worktree_names.h"

namespace quorvel::session {

inline constexpr std::string_view kCheckoutWithWorktree =
    "a checkout cannot start with the Git worktree option";
inline constexpr std::string_view kCheckoutSandbox = "a checkout cannot start a sandbox task";
inline constexpr std::string_view kNotAbsoluteCheckout = "expected an absolute worktree path";
inline constexpr std::string_view kNoWorktreeList = "could not list this repository's worktrees";
inline constexpr std::string_view kCheckoutIsProject =
    "that is the project checkout itself, not a linked worktree";
inline constexpr std::string_view kCheckoutOfSession =
    "that worktree belongs to a quorvel session \u2014 Fork that session instead of starting a new "
    "task in its checkout";

// The canonical form of an existing linked worktree of `project` that no
// session owns, or the refusal.
Result<std::string> validate_checkout(const std::string& project, const std::string& checkout);

struct PlaceRequest {
  std::string project;  // the request's cwd
  std::optional<std::string> branch;
  bool use_worktree = false;
  std::optional<std::string> worktree_name;
  std::optional<std::string> checkout;
};

struct SessionPlace {
  std::string agent_dir;
  std::optional<std::string> branch;
  // Set when a managed worktree is to be made from `start`.
  std::optional<std::string> worktree_name;
  std::optional<std::string> start;
};

// Decides the place; makes nothing yet.
Result<SessionPlace> plan_session_place(const PlaceRequest& request,
                                        store::SessionIndexStore& index,
                                        const store::WorktreeNameSources& names);

// Makes the managed worktree of the place, when it has one.
Result<void> make_session_worktree(const std::string& project, const SessionPlace& place);

// Removes it again (a row that could not be stored); failures are logged.
void roll_back_session_worktree(const std::string& project, const SessionPlace& place);

}  // namespace quorvel::session

// Admission and release of the agent's writing tool calls. The extension's
// permission gate sends "guard" before a call that may write (after the user
// or the mode allowed it) and "release" after it ends. An admitted call takes
// or counts up the workspace's tool lease for its owner (the session, the
// executor scope and the execution); one owner at a time may hold a
// workspace, and the lease is freed when the owner's last call is released.
// A workspace held by a run that writes admits only what that run's write
// check allows; an analysis's own executions never write.
//
// Threads: blocking (each step opens the store); call on the worker pool.
// Each admission or release is one store transaction.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "permissions/request.h"
#include "workflow/runs/request_handler.h"

namespace quorvel::workflow {

inline constexpr std::string_view kMissingScope = "Missing executor scope";
inline constexpr std::string_view kInvalidScope = "Invalid executor scope";
inline constexpr std::string_view kAnotherWriter = "Another agent is writing this worktree";
inline constexpr std::string_view kWriteNeedsCallId = "A write requires a tool call ID";
inline constexpr std::string_view kUnreadableLeaseCalls =
    "The worktree's tool lease is unreadable; stop its executor to release the worktree";
inline constexpr std::string_view kQuarantinedWriter =
    "Workflow evidence is quarantined; stop its executor before writing";
inline constexpr std::string_view kUnreadableWriter =
    "The owning workflow record is unreadable; stop its executor to release the worktree";
inline constexpr std::string_view kAnalysisCannotWrite =
    "A read-only analysis cannot change this worktree";

struct ToolAdmission {
  std::filesystem::path database_path;
  std::string session_id;
  std::string workspace_key;
  std::optional<std::string> scope_id;
  // The session's permission mode, which the guard's mode check reads.
  permissions::PermissionMode permission_mode = permissions::PermissionMode::kManual;
  // The executor binding is stopping its requests.
  bool requests_stopped = false;
};

// "guard" or "release" (the payload's "op"): {"allowed":true,"readOnly":true}
// for a read-only call, {"allowed":true} for an admitted call or a release,
// else the refusal sentence.
Result<Reply> admit_or_release_tool(const ToolAdmission& admission, const Json& payload);

// The lease steps on their own. The owner's calls are counted by call id.
Result<void> admit_tool_lease(const ToolAdmission& admission,
                              const std::optional<std::string>& execution_id,
                              std::string_view call_id, std::string_view tool, const Json& input);
Result<void> release_tool_lease(const ToolAdmission& admission,
                                const std::optional<std::string>& execution_id,
                                std::string_view call_id);

}  // namespace quorvel::workflow

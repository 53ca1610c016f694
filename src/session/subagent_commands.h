// The commands that reach a local session's named subagents and background
// jobs through its agent's extension: stopping a background job or sending a
// running tool call to the background, and stopping, renaming, steering or
// following up a named subagent. The controls and their checks are the
// harness's (`send_subagent_control`, `control_named_subagent`); this file
// finds the session's running agent and the settings to compare.
//
// Also the two best-effort stops run after an interrupt: every running
// background job and every busy named subagent of the session, one after
// another, each failure logged.
//
// Threads: call from a worker; each control blocks for its answer (at most
// ten seconds). The manager's registry is held only to copy the agent's
// handles, never across a send.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "harness/pi_connection.h"
#include "harness/subagent_control.h"
#include "platform/command/command.h"
#include "platform/runtime/runtime.h"
#include "session/session_manager.h"

namespace quorvel::session {

inline constexpr std::string_view kNoBackgroundInCloud =
    "Send to background runs in local tasks; a cloud task's agent does not offer it";

struct SubagentSteer {
  std::string handle;
  std::string message;
  bool follow_up = false;
  // The settings the interface shows; compared only when both `model` and
  // `permission_mode` are given, else the session's row is.
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permission_mode;
  std::optional<bool> fast;
};

Result<void> stop_background_job(SessionManager& manager, std::string_view session_id,
                                 const std::string& id, harness::SubagentControlLimits limits = {});
Result<void> send_to_background(SessionManager& manager, std::string_view session_id,
                                const std::string& call_id,
                                harness::SubagentControlLimits limits = {});
Result<void> stop_subagent(SessionManager& manager, std::string_view session_id,
                           const std::string& handle, harness::SubagentControlLimits limits = {});
Result<void> rename_subagent(SessionManager& manager, std::string_view session_id,
                             const std::string& handle, const std::string& name,
                             harness::SubagentControlLimits limits = {});
Result<void> steer_subagent(SessionManager& manager, std::string_view session_id,
                            const SubagentSteer& steer, harness::SubagentControlLimits limits = {});

// Stop controls for each item in order; failures are logged and skipped.
void stop_background_jobs(const std::shared_ptr<harness::PiConnection>& connection,
                          std::string_view session_id, const std::vector<std::string>& job_ids,
                          harness::SubagentControlLimits limits = {});
void stop_subagents(const std::shared_ptr<harness::PiConnection>& connection,
                    std::string_view session_id, const std::vector<std::string>& handles,
                    harness::SubagentControlLimits limits = {});

// What a local session's interrupted turn leaves running: its running
// background jobs and busy named subagents, each sorted. A cloud task's are
// left to its sandbox.
struct InterruptLeftovers {
  std::vector<std::string> jobs;
  std::vector<std::string> subagents;
};
InterruptLeftovers interrupt_leftovers(const LiveSession& live);
// After a turn's interrupt was answered: one detached task asks the agent to
// stop each leftover job, one each leftover subagent; nothing is started
// when there are none.
void stop_interrupt_leftovers(SessionManager& manager, runtime::Runtime& runtime,
                              std::string_view session_id,
                              harness::SubagentControlLimits limits = {});

// The five commands.
void add_subagent_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::session

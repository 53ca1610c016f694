// The session commands of the interface: `send_msg`, `prepare_session`, `interrupt_session`,
// `flush_queued_now` and `cancel_queued`, which take the managed
// `SessionManager`, the two reads of the session index,
// `list_session_index_items` and `get_session_by_id` (with
// `get_session_tail`, its newest part for the page to draw first), and
// `set_session_flags` (archived, pinned).
//
// Threads: every command runs as a task on the application's workers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command/command.h"
#include "session/export_transcript.h"
#include "session/session_command_hooks.h"

namespace quorvel::session {

inline constexpr std::string_view kInvalidHarness = "invalid harness";

// What `set_session_flags` needs beyond the index: the user's automatic
// worktree clean-up setting and the per-session clean-up (its outcome is
// not used). Null members: no clean-up.
struct SessionFlagHooks {
  std::function<bool()> auto_cleanup = nullptr;
  std::function<void(const std::string& session_id)> clean_up_worktree = nullptr;
};

// `hooks` gives the interrupt its workflow fence and "workflow_changed"
// (without that member the event goes to the command's application).
class SessionManager;

// The body of `interrupt_session`: the manager's interrupt with the hooks'
// workflow fence, then the stop of the jobs and subagents the turn left
// running (on the application's runtime; none without an application).
Result<void> interrupt_session_command(SessionManager& manager, const SessionCommandHooks& hooks,
                                       shell::App* app, std::string_view session_id);

void add_session_commands(std::vector<command::Command>& commands, SessionFlagHooks flags = {},
                          SessionCommandHooks hooks = {});
// `answer_questions` and `respond_permission` (dialog_commands.cpp).
void add_dialog_commands(std::vector<command::Command>& commands);
inline constexpr std::string_view kNoPiForDialog = "no running pi session found for dialog";
// Runs `answer` with the id of the desk that serves the session: its own
// when a desk is registered under it, else its runtime's, held in the
// registry until `answer` is done so that nothing stops it in between.
// `kNotRunning` without a runtime, `kNoPiForDialog` when the runtime's id
// names no desk.
Result<void> answer_on_session_desk(
    SessionManager& manager, std::string_view session_id,
    const std::function<Result<void>(std::string_view desk_id)>& answer);

// Registers export_transcript.
void add_export_transcript_command(std::vector<command::Command>& commands);

}  // namespace quorvel::session

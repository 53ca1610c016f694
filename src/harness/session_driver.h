// The start-up conversation with a freshly started agent: the handshake
// ("get_state", after "configure" for a cloud task), the check that `pi`
// runs the model and thinking level the session asked for, a cloud task's
// replay of saved prompt edits and recovery of its workflow runs, the
// native context schema check (with the features the extension supplies
// where `pi` has none of its own), the fresh-window policy with its notice
// when fresh windows were wanted but cannot be had, and the start notices.
// A failure stops the agent before any prompt reaches it, and says so.
//
// Threads: `drive_pi_session` blocks the calling worker for the start-up
// commands (at most 45 seconds each); the checks are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "events/agent_event.h"
#include "events/session_log.h"
#include "harness/launch_arguments.h"
#include "harness/local_agent.h"
#include "harness/pi/rpc.h"

namespace quorvel::harness {

inline constexpr std::chrono::seconds kStartCommandLimit{45};
inline constexpr std::string_view kHandshakeSilent = "pi did not answer the handshake";
inline constexpr std::string_view kPolicyFailed = "could not configure the context-window policy";
inline constexpr std::string_view kNoticeFailed =
    "could not record that fresh windows are unavailable";
inline constexpr std::string_view kRestoreFailed = "could not restore the saved context window";
inline constexpr std::string_view kInvalidSavedWindow =
    "pi returned an invalid saved context window";
inline constexpr std::string_view kFreshWindowsOffOther =
    "Fresh context windows are off for this task: another pi extension loaded here also handles "
    "context rollover, so pi will summarize when the window fills. Remove that extension to bring "
    "fresh windows back.";
inline constexpr std::string_view kFreshWindowsOffRuntime =
    "Fresh context windows are off for this task: this pi runtime could not start them, so pi will "
    "summarize when the window fills.";

inline constexpr std::string_view kCloudHasNoModel = "The cloud agent has no model";
inline constexpr std::string_view kContextWindowsCommand = "quorvel-context-windows";

// What only a cloud task's start does: the "configure" command before the
// handshake; after the model check the replay of the prompt edits saved
// while the task was away and the recovery of its workflow runs; among the
// start notices, the note that this machine's MCP servers were left out.
struct CloudStartPhases {
  pi::JsonValue configure = pi::JsonValue::object();
  events::SessionLogs* logs = nullptr;  // the process's when null
  std::filesystem::path app_dir;
  // Both default to the installed workflow hooks' (harness/workflow_hooks.h).
  std::function<Result<void>(std::string_view session_id, const std::vector<std::string>& drivers)>
      recover_workflow_runs;
  std::function<void(std::string_view session_id)> workflow_changed;
  std::size_t mcp_servers_left_out = 0;
};

// What the session asked for.
struct SessionStart {
  std::optional<ModelChoice> model;
  std::optional<std::string> thinking;
  std::uint64_t required_context_version = 0;
  bool fresh_windows_wanted = true;
  std::chrono::milliseconds command_limit = kStartCommandLimit;
  // Stores and emits a host notice of the session; a failure fails the start.
  // When unset, `record_event` records it.
  std::function<Result<void>(std::string text)> host_notice;
  // Stamps, stores and emits one event of the session (the start notices and
  // the restored context window).
  std::function<Result<void>(events::AgentEventPayload payload)> record_event;
  // The summary of the session's event log.
  std::function<Result<events::SessionSummary>()> log_summary;
  // The "memory_loaded" payload of a local launch, recorded as a start notice.
  std::optional<events::payload::MemoryLoaded> memory_loaded;
  // Set only for a cloud task.
  std::optional<CloudStartPhases> cloud;
  // Retires the agent of a failed start through the session's manager, which
  // keeps a stop that fails for the session's next one; when unset, the agent
  // is stopped here.
  std::function<Result<void>(std::shared_ptr<LocalAgent>)> retire;
};

// What the start settled.
struct StartState {
  // The "get_state" data; an object (empty when `pi` sent none).
  pi::JsonValue state = pi::JsonValue::object();
  bool client_message_ids = false;
  bool fresh_windows = false;
  // The model's window in tokens; 0 when `pi` did not say.
  std::uint64_t context_window = 0;
};

Result<void> check_model(const pi::JsonValue& state, const std::optional<ModelChoice>& model,
                         const std::optional<std::string>& thinking);
Result<void> check_context_schema(const pi::JsonValue& state, std::uint64_t required_version);
bool decide_fresh_windows(const pi::JsonValue& state, bool wanted);
// Fills the host feature keys that `state` lacks from the extension's
// context features (`PiConnection::extension_context`); true when the policy
// itself came from the extension, which then takes "set_context_windows" as
// its command "/quorvel-context-windows {"enabled": …}".
bool merge_extension_context(pi::JsonValue& state, const pi::JsonValue& features);
std::string_view fresh_windows_off_text(const pi::JsonValue& state);
// The agent's saved window ("contextWindowState", an object or the array of
// its values); "pi returned an invalid saved context window" over the cause.
Result<events::payload::ContextWindowStarted> read_saved_context_window(
    const pi::JsonValue& window);
// The restored window's event; none when the state has no saved window.
Result<std::optional<events::payload::ContextWindowStarted>> restored_context_window(
    const pi::JsonValue& state, const events::SessionSummary& summary);

// The handshake error E in the words the user sees: "pi exited during the
// handshake ({status})" or "pi did not answer the handshake", over E.
Error handshake_error(Error error, const std::optional<process::ExitStatus>& exited);
// "{model name} isn't available in cloud tasks yet. …" when E or one of its
// causes says the cloud agent has no model ("This model" without a name).
std::optional<std::string> cloud_model_unavailable_text(const Error& error,
                                                        const std::optional<ModelChoice>& model);

// The plain messages of an error, outermost first: the texts that are not
// blank, up to the first cause that is one of the HTTP client's transfer
// errors or carries an address ("http://", "https://", "ws://", "wss://") or
// a UUID, where transport detail begins.
std::vector<std::string> first_plain_error_messages(const Error& error);
inline constexpr std::string_view kCloudStartFallback =
    "The cloud sandbox could not start. Send again to try once more.";
// What the sandbox's "error" phase says of a failed cloud start: the plain
// messages joined by ": ", else `kCloudStartFallback`.
std::string cloud_start_failure_text(const Error& error);

// "MCP servers run on this computer and are not offered to cloud tasks." and how
// many of them were left out (`count` at least 1).
std::string mcp_left_out_text(std::size_t count);
// A cloud task's start notice: records `mcp_left_out_text` unless there is
// no such server or the session's log already holds the notice. Failures are
// logged, never returned.
void note_mcp_servers_left_out(
    std::string_view session_id, std::size_t count,
    const std::function<Result<events::SessionSummary>()>& log_summary,
    const std::function<Result<void>(events::AgentEventPayload)>& record);

// Runs the start-up conversation; on any failure the agent is stopped and
// the error returned.
Result<StartState> drive_pi_session(const std::shared_ptr<LocalAgent>& agent,
                                    const SessionStart& start);

}  // namespace quorvel::harness

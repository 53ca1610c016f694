// The one line the interface shows about a session's sandbox: the phase
// words (`SandboxPhase`), the event "sandbox_lifecycle" that every change of
// phase is announced with, and the fixed messages its senders use.
//
// Beside it, `unknown_cloud_tasks`: the sessions whose cloud task the cloud
// service has reported as unknown, kept in memory only (empty at every
// launch), so that the sweep does not ask the service about them again.
//
// Threads: every function may be called from any thread. Emitting takes no
// lock of the sandbox; the set holds its own mutex for one lookup, insertion
// or removal at a time.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/poisonable.h"
#include "platform/shell/shell.h"

namespace quorvel::sandbox {

enum class SandboxPhase {
  Setup,  // the sandbox view only; never sent in the event
  Preparing,
  Ready,  // the sandbox view only; never sent in the event
  Starting,
  Running,
  Stopped,
  Trashed,
  Error,
};

// "setup", "preparing", "ready", "starting", "running", "stopped",
// "trashed", "error".
std::string_view sandbox_phase_text(SandboxPhase phase);
std::optional<SandboxPhase> sandbox_phase_from_text(std::string_view text);

inline constexpr std::string_view kSandboxLifecycleEvent = "sandbox_lifecycle";

// The messages of the event, one per situation.
inline constexpr std::string_view kPreparingPrivateCopy =
    "Preparing a private copy of your project";
inline constexpr std::string_view kCopyingIntoCloudSandbox =
    "Copying your project into the cloud sandbox";
inline constexpr std::string_view kStartingCloudSandbox = "Starting the cloud sandbox";
inline constexpr std::string_view kStartingVm = "Starting VM\u2026";
inline constexpr std::string_view kCloudSandboxRunning =
    "Cloud sandbox \u00b7 the agent keeps working while this computer is away";
inline constexpr std::string_view kStoppedFilesRetained = "Stopped \u00b7 files retained";
inline constexpr std::string_view kPausedCredentialLapsed =
    "Paused: the sandbox credential lapsed \u00b7 files retained";
inline constexpr std::string_view kInactiveFilesTrashed =
    "Inactive sandbox files moved to Trash \u00b7 conversation retained";
inline constexpr std::string_view kFinishedFilesTrashed =
    "Finished sandbox files moved to Trash \u00b7 conversation retained";

// {"sessionId", "available": true, "phase", "message"}.
shell::Json sandbox_lifecycle_payload(std::string_view session_id, SandboxPhase phase,
                                      std::string_view message);

// Sends "sandbox_lifecycle" to the interface. A failure to emit is dropped;
// so are the view-only phases Setup and Ready, which the event never carries.
void emit_sandbox_lifecycle(shell::App& app, std::string_view session_id, SandboxPhase phase,
                            std::string_view message);

class UnknownCloudTasks {
 public:
  void mark(std::string_view session_id);
  bool contains(std::string_view session_id);
  void clear(std::string_view session_id);

 private:
  // A holder that threw left nothing half-done (one insert or erase), so a
  // poisoned set is used as it is.
  Poisonable<std::set<std::string, std::less<>>> sessions_;
};

// The process-wide set, created empty on first use.
UnknownCloudTasks& unknown_cloud_tasks();

// Takes the session out of the set; nothing happens when it was not in it.
void clear_unknown_task_mark(std::string_view session_id);

}  // namespace quorvel::sandbox

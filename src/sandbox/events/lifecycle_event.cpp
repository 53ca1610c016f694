/*
 * Translates sandbox phases to and from their words, announces phase changes to the interface, and
 * remembers sessions with unknown cloud tasks. One table serves both translations, and the event
 * payload takes its phase word from it. The set of sessions is a single process-wide object,
 * locked anew for each operation.
 */
#include "sandbox/events/lifecycle_event.h"

#include <array>
#include <utility>

namespace quorvel::sandbox {
namespace {

// The size must equal the number of rows. A missing row would leave a final pair of Setup and an
// empty text, and sandbox_phase_from_text("") would then return Setup.
constexpr std::array<std::pair<SandboxPhase, std::string_view>, 8> kPhaseTexts{{
    {SandboxPhase::Setup, "setup"},
    {SandboxPhase::Preparing, "preparing"},
    {SandboxPhase::Ready, "ready"},
    {SandboxPhase::Starting, "starting"},
    {SandboxPhase::Running, "running"},
    {SandboxPhase::Stopped, "stopped"},
    {SandboxPhase::Trashed, "trashed"},
    {SandboxPhase::Error, "error"},
}};

}  // namespace

std::string_view sandbox_phase_text(SandboxPhase phase) {
  for (const auto& [known, text] : kPhaseTexts) {
    if (known == phase) return text;
  }
  return "error";
}

// Matches exactly: "running" is found, "Running" is not. Unlike the other direction, an unknown
// value gives nothing instead of falling back to the error phase.
std::optional<SandboxPhase> sandbox_phase_from_text(std::string_view text) {
  for (const auto& [phase, known] : kPhaseTexts) {
    if (known == text) return phase;
  }
  return std::nullopt;
}

shell::Json sandbox_lifecycle_payload(std::string_view session_id, SandboxPhase phase,
                                      std::string_view message) {
  shell::Json payload = shell::Json::object();
  payload["sessionId"] = std::string(session_id);
  payload["available"] = true;
  payload["phase"] = std::string(sandbox_phase_text(phase));
  payload["message"] = std::string(message);
  return payload;
}

void emit_sandbox_lifecycle(shell::App& app, std::string_view session_id, SandboxPhase phase,
                            std::string_view message) {
  if (phase == SandboxPhase::Setup || phase == SandboxPhase::Ready) return;
  [[maybe_unused]] auto dropped =
      app.emit(kSandboxLifecycleEvent, sandbox_lifecycle_payload(session_id, phase, message));
}

void UnknownCloudTasks::mark(std::string_view session_id) {
  auto sessions = sessions_.lock();
  sessions->emplace(session_id);
}

bool UnknownCloudTasks::contains(std::string_view session_id) {
  auto sessions = sessions_.lock();
  return sessions->contains(session_id);
}

void UnknownCloudTasks::clear(std::string_view session_id) {
  auto sessions = sessions_.lock();
  // std::less<> lets find take the string_view without building a string; erasing by such a key
  // directly would need C++23, hence the iterator.
  if (auto found = sessions->find(session_id); found != sessions->end()) sessions->erase(found);
}

UnknownCloudTasks& unknown_cloud_tasks() {
  // The language guarantees a single initialisation, even when several threads make the first call
  // at once.
  static UnknownCloudTasks tasks;
  return tasks;
}

void clear_unknown_task_mark(std::string_view session_id) {
  unknown_cloud_tasks().clear(session_id);
}

}  // namespace quorvel::sandbox

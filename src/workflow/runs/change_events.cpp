#include "workflow/runs/change_events.h"

#include <vector>

#include "base/json_writer.h"

namespace quorvel::workflow {

Result<void> emit_workflow_changed(pi::EventEmitter& emitter, std::string_view session_id) {
  return emitter.emit(kWorkflowChanged,
                      json::write_compact(nlohmann::ordered_json(std::string(session_id))));
}

Result<void> emit_workflow_error(pi::EventEmitter& emitter, std::string_view session_id,
                                 std::string_view message) {
  nlohmann::ordered_json payload;
  payload["sessionId"] = session_id;
  payload["message"] = message;
  return emitter.emit(kWorkflowError, json::write_compact(payload));
}

WorkflowChangeNotifier::WorkflowChangeNotifier(pi::EventEmitter& emitter, runtime::Runtime& runtime)
    : state_(std::make_shared<State>(emitter, runtime)) {}

WorkflowChangeNotifier::~WorkflowChangeNotifier() {
  runtime::Timer timer;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    timer = std::move(state_->timer);
  }
  // Outside the lock: cancelling waits for a tick that may be taking it.
  timer.cancel();
}

void WorkflowChangeNotifier::notify(std::string_view session_id) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  auto [entry, inserted] = state_->sessions.try_emplace(std::string(session_id), false);
  if (!inserted) entry->second = true;
  if (!state_->timer.active()) schedule(state_);
}

std::size_t WorkflowChangeNotifier::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

// Called with the lock held.
void WorkflowChangeNotifier::schedule(const std::shared_ptr<State>& state) {
  std::weak_ptr<State> weak = state;
  state->timer = state->runtime.after(kChangeWindow, [weak] {
    if (auto held = weak.lock()) tick(held);
  });
}

void WorkflowChangeNotifier::tick(const std::shared_ptr<State>& state) {
  std::vector<std::string> due;
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) return;
    for (auto entry = state->sessions.begin(); entry != state->sessions.end();) {
      due.push_back(entry->first);
      if (entry->second) {
        entry->second = false;
        ++entry;
      } else {
        entry = state->sessions.erase(entry);
      }
    }
    // This one-shot timer has fired; the next window needs a new one.
    state->timer.detach();
    if (!state->sessions.empty()) schedule(state);
  }
  // An emission failure only loses one refresh hint; the next change sends another.
  for (const auto& session : due) (void)emit_workflow_changed(state->emitter, session);
}

}  // namespace quorvel::workflow

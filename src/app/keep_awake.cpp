/*
 * Turns the setting and the sessions' activity into one yes or no, and makes the process-wide
 * power lock follow it. A refresh collects the activity, keep_awake_wanted decides, and
 * KeepAwake::update takes or releases the lock under its own mutex. Repeating the same answer
 * changes nothing, so refreshes may run as often as needed.
 */
#include "app/keep_awake.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/log.h"
#include "session/session_manager.h"
#include "settings/app_settings.h"

namespace quorvel::app {

bool keep_awake_enabled(std::optional<bool> keep_awake_setting) {
  return keep_awake_setting.value_or(true);
}

bool keep_awake_wanted(std::optional<bool> keep_awake_setting,
                       std::span<const AgentActivity> sessions) {
  if (!keep_awake_enabled(keep_awake_setting)) return false;
  // One busy session suffices: Idle with LiveStateHeld gives true, while Idle alone or no session
  // at all gives false.
  return std::any_of(sessions.begin(), sessions.end(), [](AgentActivity activity) {
    return activity == AgentActivity::LiveStateHeld || activity == AgentActivity::Working;
  });
}

KeepAwake::KeepAwake(std::unique_ptr<PowerInhibitor> inhibitor)
    : inhibitor_(std::move(inhibitor)) {}

// Goes by the stored lock and not by the held flag, and drops the result, since nothing could act
// on a failure here.
KeepAwake::~KeepAwake() {
  auto state = state_.lock();
  if (state->lock) (void)inhibitor_->release(*state->lock);
}

void KeepAwake::update(bool wanted) {
  auto state = state_.lock();
  if (state.poisoned()) return;
  // Acts only on a change. After a refusal held stays false, so the next update(true) comes
  // through here and asks again; after a success it passes by.
  if (wanted && !state->held) {
    // A lock already on record is adopted, because taking another would overwrite the only copy of
    // its descriptor.
    if (state->lock) {
      state->held = true;
      return;
    }
    auto taken = inhibitor_->take();
    if (taken) {
      state->lock = *taken;
      state->held = true;
    } else {
      log::warn(kKeepAwakeLogTarget, "keep awake: the power assertion was refused ({})",
                taken.error().chain());
      state->held = false;
    }
  } else if (!wanted && state->held) {
    release_locked(*state);
  }
}

void KeepAwake::release() {
  auto state = state_.lock();
  if (state.poisoned()) return;
  if (state->held) release_locked(*state);
}

bool KeepAwake::held() { return state_.lock()->held; }

// The caller must hold the state's mutex, which is why the state comes in as an argument and is
// not locked again here.
void KeepAwake::release_locked(State& state) {
  // The lock is forgotten whatever the release answers: it is never retried.
  if (auto lock = std::exchange(state.lock, std::nullopt)) {
    if (auto released = inhibitor_->release(*lock); !released)
      log::warn(kKeepAwakeLogTarget, "keep awake: the power assertion would not release ({})",
                released.error().chain());
  }
  state.held = false;
}

// The static pointer is set once, even when several threads make the first call.
KeepAwake& process_keep_awake() {
  // Never destroyed: the shutdown sequence may release after static destructors began.
  static KeepAwake* keep_awake = new KeepAwake(logind_inhibitor());
  return *keep_awake;
}

void update_keep_awake(bool wanted) { process_keep_awake().update(wanted); }

void release_keep_awake() { process_keep_awake().release(); }

// Adds one entry for each piece of local work the manager reports, in its order. Without a manager
// the list is empty, which keep_awake_wanted reads as nobody busy, so a refresh then releases the
// lock.
std::vector<AgentActivity> session_activity(session::SessionManager* manager) {
  std::vector<AgentActivity> activity;
  if (!manager) return activity;
  for (auto work : manager->local_agent_work()) {
    switch (work) {
      case session::LiveWork::kIdle:
        activity.push_back(AgentActivity::Idle);
        break;
      case session::LiveWork::kWorking:
        activity.push_back(AgentActivity::Working);
        break;
      case session::LiveWork::kHeld:
        activity.push_back(AgentActivity::LiveStateHeld);
        break;
    }
  }
  return activity;
}

// Reads the setting afresh each time, so a changed setting takes effect at the next refresh.
void refresh_keep_awake(session::SessionManager* manager) {
  update_keep_awake(
      keep_awake_wanted(settings::read_app_settings().keep_awake, session_activity(manager)));
}

}  // namespace quorvel::app

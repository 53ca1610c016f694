/*
 * Turns requests about a session's subagents and background jobs into small JSON controls and
 * sends them over the connection of that session's agent. Job requests need a running connection
 * and go straight to send_subagent_control. Requests for a named subagent first gather a target
 * from the stored row and the live session, then hand it to control_named_subagent. After an
 * interrupt, the turn state supplies the lists of what still runs, and detached tasks stop those
 * items and only log failures. add_subagent_commands offers the single-item operations as
 * commands.
 */
#include "session/subagent_commands.h"

#include "base/log.h"
#include "session/log_targets.h"
#include "settings/agent_providers.h"
#include "store/effort.h"
#include "store/permission_mode.h"
#include "store/session_index.h"

namespace quorvel::session {
namespace {

using pi::JsonValue;

// Row settings and running settings both pass through this conversion, so they reach the harness
// in the same words. An unset thinking level leaves the effort unset rather than giving it a name.
harness::AgentSettings harness_settings(const AgentSettings& settings) {
  harness::AgentSettings out;
  out.model = settings.model;
  if (settings.thinking) out.effort = std::string(store::effort_name(*settings.thinking));
  out.permission_mode = std::string(store::permission_mode_name(settings.permission_mode));
  out.fast = settings.fast;
  return out;
}

// A failed lookup and a missing row both come back as none, so callers treat an index error like a
// session without a row.
std::optional<store::SessionIndexItem> find_row(std::string_view session_id) {
  auto row = store::session_index().find_session_item(session_id);
  return row ? std::move(*row) : std::nullopt;
}

// No live session, no agent and no connection all give the same kNotRunning failure. On success
// the pointer is not null, so callers dereference it without another check.
Result<std::shared_ptr<harness::PiConnection>> running_connection(SessionManager& manager,
                                                                  std::string_view session_id) {
  auto live = manager.live_session(session_id, true);
  if (!live || !live->agent || !live->agent->connection()) return fail(std::string(kNotRunning));
  return live->agent->connection();
}

// Neither source is required: without a row the row settings keep their default, and without a
// live agent the connection and running settings do. This function never fails; judging an
// incomplete target is left to the harness call that receives it.
harness::SubagentTarget subagent_target(SessionManager& manager, std::string_view session_id) {
  harness::SubagentTarget target;
  if (auto row = find_row(session_id)) {
    target.cloud = row->harness.is_pi_sandbox();
    target.row_settings =
        harness_settings(AgentSettings{row->model, row->effort, row->permission_mode, row->fast});
  }
  if (auto live = manager.live_session(session_id, true); live && live->agent) {
    // Either source is enough to mark the target as cloud. If the row says local and the live
    // session says sandbox, the result is true; the live session can't turn a true from the row
    // back to false.
    target.cloud = target.cloud || live->harness.is_pi_sandbox();
    target.connection = live->agent->connection();
    target.running = harness_settings(live->settings);
  }
  return target;
}

// The settings the interface shows, in the words the running agent's are in.
std::optional<harness::AgentSettings> shown_settings(const SubagentSteer& steer) {
  if (!steer.model || !steer.permission_mode) return std::nullopt;
  harness::AgentSettings shown;
  // An old reference is brought to its present spelling before it is compared:
  // "google-antigravity/gemini-3.1-pro" becomes "google/gemini-3.1-pro-preview".
  shown.model = settings::migrate_model_ref(*steer.model);
  // A missing effort does not cancel the comparison as a missing model or mode does; it is passed
  // on as unset.
  shown.effort = steer.effort;
  // The legacy word is replaced by the name of kAuto, because harness_settings writes modes by
  // their store names. Any other word passes through unchanged.
  shown.permission_mode =
      *steer.permission_mode == store::kLegacyAcceptEdits
          ? std::string(store::permission_mode_name(store::PermissionMode::kAuto))
          : *steer.permission_mode;
  shown.fast = steer.fast.value_or(false);
  return shown;
}

// The common path of stop, rename and steer. The target is gathered anew for each call, so it
// reflects the row and agent of that moment. `shown` is none for stop and rename, which carry no
// settings from the interface.
Result<void> control_subagent(SessionManager& manager, std::string_view session_id,
                              JsonValue control, const std::optional<harness::AgentSettings>& shown,
                              harness::SubagentControlLimits limits) {
  return harness::control_named_subagent(subagent_target(manager, session_id), std::move(control),
                                         shown, limits);
}

}  // namespace

Result<void> stop_background_job(SessionManager& manager, std::string_view session_id,
                                 const std::string& id, harness::SubagentControlLimits limits) {
  // QV_TRY returns the failure to the caller at once, so nothing is sent without a connection.
  auto connection = QV_TRY(running_connection(manager, session_id));
  return harness::send_subagent_control(*connection, JsonValue{{"action", "stop"}, {"id", id}},
                                        harness::background_control_text, limits);
}

Result<void> send_to_background(SessionManager& manager, std::string_view session_id,
                                const std::string& call_id, harness::SubagentControlLimits limits) {
  // This comes before the connection check so that a cloud session gets this explanation even when
  // its agent is not running. Only the stored row is asked; a session without one goes on to the
  // connection check.
  if (auto row = find_row(session_id); row && row->harness.is_pi_sandbox())
    return fail(std::string(kNoBackgroundInCloud));
  auto connection = QV_TRY(running_connection(manager, session_id));
  return harness::send_subagent_control(*connection,
                                        JsonValue{{"action", "background"}, {"callId", call_id}},
                                        harness::background_control_text, limits);
}

Result<void> stop_subagent(SessionManager& manager, std::string_view session_id,
                           const std::string& handle, harness::SubagentControlLimits limits) {
  return control_subagent(manager, session_id, JsonValue{{"action", "stop"}, {"handle", handle}},
                          std::nullopt, limits);
}

Result<void> rename_subagent(SessionManager& manager, std::string_view session_id,
                             const std::string& handle, const std::string& name,
                             harness::SubagentControlLimits limits) {
  return control_subagent(manager, session_id,
                          JsonValue{{"action", "rename"}, {"handle", handle}, {"name", name}},
                          std::nullopt, limits);
}

Result<void> steer_subagent(SessionManager& manager, std::string_view session_id,
                            const SubagentSteer& steer, harness::SubagentControlLimits limits) {
  // `follow_up` changes only the action word; the handle and message are sent the same way in both
  // cases.
  JsonValue control{{"action", steer.follow_up ? "follow_up" : "steer"},
                    {"handle", steer.handle},
                    {"message", steer.message}};
  return control_subagent(manager, session_id, std::move(control), shown_settings(steer), limits);
}

void stop_background_jobs(const std::shared_ptr<harness::PiConnection>& connection,
                          std::string_view session_id, const std::vector<std::string>& job_ids,
                          harness::SubagentControlLimits limits) {
  // Each send waits for its answer before the next begins, so the waits add up: three jobs that
  // never answer hold the calling thread for three full waits.
  for (const auto& id : job_ids) {
    auto stopped =
        harness::send_subagent_control(*connection, JsonValue{{"action", "stop"}, {"id", id}},
                                       harness::background_control_text, limits);
    if (!stopped)
      log::warn(kSessionLogTarget, "could not stop background job {} of {}: {}", id, session_id,
                stopped.error().text());
  }
}

// Goes straight to the given connection instead of through control_named_subagent, so no target is
// gathered and no settings are compared. The item key is "handle" here, where a background job
// uses "id".
void stop_subagents(const std::shared_ptr<harness::PiConnection>& connection,
                    std::string_view session_id, const std::vector<std::string>& handles,
                    harness::SubagentControlLimits limits) {
  for (const auto& handle : handles) {
    auto stopped = harness::send_subagent_control(*connection,
                                                  JsonValue{{"action", "stop"}, {"handle", handle}},
                                                  harness::subagent_control_text, limits);
    if (!stopped)
      log::warn(kSessionLogTarget, "could not stop subagent {} of {}: {}", handle, session_id,
                stopped.error().text());
  }
}

InterruptLeftovers interrupt_leftovers(const LiveSession& live) {
  // Empty lists make stop_interrupt_leftovers start no task for a sandbox session.
  if (live.harness.is_pi_sandbox()) return {};
  // The turn's sets are ordered, so the lists come sorted.
  return {{live.turn.running_jobs.begin(), live.turn.running_jobs.end()},
          {live.turn.busy_subagents.begin(), live.turn.busy_subagents.end()}};
}

void stop_interrupt_leftovers(SessionManager& manager, runtime::Runtime& runtime,
                              std::string_view session_id, harness::SubagentControlLimits limits) {
  // A session or agent that is already gone leaves nothing to ask, so this returns without an
  // error or a log line.
  auto live = manager.live_session(session_id);
  if (!live || !live->agent) return;
  // The lists are copies of the turn's sets, so events that change the sets later do not alter
  // what the tasks will stop.
  auto leftovers = interrupt_leftovers(*live);
  auto connection = live->agent->connection();
  // The tasks may run after the caller's text is gone, so they capture this owned string rather
  // than the view. The captured shared pointer keeps the connection alive for them in the same
  // way.
  std::string id(session_id);
  // Emptiness is tested before the capture moves the list away. Jobs and subagents get separate
  // tasks, so neither loop has to finish before the other can begin.
  if (!leftovers.jobs.empty()) {
    (void)runtime.spawn([connection, id, jobs = std::move(leftovers.jobs), limits] {
      stop_background_jobs(connection, id, jobs, limits);
    });
  }
  if (!leftovers.subagents.empty()) {
    (void)runtime.spawn([connection, id, handles = std::move(leftovers.subagents), limits] {
      stop_subagents(connection, id, handles, limits);
    });
  }
}

// The argument descriptions after each handler match its parameters by position, starting with the
// manager, so a parameter added or moved in one must be changed in the other. The handlers leave
// the control limits at their defaults.
void add_subagent_commands(std::vector<command::Command>& commands) {
  using namespace command::arg;
  using command::make_command;
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  constexpr auto kManager = state<SessionManager>("manager");
  using Manager = std::shared_ptr<SessionManager>;
  commands.push_back(make_command(
      "stop_background_job", kTask,
      [](const Manager& manager, const std::string& session_id, const std::string& id) {
        return stop_background_job(*manager, session_id, id);
      },
      kManager, text("sessionId"), text("id")));
  commands.push_back(make_command(
      "send_to_background", kTask,
      [](const Manager& manager, const std::string& session_id, const std::string& call_id) {
        return send_to_background(*manager, session_id, call_id);
      },
      kManager, text("sessionId"), text("callId")));
  commands.push_back(make_command(
      "stop_subagent", kTask,
      [](const Manager& manager, const std::string& session_id, const std::string& handle) {
        return stop_subagent(*manager, session_id, handle);
      },
      kManager, text("sessionId"), text("handle")));
  commands.push_back(make_command(
      "rename_subagent", kTask,
      [](const Manager& manager, const std::string& session_id, const std::string& handle,
         const std::string& name) { return rename_subagent(*manager, session_id, handle, name); },
      kManager, text("sessionId"), text("handle"), text("name")));
  commands.push_back(make_command(
      "steer_subagent", kTask,
      [](const Manager& manager, const std::string& session_id, std::string handle,
         std::string message, bool follow_up, std::optional<std::string> model,
         std::optional<std::string_view> effort, std::optional<std::string_view> permission_mode,
         std::optional<bool> fast) {
        // The two choice words arrive as views while SubagentSteer holds strings, so each is
        // copied; an omitted word stays none.
        auto owned = [](std::optional<std::string_view> word) {
          return word ? std::optional<std::string>(*word) : std::nullopt;
        };
        // The fields are filled by position. Effort and permission mode have the same type, so
        // swapping them here or in the struct would still compile.
        SubagentSteer steer{std::move(handle), std::move(message),     follow_up, std::move(model),
                            owned(effort),     owned(permission_mode), fast};
        return steer_subagent(*manager, session_id, steer);
      },
      kManager, text("sessionId"), text("handle"), text("message"), yes_no("followUp"),
      optional_text("model"), Optional<ChoiceValue>{"effort", {store::kEffortNames}},
      Optional<ChoiceValue>{"permissionMode", {store::kPermissionModeNames}},
      optional_yes_no("fast")));
}

}  // namespace quorvel::session

/*
 * Decides whether a workspace is in use and turns a refusal sentence into an ended connection plus
 * a "revoked" event. settle_refusal_sentence drives the second part: it works out the in-use flag,
 * lets end_refused_connection change the records, and sends the event only if that reports a
 * reason. The launch check goes through the projects code instead, lending it the same in-use test
 * and event hook.
 */
#include "team/connection_events.h"

#include <filesystem>

#include "base/log.h"
#include "harness/extension_requests.h"
#include "projects/team/team_connection.h"
#include "projects/team/team_service_http.h"
#include "projects/team/team_standing.h"
#include "projects/workspaces/workspace_lookups.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/state_record.h"
#include "session/idle_watch.h"
#include "session/session_manager.h"

namespace quorvel::team {
namespace {

using Json = nlohmann::ordered_json;

// The sandbox of a "pi_sandbox" row may still run; `manager` may be null.
bool sandbox_may_run(session::SessionManager* manager, const std::string& session_id) {
  // A record confirmed as unknown settles the matter only when no live agent holds the session;
  // with an agent present the later checks decide.
  if (!manager || !manager->has_agent(session_id)) {
    auto record = sandbox::load_sandbox_lifecycle(session_id);
    if (record && sandbox::is_confirmed_unknown(*record)) return false;
  }
  // An id that does not read as a UUID is turned away before a directory is looked up for it.
  if (!harness::reads_as_uuid(session_id)) return false;
  auto dir = sandbox::sandbox_dir(session_id);
  if (!dir) return true;
  std::error_code error;
  // Without a state file in its directory there is no sandbox to count as running.
  if (!std::filesystem::is_regular_file(*dir / "state.json", error)) return false;
  auto record = sandbox::load_sandbox_lifecycle(session_id);
  if (!record) return true;
  // Any one of the three marks is enough, so a sandbox whose retirement has only begun no longer
  // counts as running.
  return !record->stopped_at && !record->retired_at && !record->retiring_at;
}

}  // namespace

// Every key is present from the start, with null for what does not apply, so receivers see one
// shape. Callers overwrite single fields, as settle_refusal_sentence does with "message".
Json new_nimbra_connect_event(std::string_view workspace_id, std::string_view event) {
  return Json{{"workspaceId", workspace_id},
              {"event", event},
              {"message", nullptr},
              {"otherWorkspaceId", nullptr},
              {"target", nullptr}};
}

void emit_nimbra_connect(const TeamContext& context, const Json& payload) {
  if (context.emit_nimbra_connect) context.emit_nimbra_connect(payload);
}

bool any_session_running(const TeamContext& context, std::string_view workspace_id) {
  auto rows = projects::sessions_of_workspace(context.env, workspace_id);
  if (!rows) return true;
  // The sessions source may be empty or give null; then only the sandbox records can show that
  // something runs.
  auto manager = context.sessions ? context.sessions() : nullptr;
  // One reading of the clock serves all rows, so they are judged against the same moment.
  const auto now = context.clock->monotonic_now();
  for (const auto& row : *rows) {
    if (manager &&
        session::application_idle_watch().session_is_active(*manager, row.session_id, now))
      return true;
    // Sessions of other harnesses count only through the idle watch above; a sandbox is also
    // judged by its records on disk.
    if (!row.harness.is_pi_sandbox()) continue;
    if (sandbox_may_run(manager.get(), row.session_id)) return true;
  }
  return false;
}

void refresh_standings_at_launch(const TeamContext& context) {
  auto registry = projects::load_workspace_registry(context.env);
  if (!registry) return;
  projects::StandingHooks hooks;
  // The context is captured by value, so the hook does not depend on the caller's reference.
  hooks.workspace_in_use = [context](const std::string& id) {
    return any_session_running(context, id);
  };
  hooks.emit_nimbra_connect = context.emit_nimbra_connect;
  hooks.clock = context.clock;
  for (const auto& workspace : registry->workspaces) {
    // Only connected workspaces that are not archived are asked about. The result is dropped, so
    // an error for one workspace does not keep the next from being checked.
    if (workspace.archived || !workspace.nimbra) continue;
    (void)projects::refresh_workspace_standing(context.env, hooks, workspace.id, false);
  }
}

// Matches the sentence exactly, so the two constants must stay the same text the requests report.
// Any other sentence returns before the records are touched.
std::optional<projects::NimbraEndReason> end_refused_connection(
    const TeamContext& context, std::string_view workspace_id,
    const projects::NimbraConnection& connection, std::string_view key, std::string_view sentence,
    bool in_use) {
  projects::NimbraEndReason reason;
  if (sentence == projects::kAccessLost) {
    reason = projects::NimbraEndReason::kLostAccess;
  } else if (sentence == projects::kSignedOut) {
    reason = projects::NimbraEndReason::kRevoked;
  } else {
    return std::nullopt;
  }
  // Describes the connection the refused request used, which may differ from the one on record by
  // now. Only the id and the connection are filled in.
  projects::Workspace refused;
  refused.id = std::string(workspace_id);
  refused.nimbra = connection;
  auto ended =
      projects::end_workspace_connection(context.env, workspace_id, key, refused, reason, in_use);
  if (!ended) {
    log::warn(kNimbraTeamLogTarget, "[nimbra] the refused connection was not ended: {}",
              ended.error().chain());
    return std::nullopt;
  }
  // Success holding false means nothing was ended, so the caller sends no event.
  if (!*ended) return std::nullopt;
  return reason;
}

void settle_refusal_sentence(const TeamContext& context, std::string_view sentence,
                             std::string_view workspace_id,
                             const projects::NimbraConnection& connection, std::string_view key) {
  // The sentence is compared first, so the scan over sessions and sandbox records runs only for
  // lost access; a signed-out refusal passes false without looking.
  const bool in_use =
      sentence == projects::kAccessLost && any_session_running(context, workspace_id);
  auto reason = end_refused_connection(context, workspace_id, connection, key, sentence, in_use);
  if (!reason) return;
  Json event = new_nimbra_connect_event(workspace_id, "revoked");
  event["message"] = *reason == projects::NimbraEndReason::kLostAccess ? projects::kAccessLost
                                                                       : projects::kSignedOut;
  emit_nimbra_connect(context, event);
}

}  // namespace quorvel::team

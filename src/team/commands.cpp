/*
 * Binds the command names the interface calls to the team functions that do the work, and builds
 * the handler for an agent's corpus requests. Each command is a thin adapter: it makes a
 * TeamContext from the app at call time, passes its decoded arguments on and returns the
 * function's result. The corpus handler takes another path, since it starts a task and hands the
 * connection to the function that answers.
 */
#include "team/commands.h"

#include "platform/command/arguments.h"
#include "projects/team/team_connection.h"
#include "session/session_manager.h"
#include "team/connection_list.h"
#include "team/corpus.h"
#include "team/device_sign_in.h"
#include "team/hosted_index.h"
#include "team/team_members.h"

namespace quorvel::team {

using command::CommandKind;
using command::make_command;
namespace arg = command::arg;
using Json = nlohmann::ordered_json;

// Every handler keeps its own copy of context_for, because the handlers outlive this call. The
// argument descriptors after each handler must follow the order and types of its parameters, and
// their texts are the keys the interface sends.
void add_team_commands(std::vector<command::Command>& commands,
                       std::function<TeamContext(shell::App*)> context_for) {
  constexpr CommandKind kTask = CommandKind::kAsynchronous;
  constexpr auto kSessions = arg::state<session::SessionManager>("state");
  // Holds the vector by reference, which is fine because it is used only while this function runs.
  const auto add = [&](command::Command made) { commands.push_back(std::move(made)); };
  // No workspace exists yet for this sign-in, so it passes std::nullopt where an id would go.
  add(make_command(
      "nimbra_connect_new", kTask,
      [context_for](shell::App* app) {
        return start_device_sign_in(context_for(app), std::nullopt, false);
      },
      arg::app()));
  // The session manager parameter has no name because the body does not use it, but it must stay
  // to match kSessions in the argument list. An absent "change" counts as false.
  add(make_command(
      "nimbra_connect_start", kTask,
      [context_for](shell::App* app, std::shared_ptr<session::SessionManager>, std::string id,
                    std::optional<bool> change) {
        return connect_workspace(context_for(app), id, change.value_or(false));
      },
      arg::app(), kSessions, arg::text("workspaceId"), arg::optional_yes_no("change")));
  // The answer is ok once the cancel returns; nothing about what was cancelled is passed back.
  add(make_command(
      "nimbra_connect_cancel", kTask,
      [context_for](shell::App* app, std::string id) -> Result<void> {
        cancel_device_sign_in(context_for(app), id);
        return ok();
      },
      arg::app(), arg::text("workspaceId")));
  add(make_command(
      "nimbra_connect_reopen", kTask,
      [context_for](shell::App* app, std::string url) {
        return reopen_sign_in_page(context_for(app), url);
      },
      arg::app(), arg::text("verificationUrl")));
  add(make_command(
      "nimbra_open_workspaces", kTask,
      [context_for](shell::App* app) { return open_workspaces_page(context_for(app)); },
      arg::app()));
  add(make_command(
      "nimbra_team", kTask,
      [context_for](shell::App* app, std::string id) {
        return read_workspace_team(context_for(app), id);
      },
      arg::app(), arg::text("workspaceId")));
  add(make_command(
      "nimbra_revoke_device", kTask,
      [context_for](shell::App* app, std::string id, std::string device) {
        return revoke_team_device(context_for(app), id, device);
      },
      arg::app(), arg::text("workspaceId"), arg::text("deviceId")));
  add(make_command(
      "nimbra_repositories", kTask,
      [context_for](shell::App* app, std::string id) {
        return list_index_repositories(context_for(app), id);
      },
      arg::app(), arg::text("workspaceId")));
  // An absent repository stays std::nullopt on its way to refresh_index, so it remains distinct
  // from an empty text.
  add(make_command(
      "nimbra_index_refresh", kTask,
      [context_for](shell::App* app, std::string id, std::optional<std::string> repository) {
        return refresh_index(context_for(app), id, repository);
      },
      arg::app(), arg::text("workspaceId"), arg::optional_text("repository")));
  add(make_command(
      "nimbra_index_status", kTask,
      [context_for](shell::App* app, std::string id) { return index_status(context_for(app), id); },
      arg::app(), arg::text("workspaceId")));
  add(make_command(
      "nimbra_sign_out", kTask,
      [context_for](shell::App* app, std::shared_ptr<session::SessionManager>, std::string id) {
        return sign_workspace_out(context_for(app), id);
      },
      arg::app(), kSessions, arg::text("workspaceId")));
  add(make_command(
      "zuf_connections", kTask,
      [context_for](shell::App* app) { return workspace_connections(context_for(app)); },
      arg::app()));
  // The operation name and its JSON arguments pass through unexamined here; corpus_call receives
  // them as the interface sent them.
  add(make_command(
      "workspace_corpus", kTask,
      [context_for](shell::App* app, std::string id, std::string operation, Json arguments) {
        return corpus_call(context_for(app), id, operation, arguments, false);
      },
      arg::app(), arg::text("workspaceId"), arg::text("operation"), arg::any("arguments")));
}

// The returned function keeps a reference to the app, so the app must outlive it and every task it
// spawns.
std::function<void(Json, std::string, std::shared_ptr<harness::PiConnection>)>
workspace_corpus_service(shell::App& app, std::string session_id) {
  return
      [&app, session_id = std::move(session_id)](
          Json query, std::string request_id, std::shared_ptr<harness::PiConnection> connection) {
        // The session id is copied because the outer function runs once per request and needs it
        // again, while the query, the request id and the connection belong to this request and are
        // moved. Holding the shared pointer keeps the connection alive until the task has
        // answered.
        app.spawn([&app, session_id, query = std::move(query), request_id = std::move(request_id),
                   connection = std::move(connection)] {
          // The context is made inside the task, so each request gets its own.
          answer_corpus_tool_request(application_team_context(&app), session_id, request_id, query,
                                     connection);
        });
      };
}

}  // namespace quorvel::team

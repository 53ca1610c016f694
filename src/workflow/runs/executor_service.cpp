/*
 * Serves one workflow request from start to finish: picks a handler by the payload's "op", obtains
 * a reply, then delivers it or lets the agent go. The two shell operations work on the executor's
 * binding, while the others go through handle, which gathers the database path, workflows and
 * checkout into a context for handle_workflow_request. Handler failures become replies with an
 * "error" text instead of being returned. Only after the work is the desk asked whether it is
 * live: if so, the reply and events go out; if not, the reply is dropped and the agent's runs are
 * released.
 */
#include "workflow/runs/executor_service.h"

#include <fmt/format.h>

#include "base/log.h"
#include "harness/process_identity.h"
#include "workflow/log_targets.h"
#include "workflow/runs/session_fences.h"
#include "workflow/runs/workspace_key.h"

namespace quorvel::workflow {
namespace {

constexpr std::int64_t kLargestPid = 2'147'483'647;

std::optional<std::string> text_of(const Json& value, std::string_view key) {
  return request_text(value, key);
}

// A missing key and a value that is no string look the same to callers.
std::optional<std::string> reply_text(const Reply& reply, std::string_view key) {
  if (!reply.is_object()) return std::nullopt;
  const auto found = reply.find(key);
  if (found == reply.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Reply error_reply(std::string_view text) { return Reply{{"error", std::string(text)}}; }

// A JSON integer from 2 to 2^31 - 1.
std::optional<pid_t> shell_pid(const Json& payload) {
  const auto found = payload.find("pid");
  if (found == payload.end() || !found->is_number_integer()) return std::nullopt;
  // The JSON library keeps signed and unsigned integers apart. Each is compared in its own type,
  // because a huge unsigned value read as signed could turn negative.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value < 2 || value > static_cast<std::uint64_t>(kLargestPid)) return std::nullopt;
    return static_cast<pid_t>(value);
  }
  const auto value = found->get<std::int64_t>();
  if (value < 2 || value > kLargestPid) return std::nullopt;
  return static_cast<pid_t>(value);
}

Reply finish_shell(const ExecutorRequest& request, const ExecutorServices& services) {
  const auto pid = shell_pid(request.payload());
  if (!pid) return error_reply(kInvalidShellProcess);
  // Without a binding there is no executor whose shells could be ended, so the finish counts as
  // done.
  if (!request.executor) return Reply{{"finished", true}};
  auto ended = harness::terminate_shell_descendants(*request.executor, *pid, services.shell_limits);
  if (!ended) {
    // The reply reports the failure once; the flag in the binding's state outlasts this request.
    request.executor->with(
        [](harness::ExecutorBinding::State& state) { state.cleanup_unconfirmed = true; });
    return error_reply(ended.error().text());
  }
  return Reply{{"finished", true}};
}

Reply register_shell(const ExecutorRequest& request) {
  const auto pid = shell_pid(request.payload());
  if (!pid) return error_reply(kInvalidShellProcess);
  if (!request.executor) return error_reply(kNoHostProcess);
  // The checks and the insertion share one call on the state, so the entry is added to the same
  // state that was checked.
  return request.executor->with([&](harness::ExecutorBinding::State& state) -> Reply {
    if (state.closing) return error_reply(harness::kExecutorStopping);
    if (!state.registered) return error_reply(kCannotRegisterShells);
    if (!state.process) return error_reply(kNoHostProcess);
    const auto facts = harness::inspect_process(*pid);
    // The result has two layers: an outer failure means the process could not be inspected, an
    // empty inner value that it no longer exists.
    if (!facts) return error_reply(harness::kInspectFailed);
    if (!*facts) return error_reply(kShellExited);
    const auto& shell = **facts;
    // The shell must be a direct child of the agent's process, lead its own process group and not
    // be a zombie. With agent 500 and shell 620, parent 500 and group 620 pass; group 500 is
    // refused because it is not the shell's own.
    if (shell.ppid != state.process->pid || shell.pgid != *pid || shell.zombie) {
      return error_reply(kForeignShell);
    }
    if (state.shell_groups.contains(*pid)) return error_reply(kShellRegistered);
    // The system can reuse a pid after its process exits; the start time kept with it tells this
    // shell from a later process of the same number.
    state.shell_groups[*pid] = harness::ShellGroup{shell.started_sec, shell.started_usec, false};
    return Reply{{"registered", true}};
  });
}

bool is_start_like(std::string_view op) { return op == "start" || op == "resume" || op == "next"; }

// Step 8: the workflows a start may use, or the reply that ends the request.
struct StartWorkflows {
  // When reply is set the request ends with it and this list is empty; otherwise the list is what
  // the start may use.
  std::vector<WorkflowSpec> workflows;
  std::optional<Reply> reply;
};

// A start from the command may use every runnable workflow, but is stopped early if the named one
// is blocked. Any other start is narrowed to the workflows armed for the session's model. A
// failure is returned only for the roster; a refusal is a successful result that carries a reply.
Result<StartWorkflows> start_workflows(const ExecutorRequest& request,
                                       const ExecutorServices& services) {
  if (!services.load_roster) return fail("Workflow roster is not available");
  const auto roster = QV_TRY(services.load_roster());
  if (text_of(request.payload(), "entry") == "command") {
    const Json* start = nullptr;
    if (auto found = request.payload().find("start"); found != request.payload().end()) {
      start = &*found;
    }
    const Json* name = nullptr;
    if (start && start->is_object()) {
      if (auto found = start->find("workflow"); found != start->end()) name = &*found;
    }
    // The start decoder reads the name trimmed; the blocker looks up the same name.
    std::optional<std::string> requested;
    if (!name || name->is_null()) {
      requested = start_workflow_name(std::nullopt);
    } else if (name->is_string()) {
      requested = start_workflow_name(name->get<std::string>());
    }
    // A name that is neither text, null nor missing leaves requested empty: no blocker is looked
    // up, and the payload goes on to the request handler as it came.
    if (requested) {
      if (auto blocker = workflow_start_blocker(roster, *requested)) {
        return StartWorkflows{{}, error_reply(*blocker)};
      }
    }
    return StartWorkflows{runnable_workflows(roster), std::nullopt};
  }
  std::optional<std::string> model;
  if (services.session_model) {
    // A failed lookup does not end the start; it counts as having no model, as does an empty name
    // below.
    if (auto found = services.session_model(request.session_id); found) model = *found;
  }
  if (model && model->empty()) model.reset();
  auto armed = armed_workflows_for_model(roster, model);
  if (armed.empty()) {
    log::info(kRunsLogTarget, "[workflow] {}: no workflow arms on {}; the start was declined",
              request.session_id, model ? fmt::format("\"{}\"", *model) : std::string("no model"));
    return StartWorkflows{{}, Reply::parse(declined_start_reply())};
  }
  return StartWorkflows{std::move(armed), std::nullopt};
}

struct Handled {
  Reply reply;
  std::optional<std::filesystem::path> database_path;
  // The handler's failure with its causes, for the record of an issue start.
  std::optional<std::string> handler_error;
};

// Steps 6 to 10.
Handled handle(const ExecutorRequest& request, ExecutorConnection& connection,
               const ExecutorServices& services, std::string_view op) {
  Handled out;
  // Tested before the database path is asked for, so a detach without a run id gets its answer
  // even when no path can be had. The false "recorded" also keeps deliver_to_live_agent from
  // announcing a change.
  if (op == "detach") {
    const auto run_id = text_of(request.payload(), "runId");
    if (!run_id || run_id->empty()) {
      out.reply = Reply{{"recorded", false}};
      return out;
    }
  }
  auto path = services.database_path();
  if (!path) {
    out.reply = error_reply(path.error().text());
    return out;
  }
  // Stored as soon as it is known, so that the early returns below still pass it on to
  // let_go_of_replaced_agent.
  out.database_path = *path;
  std::vector<WorkflowSpec> workflows;
  // Only a start needs the roster; for other operations the list stays empty.
  if (op == "start") {
    auto narrowed = start_workflows(request, services);
    if (!narrowed) {
      out.reply = error_reply(narrowed.error().text());
      return out;
    }
    if (narrowed->reply) {
      out.reply = std::move(*narrowed->reply);
      return out;
    }
    workflows = std::move(narrowed->workflows);
  }
  std::string checkout = request.working_directory;
  // A sandboxed request keeps its working directory as the checkout. Otherwise the resolved
  // workspace key takes its place, and a failure to resolve it ends the request.
  if (!request.sandboxed) {
    auto key = resolve_workspace_key(request.session_id, request.working_directory, false);
    if (!key) {
      out.reply = error_reply(key.error().text());
      return out;
    }
    checkout = *key;
  }
  WorkflowRequestContext context;
  context.database_path = *path;
  context.session_id = request.session_id;
  context.working_directory = checkout;
  context.sandboxed = request.sandboxed;
  // Plan mode is the one mode that takes writing away.
  context.may_write = request.permission_mode != permissions::PermissionMode::kPlan;
  context.permission_mode = request.permission_mode;
  context.workflows = std::move(workflows);
  // The cleanup callback holds its own copy of the binding, while the stop callback refers to
  // connection. The context must therefore not be used after the connection is gone.
  auto executor = request.executor;
  context.executor =
      ExecutorView{[&connection] { return connection.requests_stopped(); },
                   [executor]() -> Result<void> {
                     return executor ? harness::confirm_shell_cleanup(*executor) : ok();
                   },
                   request.preflight};
  if (!services.operations) {
    out.reply = error_reply("Workflow operations are not available");
    return out;
  }
  auto handled = handle_workflow_request(context, request.payload(), *services.operations);
  if (!handled) {
    out.handler_error = handled.error().chain();
    out.reply = error_reply(handled.error().text());
  } else {
    out.reply = std::move(*handled);
  }
  return out;
}

// Step 11: an issue workflow that did not start is recorded on its task.
void report_issue_start(const ExecutorRequest& request, const ExecutorServices& services,
                        const Handled& handled) {
  // A run id in the reply means that the start produced a run, so nothing is reported, even if the
  // reply holds an error too.
  if (reply_text(handled.reply, "runId")) return;
  if (!services.report_issue_start_failure) return;
  // The most detailed text wins: the handler's error with its causes, then the reply's own error,
  // for example a roster that could not be loaded, and last this general text.
  std::string message(kStartDeclined);
  if (handled.handler_error) {
    message = *handled.handler_error;
  } else if (auto error = reply_text(handled.reply, "error")) {
    message = *error;
  }
  services.report_issue_start_failure(message, request.session_id);
}

void deliver_to_live_agent(const ExecutorRequest& request, ExecutorConnection& connection,
                           const ExecutorServices& services, std::string_view op,
                           const Reply& reply) {
  const bool from_command = text_of(request.payload(), "entry") == "command";
  if (from_command) {
    // A failed send only loses the chat's copy; the run keeps its evidence.
    for (auto& event : workflow_chat_mirror(request.payload(), reply)) {
      (void)connection.send_chat_event(std::move(event));
    }
  }
  (void)connection.send_line(
      extension_ui_response_line(request.dialog_id, json::write_compact(reply)));
  // What follows only informs the interface; the agent has been sent its reply already.
  if (!services.emitter) return;
  const auto error = reply_text(reply, "error");
  if (from_command && error && is_start_like(op)) {
    (void)emit_workflow_error(*services.emitter, request.session_id, *error);
  }
  const auto recorded = reply.find("recorded");
  // Only an explicit false stops the announcement; a missing or non-boolean "recorded" does not. A
  // failed start from the command therefore usually emits both the error and the change.
  if (recorded != reply.end() && recorded->is_boolean() && !recorded->get<bool>()) return;
  if (is_start_like(op) || op == "detach") {
    (void)emit_workflow_changed(*services.emitter, request.session_id);
  } else if (op == "trace" && services.trace_refresh) {
    services.trace_refresh->request();
  }
}

void let_go_of_replaced_agent(const ExecutorRequest& request, ExecutorConnection& connection,
                              const ExecutorServices& services,
                              const std::optional<std::filesystem::path>& database_path) {
  // The runs are released only after this wait, which gives the old connection time to end first.
  // A timeout is logged and does not hold the release back.
  if (!connection.wait_for_shutdown(services.shutdown_wait)) {
    log::warn(kRunsLogTarget,
              "[workflow] {}: the replaced agent's connection did not shut down within {} ms; "
              "releasing its runs anyway",
              request.session_id, services.shutdown_wait.count());
  }
  std::optional<std::filesystem::path> path = database_path;
  // The path is missing when a shell operation or an early refusal never reached its lookup. If it
  // cannot be resolved here either, only the store work is skipped and the change is still
  // announced.
  if (!path) {
    if (auto resolved = services.database_path()) path = *resolved;
  }
  if (path) {
    const auto driver = text_of(request.payload(), "driver");
    // A driver is required here because disconnect_workflow_executor takes an empty one to mean
    // every driver, which would also interrupt the runs of the agent that took over.
    if (driver && !request.sandboxed) {
      (void)disconnect_workflow_executor(*path, request.session_id, driver, services.disconnect);
    }
    // The scope is retired for sandboxed requests too, and whether or not a driver was named.
    if (const auto scope = text_of(request.payload(), "scopeId")) {
      (void)retire_workflow_scope(*path, request.session_id, *scope);
    }
  }
  if (services.emitter) (void)emit_workflow_changed(*services.emitter, request.session_id);
}

// The chat's card for a command-started workflow: "Orchestration", with the
// run and the goal it was given.
events::payload::ToolCallStarted orchestration_card(const Json& payload, const Reply& reply,
                                                    const std::string& call_id) {
  events::JsonValue input;
  // A start that produced no run shows a null run id on its card.
  input["runId"] = reply.contains("runId") ? events::JsonValue(reply["runId"]) : nullptr;
  const Json* goal = nullptr;
  if (auto start = payload.find("start"); start != payload.end() && start->is_object()) {
    if (auto found = start->find("goal"); found != start->end()) goal = &*found;
  }
  // Dumping and parsing carries the goal over into the event's JSON type whatever its shape, not
  // only when it is text.
  input["goal"] = goal ? events::JsonValue::parse(goal->dump()) : events::JsonValue(nullptr);
  events::payload::ToolCallStarted started;
  started.call_id = call_id;
  started.name = "workflow";
  started.tool_type = events::ToolKind::Other;
  started.input = std::move(input);
  started.title = "Orchestration";
  return started;
}

}  // namespace

// A start or resume that is running opens a turn and a card and leaves both open. A failure or any
// other status completes the card, says the text and ends the turn. Other replies give no events.
std::vector<events::AgentEventPayload> workflow_chat_mirror(const Json& payload,
                                                            const Reply& reply) {
  std::vector<events::AgentEventPayload> events;
  const auto op = text_of(payload, "op").value_or("");
  // Built from the driver alone, so a later "next" of the same driver completes the card that its
  // start opened.
  const std::string call_id = "workflow:" + text_of(payload, "driver").value_or("");
  const auto error = reply_text(reply, "error");
  const auto status = reply_text(reply, "status");
  // A null error counts as none. An error that is not text, such as 5, still blocks the running
  // branch although it supplies no message.
  const bool error_absent = !reply.contains("error") || reply["error"].is_null();
  const bool opens = op == "start" || op == "resume";
  if (opens && error_absent && status == "running") {
    events.emplace_back(events::payload::TurnStarted{});
    events.emplace_back(orchestration_card(payload, reply, call_id));
    return events;
  }
  // This also ends a "next" that leaves its run running: the open card stays as it is.
  if (!is_start_like(op) || !(error || (status && *status != "running"))) return events;
  // A start answered with {"error":"disk full"} gives "Workflow failed. disk full". A status of
  // "paused" with the reason "waiting" gives "Workflow paused. waiting", which is no error.
  const std::string word = status.value_or("failed");
  const std::string detail =
      reply_text(reply, "reason").value_or(error.value_or(std::string(kOpenOrchestration)));
  const std::string text = fmt::format("Workflow {}. {}", word, detail);
  // Every status but these two, an unfamiliar one included, closes the turn as an error.
  const bool is_error = word != "paused" && word != "completed";
  // A start or resume that did not get going has no card yet: it gets one of
  // its own turn, so the outcome shows on the workflow's card, not on a
  // nameless one.
  if (opens) {
    events.emplace_back(events::payload::TurnStarted{});
    events.emplace_back(orchestration_card(payload, reply, call_id));
  }
  events::payload::ToolCallCompleted completed;
  completed.call_id = call_id;
  completed.result.text = text;
  completed.result.is_error = is_error;
  events.emplace_back(std::move(completed));
  // Every outcome, a failure too, is said in the chat and closes its turn
  // with the same text.
  events::payload::AssistantText said;
  said.text = text;
  events.emplace_back(std::move(said));
  events::payload::TurnCompleted ended;
  ended.status = is_error ? events::TurnStatus::Error : events::TurnStatus::Success;
  ended.stop_reason = "workflow_" + word;
  ended.final_text = text;
  ended.auth_failed = false;
  events.emplace_back(std::move(ended));
  return events;
}

void serve_workflow_executor(const ExecutorRequest& request, ExecutorConnection& connection,
                             const ExecutorServices& services) {
  const std::string op = text_of(request.payload(), "op").value_or("");
  Handled handled;
  // The shell operations come before the stop test, so a closing agent can still have its shells
  // ended; register_shell tests for closing itself.
  if (op == "process_finish") {
    handled.reply = finish_shell(request, services);
  } else if (op == "process_register") {
    handled.reply = register_shell(request);
  } else if ((op == "start" || op == "resume" || op == "guard") && connection.requests_stopped()) {
    handled.reply = error_reply(kRequestStopped);
  } else {
    const auto start = request.payload().find("start");
    // The order of these tests matters: looking up a missing key in a const JSON object by index
    // is not allowed, so contains must come first.
    const bool issue_bound = op == "start" && start != request.payload().end() &&
                             start->is_object() && start->contains("issue") &&
                             (*start)["issue"].is_object();
    handled = handle(request, connection, services, op);
    if (issue_bound) report_issue_start(request, services, handled);
  }
  // Asked after the work rather than before it, since the agent may have been replaced while the
  // handler ran.
  if (connection.desk_is_live()) {
    deliver_to_live_agent(request, connection, services, op, handled.reply);
  } else {
    let_go_of_replaced_agent(request, connection, services, handled.database_path);
  }
}

}  // namespace quorvel::workflow

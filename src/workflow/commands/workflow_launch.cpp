/*
 * Turns a launch request into a prompt sent to the session's agent, in two stages. The first
 * decodes the input, claims the session, refuses if a run is executing, writes the launch as JSON
 * and spawns a task. The second, in that task, looks up the session and sends the JSON behind a
 * command prefix; if that fails, it pauses a resumed run again and reports through events. The
 * claim moves from the first stage into the second, so the session stays taken until the send and
 * its events are done. Store path, sending, events and spawning are reached through
 * `LaunchServices`.
 */
#include "workflow/commands/workflow_launch.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "platform/command/arguments.h"
#include "store/session_index.h"
#include "workflow/engine/issue_tasks.h"
#include "workflow/engine/run_control.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/log_targets.h"
#include "workflow/runs/change_events.h"
#include "workflow/runs/run_loading.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"
#include "workflow/summaries/run_views.h"

namespace quorvel::workflow::engine {
namespace {

using nlohmann::json;

constexpr std::string_view kCommand = "workflow_launch";
constexpr std::string_view kNoSessionManager = "Tasks are not available yet; try again shortly";

// A key that is absent or null.
bool absent(const json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() || found->is_null();
}

// Takes either the word or its number: "bug" or 0, "feature" or 1. Anything else, such as 2, -1 or
// null, gives none, and the issue around it is then refused.
std::optional<IssueKind> issue_kind_of(const json& value) {
  if (value.is_string()) {
    if (value == "bug") return IssueKind::bug;
    if (value == "feature") return IssueKind::feature;
  } else if (value.is_number_unsigned()) {
    if (value == 0) return IssueKind::bug;
    if (value == 1) return IssueKind::feature;
  }
  return std::nullopt;
}

// The issue record with its four keys, nothing else.
std::optional<TriageIssue> read_issue(const json& value) {
  if (!value.is_object()) return std::nullopt;
  constexpr std::array<std::string_view, 4> keys = {"reference", "url", "title", "kind"};
  // The lookups below would pass over an unknown key, so extra keys have to be caught by this
  // loop.
  for (const auto& [key, member] : value.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return std::nullopt;
  }
  TriageIssue issue;
  for (auto [key, out] : {std::pair{"reference", &issue.reference}, std::pair{"url", &issue.url},
                          std::pair{"title", &issue.title}}) {
    auto found = value.find(key);
    // The three texts are required: a missing key, a null or a number refuses the issue. An empty
    // string is accepted.
    if (found == value.end() || !found->is_string()) return std::nullopt;
    *out = found->get<std::string>();
  }
  auto kind = value.find("kind");
  if (kind == value.end()) return std::nullopt;
  auto read_kind = issue_kind_of(*kind);
  if (!read_kind) return std::nullopt;
  issue.kind = *read_kind;
  return issue;
}

// Reads a new launch, or gives none as soon as one member does not fit. Only `goal` is required,
// and unlike in the issue record, unknown keys are ignored.
std::optional<LaunchStart> read_start(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto goal = value.find("goal");
  if (goal == value.end() || !goal->is_string()) return std::nullopt;
  LaunchStart start;
  start.goal = goal->get<std::string>();
  if (!absent(value, "workflow")) {
    const auto& workflow = value.at("workflow");
    if (!workflow.is_string()) return std::nullopt;
    start.workflow = workflow.get<std::string>();
  }
  for (auto [key, out] : {std::pair{"hard", &start.hard}, std::pair{"analysis", &start.analysis}}) {
    // The flags are stricter than the optional texts: a missing flag keeps its default, but null
    // is refused, whereas `"workflow": null` counts as absent.
    auto found = value.find(key);
    if (found == value.end()) continue;
    if (!found->is_boolean()) return std::nullopt;
    *out = found->get<bool>();
  }
  if (!absent(value, "investigationRequest")) {
    const auto& request = value.at("investigationRequest");
    if (!request.is_string()) return std::nullopt;
    start.investigation_request = request.get<std::string>();
  }
  if (!absent(value, "issue")) {
    // An unreadable issue refuses the whole start, so a run is not launched with its issue
    // silently dropped.
    start.issue = read_issue(value.at("issue"));
    if (!start.issue) return std::nullopt;
  }
  return start;
}

// Needs an object with a text `runId`; other keys are ignored.
std::optional<LaunchResume> read_resume(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto run_id = value.find("runId");
  if (run_id == value.end() || !run_id->is_string()) return std::nullopt;
  return LaunchResume{run_id->get<std::string>()};
}

// `dump` throws on text that is not valid UTF-8. Catching it here turns that into an ordinary
// error for the callers, which work with results.
Result<std::string> compact(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const std::exception& error) {
    return fail(fmt::format("could not write the workflow launch: {}", error.what()));
  }
}

// A run counts as executing only when its status is running or cancelling and its last attempt is
// "running". A running run with no attempts, or whose last attempt has ended, does not block a
// launch, which leaves room to resume it.
bool has_executing_run(const std::vector<RunSummary>& runs) {
  return std::any_of(runs.begin(), runs.end(), [](const RunSummary& run) {
    const bool moving =
        run.status == WorkflowStatus::running || run.status == WorkflowStatus::cancelling;
    return moving && !run.attempts.empty() && run.attempts.back().attempt.status == "running";
  });
}

// Everything but the prompt and the permission mode is copied from the index row, so the message
// goes out with the session's settings as they stood at the lookup.
session::SendRequest send_request_for(const ::quorvel::store::SessionIndexItem& row,
                                      std::string text,
                                      ::quorvel::store::PermissionMode permission_mode) {
  session::SendRequest request;
  request.session_id = row.session_id;
  request.prompt = std::move(text);
  request.harness = row.harness;
  request.model = row.model;
  request.effort = row.effort;
  request.permission_mode = permission_mode;
  request.fast = row.fast;
  request.cwd = row.cwd;
  request.branch = row.branch;
  request.worktree_name = row.worktree_name;
  return request;
}

// The run paused again in one store transaction (a run that is executing
// again is left as it is); whether that transaction went through.
bool pause_resumed_run(const LaunchServices& services, const std::string& session_id,
                       const std::string& run_id, const std::string& failure) {
  // Gathers the failures of path, store and transition in one result, so they are logged together
  // below instead of replacing the launch failure that led here.
  auto paused = [&]() -> Result<void> {
    const auto path = QV_TRY(services.database_path());
    auto store = QV_TRY(store::open_workflow_store(path, store::current_host_epoch()));
    const auto now_ms = store::now_unix_ms();
    QV_TRY(
        store::transition_run(store, run_id, session_id, [&](store::Json& value) -> Result<void> {
          WorkflowRun run = QV_TRY(decode_workflow_run(value));
          // Returning without assigning `value` leaves the record untouched, and the transition
          // still succeeds.
          if (!pause_after_failed_resume(run, failure, now_ms)) return ok();
          run.updated_at = now_ms;
          value = QV_TRY(serialize_workflow_run(run));
          return ok();
        }));
    return ok();
  }();
  if (!paused) {
    log::warn(kLaunchLogTarget, "task {}: could not pause workflow {} after its failed resume: {}",
              session_id, run_id, paused.error().chain());
    return false;
  }
  // Also true when the run was left as it was; the result tells that the transition succeeded, not
  // that the run is paused.
  return true;
}

Result<::quorvel::store::PermissionMode> permission_mode_of(const std::string& word) {
  if (auto mode = ::quorvel::store::stored_permission_mode(word)) return *mode;
  return fail(command::invalid_argument_error(
      "permissionMode", kCommand,
      "unknown permission mode, expected one of `plan`, `manual`, `auto`, `dontAsk`, "
      "`bypassPermissions`"));
}

// Binds the services to the running application. `spawn` holds `app` by reference, so neither the
// result nor a copy of it, like the one inside a launch task, may be used after `app` is gone.
LaunchServices application_services(shell::App& app) {
  LaunchServices services;
  services.database_path = [] { return workflow_database_path(); };
  services.find_session = [](std::string_view session_id) {
    return ::quorvel::store::session_index().find_session_item(session_id);
  };
  services.send = [](const session::SendRequest& request) -> Result<void> {
    // Asked for on each send, so a manager that appears after the services were built is still
    // found.
    auto manager = session::application_manager();
    if (!manager) return fail(std::string(kNoSessionManager));
    QV_TRY(manager->send_msg(request));
    return ok();
  };
  services.flush_judgement_writes = [] { intake::flush_judgement_writes(); };
  services.issue_run_changed = [](const std::string& session_id) {
    issue_task_run_changed(session_id, false);
  };
  services.emitter = std::make_shared<pi::ShellEventEmitter>(app);
  services.spawn = [&app](std::move_only_function<void()> task) {
    return app.runtime().spawn(std::move(task));
  };
  return services;
}

}  // namespace

// A start is tried first, so an object with both a valid `goal` and a `runId` is a start. Resume
// is tried only when the start did not fit, and the error names neither.
Result<WorkflowLaunchInput> decode_workflow_launch_input(const json& value) {
  if (auto start = read_start(value)) return WorkflowLaunchInput(std::move(*start));
  if (auto resume = read_resume(value)) return WorkflowLaunchInput(std::move(*resume));
  return fail(std::string(kNoLaunchVariant));
}

// Writes keys in insertion order. `workflow`, `hard` and `analysis` are written even if the input
// left them out, while `investigationRequest` and `issue` appear only when set.
Result<std::string> serialize_workflow_launch_input(const LaunchStart& start) {
  nlohmann::ordered_json value;
  value["workflow"] = start.workflow;
  value["goal"] = start.goal;
  value["hard"] = start.hard;
  value["analysis"] = start.analysis;
  if (start.investigation_request) value["investigationRequest"] = *start.investigation_request;
  if (start.issue) {
    nlohmann::ordered_json issue;
    issue["reference"] = start.issue->reference;
    issue["url"] = start.issue->url;
    issue["title"] = start.issue->title;
    // Written as the word, so a kind that came in as 0 goes out as "bug".
    issue["kind"] = start.issue->kind == IssueKind::bug ? "bug" : "feature";
    value["issue"] = std::move(issue);
  }
  return compact(value);
}

// A start is written in full; a resume of run "r1" becomes just {"runId":"r1"}.
Result<std::string> workflow_launch_json(const WorkflowLaunchInput& input) {
  if (const auto* start = std::get_if<LaunchStart>(&input)) {
    return serialize_workflow_launch_input(*start);
  }
  nlohmann::ordered_json value;
  value["runId"] = std::get<LaunchResume>(input).run_id;
  return compact(value);
}

// Changes the run only if it is running with no running attempt. Any other state means it has
// moved on or is executing, and overwriting that would lose it. Returns whether the run was
// changed, so the caller knows if there is something to store.
bool pause_after_failed_resume(WorkflowRun& run, std::string_view failure, std::uint64_t now_ms) {
  if (run.status != WorkflowStatus::running || running_attempt(run)) return false;
  run.status = WorkflowStatus::paused;
  run.reason = std::string(failure);
  update_pause_clock(run, now_ms);
  return true;
}

Result<void> workflow_launch(const LaunchServices& services, const std::string& session_id,
                             const WorkflowLaunchInput& input,
                             ::quorvel::store::PermissionMode permission_mode) {
  // Dropped on every refusal below, which releases the session again.
  auto launch = QV_TRY(WorkflowLaunch::begin(session_id));
  // Read after the session is claimed, so the check for an executing run is made while this launch
  // holds it.
  const auto path = QV_TRY(services.database_path());
  const auto runs = QV_TRY(list_session_runs(path, session_id));
  if (has_executing_run(runs)) return fail(std::string(kActiveWorkflowRunning));
  // Written before the task is spawned, so a text that cannot be serialized is an error to the
  // caller rather than a later event.
  const std::string launch_json = QV_TRY(workflow_launch_json(input));
  // Kept beside the JSON because only a resumed run has a stored record to pause if the send
  // fails.
  std::optional<std::string> resume_run_id;
  if (const auto* resume = std::get_if<LaunchResume>(&input)) resume_run_id = resume->run_id;
  // The task owns the registry entry from here; a task that never runs
  // releases it when it is dropped.
  auto task = [services, launch = std::move(launch), session_id, launch_json, resume_run_id,
               permission_mode]() mutable {
    launch_workflow_run(services, std::move(launch), session_id, launch_json, resume_run_id,
                        permission_mode);
  };
  if (!services.spawn(std::move(task))) {
    return fail(std::string("The application is shutting down; the workflow was not launched"));
  }
  // Means only that the task was handed over. A send that fails later is reported by events, not
  // by this result.
  return ok();
}

void launch_workflow_run(const LaunchServices& services, WorkflowLaunch launch,
                         const std::string& session_id, const std::string& launch_json,
                         const std::optional<std::string>& resume_run_id,
                         ::quorvel::store::PermissionMode permission_mode) {
  (void)launch;  // held until this task returns, after its events
  // Collects a failed lookup, a missing row and a refused send into one result, so all three get
  // the same handling below.
  auto sent = [&]() -> Result<void> {
    auto row = QV_TRY(services.find_session(session_id));
    if (!row) return fail(std::string(kLaunchTaskNotFound));
    return services.send(
        send_request_for(*row, std::string(kWorkflowCommandPrefix) + launch_json, permission_mode));
  }();
  if (sent) return;  // `launch` goes with the task
  // The short text goes to the user as pause reason and error event; the log gets the whole chain.
  const std::string failure = sent.error().text();
  log::info(kLaunchLogTarget, "task {}: the workflow launch was not delivered: {}", session_id,
            sent.error().chain());
  if (resume_run_id) {
    // Pending judgement writes go before the transition that may pause the run.
    if (services.flush_judgement_writes) services.flush_judgement_writes();
    if (pause_resumed_run(services, session_id, *resume_run_id, failure) &&
        services.issue_run_changed) {
      services.issue_run_changed(session_id);
    }
    // Sent even when the pause failed, while the issue tasks are told only after a transition that
    // succeeded. The error event follows, so the change is announced before its cause.
    if (services.emitter) (void)emit_workflow_changed(*services.emitter, session_id);
  }
  if (services.emitter) (void)emit_workflow_error(*services.emitter, session_id, failure);
}

void add_workflow_launch_command(std::vector<command::Command>& commands) {
  using namespace command::arg;
  commands.push_back(command::make_command(
      kCommand, command::CommandKind::kAsynchronous,
      [](const std::string& session_id, const command::Json& input,
         const std::string& permission_mode, shell::App* app) -> Result<command::Json> {
        auto decoded = decode_workflow_launch_input(json(input));
        if (!decoded) {
          return fail(command::invalid_argument_error("input", kCommand, decoded.error().text()));
        }
        // Input and mode are both read before the launch begins, so a bad argument is refused
        // without claiming the session.
        const auto mode = QV_TRY(permission_mode_of(permission_mode));
        QV_TRY_VOID(workflow_launch(application_services(*app), session_id, *decoded, mode));
        return command::Json(nullptr);
      },
      text("sessionId"), any("input"), text("permissionMode"), command::arg::app()));
}

}  // namespace quorvel::workflow::engine

/*
 * Joins the session manager to the rest of the application. `new_session_manager` fills the
 * manager's options with callbacks into settings, git, workflows, titles and sandboxes, then
 * publishes the manager for the process. Among them is the agent starter, which turns an index row
 * into a launch request, event recording and a request router, then takes the cloud or the local
 * path. Workspace operations travel the other way, finding the published manager at each call.
 * Several callbacks hold a reference to `app`, so it must outlive the manager and its agents.
 */
#include "app/session_agents.h"

#include <fmt/format.h>

#include "app/agent_link_services.h"
#include "app/dispatch.h"
#include "app/intake_wiring.h"
#include "app/keep_awake.h"
#include "app/launch_inputs.h"
#include "app/launch_tasks.h"
#include "app/model_sources.h"
#include "app/store_services.h"
#include "base/app_data_dir.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/log.h"
#include "events/session_log.h"
#include "git/snapshots.h"
#include "git/worktrees.h"
#include "harness/agent_files.h"
#include "harness/child_environment.h"
#include "harness/cloud_launch.h"
#include "harness/extension_requests.h"
#include "harness/launch_arguments.h"
#include "harness/launch_context.h"
#include "harness/local_agent.h"
#include "harness/locate_executables.h"
#include "harness/model_catalogue.h"
#include "harness/pi/emission.h"
#include "harness/session_driver.h"
#include "login/expired_sign_ins.h"
#include "memory/memory_requests.h"
#include "sandbox/agent/agent_link_launch.h"
#include "sandbox/cloudflare/cloud_client.h"
#include "sandbox/cloudflare/cloud_exec.h"
#include "sandbox/cloudflare/task_launch.h"
#include "sandbox/events/lifecycle_event.h"
#include "sandbox/skills/skill_prompt.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/sandbox_files.h"
#include "sandbox/store/sandbox_locks.h"
#include "sandbox/store/sandbox_summary.h"
#include "sandbox/store/state_record.h"
#include "sandbox/workspace/attachments.h"
#include "sandbox/workspace/prepare_sandbox.h"
#include "session/log_targets.h"
#include "session/send_checks.h"
#include "session/session_title.h"
#include "settings/agent_providers.h"
#include "settings/app_settings.h"
#include "settings/session_model.h"
#include "store/session_index_updates.h"
#include "team/commands.h"
#include "thumbnails/thumbnail_jobs.h"
#include "workflow/engine/ticket.h"
#include "workflow/runs/agent_requests.h"
#include "workflow/runs/launch_registry.h"
#include "workflow/runs/run_loading.h"
#include "workflow/runs/start_input.h"

namespace quorvel::app {
namespace {

constexpr std::string_view kAgentLinkStateEvent = "agent_link_state";
constexpr std::string_view kLinkConnected = "connected";
constexpr std::string_view kLinkDropped = "dropped";

void emit_agent_link_state(shell::App& app, std::string_view session_id, std::string_view state,
                           std::optional<std::string> reason = std::nullopt) {
  // The reason key is present just when a reason was given: a connect for session "s1" sends
  // {"sessionId":"s1","state":"connected"}, and a drop adds "reason" with the exit text.
  shell::Json payload{{"sessionId", std::string(session_id)}, {"state", std::string(state)}};
  if (reason) payload["reason"] = std::move(*reason);
  (void)app.emit(kAgentLinkStateEvent,
                 payload);  // a page that is gone misses nothing it could show
}

// A cloud session's link program ends with why its link ended: a drop (the
// agent or the network ended it) is shown; the manager decides whether the
// task is re-attached.
void watch_agent_link(shell::App& app, const std::string& session_id,
                      harness::LocalAgentOptions& options) {
  // The callback already in the options is moved out and called from the new one, so wrapping adds
  // to it and does not replace it. This has to happen before the options are handed to the start.
  auto settle = std::move(options.on_ended);
  options.on_ended = [&app, session_id,
                      settle = std::move(settle)](const harness::ProcessEnded& exit) {
    // The exit record arrives const, so a copy carries the `link_lost` verdict on to the earlier
    // callback. An end without an exit code counts as not lost.
    harness::ProcessEnded ended = exit;
    ended.link_lost = ended.exit_code && sandbox::agent_link_dropped(*ended.exit_code);
    if (settle) settle(ended);
    // An end that was expected shows nothing, even if its code reads as a drop. An unexpected end
    // with any other code is left to the earlier callback.
    if (ended.expected || !ended.link_lost) return;
    emit_agent_link_state(app, session_id, kLinkDropped, ended.exit_text);
  };
}

// Whether the session's sandbox record is on this machine (a session never
// sandboxed here, or one whose id names no sandbox folder, has none).
bool has_sandbox_record(std::string_view session_id) {
  // An id that gives no folder answers false. The error-code form of `exists` makes a file system
  // error read as no record instead of throwing.
  const auto dir = sandbox::sandbox_dir(session_id);
  std::error_code missing;
  return dir && std::filesystem::exists(*dir / std::string(sandbox::kStateFileName), missing);
}

}  // namespace

// Uses the workflow engine's own decoder, so a launch value it refuses is refused here with the
// same error. Just the workflow and the goal are passed on.
session::LaunchStartReader workflow_launch_start_reader() {
  return [](const nlohmann::json& value) -> Result<session::LaunchFields> {
    auto start = QV_TRY(workflow::decode_start_input(value));
    return session::LaunchFields{std::move(start.workflow), std::move(start.goal)};
  };
}

// The returned starter prepares everything both paths share first: the request, the event
// callbacks and the router. It then branches on the harness. The request, options, callbacks and
// router are moved into the start call, so changes to them belong before it.
session::AgentStarter local_agent_starter(shell::App& app) {
  return [&app](
             const session::AgentStart& start_request,
             harness::LocalAgentOptions options) -> Result<std::shared_ptr<harness::LocalAgent>> {
    // A reference into the start request. Callbacks that can run after this call capture copies,
    // such as `id` and `harness` below, and not the row.
    const auto& row = start_request.row;
    harness::LocalLaunchRequest request;
    request.session_id = row.session_id;
    request.working_dir = row.cwd;
    request.project_path = row.project_path;
    request.is_new_session = start_request.is_new_session;
    request.session_file = QV_TRY(events::pi_session_dir(row.session_id));
    // Settings are read at each start, so a changed setting reaches a session when its agent is
    // next started.
    request.inputs = session_launch_inputs(settings::read_app_settings(), row);
    request.permission_mode = std::string(store::permission_mode_name(row.permission_mode));
    harness::LocalAgentOptions agent_options = std::move(options);
    harness::SessionStart start;
    start.model = request.inputs.model;
    start.thinking = request.inputs.thinking;
    start.retire = start_request.retire_failed_start;
    std::string id = row.session_id;
    events::HarnessKind harness = row.harness;
    // The event is stored first, and the stored form is what the page receives. A failed append is
    // returned and nothing is emitted. A failed emit is logged and still counts as success,
    // because the event is already in the log.
    start.record_event = [&app, id, harness](events::AgentEventPayload payload) -> Result<void> {
      auto event = events::make_agent_event(id, harness, std::move(payload));
      auto stored = QV_TRY(events::session_logs().append_numbered_event(id, std::move(event)));
      if (auto sent = pi::emit_agent_event(app, stored); !sent)
        log::error(session::kSessionLogTarget, "[emit err] {}", sent.error().chain());
      return ok();
    };
    start.log_summary = [id] { return events::session_logs().scan_session_log(id); };
    // Permission cards, questions and the signed notices of the extension.
    harness::ExtensionRouterOptions router;
    router.session_id = row.session_id;
    // A cloud task runs in its sandbox: its cards grant nothing past the call.
    router.sandboxed = row.harness.is_pi_sandbox();
    router.decision_services.judge_command_danger = intake_command_judge();
    // A workflow root's own writes are admitted while a run of it is active.
    router.decision_services.session_has_active_run = session_has_active_workflow_run;
    workflow::AgentRequestSession workflow_session;
    workflow_session.session_id = row.session_id;
    workflow_session.working_directory = row.cwd;
    workflow_session.sandboxed = router.sandboxed;
    // A copy of the same recorder, so workflow events are stored and emitted like the agent's own.
    // It must be taken before `start` is moved into the launch.
    workflow_session.record_event = start.record_event;
    workflow_session.permission_mode = row.permission_mode;
    router.services.serve_workflow = workflow::workflow_request_service(
        app.runtime(), std::move(workflow_session), std::make_shared<pi::ShellEventEmitter>(app));
    router.services.serve_workspace_corpus = team::workspace_corpus_service(app, row.session_id);
    router.services.serve_workspace_memory = memory::workspace_memory_service(
        [&app](std::function<void()> task) { return app.runtime().spawn(std::move(task)); },
        row.session_id);
    // Keeps the refusal in two places: the process's model catalogue, for this provider and model,
    // and the session's index row, where Fast is turned off. The second step runs whatever the
    // first answered, and its failure is just a warning.
    router.services.fast_refused = [id](std::string provider, std::string model_id) {
      if (harness::record_fast_refusal(*harness::process_model_catalogue(), provider, model_id))
        log::info(session::kSessionLogTarget, "task {}: Fast refused by {} for {}", id, provider,
                  model_id);
      if (auto cleared = store::clear_session_fast(store::session_index(), id); !cleared)
        log::warn(session::kSessionLogTarget, "task {}: could not turn Fast off: {}", id,
                  cleared.error().chain());
    };
    if (row.harness.is_pi_sandbox()) {
      // A cloud task's agent runs in its sandbox, reached through its link.
      harness::CloudLaunchRequest cloud{row.session_id,
                                        {},
                                        row.cwd,
                                        row.project_path,
                                        request.inputs,
                                        start_request.is_new_session,
                                        request.permission_mode};
      // `request` serves as a source of values on this path and is not launched itself, so it is
      // still whole here.
      start.fresh_windows_wanted = request.inputs.fresh_windows;
      start.cloud.emplace();
      start.cloud->workflow_changed = [&app](std::string_view session_id) {
        (void)app.emit("workflow_changed",
                       shell::Json(std::string(session_id)));  // a failure is ignored
      };
      harness::CloudLaunchSources sources;
      router.services.serve_link_service = agent_link_service(app, row.session_id);
      // Must come before the start below, which moves `agent_options` away.
      watch_agent_link(app, row.session_id, agent_options);
      const bool first_start = start_request.is_new_session;
      auto started =
          harness::start_cloud_agent(app.runtime(), std::move(cloud), std::move(agent_options),
                                     std::move(start), std::move(router), sources);
      // The re-attach reports its own failure (start_sandbox_agent); every
      // other start ends the setup line here.
      if (!started && (first_start || !sandbox::keep_task_marked())) {
        log::warn(session::kSessionLogTarget, "sandbox {}: start failed: {}", row.session_id,
                  started.error().chain());
        // Puts the failure on the sandbox's setup line, in words made for the user, while the log
        // above gets the full error chain.
        sandbox::emit_sandbox_lifecycle(app, row.session_id, sandbox::SandboxPhase::Error,
                                        harness::cloud_start_failure_text(started.error()));
      }
      // The result is unwrapped after the failure has been reported. Unwrapping it at the start
      // call would return early and leave the setup line open.
      auto routed = QV_TRY(std::move(started));
      // Reached after a successful start, so the page hears "connected" for first starts and
      // re-attaches alike.
      emit_agent_link_state(app, row.session_id, kLinkConnected);
      return std::move(routed.started.agent);
    }
    // The local path needs no link events or setup line, so a failure goes straight back to the
    // caller.
    auto routed = QV_TRY(harness::start_routed_local_agent(app.runtime(), std::move(request),
                                                           std::move(agent_options),
                                                           std::move(start), std::move(router)));
    auto agent = std::move(routed.started.agent);
    return agent;
  };
}

namespace {

// Removing a workspace and moving a project reach the running sessions
// through the application's manager; without one nothing is live.
class WorkspaceSessions final : public projects::WorkspaceSessionControl {
 public:
  std::shared_ptr<void> try_hold_task_activity() override {
    auto manager = session::application_manager();
    // With no manager there is no task activity to hold off, so a non-null token reports the hold
    // as granted.
    if (!manager) return std::make_shared<bool>(true);
    return manager->try_hold_task_activity();
  }
  // Nullopt and an empty list differ: nullopt passes on the manager's refusal, while an empty list
  // means there was nothing to take, as when no manager exists.
  std::optional<std::vector<projects::TakenSession>> take_idle_sessions(
      const std::vector<std::string>& session_ids) override {
    auto manager = session::application_manager();
    if (!manager) return std::vector<projects::TakenSession>{};
    auto taken = manager->take_idle_sessions(session_ids);
    if (!taken) return std::nullopt;
    std::vector<projects::TakenSession> sessions;
    // The entry moves along with its id, because `retire_session` later hands that same entry back
    // to the manager.
    for (auto& [id, entry] : *taken) sessions.push_back({id, std::move(entry)});
    return sessions;
  }
  Result<void> retire_session(const projects::TakenSession& session) override {
    auto manager = session::application_manager();
    if (!manager) return ok();
    return manager->retire_taken(session.entry);
  }
};

}  // namespace

// The object has no state and looks the manager up at each call, so it can be built before a
// manager is published.
std::shared_ptr<projects::WorkspaceSessionControl> workspace_session_control() {
  return std::make_shared<WorkspaceSessions>();
}

// Joins the path without creating the folder. A failure to find the application's data folder is
// returned.
Result<std::filesystem::path> attachments_root() { return QV_TRY(app_data_dir()) / "attachments"; }

std::shared_ptr<session::SessionManager> new_session_manager(shell::App& app) {
  session::SessionManagerOptions options;
  // The manager's thumbnails, stopped with its agents.
  thumbnails::ThumbnailJobsOptions pictures;
  pictures.attachments_dir = attachments_root;
  // Shared by the queue and stop callbacks, which together keep the jobs alive as long as either
  // is held.
  auto thumbnails = std::make_shared<thumbnails::ThumbnailJobs>(std::move(pictures));
  options.queue_thumbnail = [thumbnails](const std::string& path) {
    (void)thumbnails->queue(path);
  };
  options.stop_thumbnails = [thumbnails] { (void)thumbnails->stop(); };
  options.start_agent = local_agent_starter(app);
  options.emitter = std::make_shared<pi::ShellEventEmitter>(app);
  options.runtime = &app.runtime();
  options.clock = app.runtime().shared_clock();
  options.classify_turn = intake_turn_classifier();
  options.worktree_names = worktree_name_sources();
  options.resolve_model = [](std::string_view reference) {
    return settings::resolve_session_model(reference, session_model_sources());
  };
  // The stamp is a hash of the provider definitions as pi would get them. The same text gives the
  // same stamp, so a change in the providers can be noticed without keeping their text.
  options.providers_stamp = [] {
    return hash::sha256_hex(settings::provider_definitions_text(
        settings::providers_for_pi(settings::read_providers())));
  };
  options.agent_available = [](const events::HarnessKind& harness) {
    return harness::process_locator().pi_available(harness.text());
  };
  options.snapshot_working_tree = [](const std::string& dir) {
    return git::snapshot_working_tree(dir);
  };
  options.read_launch_start = workflow_launch_start_reader();
  // A launch in progress answers yes before the database is looked at. Otherwise the recorded
  // admission decides.
  options.workflow_holds_chat = [](std::string_view session_id) {
    if (workflow::workflow_launch_in_progress(session_id)) return true;
    auto database = workflow::workflow_database_path();
    if (!database) {
      log::warn(session::kSessionLogTarget, "could not read workflow chat admission for {}: {}",
                session_id, database.error().chain());
      // A database path that cannot be found counts as not held: the problem is logged and the
      // chat is not blocked by it.
      return false;
    }
    return workflow::workflow_chat_admission(*database, session_id);
  };
  options.rebuild_worktree = [](const std::string& project,
                                const std::string& name) -> Result<void> {
    // The start is resolved from the project at the time of the rebuild. An empty result is not an
    // error of the lookup, so it is turned into one here with its own text.
    auto start = QV_TRY(git::resolve_worktree_start(project));
    if (!start) return fail(std::string(session::kNoWorktreeStart));
    QV_TRY(git::add_session_worktree(project, name, *start));
    return ok();
  };
  options.start_title = [&app](const store::SessionIndexItem& row, std::string_view text) {
    // The job owns copies of its texts, since the task runs after `row` and the `text` view may be
    // gone.
    session::TitleJob job{row.session_id, row.harness, std::string(text), row.cwd};
    auto emitter = std::make_shared<pi::ShellEventEmitter>(app);
    auto spawned = app.runtime().spawn([job = std::move(job), emitter] {
      auto dir = app_data_dir();
      if (!dir) {
        log::error(session::kSessionLogTarget, "[title err] {}", dir.error().text());
        return;
      }
      session::TitleRunner runner;
      runner.app_dir = *dir;
      session::generate_session_title(job, runner, store::session_index(), emitter.get());
    });
    // The spawn fails when the runtime takes no more work. The session then goes on without a
    // generated title.
    if (!spawned)
      log::warn(session::kSessionLogTarget, "task {}: no title run while the app shuts down",
                row.session_id);
  };
  // Nullopt means the prompt goes out as typed. That covers text without the skill prefix, no
  // skills folder, a skill that fails to load and a prompt with nothing to expand.
  options.expand_prompt = [](std::string_view session_id, const events::HarnessKind& harness,
                             std::string_view text) -> std::optional<session::PromptExpansion> {
    if (!text.starts_with(sandbox::kSkillPromptPrefix)) return std::nullopt;
    const auto skills = harness::user_skills_dir();
    if (!skills) return std::nullopt;
    // A local pi does not read the user's skills folder itself, so its
    // prompts get the skill as a cloud task's do, located on this machine.
    auto expanded =
        harness.is_pi_sandbox()
            ? sandbox::expand_skill_prompt(text, *skills, sandbox::load_carried_skills(session_id))
            : sandbox::expand_skill_prompt(text, *skills, std::nullopt, skills->string());
    if (!expanded) {
      // The prompt goes as typed.
      if (harness.is_pi_sandbox())
        log::warn(sandbox::kSandboxLogTarget,
                  "sandbox {}: the skill in the prompt was not loaded: {}", session_id,
                  expanded.error().chain());
      else
        log::warn(session::kSessionLogTarget, "task {}: the skill in the prompt was not loaded: {}",
                  session_id, expanded.error().chain());
      return std::nullopt;
    }
    // Loading succeeded but produced no expansion, which is no failure and so is not logged.
    if (!*expanded) return std::nullopt;
    // Two steps of unwrapping, the result and then the optional. It is a reference, so moving the
    // prompt out below leaves the skill's name and its machine flag readable.
    auto& loaded = **expanded;
    session::PromptExpansion expansion{std::move(loaded.prompt), std::nullopt};
    if (harness.is_pi_sandbox()) {
      log::info(session::kSessionLogTarget,
                "task {}: loaded skill {} from this computer for one prompt", session_id,
                loaded.skill_name);
      if (loaded.needs_this_machine)
        expansion.host_notice = fmt::format(
            "The {} skill was loaded from this computer for this prompt. It uses access only this "
            "computer "
            "has (SSM tunnels, kubectl, AWS sign-in or localhost ports), so the cloud task cannot "
            "run those steps. Continue here, in the session's Changes tab, runs them in a Local "
            "task.",
            loaded.skill_name);
    }
    return expansion;
  };
  // One callback serves both directions: true marks the provider's sign-in as expired, false
  // clears the mark.
  options.mark_sign_in = [](const std::string& provider, bool expired) {
    auto& signs = login::expired_sign_ins();
    return expired ? signs.mark_sign_in_expired(provider) : signs.clear_sign_in_expired(provider);
  };
  // The manager is looked up inside the task and not captured, so its own options hold no owning
  // pointer back to it. The lookup may give null.
  options.status_changed = [&app] {
    // Off the caller's thread: the check reads the settings file.
    (void)app.runtime().spawn([] { refresh_keep_awake(session::application_manager().get()); });
  };
  // A sandboxed session's attachments go into its task's workspace.
  options.sandbox_attachments = [](std::string_view session_id,
                                   const std::vector<std::filesystem::path>& paths) {
    sandbox::AttachmentServices services;
    // The client is made for the task whose files are opened, and a failure to make it is returned
    // through the call. The time argument is not used.
    services.open_task_files = [](const std::string& project, const std::string& task_id,
                                  Clock::MonotonicTime) -> Result<sandbox::TaskFileCall> {
      return sandbox::cloud_task_file_call(
          QV_TRY(sandbox::cloud_client_for_task(project, task_id)));
    };
    return sandbox::attach_files_to_sandbox(session_id, paths, services);
  };
  // The key check comes first, so a project without a key fails before any workspace preparation
  // starts.
  options.prepare_sandbox =
      [&app](std::string_view session_id, const std::string& project,
             const std::optional<std::string>& start_commit) -> Result<std::string> {
    // A workspace without its zuf key could never start the task: nothing is copied.
    QV_TRY_VOID(sandbox::workspace_key_for_project(project));
    return sandbox::prepare_session_sandbox(session_id, project, app, start_commit);
  };
  options.cloud_workflow_waits = cloud_workflow_waits;
  // The turn is already over here, so a failed update of the sandbox's record is logged and goes
  // no further.
  options.sandbox_turn_ended = [](std::string_view session_id) {
    if (auto touched = sandbox::update_sandbox_lifecycle(session_id); !touched)
      log::warn(session::kSessionLogTarget, "sandbox activity: {}", touched.error().chain());
  };
  options.load_agent_cursor = [](std::string_view session_id) {
    return sandbox::load_agent_cursor(session_id);
  };
  options.save_agent_cursor = [](std::string_view session_id, std::uint64_t entry_id) {
    return sandbox::save_agent_cursor(session_id, entry_id);
  };
  options.retire_cloud_task = [](std::string_view session_id) -> Result<void> {
    // A session whose sandbox record never reached this machine has no task to stop.
    if (!has_sandbox_record(session_id)) return ok();
    // The checkpoint is tried before the stop, while the task may still be running. Its failure is
    // a warning and does not keep the task from being stopped.
    if (auto checkpoint = sandbox::checkpoint_running_cloud_sandbox(session_id); !checkpoint)
      log::warn(session::kSessionLogTarget, "sandbox checkpoint: {}", checkpoint.error().chain());
    // Unlike the checkpoint, a failed stop is returned, so the caller learns that the task may
    // still be there.
    return sandbox::stop_cloud_sandbox(session_id);
  };
  options.sandbox_in_trash = [](std::string_view session_id) -> Result<bool> {
    return sandbox::sandbox_is_retiring_or_retired(session_id);
  };
  // A new session's record is made here, before its sandbox.
  options.sandbox_send_started = [](std::string_view session_id) -> Result<void> {
    // A failure is returned here, whereas the updates after a passed send or an ended turn just
    // log theirs: without the record there is nothing for the sandbox to build on.
    return sandbox::update_sandbox_lifecycle(session_id);
  };
  options.sandbox_send_passed = [](std::string_view session_id) {
    // A send that passed clears the unknown-task mark, whether or not the activity update below
    // succeeds.
    sandbox::clear_unknown_task_mark(session_id);
    if (auto touched = sandbox::update_sandbox_lifecycle(session_id); !touched)
      log::warn(session::kSessionLogTarget, "sandbox activity: {}", touched.error().chain());
  };
  // Copies `options.emitter`, so this line has to stay after the emitter is set and before the
  // options are moved.
  options.cloud_turn_completed = [&app, emitter = options.emitter](std::string_view session_id) {
    // The id becomes an owned string because the spawned checkpoint can outlast the view.
    session::spawn_sandbox_checkpoint(app.runtime(), cloud_sandbox(), emitter,
                                      std::string(session_id));
  };
  // Takes the options by move, so every callback must be set above this line.
  auto manager = session::SessionManager::create(std::move(options));
  // From here on the workspace session control and the keep-awake refresh find this manager.
  // Before it they act as if no session were live.
  session::set_application_manager(manager);
  return manager;
}

}  // namespace quorvel::app

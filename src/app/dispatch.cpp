/*
 * Builds the application's one command table and the services through which its commands reach
 * other areas. The first `dispatch_command` makes `command_table` run `application_commands`,
 * where each area appends its commands and receives closures or service structs from here. The
 * session manager is looked up when a closure or a service factory runs, not when the table is
 * built, so code here must cope with there being none. The commands share one repository change
 * lock and one cloud sandbox client, both function statics made on first use.
 */
#include "app/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/answered_at_once.h"
#include "app/coworker_wiring.h"
#include "app/engine_wiring.h"
#include "app/font_commands.h"
#include "app/intake_wiring.h"
#include "app/issue_wiring.h"
#include "app/keep_awake.h"
#include "app/launch_inputs.h"
#include "app/model_sources.h"
#include "app/notification_commands.h"
#include "app/open_app_commands.h"
#include "app/pending_commands.h"
#include "app/project_hooks.h"
#include "app/session_agents.h"
#include "app/sign_in_use.h"
#include "app/store_services.h"
#include "attachments/commands.h"
#include "autofix/commands.h"
#include "base/app_data_dir.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "chat_search/chat_search_cache.h"
#include "chat_search/commands/search_command.h"
#include "events/data_dir.h"
#include "git/branch_commands.h"
#include "git/change_commands.h"
#include "git/file_explorer.h"
#include "git/git_workspace.h"
#include "git/merge/merge_commands.h"
#include "git/snapshots.h"
#include "git/status_commands.h"
#include "git/worktree_cleanup.h"
#include "git/worktree_commands.h"
#include "harness/agent_files.h"
#include "harness/child_environment.h"
#include "harness/commands.h"
#include "harness/mcp_commands.h"
#include "harness/model_catalogue.h"
#include "harness/skill_summary.h"
#include "harness/slash_command_cache.h"
#include "issue_tasks/commands.h"
#include "login/login_commands.h"
#include "login/provider_auth.h"
#include "memory/commands.h"
#include "permissions/commands.h"
#include "platform/desktop/trash.h"
#include "projects/files/documents.h"
#include "projects/files/file_index.h"
#include "projects/github/github_commands.h"
#include "projects/github/project_activity.h"
#include "projects/github/pull_requests.h"
#include "projects/project_commands.h"
#include "projects/project_registry.h"
#include "projects/team/team_connection.h"
#include "projects/workspaces/workspace_commands.h"
#include "sandbox/brief/brief_commands.h"
#include "sandbox/cloud/review/review_commands.h"
#include "sandbox/land/landing.h"
#include "sandbox/management/cloud_check_commands.h"
#include "sandbox/management/settings_commands.h"
#include "sandbox/management/storage_command.h"
#include "sandbox/retire/retire.h"
#include "sandbox/skills/skill_commands.h"
#include "session/commands.h"
#include "session/export_transcript.h"
#include "session/history_commands.h"
#include "session/idle_watch.h"
#include "session/sandbox/actions/action_commands.h"
#include "session/sandbox/actions/hand_off.h"
#include "session/sandbox/attach_tasks.h"
#include "session/sandbox/sandbox_agent_start.h"
#include "session/sandbox/sandbox_interrupt.h"
#include "session/sandbox/view/view_commands.h"
#include "session/sandbox_session_commands.h"
#include "session/session_manager.h"
#include "session/session_worktree_commands.h"
#include "session/subagent_commands.h"
#include "settings/app_settings.h"
#include "settings/commands.h"
#include "settings/model_commands.h"
#include "settings/more_commands.h"
#include "settings/session_model.h"
#include "team/commands.h"
#include "terminal/commands.h"
#include "thumbnails/commands.h"
#include "transcription/commands.h"
#include "updater/commands.h"
#include "workflow/commands/history_commands.h"
#include "workflow/commands/receipt_commands.h"
#include "workflow/commands/run_control_command.h"
#include "workflow/commands/run_views_commands.h"
#include "workflow/commands/workflow_launch.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/records/words.h"
#include "workflow/runs/session_fences.h"
#include "workflow/store/listings.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::app {

using command::Command;
using command::CommandTable;

namespace {

// The workflow store, or none before any workflow has made it.
Result<std::optional<workflow::store::WorkflowStore>> existing_workflow_store() {
  // The file is looked for first, so that a session without workflows is answered without opening
  // a store. The form of `exists` with an error code does not throw; a failed look-up reads as
  // false and so counts as no store, while a store that is there but fails to open is an error.
  const auto path = workflow::store::workflow_database_path(QV_TRY(app_data_dir()));
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  return QV_TRY(workflow::store::open_workflow_store(path, workflow::store::current_host_epoch()));
}

// What the attach asks of a session's workflow runs.
void add_workflow_runs(session::sandbox::SandboxSessionServices& services) {
  services.active_workflow_runs = cloud_workflow_waits;
  services.load_session_runs =
      [](std::string_view session_id) -> Result<std::vector<session::sandbox::WorkflowRunBrief>> {
    std::vector<session::sandbox::WorkflowRunBrief> runs;
    auto store = QV_TRY(existing_workflow_store());
    // Without a store the session has no runs, which is an empty list and not a failure.
    if (!store) return runs;
    // A listed row may carry no run, and such rows are passed over, so the result can be shorter
    // than the listing: three rows, one of them without a run, give two briefs in the listing's
    // order.
    for (const auto& row : QV_TRY(workflow::store::read_listed_runs(*store, session_id, {})))
      if (row.run)
        runs.push_back({row.run->sandbox, std::string(workflow::status_word(row.run->status))});
    return runs;
  };
}

}  // namespace

// The hooks hold no state of their own: each looks up the data directory, the manager or the store
// when it is called. Callers can therefore make a fresh set whenever they need one, as
// `session_hooks` does for each removal.
session::SessionCommandHooks session_command_hooks() {
  session::SessionCommandHooks hooks;
  hooks.worktree_names = worktree_name_sources();
  hooks.fence_session_workflows = [](const std::optional<std::string>& workspace,
                                     std::string_view session_id, bool retired) -> Result<void> {
    auto home = QV_TRY(app_data_dir());
    return workflow::fence_session_workflows(workflow::store::workflow_database_path(home),
                                             session_id, workspace, retired);
  };
  hooks.release_session_workspace = [](std::string_view session_id) -> Result<void> {
    auto home = QV_TRY(app_data_dir());
    // The released runs' judgements settle with the writes already queued.
    return workflow::release_session_workspace(workflow::store::workflow_database_path(home),
                                               session_id,
                                               [] { workflow::intake::flush_judgement_writes(); });
  };
  hooks.sandbox_abort_failed = [](shell::App* app, std::string_view session_id,
                                  const Error& abort_error) -> Result<void> {
    session::sandbox::SandboxSessionServices services;
    services.manager = session::application_manager();
    // With no manager the task cannot be stopped from here, so the caller gets back the abort's
    // own error, not a new one that would hide it.
    if (!services.manager) return fail(abort_error);
    // The application may be null here, and then the services go without an emitter.
    if (app) services.emitter = std::make_shared<pi::ShellEventEmitter>(*app);
    // This shared pointer owns nothing: it is built on an empty one, so it has no count and never
    // deletes the index, which belongs to the process. An ordinary shared pointer to the same
    // address would destroy the index with its last copy.
    services.index =
        std::shared_ptr<store::SessionIndexStore>(std::shared_ptr<void>(), &store::session_index());
    return session::sandbox::stop_task_after_failed_abort(services, session_id, abort_error);
  };
  hooks.destroy_cloud_workspace = [](std::string_view session_id) {
    cloud_sandbox()->destroy_cloud_workspace(session_id);
  };
  hooks.session_deleted = [](std::string_view session_id) {
    session::application_idle_watch().forget_quiet_clock(session_id);
    // When the sessions directory cannot be found, the chat log's entry is simply left; the hook
    // has no way to report it, and the quiet clock is already forgotten by then.
    if (auto sessions = events::sessions_dir()) chat_search::forget_chat_log(*sessions, session_id);
  };
  return hooks;
}

// The lock of every command that changes a repository's branch or index:
// staging, commits and branch commands hold their repository, the rest all.
git::ChangeLock& repository_change_lock() {
  // A function static is made once, even when several threads arrive together, and its address
  // stays good until the process ends. That is why the services may keep plain pointers to it.
  // Callers must pass on this same object, since a second lock would keep nobody out.
  static git::ChangeLock lock;
  return lock;
}

// Landing, the landed branch's places, the view after an action on it, and
// retiring (the Trash's rules: not open, stopped).
sandbox::SandboxActionServices sandbox_action_services() {
  sandbox::SandboxActionServices services;
  services.change_lock = &repository_change_lock();
  services.land_changes = [](std::string_view session_id) {
    // The closure does not take the lock itself; it passes the address on to the landing.
    return sandbox::land_sandbox_changes(session_id, &repository_change_lock());
  };
  services.landed_places =
      [](const sandbox::State& state,
         std::string_view branch) -> Result<std::vector<sandbox::LandedPlace>> {
    std::vector<sandbox::LandedPlace> places;
    // The list of landed places is used nowhere else, so its strings are moved out. If the branch
    // is not accepted, the error returns before any place is given.
    for (auto& landed : QV_TRY(sandbox::require_landed_branch(state, branch)))
      places.push_back({std::move(landed.path), std::move(landed.directory)});
    return places;
  };
  services.landing_source_tree = [](std::string_view session_id, std::string_view branch,
                                    std::string message) {
    return sandbox::landing_source_tree(session_id, branch, std::move(message));
  };
  services.retire_sandbox = [](std::string_view session_id) {
    return sandbox::trash_sandbox(session_id);
  };
  services.run_gh = [](const std::filesystem::path& project, const std::vector<std::string>& args) {
    return projects::run_gh_in_project(projects::default_workspace_env(), github_tools(),
                                       project.string(), args);
  };
  return services;
}

// Also serves as the `active_workflow_runs` check of the sandbox services. No store means that no
// run can be waiting, hence false; a store that cannot be opened or read is an error, so a caller
// must not take a failure for a no.
Result<bool> cloud_workflow_waits(std::string_view session_id) {
  auto store = QV_TRY(existing_workflow_store());
  if (!store) return false;
  return workflow::store::has_working_sandbox_run(*store, std::string(session_id));
}

session::sandbox::SandboxSessionServices session_sandbox_services(shell::App& app) {
  session::sandbox::SandboxSessionServices services;
  // The manager is taken as it is now and may be null; whoever uses the services has to check, as
  // the workflow reattachment below does.
  services.manager = session::application_manager();
  services.emitter = std::make_shared<pi::ShellEventEmitter>(app);
  services.index =
      std::shared_ptr<store::SessionIndexStore>(std::shared_ptr<void>(), &store::session_index());
  services.resolve_model = [](std::string_view reference) {
    // The model sources are asked for at each resolution and not kept in the services, so
    // long-lived services do not hold on to an old set.
    return settings::resolve_session_model(reference, session_model_sources());
  };
  services.snapshot_working_tree = [](const std::string& dir) {
    return git::snapshot_working_tree(dir);
  };
  add_workflow_runs(services);
  return services;
}

namespace {

// A cloud workflow set going again has its session attached to its
// sandbox on the side; the command does not wait for it.
void reattach_cloud_workflow_session(shell::App& app, std::string_view session_id) {
  // The job can run after this function has returned, so the session id is copied into a string of
  // its own; a captured view could point at freed text. The application is held by reference and
  // must outlive the job.
  app.spawn([&app, id = std::string(session_id)] {
    auto services = session_sandbox_services(app);
    // With no manager there is no session to attach, and the job ends without a word.
    if (!services.manager) return;
    // Nobody waits for this job, so the log is the one place where a failed attach shows.
    if (auto attached = session::sandbox::attach_session_sandbox(services, id); !attached)
      log::warn(log::kAppLogTarget, "[cloud workflow attach err] {}", attached.error().chain());
  });
}

}  // namespace

// With the agent's start and reconciliation, which need the application.
sandbox::SandboxActionServices sandbox_action_services_for(shell::App& app) {
  auto services = sandbox_action_services();
  // The services are made once and copied into both closures, which therefore work with the same
  // manager and emitter and stay usable after this function returns.
  auto session_services = session_sandbox_services(app);
  services.start_agent = [session_services](const store::SessionIndexItem& row) {
    return session::sandbox::start_sandbox_agent(session_services, row.session_id, row);
  };
  // What the reconciliation found is dropped and just its failure is passed on, because this
  // hook's result carries no value.
  services.reconcile_agent = [session_services](std::string_view session_id) -> Result<void> {
    (void)QV_TRY(session::sandbox::reconcile_sandbox_agent(session_services, session_id));
    return ok();
  };
  return services;
}

// The client is made in layers: the local-only sandbox innermost, the turn checkpoints around it
// and the hand-off outermost, so a call meets the hand-off first. The manager goes in as a
// function, because this static may be made before any manager is installed and a value taken then
// would stay null. The hand-off's branch preparation gets the same lock as the branch commands.
std::shared_ptr<session::CloudSandbox> cloud_sandbox() {
  // A finished cloud turn's checkpoint and view come from the installed
  // cloud services, and a cloud task is handed off here on the branch its
  // work came home on.
  static const auto sandbox = sandbox::with_cloud_hand_off(
      sandbox::with_turn_checkpoints(session::local_only_cloud_sandbox()),
      {.actions = sandbox_action_services(),
       .manager = session::application_manager,
       .prepare_branch = sandbox::handoff_branch_preparation(&repository_change_lock())});
  return sandbox;
}

git::SessionHooks session_hooks() {
  git::SessionHooks hooks;
  hooks.live_session_ids = [] {
    auto sessions = session::application_manager();
    // No manager means no live agents, so the list is empty and no worktree counts as in use.
    return sessions ? sessions->live_session_ids() : std::vector<std::string>{};
  };
  // The clean-up moves a session out of its worktree the way the interface's
  // removal does: shut, removed, relocated, opened again.
  hooks.remove_worktree_of_session = [](const std::string& session_id) -> Result<void> {
    auto sessions = session::application_manager();
    // Unlike the listing above, a removal cannot do without the manager, which has to shut the
    // session and open it again, so here its absence is an error.
    if (!sessions) return fail(std::string(session::kNotRunning));
    QV_TRY(session::remove_worktree_of_session(*sessions, session_command_hooks(), session_id));
    return ok();
  };
  return hooks;
}

// Each area appends to the same list. The order does not decide which command answers, since names
// are matched exactly and a repeated name makes the table's build fail. The closures given away
// here are kept by the commands, so they must not capture this function's locals by reference.
std::vector<Command> application_commands() {
  std::vector<Command> commands;
  add_lifecycle_commands(commands);
  add_answered_at_once_commands(commands);
  settings::add_settings_commands(
      commands,
      {.keep_awake_changed = [] { refresh_keep_awake(session::application_manager().get()); },
       // The next read asks the agent, and every open menu reads again.
       .providers_changed =
           [] {
             // The catalogue is invalidated before the change is announced. The other way round, a
             // menu that reads again at once could still be given the old list.
             auto catalogue = harness::process_model_catalogue();
             catalogue->invalidate();
             catalogue->announce_change();
           }});
  {
    // The workspaces' sources are wrapped with the process's catalogue first, and the two sign-in
    // callbacks are set before the sources are moved into the commands; afterwards this local is
    // spent.
    auto sources = harness::with_process_catalogue(model_sources_from_workspaces());
    sources.mark_provider_auth_stale = login::mark_provider_auth_stale;
    sources.refresh_provider_auth = [](shell::App* app) {
      login::start_provider_auth_refresh(login::provider_auth_refresh_hooks(app));
    };
    settings::add_model_commands(commands, std::move(sources));
  }
  {
    std::vector<Command> more;
    settings::add_more_settings_commands(
        more, {.dictation = transcription::settings_dictation_engine(),
               .move_to_trash =
                   [](const std::filesystem::path& path) { return desktop::move_to_trash(path); },
               .decision_cache = intake_settings_cache(),
               .repo_sources = {.read_skill_summary = harness::read_skill_summary,
                                .user_skills_dir = harness::user_skills_dir,
                                .pi_agent_dir = []() -> Result<std::filesystem::path> {
                                  return harness::pi_agent_dir(QV_TRY(app_data_dir()));
                                }},
               .slash_commands = harness::saved_slash_commands_loader()});
    // The commands are moved to the end of the list, keeping their order; a plain insert would
    // copy each one with its closures. `more` holds just emptied entries after this.
    commands.insert(commands.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
  }
  sandbox::add_sandbox_settings_commands(commands);
  sandbox::add_skill_commands(commands, {.user_skills_dir = harness::user_skills_dir,
                                         .read_skill_summary = harness::read_skill_summary,
                                         .app_data_dir = {},
                                         .workspaces = std::nullopt});
  sandbox::add_sandbox_storage_command(commands);
  sandbox::add_cloud_check_commands(commands, [] { return sandbox::CloudEnv{}; });
  // The function itself is handed over, not its result: starting and reconciling an agent need the
  // application, which is known when a command runs and not while the table is built.
  sandbox::add_sandbox_action_commands(commands, sandbox_action_services_for);
  sandbox::cloud::add_cloud_review_commands(
      commands,
      {.run_gh = sandbox_action_services().run_gh, .change_lock = &repository_change_lock()},
      [](shell::App& app, const nlohmann::ordered_json& view) {
        // The application arrives with the call, so the emitter is made for this one view. Whether
        // the event went out is not reported back.
        pi::ShellEventEmitter emitter(app);
        (void)session::emit_sandbox_status(emitter, view);
      });
  // The project's workspace's gateway, else the first other workspace's.
  sandbox::brief::add_brief_commands(
      commands, {.gateway = [](std::string_view project) {
        // The sources are read once, so both look-ups see the same workspaces. A project whose
        // workspace has no gateway gives an empty first answer, and the second look-up then runs
        // without a project.
        const auto sources = model_sources_from_workspaces();
        auto gateway = settings::workspace_default_models(std::string(project), sources);
        return gateway ? gateway : settings::workspace_default_models(std::nullopt, sources);
      }});
  projects::add_project_commands(commands, project_command_hooks());
  {
    projects::WorkspaceCommandHooks workspace_hooks;
    workspace_hooks.sessions = workspace_session_control();
    projects::add_workspace_commands(commands, std::move(workspace_hooks));
  }
  projects::add_team_connection_commands(commands);
  team::add_team_commands(commands);
  memory::add_memory_commands(commands);
  projects::add_github_commands(commands, {}, github_tools());
  projects::add_pull_request_commands(commands, {}, github_tools());
  projects::add_pull_request_change_commands(commands, {}, github_tools());
  projects::add_file_search_commands(commands);
  git::add_git_status_commands(commands);
  git::add_file_explorer_commands(commands);
  add_font_commands(commands);
  add_open_app_commands(commands);
  projects::add_document_commands(commands);
  {
    // The same guards go to the branch and the change commands, and the merge commands get the
    // same lock by reference, so these three areas exclude one another. A lock of its own for one
    // of them would let a merge run into a commit.
    git::BranchGuards guards{.change_lock = &repository_change_lock(),
                             .ensure_no_git_operation = git::ensure_no_git_operation};
    git::add_git_branch_commands(commands, {.guards = guards, .running_session_checkouts = [] {
                                              // The running sessions are asked for each time a
                                              // command needs them, since agents start and stop
                                              // while the table stays. The copy into a vector
                                              // gives the form the branch commands take.
                                              auto hooks = session_hooks();
                                              auto running = git::running_session_checkouts(hooks);
                                              return std::vector<std::string>(running.begin(),
                                                                              running.end());
                                            }});
    git::add_git_change_commands(commands, {.guards = guards,
                                            .scratch_tree = git::scratch_index_tree,
                                            .load_classifier = intake_staging_classifier()});
    git::add_git_merge_commands(commands, repository_change_lock());
    // Worktrees of live sessions stay.
    git::add_git_worktree_commands(commands, session_hooks());
  }
  permissions::add_permission_commands(commands);
  harness::add_harness_commands(commands);
  login::add_login_commands(commands);
  add_sign_in_use_command(commands);
  harness::add_mcp_commands(commands);
  terminal::add_terminal_commands(commands);
  {
    session::SessionFlagHooks flags;
    // The setting is read at each use, so switching the automatic clean-up on or off works without
    // building the table again.
    flags.auto_cleanup = [] { return settings::read_app_settings().worktree.auto_cleanup; };
    // The clean-up's outcome is dropped here, so the session command that called it does not learn
    // of a failure.
    flags.clean_up_worktree = [](const std::string& session_id) {
      (void)git::session_worktree_cleanup(session_hooks(), session_id);
    };
    session::add_session_commands(commands, std::move(flags), session_command_hooks());
  }
  session::add_dialog_commands(commands);
  session::add_history_commands(commands, session_command_hooks());
  session::add_session_worktree_commands(commands, session_command_hooks());
  session::add_subagent_commands(commands);
  // The shared cloud client is made here at the latest, while the table is being built and perhaps
  // before a manager exists.
  session::add_sandbox_session_commands(commands, cloud_sandbox());
  // Passed as a function, so each attach gets services with the manager and application of that
  // moment.
  session::sandbox::add_attach_session_command(commands, session_sandbox_services);
  // The reconciliation of a stopped cloud task belongs to the session side of sandboxes.
  sandbox::add_sandbox_view_commands(
      commands,
      {.reconcile_stopped_task = [](shell::App& app, std::string_view session_id) -> Result<void> {
        (void)QV_TRY(
            session::sandbox::reconcile_sandbox_agent(session_sandbox_services(app), session_id));
        return ok();
      }});
  session::add_export_transcript_command(commands);
  thumbnails::add_thumbnail_commands(commands, attachments_root);
  attachments::add_attachment_commands(commands, [](const std::filesystem::path& path) {
    auto projects = projects::load_projects();
    // When the projects cannot be loaded, the path is refused, as is a path outside them all. With
    // projects at /work/a and /work/b, a file /work/b/shot.png is accepted through the second one,
    // and /tmp/shot.png is not.
    if (!projects) return false;
    return std::ranges::any_of(*projects, [&](const projects::Project& project) {
      return attachments::path_inside_folder(path, project.path);
    });
  });
  chat_search::add_chat_search_commands(commands);
  autofix::add_autofix_commands(commands);
  updater::add_updater_commands(commands);
  transcription::add_transcription_commands(commands);
  workflow::engine::add_run_control_commands(commands, executor_stop_source(),
                                             reattach_cloud_workflow_session);
  workflow::engine::add_definition_commands(commands, definition_sources());
  workflow::engine::add_receipt_commands(commands);
  workflow::engine::add_history_commands(commands);
  workflow::engine::add_run_view_commands(commands);
  workflow::engine::add_workflow_launch_command(commands);
  add_notification_commands(commands);
  // The coworker services are made once and live as long as the table, which works because they
  // hold no application; the issue task services below are passed as a function instead.
  coworkers::add_coworker_commands(commands, coworker_services());
  issue_tasks::add_issue_task_commands(commands, issue_task_services);
  add_pending_commands(commands);
  return commands;
}

// The table is built by the first caller, and other threads that arrive meanwhile wait for it.
// Nothing that runs during the build may call this function or `dispatch_command`, because
// entering a static's initialisation again from inside it is undefined behaviour.
const CommandTable& command_table() {
  static const CommandTable table = [] {
    auto built = CommandTable::build(application_commands());
    if (!built) {
      log::error(log::kAppLogTarget, "[dispatch] {}", built.error().text());
      // `std::abort` runs no destructors or exit handlers, so log lines still queued would be lost
      // without this flush. The message also goes to standard error, where it can be seen without
      // the log.
      log::flush();
      fmt::print(stderr, "{}\n", built.error().text());
      std::abort();
    }
    // The table is moved out of the result that holds it; returning `*built` alone would ask for a
    // copy.
    return std::move(*built);
  }();
  return table;
}

// The first call also bears the cost of building the whole table, and later ones just search it.
bool dispatch_command(shell::CommandCall&& call) {
  return command_table().dispatch(std::move(call));
}

}  // namespace quorvel::app

/*
 * Gathers what a local `pi` needs and turns it into a prepared command. `spawn_local_pi` finds the
 * workspace and the workflows, points the conversation file at the working directory, then calls
 * `prepare_pi_launch_context`, which stores a part's error in that part's field instead of
 * returning early. Back in `spawn_local_pi` those fields are unwrapped one after another, and the
 * first error in that order ends the launch. The small helpers choose between an override in
 * `LaunchSources` and the process's own source.
 */
#include "harness/launch_context.h"

#include <fmt/format.h>

#include <future>
#include <thread>

#include "base/app_data_dir.h"
#include "base/log.h"
#include "harness/agent_files.h"
#include "harness/agent_github.h"
#include "harness/context_storage.h"
#include "harness/conversation_folder.h"
#include "harness/log_targets.h"
#include "harness/mcp_servers.h"
#include "harness/model_catalogue.h"
#include "projects/workspaces/workspace_lookups.h"
#include "settings/agent_providers.h"
#include "settings/commands.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;

Result<permissions::PermissionMode> permission_mode_of(std::string_view name) {
  if (auto mode = permissions::parse_mode(name)) return *mode;
  return fail(fmt::format("{} is not a permission mode", name));
}

// Absent and empty differ: no value falls back to the user's directory, while an empty path gives
// none, which makes `spawn_local_pi` launch without workflows.
std::optional<fs::path> skills_dir_of(const LaunchSources& sources) {
  if (!sources.skills_dir) return user_skills_dir();
  if (sources.skills_dir->empty()) return std::nullopt;
  return *sources.skills_dir;
}

Result<fs::path> app_dir_of(const LaunchSources& sources) {
  if (sources.app_dir) return *sources.app_dir;
  return app_data_dir();
}

projects::WorkspaceEnv workspaces_of(const LaunchSources& sources) {
  return sources.workspaces ? *sources.workspaces : projects::default_workspace_env();
}

Result<std::string> context_config_of(const fs::path& app_dir, const LaunchContextRequest& request,
                                      const projects::WorkspaceEnv& workspaces) {
  auto rows = QV_TRY(workspaces.session_rows());
  // `all` only views the rows, so `rows` has to stay alive until the config text is built. A
  // lookup that succeeds without rows gives an empty span; a failed one is returned as the error.
  std::span<const store::SessionIndexItem> all;
  if (rows) all = *rows;
  return context_storage_config(app_dir, all,
                                {request.session_id, request.project_path,
                                 request.permission_mode == "plan", request.fresh_windows});
}

nlohmann::json provider_definitions(const settings::ProvidersMap& providers) {
  return nlohmann::json::parse(
      settings::provider_definitions_text(settings::providers_for_pi(providers)));
}

Result<process::Command> child_command_of(const fs::path& app_dir,
                                          const LaunchContextRequest& request,
                                          const LaunchSources& sources) {
  auto found = sources.found ? *sources.found : ExecutableLocations::of_process();
  auto base =
      sources.base_environment ? *sources.base_environment : process::Environment::inherit();
  // The window lookup is handed over as a callback, so the catalogue is read only if it is called.
  // It holds `sources` and `request` by reference and must not be kept beyond this call.
  WindowCapInputs window{request.window_cap, [&sources, &request]() -> WindowMap {
                           auto catalogue = sources.model_catalogue
                                                ? sources.model_catalogue()
                                                : process_model_catalogue()->cached();
                           return known_context_windows(catalogue, request.providers);
                         }};
  return prepare_pi_child_env(app_dir, found, std::move(base), window);
}

// A given installer wins. Without one, the process's own data directory uses the common install,
// and an overridden directory uses the static installer, a single object shared by all such calls
// whatever directory they name.
Result<fs::path> extension_entry_of(const fs::path& app_dir, const LaunchSources& sources) {
  if (sources.extension) return sources.extension->install(app_dir);
  if (!sources.app_dir) return install_pi_extension();
  static ExtensionInstaller installer;
  return installer.install(app_dir);
}

// Moves the value out, so a field can be unwrapped only once: afterwards the entry still counts as
// a success but holds a moved-from value.
template <typename T>
Result<T> value_of(Result<T>& entry) {
  if (!entry) return fail(entry.error());
  return std::move(*entry);
}

}  // namespace

Result<PiSessionEntry> read_pi_session_entry(store::SessionIndexStore& index,
                                             std::string_view session_id,
                                             std::string_view fallback_path) {
  auto row = QV_TRY(index.find_session_item(session_id));
  if (!row) return PiSessionEntry{false, std::string(fallback_path)};
  // A row without a project path still supplies its fast flag; only the path is replaced.
  return PiSessionEntry{row->fast,
                        row->project_path.empty() ? std::string(fallback_path) : row->project_path};
}

LaunchContext prepare_pi_launch_context(const LaunchContextRequest& request,
                                        const LaunchSources& sources) {
  LaunchContext context;
  auto app_dir = app_dir_of(sources);
  bool plan = request.permission_mode == "plan";
  // The memory wait (up to its limit) runs beside the other parts.
  std::shared_ptr<HostedMemory> installed_memory;
  // The memory inputs carry a raw pointer, so this local keeps the installed client alive while
  // the memory thread uses it. It is declared before the thread and therefore destroyed after the
  // join.
  if (!sources.memory) installed_memory = installed_hosted_memory();
  MemoryConfigInputs memory_inputs{request.workspace, request.project_path, plan,
                                   app_dir ? std::optional<fs::path>(*app_dir) : std::nullopt,
                                   sources.memory ? sources.memory : installed_memory.get()};
  // On a thread of its own, joined when this call ends however it ends. Not
  // on the fan-out pool: the part waits up to 5 s for a fetch the client may
  // run on that pool, and launches holding every pool thread while their
  // fetches sit queued behind them would each wait out the limit.
  std::packaged_task<std::string()> memory_part(
      [&memory_inputs] { return memory_config(memory_inputs); });
  // The future has to be taken before the next line moves the task into the thread, because a
  // moved-from task has no state left to give one.
  auto memory = memory_part.get_future();
  // Declared after the inputs the task refers to, so that an exception thrown further down joins
  // the thread before those inputs are destroyed.
  std::jthread memory_thread(std::move(memory_part));

  auto scans = sources.scans;
  context.saved_context_version =
      scans ? scans->scan(request.session_file) : scan_context_window_cached(request.session_file);
  // For a log known to be empty the answer is 0 without asking the session logs.
  if (request.log_starts_empty) {
    context.next_event_seq = 0;
  } else {
    auto* logs = sources.logs ? sources.logs : &events::session_logs();
    context.next_event_seq = logs->next_event_seq(request.session_id);
  }
  // An unknown mode name does not stop the other parts; its error ends up in the permission
  // context alone.
  auto mode = permission_mode_of(request.permission_mode);
  // Four parts need the data directory, so they share its error. The MCP list stays unset in that
  // case, and the memory part gets no directory.
  if (!app_dir) {
    context.child_command = fail(app_dir.error());
    context.extension_entry = fail(app_dir.error());
    context.context_config = fail(app_dir.error());
    context.agents_dir = fail(app_dir.error());
  } else {
    context.child_command = child_command_of(*app_dir, request, sources);
    context.extension_entry = extension_entry_of(*app_dir, sources);
    context.context_config = context_config_of(*app_dir, request, workspaces_of(sources));
    auto hooks = sources.workflow ? sources.workflow : workflow_hooks();
    AgentFileInputs files;
    files.workflows = request.workflows;
    files.render_skill = sources.render_skill ? sources.render_skill : hooks->render_skill;
    files.gate_script = hooks->gate_script;
    files.render_agent_files = hooks->render_agent_files;
    // The roster is asked for its names here, while the rendering and syncing hooks are passed on
    // for `prepare_agent_files` to use.
    if (hooks->roster_names) files.roster_names = hooks->roster_names();
    files.sync_workflow_skills = hooks->sync_workflow_skills;
    context.agents_dir = prepare_agent_files(*app_dir, skills_dir_of(sources), files);
    // In plan mode the MCP file is not loaded and the launch gets no server list.
    if (!plan) context.mcp_servers = mcp_server_list(load_mcp_file(*app_dir));
  }
  context.providers = provider_definitions(request.providers);
  if (!mode) {
    context.permission_context = fail(mode.error());
  } else {
    context.permission_context =
        permissions::build_permission_context(request.session_id, request.project_path,
                                              request.working_dir, request.workflow_title, *mode);
  }
  // Waits for the memory thread, and rethrows here whatever `memory_config` threw. Asking last
  // lets the wait overlap with the work above.
  context.memory_config = memory.get();
  return context;
}

Result<SpawnedLocal> spawn_local_pi(LocalLaunchRequest request, const LaunchSources& sources) {
  // Has to come first, since the workspace is looked up by this path.
  if (request.project_path.empty()) request.project_path = request.working_dir.string();
  auto workspaces = workspaces_of(sources);
  auto workspace_id = QV_TRY(projects::workspace_id_of_project(workspaces, request.project_path));
  auto workspace = QV_TRY(projects::find_workspace(workspaces, workspace_id));
  auto app_dir = QV_TRY(app_dir_of(sources));
  // Without a skills directory there is nowhere to place workflow skills,
  // and the launch goes on without workflow definitions.
  auto hooks = sources.workflow ? sources.workflow : workflow_hooks();
  auto in_force =
      sources.workflows_in_force ? sources.workflows_in_force : hooks->workflows_in_force;
  std::vector<WorkflowSeat> workflows;
  if (in_force && skills_dir_of(sources)) workflows = in_force();
  auto render_skill = sources.render_skill ? sources.render_skill : hooks->render_skill;
  std::optional<std::string> model_reference;
  if (request.inputs.model) model_reference = request.inputs.model->id;
  std::optional<std::string> workflow_title;
  for (const auto& workflow : workflows) {
    // The first workflow whose reference equals the chosen model id gives the title for the
    // permission context. Without a chosen model there is no title.
    if (model_reference && workflow.reference() == *model_reference) {
      workflow_title = workflow.title;
      break;
    }
  }

  // The conversation goes on in the folder the session has now.
  auto aligned = align_conversation_folder(request.session_file, request.working_dir);
  // The folder is aligned before the context is gathered, because that step scans the same session
  // file. The workspace and data directory lookups come earlier still, so their failure leaves the
  // conversation untouched.
  if (!aligned) {
    return fail(aligned.error().context(
        fmt::format("could not move the conversation to {}", request.working_dir.string())));
  }
  if (*aligned)
    log::info(kPiLogTarget, "task {}: the conversation moved to {}", request.session_id,
              request.working_dir.string());

  LaunchContextRequest context_request;
  context_request.workflow_title = workflow_title;
  context_request.session_id = request.session_id;
  context_request.project_path = request.project_path;
  context_request.working_dir = request.working_dir.string();
  context_request.session_file = request.session_file;
  context_request.permission_mode = request.permission_mode;
  context_request.workspace = workspace;
  context_request.fresh_windows = request.inputs.fresh_windows;
  context_request.window_cap = request.inputs.window_cap;
  context_request.providers = request.inputs.providers;
  context_request.log_starts_empty = request.is_new_session;
  context_request.workflows = workflows;
  auto context = prepare_pi_launch_context(context_request, sources);

  SpawnedLocal spawned;
  // The order of these lines decides which error is reported: if both the context version and the
  // permission context failed, the caller sees the former.
  spawned.saved_context_version = QV_TRY(value_of(context.saved_context_version));
  spawned.next_event_seq = QV_TRY(value_of(context.next_event_seq));
  auto command = QV_TRY(value_of(context.child_command));
  request.extension_entry = QV_TRY(value_of(context.extension_entry));
  request.context_config = QV_TRY(value_of(context.context_config));
  request.agents_dir = QV_TRY(value_of(context.agents_dir)).string();
  // Moved into a shared const object, so its holders can read it but not change it through this
  // pointer.
  spawned.permission_context = std::make_shared<const permissions::PermissionContext>(
      QV_TRY(value_of(context.permission_context)));
  request.memory_config = context.memory_config;
  spawned.memory_loaded = memory_loaded_payload(context.memory_config);
  request.mcp_servers = context.mcp_servers;
  request.providers = std::move(context.providers);
  auto skills = skills_dir_of(sources);
  request.skills_dir = skills;
  WorkspaceText text{workspace.id, workspace.name, workspace.shared_corpus, std::nullopt};
  // The retrieval skill is set only for a workspace with a corpus, independently of the
  // `shared_corpus` flag.
  if (workspace.corpus) text.retrieval_skill = workspace.corpus->skill_path;
  request.workspace = std::move(text);
  auto orchestration = orchestration_skills_prompt(model_reference, workflows, render_skill);
  spawned.workflow_root_models.insert(orchestration.seats.begin(), orchestration.seats.end());
  // The orchestration text goes in front of the texts the caller supplied: [A, B] becomes
  // [orchestration, A, B]. An empty one is not inserted.
  if (!orchestration.text.empty()) {
    request.extra_system_texts.insert(request.extra_system_texts.begin(), orchestration.text);
  }

  spawned.launch = QV_TRY(prepare_local_launch(request, std::move(command), app_dir));
  // Comes after the launch is prepared because it works on the finished command's environment.
  if (auto github =
          prepare_agent_github(spawned.launch.command.environment(), workspaces, workspace);
      !github) {
    // The caller gets only the error and never learns the folder's path, so the folder with its
    // key files has to be removed here. A failed removal is ignored to keep the GitHub error as
    // the one reported.
    std::error_code ignored;
    fs::remove_all(spawned.launch.launch_dir, ignored);
    return fail(github.error());
  }
  return spawned;
}

}  // namespace quorvel::harness

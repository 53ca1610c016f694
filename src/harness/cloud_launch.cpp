/*
 * Turns a launch request into a running cloud agent in two stages. The first gathers what the
 * agent must be told, from the session log, permission rules, workflow seats, workspace and model
 * files, and has the sandbox client open a link. The second runs that link's command like a local
 * agent's child and drives the start-up conversation with the gathered parameters. A link to a
 * task that kept working gets one trial behind a gate that holds back the agent's end; if it
 * fails, both stages run again with a fresh launch. The installed client is process-wide state
 * behind a mutex, used when the sources name no client.
 */
#include "harness/cloud_launch.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/app_data_dir.h"
#include "base/log.h"
#include "harness/child_environment.h"
#include "harness/cloud_tools.h"
#include "harness/context_scan.h"
#include "harness/log_targets.h"
#include "harness/mcp_servers.h"
#include "harness/window_cap.h"
#include "harness/workflow_hooks.h"
#include "permissions/rules_file.h"
#include "projects/workspaces/workspace_lookups.h"

namespace quorvel::harness {

// The fixed head of the instructions, to which cloud_instructions appends the parts that vary. The
// extern declaration in the header gives this const external linkage; without it the definition
// would be local to this translation unit.
const std::string_view kCloudInstructions =
    "Your file and command tools act on a Linux sandbox in the cloud rather than on this"
    " machine, and your working directory is the project as they see it: use ordinary paths,"
    " exactly as you would locally. The sandbox has a managed Linux build toolchain — use the"
    " installed cargo, rustc, bun and package manager, and do not download a guessed"
    " architecture. It reaches the package registries and nothing else on the network. Host"
    " commands and MCP servers on the reader's computer are not available to cloud tasks. For a"
    " push or pull request, the reader can use the app's commit controls; git and gh in the"
    " sandbox have none of this computer's credentials. For work that needs the computer's"
    " sign-ins, network or files, say what could not run and point the reader to Continue here"
    " in the session's Changes tab, which opens a Local task with this conversation and your"
    " changes."
    " macOS-native UI, Apple frameworks and signing require a macOS verification environment;"
    " report those checks separately from Linux verification.";

namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// Guards the pointer below; callers take a copy under the lock and use the client outside it.
std::mutex installed_mutex;
std::shared_ptr<CloudSandboxClient> installed;

// The index of the matching name is cast to the enum, so the name table must keep the order of the
// enum's values. The match is exact, and an unknown name is an error rather than a default mode.
Result<permissions::PermissionMode> permission_mode_of(std::string_view name) {
  for (std::size_t i = 0; i < permissions::kPermissionModeNames.size(); ++i) {
    if (permissions::kPermissionModeNames[i] == name)
      return static_cast<permissions::PermissionMode>(i);
  }
  return fail(fmt::format("{} is not a permission mode", name));
}

// A file that cannot be read or parsed counts as absent, and says so; one
// holding only white space is none.
std::optional<nlohmann::json> read_agent_file_for_cloud(const fs::path& path) {
  auto read = read_optional_json(path);
  if (!read) {
    log::warn(kChildLogTarget, "[pi] {} was not read for the cloud: {}", path.string(),
              read.error().chain());
    return std::nullopt;
  }
  return std::move(*read);
}

// The hook is optional: with none set there are no workflows, which is not an error.
std::vector<WorkflowSeat> installed_workflows() {
  auto hooks = workflow_hooks();
  return hooks->workflows_in_force ? hooks->workflows_in_force() : std::vector<WorkflowSeat>{};
}

Result<std::vector<WorkflowSeat>> read_seats(const CloudLaunchSources& sources) {
  if (sources.cloud_workflow_seats) return sources.cloud_workflow_seats();
  return installed_workflows();
}

// Collects the pairs that decide which store models are sent: the launch's own model plus the root
// and seat models of the workflows in force. The set collapses a model shared by several seats. If
// the seats cannot be read, the launch's model alone is still returned.
std::set<ModelPair> needed_models(const CloudLaunchRequest& request,
                                  const CloudLaunchSources& sources) {
  std::set<ModelPair> needed;
  const auto& model = request.inputs.model;
  if (model) needed.emplace(model->provider, model->arg);
  auto seats = read_seats(sources);
  if (!seats) {
    log::warn(kPiLogTarget, "[pi] the workflow seats were not read for the cloud: {}",
              seats.error().chain());
    return needed;
  }
  for (const auto& seat : *seats) {
    needed.emplace(seat.root_provider, seat.root_model);
    needed.insert(seat.seat_models.begin(), seat.seat_models.end());
  }
  return needed;
}

// The session's log as its scan sums it up; a new session's is empty, and
// an unreadable one counts as empty (no open turn).
events::SessionSummary log_summary(const CloudLaunchRequest& request, events::SessionLogs& logs) {
  if (request.is_new_session) return {};
  auto summary = logs.scan_session_log(request.session_id);
  if (!summary) {
    log::warn(kSessionLogTarget, "{}: could not read the transcript for an open turn: {}",
              request.session_id, summary.error().chain());
    return {};
  }
  return std::move(*summary);
}

}  // namespace

void install_cloud_sandbox_client(std::shared_ptr<CloudSandboxClient> client) {
  std::lock_guard lock(installed_mutex);
  installed = std::move(client);
}

// Returns a shared pointer by value, so a client in use stays alive even if another is installed
// meanwhile.
std::shared_ptr<CloudSandboxClient> installed_cloud_sandbox_client() {
  std::lock_guard lock(installed_mutex);
  return installed;
}

// Copies a fixed choice of fields, so other keys in the model files stay on this machine. For
// provider "local", {"id":"m1","name":null,"maxTokens":8192,"x":1} gives provider "local", id "m1"
// and maxTokens 8192: the null name and the unlisted "x" are dropped.
std::optional<ordered_json> custom_model_entry(std::string_view provider,
                                               const nlohmann::json& model) {
  if (!model.is_object()) return std::nullopt;
  auto id = model.find("id");
  if (id == model.end() || !id->is_string()) return std::nullopt;
  ordered_json entry;
  entry["provider"] = provider;
  for (const char* key :
       {"id", "name", "reasoning", "input", "contextWindow", "maxTokens", "thinkingLevelMap"}) {
    auto found = model.find(key);
    if (found != model.end() && !found->is_null()) entry[key] = *found;
  }
  return entry;
}

// The two files follow different rules: "models.json" is sent whole, "models-store.json" only
// where needed. With a in the first, a, b and c in the second, and a and b needed, the result is a
// from the first file, then b from the second; c is not needed.
ordered_json cloud_model_definitions(const std::set<ModelPair>& needed,
                                     const std::optional<fs::path>& agent_dir) {
  auto models = ordered_json::array();
  // Without an agent directory the answer is an empty array, not null, so "models" keeps its type.
  if (!agent_dir) return models;
  std::set<ModelPair> sent;
  // Skips a provider entry that is no object or has no "models" array, so one malformed entry does
  // not stop the others.
  auto each_model = [](const nlohmann::json& provider_entry, auto&& take) {
    if (!provider_entry.is_object()) return;
    auto list = provider_entry.find("models");
    if (list == provider_entry.end() || !list->is_array()) return;
    for (const auto& model : *list) take(model);
  };
  if (auto file = read_agent_file_for_cloud(*agent_dir / "models.json");
      file && file->is_object()) {
    // Here the providers sit under a "providers" key; in the store file below they are the
    // top-level keys.
    if (auto providers = file->find("providers");
        providers != file->end() && providers->is_object()) {
      for (const auto& [provider, entry] : providers->items()) {
        each_model(entry, [&](const nlohmann::json& model) {
          auto made = custom_model_entry(provider, model);
          if (!made) return;
          // Reading "id" as a string relies on the check above: an entry is made only for an
          // object with a string id.
          sent.emplace(provider, model["id"].get<std::string>());
          models.push_back(std::move(*made));
        });
      }
    }
  }
  if (auto file = read_agent_file_for_cloud(*agent_dir / "models-store.json");
      file && file->is_object()) {
    for (const auto& [provider, entry] : file->items()) {
      each_model(entry, [&](const nlohmann::json& model) {
        // The id is checked before custom_model_entry does so, because the pair is needed first to
        // look the model up; the const operator[] needs the key to exist.
        if (!model.is_object() || !model.contains("id") || !model["id"].is_string()) return;
        ModelPair pair{provider, model["id"].get<std::string>()};
        if (!needed.contains(pair) || sent.contains(pair)) return;
        auto made = custom_model_entry(provider, model);
        if (!made) return;
        // Recording the pair also drops a second copy of the same model later in the store.
        sent.insert(std::move(pair));
        models.push_back(std::move(*made));
      });
    }
  }
  return models;
}

std::string cloud_instructions(const std::optional<ModelChoice>& model,
                               const std::optional<std::string>& thinking,
                               const WorkspaceText& workspace, const std::string& skills_text) {
  std::string text(kCloudInstructions);
  // The blank line goes in front of each non-empty part, so empty parts leave no gap: with only
  // skills text "S", the result is the fixed text, a blank line and "S".
  for (const auto& part :
       {session_model_line(model, thinking),
        workspace_retrieval_prompt(workspace, std::string(kSandboxIndexSkill)), skills_text}) {
    if (!part.empty()) text += "\n\n" + part;
  }
  return text;
}

// The checks and reads that can refuse the launch come before the sandbox session is opened, so an
// unknown mode or workspace ends it without asking the client for anything. The configure
// parameters are filled in once the link exists.
Result<CloudLaunch> prepare_cloud_launch(const CloudLaunchRequest& request,
                                         const CloudLaunchSources& sources) {
  const auto& inputs = request.inputs;
  if (!inputs.model) return fail(std::string(kCloudNeedsModel));
  const auto& model = *inputs.model;
  auto* logs = sources.logs ? sources.logs : &events::session_logs();
  const std::string project_path =
      request.project_path.empty() ? request.working_dir.string() : request.project_path;
  CloudLaunch launch;
  // A new session starts at 0 without asking the log; an existing one continues after its saved
  // events.
  launch.next_event_seq =
      request.is_new_session ? 0 : QV_TRY(logs->next_event_seq(request.session_id));

  // The model id may be a workflow's reference; then the workflow's title goes into the permission
  // context. A failed read is passed over here, since the read further down returns it as the
  // launch's error.
  std::optional<std::string> workflow_title;
  if (auto seats = read_seats(sources)) {
    for (const auto& seat : *seats) {
      if (seat.reference() == model.id) {
        workflow_title = seat.title;
        break;
      }
    }
  }
  auto mode = QV_TRY(permission_mode_of(request.permission_mode));
  auto rules = QV_TRY(permissions::build_permission_context(
      request.session_id, project_path, request.working_dir.string(), workflow_title, mode));
  // Must be set before the rules move into the shared const context, which cannot be changed
  // afterwards.
  rules.cloud = true;
  launch.permission_context =
      std::make_shared<const permissions::PermissionContext>(std::move(rules));

  auto seats = QV_TRY(read_seats(sources));
  auto orchestration = orchestration_skills_prompt(
      model.id, seats,
      sources.render_skill ? sources.render_skill : workflow_hooks()->render_skill);
  launch.seats = orchestration.seats;

  auto workspaces = sources.workspaces ? *sources.workspaces : projects::default_workspace_env();
  auto workspace_id = QV_TRY(projects::workspace_id_of_project(workspaces, project_path));
  auto workspace = QV_TRY(projects::find_workspace(workspaces, workspace_id));
  WorkspaceText workspace_text{workspace.id, workspace.name, workspace.shared_corpus, std::nullopt};

  launch.app_dir = sources.app_dir ? *sources.app_dir : QV_TRY(app_data_dir());
  const auto summary = log_summary(request, *logs);
  const bool open_turn = summary.turn_open;
  // The native context schema the saved history needs: that of the agent's
  // own history file or of the windows the log recorded, whichever is newer.
  const auto history = QV_TRY(events::pi_session_dir(request.session_id));
  // For example, a history scanned at 3 and a log that recorded 5 require 5. A failed history scan
  // ends the launch, whereas an unreadable log has already been replaced by an empty summary.
  launch.required_context_version =
      std::max(QV_TRY(scan_context_window_cached(history)), summary.newest_context_version);
  // The shared pointer keeps the installed client alive while the raw pointer is used; a client
  // named by the sources is the caller's to keep alive.
  auto* client = sources.client;
  auto installed_client = client ? nullptr : installed_cloud_sandbox_client();
  if (!client) client = installed_client.get();
  if (!client) return fail(std::string(kNoCloudClient));
  CloudSessionOpen open{request.session_id, request.bridge_key, std::nullopt, open_turn,
                        request.fresh};
  // An empty provider is left unset instead of being passed on as an empty string.
  if (!model.provider.empty()) open.provider = model.provider;
  launch.link = QV_TRY(client->open_cloud_sandbox_session(open));

  auto& configure = launch.configure;
  // The fast tier arrives as JSON text and is parsed so that it is sent as a value, not as a
  // quoted string. When absent, it is sent as an explicit null, as is the thinking level below.
  configure["fastTier"] =
      inputs.fast_tier ? ordered_json::parse(*inputs.fast_tier) : ordered_json(nullptr);
  configure["instructions"] =
      cloud_instructions(inputs.model, inputs.thinking, workspace_text, orchestration.text);
  // Only plan mode makes the memory read-only.
  configure["memoryReadOnly"] = mode == permissions::PermissionMode::kPlan;
  // The agent gets the model's arg, the same field needed_models pairs with the provider; the id
  // above serves to match workflow references.
  configure["model"] = {{"modelId", model.arg}, {"provider", model.provider}};
  // Failing to find the agent directory does not end the launch; it only leaves the model list
  // empty.
  std::optional<fs::path> agent_dir;
  if (auto dir = pi_agent_dir(launch.app_dir)) agent_dir = *dir;
  configure["models"] = cloud_model_definitions(needed_models(request, sources), agent_dir);
  configure["thinkingLevel"] =
      inputs.thinking ? ordered_json(*inputs.thinking) : ordered_json(nullptr);
  configure["tools"] = agent_tool_definitions();
  // The servers are only counted, and the number is passed on to the start-up phases.
  launch.mcp_servers_left_out = registered_mcp_servers(load_mcp_file(launch.app_dir)).size();
  return launch;
}

namespace {

// An agent's end, held until its start is known to stand: the end of a
// start that is given up reaches no one.
class EndGate {
 public:
  // The callback may be empty; both places that call it check first.
  explicit EndGate(std::function<void(const ProcessEnded&)> pass) : pass_(std::move(pass)) {}

  void ended(const ProcessEnded& ended) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::kDropped) return;
      if (state_ == State::kHeld) {
        held_ = ended;
        return;
      }
    }
    // Called outside the lock, so a callback that takes long or comes back to the gate does not
    // block on the mutex.
    if (pass_) pass_(ended);
  }
  // Lets later ends through and delivers one that came while held. The exchange empties the slot
  // under the lock, so a held end is delivered once.
  void open() {
    std::optional<ProcessEnded> held;
    {
      std::lock_guard lock(mutex_);
      state_ = State::kOpen;
      held = std::exchange(held_, std::nullopt);
    }
    if (held && pass_) pass_(*held);
  }
  // Discards a held end and makes ended() ignore later ones. A start calls either this or open(),
  // depending on how it turns out.
  void drop() {
    std::lock_guard lock(mutex_);
    state_ = State::kDropped;
    held_.reset();
  }

 private:
  enum class State { kHeld, kOpen, kDropped };
  std::function<void(const ProcessEnded&)> pass_;
  std::mutex mutex_;
  State state_ = State::kHeld;
  std::optional<ProcessEnded> held_;
};

// The link run as the agent, then the start-up conversation. The end of a
// reopened link's agent waits until its start stands; one that fails is
// given up, for a start afresh, and reaches no one.
Result<RoutedLocalAgent> start_linked(runtime::Runtime& runtime, const CloudLaunchRequest& request,
                                      CloudLaunch launch, LocalAgentOptions options,
                                      SessionStart start, ExtensionRouterOptions router_options,
                                      const CloudLaunchSources& sources, bool reopened) {
  // Permissions the caller has already filled in stand; an empty session id marks them as unset.
  if (router_options.permissions.session_id.empty())
    router_options.permissions = *launch.permission_context;
  auto router = ExtensionRouter::create(runtime, std::move(router_options));
  options.session_id = request.session_id;
  options.remote = true;
  options.command = std::move(launch.link->command);
  router->install(options);
  std::shared_ptr<EndGate> gate;
  if (reopened) {
    // The gate wraps on_ended after the router's install, so it holds whatever callback is in the
    // options by then. The lambda shares ownership, which keeps the gate alive as long as the
    // callback.
    gate = std::make_shared<EndGate>(std::move(options.on_ended));
    options.on_ended = [gate](const ProcessEnded& ended) { gate->ended(ended); };
  }
  auto installed_client = sources.client ? nullptr : installed_cloud_sandbox_client();
  CloudSandboxClient* client = sources.client ? sources.client : installed_client.get();
  // Handles a failure at either stage. On a reopened link it silences the agent's end and returns
  // the error as it is, because the caller will start afresh. Otherwise the client is told and its
  // answer becomes the error; the exit code is given only if the agent was started and has ended.
  auto link_failed = [&](Error error, const std::shared_ptr<LocalAgent>& agent) {
    if (gate) {
      gate->drop();
      return error;
    }
    std::optional<int> link_exit;
    if (agent)
      if (auto status = agent->exited()) link_exit = status->code;
    if (!client) return error;
    return client->link_start_failed(request.session_id, std::move(error), link_exit);
  };
  auto started = LocalAgent::start(runtime, std::move(options));
  if (!started) return std::unexpected(link_failed(std::move(started.error()), nullptr));
  auto agent = std::move(*started);
  CloudStartPhases cloud;
  cloud.configure = std::move(launch.configure);
  cloud.logs = sources.logs;
  cloud.app_dir = launch.app_dir;
  cloud.mcp_servers_left_out = launch.mcp_servers_left_out;
  // The caller's two workflow hooks are moved out before start.cloud is replaced as a whole; the
  // other phases come from this launch.
  if (start.cloud) {
    cloud.recover_workflow_runs = std::move(start.cloud->recover_workflow_runs);
    cloud.workflow_changed = std::move(start.cloud->workflow_changed);
  }
  start.cloud = std::move(cloud);
  // The larger version wins, so the launch can raise the caller's requirement but not lower it.
  start.required_context_version =
      std::max(start.required_context_version, launch.required_context_version);
  auto state = drive_pi_session(agent, start);
  if (!state) return std::unexpected(link_failed(std::move(state.error()), agent));
  // The start now stands, so an end that came during the conversation is delivered before the link
  // is reported open.
  if (gate) gate->open();
  if (launch.link->opened) launch.link->opened();
  return RoutedLocalAgent{StartedLocalAgent{std::move(agent), std::move(*state),
                                            launch.permission_context, launch.next_event_seq},
                          std::move(router)};
}

}  // namespace

Result<RoutedLocalAgent> start_cloud_agent(runtime::Runtime& runtime, CloudLaunchRequest request,
                                           LocalAgentOptions options, SessionStart start,
                                           ExtensionRouterOptions router_options,
                                           const CloudLaunchSources& sources) {
  router_options.session_id = request.session_id;
  router_options.remote = true;
  // One key serves as both the router's control key and the task's bridge key. It is set before
  // the launch is prepared, since the client receives it with the open request, and a second
  // preparation reuses it.
  router_options.control_key = make_session_key();
  request.bridge_key = router_options.control_key;
  auto launch = QV_TRY(prepare_cloud_launch(request, sources));
  if (launch.link->reopen_failed) {
    // Copied out because the launch is moved into the trial below. Options, start and router
    // options are passed as copies for the same reason: a second attempt needs them intact.
    auto reopen_failed = launch.link->reopen_failed;
    auto reopened = start_linked(runtime, request, std::move(launch), options, start,
                                 router_options, sources, true);
    if (reopened) return reopened;
    reopen_failed(reopened.error());
    request.fresh = true;
    // The first launch was consumed, so everything is gathered again, now with the fresh flag
    // telling the client not to reopen.
    launch = QV_TRY(prepare_cloud_launch(request, sources));
  }
  // Passing false means no gate: a failure here goes to the client and back to the caller, with no
  // further attempt.
  return start_linked(runtime, request, std::move(launch), std::move(options), std::move(start),
                      std::move(router_options), sources, false);
}

}  // namespace quorvel::harness

// Starting the agent of a cloud task: what the agent is told (its
// instructions, the host's tools, its model and thinking level, the memory
// policy, the fast tier and the model definitions it needs) goes to it as
// the "configure" command of the start-up conversation; the task's agent
// link comes from the cloud sandbox client, which opens or reopens the
// task's sandbox.
//
// The link is the local end of the task's agent connection: a program whose
// standard input and output carry the agent's lines, run and stopped like a
// local agent's child. This machine has no cloud sandbox client until the
// application installs one; a start without one fails with the client's
// absence and starts nothing.
//
// Threads: `start_cloud_agent` blocks the calling worker for the link and
// the start-up commands; the text and JSON helpers are pure except for the
// model files they read.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "events/session_log.h"
#include "harness/extension_requests.h"
#include "harness/launch_arguments.h"
#include "harness/local_start.h"
#include "harness/orchestration_prompt.h"
#include "platform/process/command.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::harness {

extern const std::string_view kCloudInstructions;
inline constexpr std::string_view kCloudNeedsModel =
    "Choose a model before starting a sandbox session";
inline constexpr std::string_view kNoCloudClient =
    "Sandbox tasks need a quorvel build that packages its sandbox runtime.";
inline constexpr std::string_view kSandboxIndexSkill =
    "/home/agent/.agents/skills/workspace-index/SKILL.md";

struct CloudSessionOpen {
  std::string session_id;
  std::string bridge_key;
  std::optional<std::string> provider;
  // The session's last turn is still open (the agent may be mid-turn).
  bool open_turn = false;
  // The task is launched afresh, even where a reopen was asked for.
  bool fresh = false;
};

struct CloudAgentLink {
  process::Command command;
  // Called once the link has opened (the start-up conversation passed).
  std::function<void()> opened{};
  // Set for a link to the task that kept working: called when that link
  // would not open, before the start opens the task afresh.
  std::function<void(const Error&)> reopen_failed{};
};

class CloudSandboxClient {
 public:
  virtual ~CloudSandboxClient() = default;
  // Starts the session's cloud sandbox or reopens it, records the bridge
  // key for the task, and gives its agent link.
  virtual Result<CloudAgentLink> open_cloud_sandbox_session(const CloudSessionOpen& open) = 0;
  // Opening the link is part of the launch: a start that fails once its
  // link exists (the link program ended in the handshake, or the start-up
  // conversation failed) stops the task unless the caller keeps it, and
  // answers the error the user is shown. `link_exit` is the link program's
  // exit code when it has ended.
  virtual Error link_start_failed(std::string_view session_id, Error error,
                                  std::optional<int> link_exit) {
    (void)session_id;
    (void)link_exit;
    return error;
  }
};

// The client of starts whose sources name none; none until installed.
void install_cloud_sandbox_client(std::shared_ptr<CloudSandboxClient> client);
std::shared_ptr<CloudSandboxClient> installed_cloud_sandbox_client();

// A model of the local `pi` model files in the form the cloud `pi`
// registers: "provider" and the model's non-null "id", "name",
// "reasoning", "input", "contextWindow", "maxTokens", "thinkingLevelMap";
// none unless the model is an object with a string "id".
std::optional<nlohmann::ordered_json> custom_model_entry(std::string_view provider,
                                                         const nlohmann::json& model);

using ModelPair = std::pair<std::string, std::string>;  // provider, model id
// Every custom model of "models.json" in `agent_dir`, then each needed model
// of "models-store.json" not sent yet; an unreadable file counts as absent.
nlohmann::ordered_json cloud_model_definitions(
    const std::set<ModelPair>& needed, const std::optional<std::filesystem::path>& agent_dir);

// The fixed text, the model line, the workspace text and the skills text,
// each when not empty, separated by blank lines.
std::string cloud_instructions(const std::optional<ModelChoice>& model,
                               const std::optional<std::string>& thinking,
                               const WorkspaceText& workspace, const std::string& skills_text);

struct CloudLaunchRequest {
  std::string session_id;
  std::string bridge_key;
  std::filesystem::path working_dir;
  // The repository the task belongs to; the working directory when empty.
  std::string project_path;
  // The model (required), thinking, fast tier and fresh windows of the launch.
  LaunchInputs inputs;
  bool is_new_session = false;
  std::string permission_mode = "auto";
  // No reopen of the running task is tried (a reopened link would not open).
  bool fresh = false;
};

// Where the start reads from; each left empty means the process's own.
struct CloudLaunchSources {
  CloudSandboxClient* client = nullptr;  // the installed one when null
  events::SessionLogs* logs = nullptr;
  std::optional<std::filesystem::path> app_dir;
  std::optional<projects::WorkspaceEnv> workspaces;
  // The workflow definitions in force for a cloud task, seats resolved;
  // the installed workflow hooks' when empty.
  std::function<Result<std::vector<WorkflowSeat>>()> cloud_workflow_seats;
  SkillRenderer render_skill;
};

struct CloudLaunch {
  std::optional<CloudAgentLink> link;  // set once the launch succeeded
  // The "configure" command's parameters.
  nlohmann::ordered_json configure;
  std::uint64_t next_event_seq = 0;
  // The larger of the agent history's context version and the log's newest.
  std::uint64_t required_context_version = 0;
  std::shared_ptr<const permissions::PermissionContext> permission_context;
  // Every workflow in force with its root seat reference.
  std::vector<std::pair<std::string, std::string>> seats;
  std::filesystem::path app_dir;
  std::size_t mcp_servers_left_out = 0;
};

// Everything up to the open link; the first failing step's error ends it.
Result<CloudLaunch> prepare_cloud_launch(const CloudLaunchRequest& request,
                                         const CloudLaunchSources& sources = {});

// The link run as the session's agent (its extension requests routed as a
// local agent's), then the start-up conversation of a cloud task. A reopened
// link that fails there is given up and the task opened afresh; the end of
// its agent reaches none of `options`' callbacks.
Result<RoutedLocalAgent> start_cloud_agent(runtime::Runtime& runtime, CloudLaunchRequest request,
                                           LocalAgentOptions options, SessionStart start,
                                           ExtensionRouterOptions router_options,
                                           const CloudLaunchSources& sources = {});

}  // namespace quorvel::harness

// Everything a session's local `pi` needs before it can be started, gathered
// in one call: `prepare_pi_launch_context` prepares the ten independent parts
// (the saved context version of the agent's history, the next event number,
// the memory, context-storage and MCP texts, the named-agents directory, the
// child command, the extension entry, the provider definitions and the
// session's permission context), each with its own success or error, and
// `spawn_local_pi` turns them, with the workspace of the project and its
// GitHub account, into the prepared command of the launch. Nothing is started.
//
// Threads: both block the calling worker (files, and at most the memory
// wait, which runs beside the other parts); call from a worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "events/memory_plan_events.h"
#include "events/session_log.h"
#include "harness/child_environment.h"
#include "harness/context_scan.h"
#include "harness/extension_bundle.h"
#include "harness/launch_arguments.h"
#include "harness/memory_config.h"
#include "harness/orchestration_prompt.h"
#include "harness/workflow_hooks.h"
#include "permissions/rules_file.h"
#include "projects/workspaces/workspace_registry.h"
#include "settings/app_settings.h"
#include "settings/providers.h"
#include "store/session_index.h"

namespace quorvel::harness {

// The two facts of a session's index row a launch needs.
struct PiSessionEntry {
  bool fast = false;
  std::string project_path;
};
// The row's fast flag and project path; the fallback path when the row has
// none or there is no row (then not fast). A failed lookup is its error.
Result<PiSessionEntry> read_pi_session_entry(store::SessionIndexStore& index,
                                             std::string_view session_id,
                                             std::string_view fallback_path);

// Where the launch reads from; each left empty means the process's own.
struct LaunchSources {
  std::optional<std::filesystem::path> app_dir;
  std::optional<projects::WorkspaceEnv> workspaces;
  events::SessionLogs* logs = nullptr;
  ContextScanCache* scans = nullptr;
  ExtensionInstaller* extension = nullptr;
  HostedMemory* memory = nullptr;  // the installed client when null
  std::optional<ExecutableLocations> found;
  std::optional<process::Environment> base_environment;
  // The user's skills directory; ~/.agents/skills when none. An empty path
  // means that no skills directory is known.
  std::optional<std::filesystem::path> skills_dir;
  // The agent's model catalogue, for the windows of the models it knows;
  // asked only when a window cap is in effect. Empty: the cached rows of
  // the process's catalogue.
  std::function<std::vector<settings::Model>()> model_catalogue;
  // The workflows in force and their skill texts; each empty one is the
  // installed workflow hooks' (none before the application installs them).
  std::function<std::vector<WorkflowSeat>()> workflows_in_force;
  SkillRenderer render_skill;
  // The gate script and the workflow skills' placing; empty: the installed.
  std::shared_ptr<const WorkflowHooks> workflow;
};

struct LaunchContextRequest {
  std::string session_id;
  std::string project_path;
  std::string working_dir;
  std::filesystem::path session_file;
  std::string permission_mode = "auto";
  projects::Workspace workspace;
  std::optional<std::string> workflow_title;
  bool fresh_windows = true;
  // `window_cap_in_effect` of the settings; applied to `pi`'s model files.
  std::optional<std::uint64_t> window_cap;
  // The session's event log is known to be empty: its next number is 0.
  bool log_starts_empty = false;
  // The custom providers with the workspace's gateway, for the agent.
  settings::ProvidersMap providers;
  // The workflows in force, whose skills and agent files the launch places.
  std::vector<WorkflowSeat> workflows;
};

struct LaunchContext {
  Result<std::uint64_t> saved_context_version = 0;
  Result<std::uint64_t> next_event_seq = 0;
  std::string memory_config;
  Result<process::Command> child_command = process::Command("pi");
  Result<std::filesystem::path> extension_entry = std::filesystem::path();
  Result<std::string> context_config = std::string();
  Result<std::filesystem::path> agents_dir = std::filesystem::path();
  std::optional<std::string> mcp_servers;
  nlohmann::json providers = nlohmann::json::array();
  Result<permissions::PermissionContext> permission_context = permissions::PermissionContext{};
};

LaunchContext prepare_pi_launch_context(const LaunchContextRequest& request,
                                        const LaunchSources& sources);

// A prepared launch and what the start-up needs from it afterwards.
struct SpawnedLocal {
  LocalLaunch launch{process::Command("pi"), {}};
  std::optional<events::payload::MemoryLoaded> memory_loaded;
  std::shared_ptr<const permissions::PermissionContext> permission_context;
  // The native context schema the agent's saved history needs.
  std::uint64_t saved_context_version = 0;
  std::uint64_t next_event_seq = 0;
  // Workflow name -> "provider/model" of its root seat, for every workflow
  // in force at the launch.
  std::map<std::string, std::string> workflow_root_models;
};

// Fills `request`'s launch-context texts (context, memory, agents, MCP,
// providers, workspace, skills, extension, the orchestration skills of the
// workflows rooted on the session's model) and prepares the command, with the
// workspace's GitHub account. The agent's conversation file is first pointed
// at the working directory when it names another folder (conversation_folder.h),
// so a session whose folder changed goes on where it is now. `project_path`
// defaults to the working directory. Any failed part ends the launch with its
// error.
Result<SpawnedLocal> spawn_local_pi(LocalLaunchRequest request, const LaunchSources& sources = {});

}  // namespace quorvel::harness

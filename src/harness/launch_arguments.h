// The command line and environment of a session's local `pi`: the launch
// arguments (mode, session file, model, thinking, plan-mode tool limits,
// extension, appended system texts) and the variables that tell the
// extension who it works for. Secrets never go into the environment, which
// any process of the user (the model's own shell commands included) can
// read: the workflow signing key, the provider definitions and the MCP
// server list are written to 0600 files in a 0700 folder of this launch, and
// the environment names only their paths; the extension reads each once and
// deletes it.
//
// Threads: the text helpers are pure; `prepare_local_launch` blocks on the
// file system (call from a worker).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "harness/launch_inputs.h"
#include "platform/process/command.h"
#include "settings/agent_providers.h"

namespace quorvel::harness {

extern const std::string_view kBaseSystemPrompt;

inline constexpr std::string_view kLaunchFolder = "pi-launch";
inline constexpr std::string_view kBridgeFileVariable = "QUORVEL_WORKFLOW_BRIDGE_FILE";
inline constexpr std::string_view kProvidersFileVariable =
    settings::kProviderDefinitionsFileVariable;
inline constexpr std::string_view kMcpFileVariable = "QUORVEL_MCP_FILE";
inline constexpr std::string_view kDefaultModelLine = "quorvel session model: pi's own default";

struct WorkspaceText {
  std::string id;
  std::string name;
  bool shared_corpus = false;
  std::optional<std::string> retrieval_skill;
};

// Empty unless `permission_mode` is "plan".
std::vector<std::string> plan_mode_tool_args(std::string_view permission_mode);
bool is_thinking_level(std::string_view word);
std::string session_model_line(const std::optional<ModelChoice>& model,
                               const std::optional<std::string>& thinking);
std::string workspace_retrieval_prompt(const WorkspaceText& workspace,
                                       const std::optional<std::string>& index_skill_path);
std::string skills_location_text(const std::filesystem::path& skills_dir);
// Every model's numeric "contextWindow" above `cap` becomes `cap`.
void cap_provider_context_windows(nlohmann::json& providers, std::uint64_t cap);

struct LocalLaunchRequest {
  std::string session_id;
  std::filesystem::path working_dir;
  // The repository the session belongs to; the working directory when empty.
  std::string project_path;
  // The session has no earlier conversation (its event log starts empty).
  bool is_new_session = false;
  std::filesystem::path session_file;
  std::string permission_mode = "auto";
  // The signing key of this start's control envelopes.
  std::string bridge_key;
  // What the settings, the workspace and the catalogue give the launch.
  LaunchInputs inputs;
  // The provider definitions for the extension to register (an array);
  // made by the launch from the inputs' providers.
  nlohmann::json providers = nlohmann::json::array();
  std::optional<WorkspaceText> workspace;
  std::optional<std::filesystem::path> skills_dir;
  std::filesystem::path extension_entry;
  // Configuration texts of the launch context, set when given.
  std::optional<std::string> context_config;
  std::optional<std::string> memory_config;
  std::optional<std::string> agents_dir;
  std::optional<std::string> mcp_servers;
  // Additional system texts (orchestration skills), in order, when not empty.
  std::vector<std::string> extra_system_texts;
};

struct LocalLaunch {
  process::Command command;
  // The private folder of this launch; its owner removes it when the agent
  // has stopped.
  std::filesystem::path launch_dir;
};

// `base` is the child command of `prepare_pi_child_env`.
Result<LocalLaunch> prepare_local_launch(const LocalLaunchRequest& request, process::Command base,
                                         const std::filesystem::path& app_dir);

}  // namespace quorvel::harness

/*
 * Turns a launch request into what a `pi` child in RPC mode needs: its arguments, its environment
 * and a folder of its own for this launch. The request is checked first, then the folder is made,
 * then the command is filled in, and a failure while filling removes the folder again. The bridge
 * key, the MCP servers and the provider catalog go into files in that folder, and the environment
 * carries only their paths. The other functions build the argument lists and prompt texts used
 * along the way, or lower the context windows in the catalog.
 */
#include "harness/launch_arguments.h"

#include <fmt/format.h>

#include <array>

#include "base/atomic_file.h"
#include "base/ids.h"
#include "harness/launch_folders.h"

namespace quorvel::harness {
namespace {

// Matched exactly and with case, so "high" passes while "High" or an empty word is refused before
// anything is launched.
constexpr std::array<std::string_view, 6> kThinkingLevels = {"low",   "medium", "high",
                                                             "xhigh", "max",    "ultra"};

// Returns the path so the caller can hand it to the child in a variable. On failure the error
// names the path but not the content, which keeps the secret out of messages.
Result<std::filesystem::path> write_secret(const std::filesystem::path& folder,
                                           std::string_view name, std::string_view content) {
  auto path = folder / name;
  if (auto written = write_all_and_sync(path, content); !written) {
    return fail(
        Error::with_cause(fmt::format("couldn't write {}", path.string()), written.error()));
  }
  return path;
}

}  // namespace

// Any mode other than exactly "plan" adds no arguments. Each tool list is one comma-separated
// argument built from adjacent literals, so the comma ending a piece matters: without it
// "workspace_corpus" and "workspace_memory" would fuse into one name.
std::vector<std::string> plan_mode_tool_args(std::string_view permission_mode) {
  if (permission_mode != "plan") return {};
  return {"--tools",
          "read,grep,find,ls,notes,history,new_context,get_context_remaining,workspace_corpus,"
          "workspace_memory,update_plan,next_step",
          "--no-mcp", "--exclude-tools",
          "mcp__*,list_mcp_resources,list_mcp_resource_templates,read_mcp_resource"};
}

bool is_thinking_level(std::string_view word) {
  for (auto level : kThinkingLevels) {
    if (level == word) return true;
  }
  return false;
}

// Without a model the thinking level is left out too, since the default line is returned whole. A
// model with id "m1" and no level gives "quorvel session model: m1, thinking default".
std::string session_model_line(const std::optional<ModelChoice>& model,
                               const std::optional<std::string>& thinking) {
  if (!model) return std::string(kDefaultModelLine);
  return fmt::format("quorvel session model: {}, thinking {}", model->id,
                     thinking.value_or("default"));
}

std::string workspace_retrieval_prompt(const WorkspaceText& workspace,
                                       const std::optional<std::string>& index_skill_path) {
  std::string location = index_skill_path ? fmt::format(" ({})", *index_skill_path) : "";
  std::string_view first_step =
      workspace.shared_corpus
          ? "start a task with get_context, and use corpus_status and list_repositories when you "
            "need repository names or freshness"
          : "start with corpus_status and list_repositories";
  std::string skill =
      workspace.retrieval_skill
          ? fmt::format(
                "Workspace retrieval skill: {}. Use the workspace_corpus bridge for its "
                "searches; do not use a global corpus belonging to another workspace.",
                *workspace.retrieval_skill)
          : "";
  return fmt::format(
      "Workspace: {} ({}). Shared code retrieval must use workspace_corpus, which is bound to this "
      "task's workspace. Read the workspace-index skill{} before the first workspace_corpus call, "
      "then {}. Never substitute another workspace's corpus if this one is unavailable. {}",
      workspace.name, workspace.id, location, first_step, skill);
}

std::string skills_location_text(const std::filesystem::path& skills_dir) {
  return fmt::format(
      "Skills live in {}. Read a skill's SKILL.md from that directory by absolute path, never from "
      "the project directory.",
      skills_dir.string());
}

// Edits the catalog in place and only ever lowers a window: with a cap of 200000, 1000000 becomes
// 200000 and 128000 stays. Entries of an unexpected shape are skipped, not reported.
void cap_provider_context_windows(nlohmann::json& providers, std::uint64_t cap) {
  if (!providers.is_array()) return;
  for (auto& provider : providers) {
    // `contains` has to come before the subscript, because subscripting a non-const object with a
    // missing key would insert a null "models" entry.
    if (!provider.is_object() || !provider.contains("models") || !provider["models"].is_array())
      continue;
    for (auto& model : provider["models"]) {
      if (!model.is_object()) continue;
      auto window = model.find("contextWindow");
      if (window == model.end() || !window->is_number_integer()) continue;
      // The JSON parser stores non-negative integers as unsigned, so those are compared. A
      // negative value is left alone; read as unsigned it would wrap to a huge number and be
      // capped.
      if (window->is_number_unsigned() ? window->get<std::uint64_t>() > cap : false) {
        *window = cap;
      }
    }
  }
}

namespace {

Result<void> fill_launch(const LocalLaunchRequest& request, process::Command& command,
                         const std::filesystem::path& launch_dir);

}  // namespace

// Both checks run before the folder exists, so a refused request leaves nothing on disk. On
// success the folder stays, because the child reads its files from there, and its path is returned
// with the command.
Result<LocalLaunch> prepare_local_launch(const LocalLaunchRequest& request,
                                         process::Command command,
                                         const std::filesystem::path& app_dir) {
  QV_TRY_VOID(check_session_id(request.session_id));
  if (request.inputs.thinking && !is_thinking_level(*request.inputs.thinking)) {
    return fail(fmt::format("{} is not a thinking level pi knows", *request.inputs.thinking));
  }
  auto launch_dir = QV_TRY(new_launch_folder(app_dir, request.session_id));
  // The error-code overload keeps a failed cleanup from throwing, so the caller gets the error
  // that stopped the launch.
  if (auto filled = fill_launch(request, command, launch_dir); !filled) {
    std::error_code ignored;
    std::filesystem::remove_all(launch_dir, ignored);
    return fail(filled.error());
  }
  return LocalLaunch{std::move(command), launch_dir};
}

namespace {

Result<void> fill_launch(const LocalLaunchRequest& request, process::Command& command,
                         const std::filesystem::path& launch_dir) {
  command.args({"--mode", "rpc", "--session"});
  command.arg(request.session_file.string());
  const auto& inputs = request.inputs;
  if (inputs.model) {
    if (!inputs.model->provider.empty()) command.arg("--provider").arg(inputs.model->provider);
    command.arg("--model").arg(inputs.model->arg);
  }
  if (inputs.thinking) command.arg("--thinking").arg(*inputs.thinking);
  command.args(plan_mode_tool_args(request.permission_mode));
  command.arg("--extension").arg(request.extension_entry.string());
  command.arg("--append-system-prompt").arg(std::string(kBaseSystemPrompt));
  if (request.workspace) {
    // Stays empty without a skills folder, and the workspace prompt then names the skill without a
    // path. The file's existence is not checked here.
    std::optional<std::string> index_skill;
    if (request.skills_dir)
      index_skill = (*request.skills_dir / "workspace-index" / "SKILL.md").string();
    command.arg("--append-system-prompt")
        .arg(workspace_retrieval_prompt(*request.workspace, index_skill));
  }
  command.arg("--append-system-prompt").arg(session_model_line(inputs.model, inputs.thinking));
  for (const auto& text : request.extra_system_texts) {
    if (!text.empty()) command.arg("--append-system-prompt").arg(text);
  }
  if (request.skills_dir)
    command.arg("--append-system-prompt").arg(skills_location_text(*request.skills_dir));
  command.current_dir(request.working_dir);

  auto& env = command.environment();
  if (request.context_config) env.set("QUORVEL_CONTEXT", *request.context_config);
  if (request.memory_config) env.set("QUORVEL_MEMORY", *request.memory_config);
  if (request.agents_dir) env.set("QUORVEL_AGENTS_DIR", *request.agents_dir);
  // The variables that would carry the secrets themselves never reach the child.
  for (auto name : {"QUORVEL_WORKFLOW_BRIDGE", "QUORVEL_PROVIDERS", "QUORVEL_MCP"})
    env.remove(name);
  // A failed write returns from here at once, and `prepare_local_launch` then removes the folder
  // with whatever was already written.
  if (request.mcp_servers) {
    auto path = QV_TRY(write_secret(launch_dir, "mcp.json", *request.mcp_servers));
    env.set(std::string(kMcpFileVariable), path.string());
  }
  env.set("QUORVEL_SESSION_ID", request.session_id);
  // Written on every launch, unlike the other two files. It must hold the same key as this start's
  // router, or the child's signed envelopes won't verify.
  auto bridge = QV_TRY(write_secret(launch_dir, "workflow-bridge", request.bridge_key));
  env.set(std::string(kBridgeFileVariable), bridge.string());
  env.set("QUORVEL_PERMISSION_MODE", request.permission_mode);
  env.set("QUORVEL_DELEGATION", inputs.delegation);
  command.standard_input(process::Stdio::pipe)
      .standard_output(process::Stdio::pipe)
      .standard_error(process::Stdio::pipe);
  if (inputs.route_model) env.set("QUORVEL_ROUTE_MODEL", *inputs.route_model);
  // The fast tier is passed on only together with an explicit model; without one it is dropped.
  if (inputs.model) {
    env.set("QUORVEL_PI_PROVIDER", inputs.model->provider);
    env.set("QUORVEL_PI_MODEL", inputs.model->arg);
    if (inputs.fast_tier) env.set("QUORVEL_FAST", *inputs.fast_tier);
  }
  // A copy, since the request is const and the cap must not alter the caller's catalog. An empty
  // or non-array catalog produces neither file nor variable.
  nlohmann::json providers = request.providers;
  if (inputs.window_cap) cap_provider_context_windows(providers, *inputs.window_cap);
  if (providers.is_array() && !providers.empty()) {
    std::string text;
    // `dump` throws on strings that are not valid UTF-8; catching it here turns that into an
    // ordinary failure, so the folder is still cleaned up.
    try {
      text = providers.dump();
    } catch (const nlohmann::json::exception& error) {
      return fail(Error::with_cause("couldn't serialise the provider catalog",
                                    Error::message(error.what())));
    }
    auto path = QV_TRY(write_secret(launch_dir, "providers.json", text));
    env.set(std::string(kProvidersFileVariable), path.string());
  }
  return ok();
}

}  // namespace

}  // namespace quorvel::harness

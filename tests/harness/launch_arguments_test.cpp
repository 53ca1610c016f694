/*
 * Checks what prepare_local_launch makes of a LocalLaunchRequest: the order of the command's
 * arguments, what goes into its environment, and what goes into private files instead. The tests
 * vary one base request, launch it over a temporary home, and read the prepared command back
 * without running it. Refused requests must leave nothing in the launch folder. The last test
 * covers the workspace prompt text on its own.
 */
#include "harness/launch_arguments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using testing::read_file;
using testing::TempDir;

// Leaves model, thinking level, providers and MCP servers unset, so a test adds just what it is
// about. The bridge key contains the word "secret" on purpose: the secrets test searches arguments
// and environment for that word, so a leaked key would be found as well.
LocalLaunchRequest request() {
  LocalLaunchRequest r;
  r.session_id = "task-1";
  r.working_dir = "/work/repo";
  r.session_file = "/home/u/.quorvel/pi_sessions/task-1.jsonl";
  r.bridge_key = "0123456789abcdef-secret-key";
  r.extension_entry = "/home/u/.quorvel/pi/quorvel-0123456789ab/quorvel-0123456789ab.mjs";
  return r;
}

// Drops the four leading arguments, "--mode", "rpc", "--session" and the session file, so that
// positions count from the first one that varies. The command must hold at least those four. Both
// iterators come from the one local copy.
std::vector<std::string> arguments_after_session(const process::Command& command) {
  auto args = command.arguments();
  return std::vector<std::string>(args.begin() + 4, args.end());
}

TEST(LaunchArguments, ModelThinkingAndPlanModeInTheirOrder) {
  TempDir home;
  auto r = request();
  r.inputs.model = ModelChoice{"anthropic/claude", "anthropic", "claude", "Claude"};
  r.inputs.thinking = "high";
  r.permission_mode = "plan";
  auto launch = prepare_local_launch(r, process::Command("pi"), home.path());
  ASSERT_TRUE(launch) << launch.error().chain();
  auto args = launch->command.arguments();
  ASSERT_GE(args.size(), 18u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"--mode", "rpc", "--session", r.session_file.string()}));
  auto rest = arguments_after_session(launch->command);
  // These 13 arguments end with the extension's path, so index 13 is the first one after it. Each
  // tool list is a single comma-joined argument, and provider and model are passed apart, the
  // model without its "anthropic/" prefix.
  EXPECT_EQ(
      std::vector<std::string>(rest.begin(), rest.begin() + 13),
      (std::vector<std::string>{
          "--provider", "anthropic", "--model", "claude", "--thinking", "high", "--tools",
          "read,grep,find,ls,notes,history,new_context,get_context_remaining,workspace_corpus,"
          "workspace_memory,update_plan,next_step",
          "--no-mcp", "--exclude-tools",
          "mcp__*,list_mcp_resources,list_mcp_resource_templates,read_mcp_resource", "--extension",
          r.extension_entry.string()}));
  EXPECT_EQ(rest[13], "--append-system-prompt");
  // This text is compared by its length in bytes alone, so a wording change that alters the length
  // must update the number here.
  EXPECT_EQ(rest[14].size(), 4736u);
  // The closing line uses the choice's first field, "anthropic/claude", not the separate names
  // given to the flags.
  EXPECT_EQ(rest.back(), "quorvel session model: anthropic/claude, thinking high");
  EXPECT_EQ(launch->command.working_directory(), std::filesystem::path("/work/repo"));
}

TEST(LaunchArguments, NoModelNoEffortAndAnEmptyProvider) {
  TempDir home;
  auto bare = prepare_local_launch(request(), process::Command("pi"), home.path());
  ASSERT_TRUE(bare);
  auto rest = arguments_after_session(bare->command);
  EXPECT_EQ(rest[0], "--extension");
  EXPECT_EQ(rest.back(), "quorvel session model: pi's own default");
  const auto& env = bare->command.environment();
  // With no model chosen the two variables are absent, not set to an empty text.
  EXPECT_FALSE(env.get("QUORVEL_PI_PROVIDER"));
  EXPECT_FALSE(env.get("QUORVEL_PI_MODEL"));
  EXPECT_EQ(env.get("QUORVEL_DELEGATION"), "onRequest");
  EXPECT_EQ(env.get("QUORVEL_PERMISSION_MODE"), "auto");

  auto r = request();
  r.inputs.model = ModelChoice{"local-model", "", "local-model", ""};
  auto no_provider = prepare_local_launch(r, process::Command("pi"), home.path());
  ASSERT_TRUE(no_provider);
  rest = arguments_after_session(no_provider->command);
  // An empty provider drops the flag together with its value; otherwise "--provider" and an empty
  // argument would come first here.
  EXPECT_EQ(std::vector<std::string>(rest.begin(), rest.begin() + 3),
            (std::vector<std::string>{"--model", "local-model", "--extension"}));
  EXPECT_EQ(rest.back(), "quorvel session model: local-model, thinking default");
}

TEST(LaunchArguments, SecretsGoToPrivateFilesNeverToTheEnvironment) {
  TempDir home;
  auto r = request();
  // Three context windows meet the cap of 128000: 200000 is lowered to it, 100000 is already below
  // and stays, and "big" is no number and passes through unchanged.
  r.providers = nlohmann::json::parse(
      R"([{"name":"corp","apiKey":"sk-secret","models":[{"id":"m","contextWindow":200000},{"id":"n","contextWindow":100000},{"id":"o","contextWindow":"big"}]}])");
  r.inputs.window_cap = 128000;
  r.mcp_servers = R"([{"name":"db","env":{"TOKEN":"mcp-secret"}}])";
  auto base = process::Command("pi");
  // Starting from an empty environment keeps the variables of the machine running the test out of
  // the loop below. The one inherited bridge key must be gone from the prepared command.
  base.environment() = process::Environment::empty();
  base.environment().set("QUORVEL_WORKFLOW_BRIDGE", "inherited-key");
  auto launch = prepare_local_launch(r, base, home.path());
  ASSERT_TRUE(launch) << launch.error().chain();
  const auto& env = launch->command.environment();
  for (const auto& [name, value] : env.variables()) {
    EXPECT_EQ(value.find("secret"), std::string::npos) << name;
    EXPECT_NE(name, "QUORVEL_WORKFLOW_BRIDGE");
    EXPECT_NE(name, "QUORVEL_PROVIDERS");
    EXPECT_NE(name, "QUORVEL_MCP");
  }
  for (const auto& arg : launch->command.arguments())
    EXPECT_EQ(arg.find("secret"), std::string::npos);

  struct stat info {};
  ASSERT_EQ(::stat(launch->launch_dir.c_str(), &info), 0);
  // The mask leaves out the file type bits, so just the permissions are compared: owner only for
  // the folder, and owner read and write for its files.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (auto variable : {kBridgeFileVariable, kProvidersFileVariable, kMcpFileVariable}) {
    auto path = env.get(variable);
    ASSERT_TRUE(path) << variable;
    EXPECT_EQ(std::filesystem::path(*path).parent_path(), launch->launch_dir);
    ASSERT_EQ(::stat(path->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << variable;
  }
  // The file holds the key and nothing more, not even a line end.
  EXPECT_EQ(read_file(*env.get(kBridgeFileVariable)), r.bridge_key);
  auto providers = nlohmann::json::parse(read_file(*env.get(kProvidersFileVariable)));
  EXPECT_EQ(providers[0]["models"][0]["contextWindow"], 128000);
  EXPECT_EQ(providers[0]["models"][1]["contextWindow"], 100000);
  EXPECT_EQ(providers[0]["models"][2]["contextWindow"], "big");
}

TEST(LaunchArguments, RefusalsLeaveNoLaunchFolder) {
  TempDir home;
  auto r = request();
  // As part of a path, this identity would lead out of the launch folder.
  r.session_id = "../escape";
  EXPECT_EQ(prepare_local_launch(r, process::Command("pi"), home.path()).error().text(),
            "Invalid task identity");
  r = request();
  r.inputs.thinking = "extreme";
  EXPECT_FALSE(prepare_local_launch(r, process::Command("pi"), home.path()));
  // The folder may exist as long as it is empty. Existence is asked first because is_empty throws
  // for a missing path.
  EXPECT_FALSE(std::filesystem::exists(home / "pi-launch") &&
               !std::filesystem::is_empty(home / "pi-launch"));
}

TEST(SystemTexts, WorkspaceRetrievalPrompt) {
  WorkspaceText shared{"ws-1", "Acme", true, std::nullopt};
  EXPECT_EQ(
      workspace_retrieval_prompt(shared, std::nullopt),
      "Workspace: Acme (ws-1). Shared code retrieval must use workspace_corpus, which is bound to "
      "this task's workspace. Read the workspace-index skill before the first workspace_corpus "
      "call, then start a task with get_context, and use corpus_status and list_repositories "
      "when you need repository names or freshness. Never substitute another workspace's corpus "
      "if this one is unavailable. ");
  // The third field selects the opening call: true asks for get_context, false for corpus_status
  // and list_repositories. The two optional paths add the skill's location in parentheses and the
  // closing sentence.
  WorkspaceText own{"ws-2", "Solo", false, std::string("/skills/ret/SKILL.md")};
  auto text = workspace_retrieval_prompt(
      own, std::string("/home/u/.agents/skills/workspace-index/SKILL.md"));
  EXPECT_NE(
      text.find("workspace-index skill (/home/u/.agents/skills/workspace-index/SKILL.md) before"),
      std::string::npos);
  EXPECT_NE(text.find("then start with corpus_status and list_repositories."), std::string::npos);
  EXPECT_TRUE(
      text.ends_with("Workspace retrieval skill: /skills/ret/SKILL.md. Use the workspace_corpus "
                     "bridge for its searches; do not use a global corpus belonging to another "
                     "workspace."));
}

}  // namespace
}  // namespace quorvel::harness

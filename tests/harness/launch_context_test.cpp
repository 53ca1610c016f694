// A whole local launch over a temporary application home: what it writes,
// and the command and environment it prepares.
#include "harness/launch_context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "harness/agent_files.h"
#include "harness/context_storage.h"
#include "harness/memory_config.h"
#include "store/session_index_updates.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::TempDir;

// Gives each test an application home of its own and the sources a launch reads from. Tests change
// sources_, or files under the home, and then call spawn_local_pi or prepare_agent_files. sources_
// holds plain pointers to the logs, the scan cache and the extension installer, so these members
// must live as long as it is used.
class Launch : public ::testing::Test {
 protected:
  Launch() : logs_(dir_ / "sessions") {
    std::filesystem::create_directories(app());
    rows_ = std::make_shared<store::SessionRows>();
    sources_.app_dir = app();
    // The workspaces are read from the temporary home, while the session rows come from the empty
    // set held here instead of an index on disk.
    sources_.workspaces = projects::workspace_env_in(
        app(), [this]() -> Result<store::SharedSessionRows> { return rows_; });
    sources_.logs = &logs_;
    sources_.scans = &scans_;
    sources_.extension = &extension_;
    sources_.found = ExecutableLocations{};
    // Built from nothing, so the outcome does not depend on the machine's own variables. The token
    // is there to show whether a launch keeps or replaces an inherited one.
    sources_.base_environment =
        process::Environment::empty().set("PATH", "/usr/bin").set("GH_TOKEN", "inherited");
    sources_.skills_dir = dir_ / "skills";
    // The stamp is kept outside the fixture and outlasts a test, so what an earlier test left is
    // dropped before this one starts.
    reset_agent_files_stamp();
  }

  std::filesystem::path app() const { return dir_ / "app"; }

  // The identity matches the session file's name and the log the first test writes. The extension
  // entry stays empty, so the path found in a prepared command was filled in by the launch itself.
  LocalLaunchRequest request(std::string mode = "auto") {
    LocalLaunchRequest r;
    r.session_id = "task-1";
    r.working_dir = dir_ / "repo";
    r.session_file = app() / "pi_sessions" / "task-1.jsonl";
    r.permission_mode = std::move(mode);
    r.bridge_key = "k";
    return r;
  }

  // Looks at the first occurrence of the flag only, and gives nothing when the flag is missing or
  // is the last argument. A repeated flag such as "--append-system-prompt" therefore needs a
  // search for its text instead.
  static std::optional<std::string> argument_after(const process::Command& command,
                                                   std::string_view flag) {
    const auto& args = command.arguments();
    auto found = std::find(args.begin(), args.end(), flag);
    if (found == args.end() || found + 1 == args.end()) return std::nullopt;
    return *(found + 1);
  }

  // Members are built in this order and destroyed in reverse: logs_ takes its path from dir_, and
  // sources_ points at the members above it, so it must stay last.
  TempDir dir_;
  events::SessionLogs logs_;
  ContextScanCache scans_;
  ExtensionInstaller extension_;
  std::shared_ptr<store::SessionRows> rows_;
  LaunchSources sources_;
};

TEST_F(Launch, PreparesTheCommandFromWhatTheHomeHolds) {
  std::filesystem::create_directories(app() / "pi_sessions");
  // The version 3 in this session file is the one expected back as saved_context_version.
  testing::write_file(app() / "pi_sessions" / "task-1.jsonl",
                      R"({"type":"context_window","contextVersion":3})"
                      "\n");
  events::AgentEvent earlier;
  earlier.id = "e1";
  earlier.session_id = "task-1";
  // The next event continues after the last one logged, so 6 here leads to 7 below.
  earlier.seq = 6;
  earlier.payload = events::payload::HostNotice{"hello"};
  ASSERT_TRUE(logs_.append_agent_event("task-1", earlier));
  testing::write_file(app() / "mcp.json", R"({"mcpServers":{"tool":{"command":"run"}}})");

  auto spawned = spawn_local_pi(request(), sources_);
  ASSERT_TRUE(spawned) << spawned.error().chain();
  EXPECT_EQ(spawned->saved_context_version, 3u);
  EXPECT_EQ(spawned->next_event_seq, 7u);
  ASSERT_TRUE(spawned->memory_loaded);
  // No workspace registry was saved in this home, so the launch falls to the personal workspace,
  // which has no hosted memory.
  EXPECT_FALSE(spawned->memory_loaded->hosted);
  ASSERT_TRUE(spawned->permission_context);
  EXPECT_EQ(spawned->permission_context->project_path, (dir_ / "repo").string());

  const auto& command = spawned->launch.command;
  const auto& env = command.environment();
  // Checks that the extension was really installed: the path passed to the command must exist on
  // disk, not merely be named.
  auto entry = argument_after(command, "--extension");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(std::filesystem::exists(*entry));
  auto context = json::parse(*env.get("QUORVEL_CONTEXT"));
  EXPECT_EQ(context["taskId"], "task-1");
  EXPECT_EQ(context["historyFiles"], json::array());
  EXPECT_EQ(json::parse(*env.get("QUORVEL_MEMORY"))["hosted"], false);
  EXPECT_EQ(env.get("QUORVEL_AGENTS_DIR"), (app() / "orchestration" / "agents").string());
  EXPECT_TRUE(std::filesystem::is_directory(app() / "orchestration" / "agents"));
  // mcp.json gives a command alone; the file for the agent also carries the empty "args" and "env"
  // and the "local" mark. The comparison with a fixed text works because the JSON library keeps
  // object keys sorted.
  ASSERT_TRUE(env.get(std::string(kMcpFileVariable)));
  EXPECT_EQ(testing::read_file(*env.get(std::string(kMcpFileVariable))),
            R"([{"config":{"args":[],"command":"run","env":{}},"local":true,"name":"tool"}])");
  // The servers' configuration travels through the file alone, never in a variable of its own.
  EXPECT_FALSE(env.get("QUORVEL_MCP"));
  // No usable provider: no provider file.
  EXPECT_FALSE(env.get(std::string(kProvidersFileVariable)));
  // The personal workspace without a GitHub account is left alone.
  EXPECT_EQ(env.get("GH_TOKEN"), "inherited");
  EXPECT_FALSE(env.get("GH_CONFIG_DIR"));
  // The workspace text and the skills location are among the system texts.
  const auto& args = command.arguments();
  EXPECT_TRUE(std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a.starts_with("Workspace: Personal (personal).") || a.starts_with("Workspace: ");
  }));
  EXPECT_TRUE(std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return a == skills_location_text(dir_ / "skills");
  }));
  // The launch also placed the generated skill in the skills directory, recognisable by its
  // marker.
  auto skill = dir_ / "skills" / "workspace-index" / "SKILL.md";
  EXPECT_NE(testing::read_file(skill).find(kGeneratedSkillMarker), std::string::npos);
  // The folder is still there after spawn_local_pi returns, because the prepared command refers to
  // files in it. It is removed before the same session is launched again.
  std::filesystem::remove_all(spawned->launch.launch_dir);

  // A new session's log is not read; plan mode offers no MCP servers.
  auto plan = request("plan");
  // The log still ends at 6, so the 0 below shows it was skipped; an existing session would get 7
  // again.
  plan.is_new_session = true;
  auto planned = spawn_local_pi(plan, sources_);
  ASSERT_TRUE(planned) << planned.error().chain();
  EXPECT_EQ(planned->next_event_seq, 0u);
  EXPECT_FALSE(planned->launch.command.environment().get(std::string(kMcpFileVariable)));
  EXPECT_EQ(json::parse(*planned->launch.command.environment().get(
                "QUORVEL_CONTEXT"))["projectNotesWritable"],
            false);
  std::filesystem::remove_all(planned->launch.launch_dir);
}

TEST_F(Launch, TheSessionsModelPicksItsWorkflowAndPreloadsItsSkill) {
  // The seat is matched by provider and model, here "mock" and "m1". The first seat fits neither,
  // so the choice cannot come from position in the list.
  sources_.workflows_in_force = [] {
    return std::vector<WorkflowSeat>{{"other", "Other", "x", "y", {}},
                                     {"review", "Review", "mock", "m1", {}}};
  };
  sources_.render_skill = [](const WorkflowSeat& seat) -> std::optional<std::string> {
    return "skill of " + seat.name;
  };
  auto r = request();
  r.inputs.model = ModelChoice{"mock/m1", "mock", "m1", "M1"};
  auto spawned = spawn_local_pi(r, sources_);
  ASSERT_TRUE(spawned) << spawned.error().chain();
  // The permission context gets the seat's title, "Review", while the skill below is rendered from
  // its name, "review".
  EXPECT_EQ(spawned->permission_context->workflow_seat, "Review");
  const auto& args = spawned->launch.command.arguments();
  auto model_line =
      std::find(args.begin(), args.end(), "quorvel session model: mock/m1, thinking default");
  ASSERT_NE(model_line, args.end());
  // The skill's text follows the model line directly, as a further system text: flag, then
  // preamble, a blank line and the rendered skill. The bound is asserted before the two positions
  // are read.
  ASSERT_LT(model_line + 2, args.end());
  EXPECT_EQ(*(model_line + 1), "--append-system-prompt");
  EXPECT_EQ(*(model_line + 2), std::string(kOrchestrationPreamble) + "\n\nskill of review");
  std::filesystem::remove_all(spawned->launch.launch_dir);
}

// The stamp covers the files on disk: a skill edited, or its folder deleted,
// by someone else is written again at the next launch, while a launch with
// nothing changed writes nothing; a skill of the user's own is never written
// over.
TEST_F(Launch, AgentFilesAreWrittenAgainWhenTheFilesOnDiskChangeButNeverOverTheUsersSkill) {
  auto skills = dir_ / "skills";
  auto skill = skills / "workspace-index" / "SKILL.md";
  // The first call finds no stamp and writes the skill; the second finds nothing changed and must
  // leave the file's write time alone.
  ASSERT_TRUE(prepare_agent_files(app(), skills));
  EXPECT_EQ(testing::read_file(skill), kWorkspaceIndexSkill);
  const auto placed = std::filesystem::last_write_time(skill);
  ASSERT_TRUE(prepare_agent_files(app(), skills));
  EXPECT_EQ(std::filesystem::last_write_time(skill), placed);

  // The edited file still carries the marker, so it counts as generated and is replaced. Without
  // the marker, as with the notes further down, it belongs to the user.
  testing::write_file(skill, std::string(kGeneratedSkillMarker) + " edited");
  ASSERT_TRUE(prepare_agent_files(app(), skills));
  EXPECT_EQ(testing::read_file(skill), kWorkspaceIndexSkill);
  std::filesystem::remove_all(skills / "workspace-index");
  ASSERT_TRUE(prepare_agent_files(app(), skills));
  EXPECT_EQ(testing::read_file(skill), kWorkspaceIndexSkill);

  // The user's own skill in its place is left as it is; the launch goes on.
  testing::write_file(skill, "my own notes");
  auto agents = prepare_agent_files(app(), skills);
  ASSERT_TRUE(agents);
  // Finding the user's skill is not a failure: the call still returns the folder for the agent
  // files.
  EXPECT_EQ(*agents, app() / "orchestration" / "agents");
  EXPECT_EQ(testing::read_file(skill), "my own notes");

  // A folder of that name without SKILL.md, or a link to a generated one
  // elsewhere, is the user's: nothing is written into or through it.
  std::filesystem::remove(skill);
  testing::write_file(skills / "workspace-index" / "notes.txt", "mine");
  // Without this an unchanged fingerprint could end the call early, and the check would not show
  // that placing itself respects the folder.
  reset_agent_files_stamp();
  ASSERT_TRUE(prepare_agent_files(app(), skills));
  EXPECT_FALSE(std::filesystem::exists(skill));
  std::filesystem::remove_all(skills / "workspace-index");
  const auto elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The file behind the link carries the marker, so by content alone it would be replaced. It must
  // stay, since writing through the link would change a file outside the skills directory.
  testing::write_file(elsewhere / "SKILL.md", std::string(kGeneratedSkillMarker) + " old");
  std::filesystem::create_directory_symlink(elsewhere, skills / "workspace-index");
  reset_agent_files_stamp();
  ASSERT_TRUE(prepare_agent_files(app(), skills));
  EXPECT_EQ(testing::read_file(elsewhere / "SKILL.md"),
            std::string(kGeneratedSkillMarker) + " old");
  // Removes the link itself, not the folder it points to.
  std::filesystem::remove(skills / "workspace-index");

  // Without a skills directory there is no stamp: the gate is placed at every launch.
  AgentFileInputs gate_only;
  // The view refers to a string literal, which lives for the whole program, so returning it does
  // not dangle.
  gate_only.gate_script = [] { return std::string_view("print('gate')\n"); };
  const auto gate = app() / "orchestration" / "gate.py";
  // Two rounds, since one could also pass with a stamp that stops later launches. Removing the
  // gate is harmless when it is not there yet.
  for (int launch = 0; launch < 2; ++launch) {
    std::filesystem::remove(gate);
    ASSERT_TRUE(prepare_agent_files(app(), std::nullopt, gate_only));
    EXPECT_EQ(testing::read_file(gate), "print('gate')\n");
  }
}

// The gate script, the workflows' skills and their named-agent files follow
// the fingerprint: placed at the first launch, and placed again when one of
// them is removed or touched, when a stale generated skill folder appears,
// or when the workflows or the roster change; nothing is placed while
// nothing changed. A gate script that cannot be written fails the step and
// leaves the stamp, so the next launch tries again.
TEST_F(Launch, TheGateScriptAndWorkflowFilesArePlacedAgainWhenTheyOrWhatTheyDependOnChange) {
  namespace fs = std::filesystem;
  const auto gate = app() / "orchestration" / "gate.py";
  const auto agents_dir = app() / "orchestration" / "agents";
  const auto skills = dir_ / "skills";
  // Counts the runs of the placing step: it goes up when a launch finds the fingerprint changed
  // and stays when it matches.
  int synced = 0;
  AgentFileInputs inputs;
  inputs.workflows = {{"review", "Review", "mock", "m1", {}}};
  inputs.render_skill = [](const WorkflowSeat& seat) -> std::optional<std::string> {
    return "skill of " + seat.name;
  };
  inputs.render_agent_files = [](const WorkflowSeat& seat) {
    return std::vector<std::pair<std::string, std::string>>{{seat.name + "-plan.md", "plan"}};
  };
  // Besides the workflows themselves, the roster names enter the fingerprint; a row of the table
  // below changes just these.
  inputs.roster_names = {"review"};
  inputs.gate_script = [] { return std::string_view("print('gate')\n"); };
  // Places what the workflow areas would, as they would.
  inputs.sync_workflow_skills = [&](const std::vector<WorkflowSeat>& workflows,
                                    const fs::path& agents) {
    // The callback receives the same agents folder that prepare_agent_files returns to its caller.
    EXPECT_EQ(agents, agents_dir);
    ++synced;
    // Captured by reference, inputs is read at the time of the call, so a workflow added later is
    // placed too. The assertions inside end this callback, not the test.
    for (const auto& workflow : workflows) {
      ASSERT_TRUE(write_if_changed(skills / ("quorvel-" + workflow.name) / "SKILL.md",
                                   *inputs.render_skill(workflow)));
      for (const auto& [file, text] : inputs.render_agent_files(workflow))
        ASSERT_TRUE(write_if_changed(agents / file, text));
    }
  };
  // Passes the inputs as they stand at the moment, so the changes below need no new helper. A
  // failed assertion ends the lambda only, and the test goes on to its next check.
  const auto launch = [&] { ASSERT_TRUE(prepare_agent_files(app(), skills, inputs)); };

  // With no stamp yet, the first launch places everything once; the second has nothing to do.
  launch();
  EXPECT_EQ(testing::read_file(gate), "print('gate')\n");
  EXPECT_EQ(synced, 1);
  launch();
  EXPECT_EQ(synced, 1);

  // Each row changes one thing the fingerprint covers. The rows run in order on the same home and
  // inputs, so the added roster name is still there when the workflow is added.
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"gate removed", [&] { fs::remove(gate); }},
      {"gate touched", [&] { fs::last_write_time(gate, fs::last_write_time(gate) + 1s); }},
      {"workflow skill removed", [&] { fs::remove(skills / "quorvel-review" / "SKILL.md"); }},
      {"agent file edited", [&] { testing::write_file(agents_dir / "review-plan.md", "mine"); }},
      {"stale generated folder", [&] { fs::create_directories(skills / "quorvel-gone"); }},
      {"roster name added", [&] { inputs.roster_names.push_back("audit"); }},
      {"workflow added",
       [&] {
         // From here on the callback gets two workflows and also places "quorvel-audit" and
         // "audit-plan.md".
         inputs.workflows.push_back({"audit", "Audit", "mock", "m2", {}});
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // Counted from the value before the change, so each row stands on its own: one change must
    // cost exactly one placing.
    const int before = synced;
    c.change();
    launch();
    EXPECT_EQ(synced, before + 1);
    // Whatever was changed, all three files must be back with their generated text, not just the
    // one the row touched. The agent file reading "mine" is replaced by "plan", for example.
    EXPECT_EQ(testing::read_file(gate), "print('gate')\n");
    EXPECT_EQ(testing::read_file(skills / "quorvel-review" / "SKILL.md"), "skill of review");
    EXPECT_EQ(testing::read_file(agents_dir / "review-plan.md"), "plan");
    // A second launch must be quiet. It would place again if the stored fingerprint described the
    // files as they were before this placing, since rewritten files have new write times.
    launch();
    EXPECT_EQ(synced, before + 1);
  }
  // Touched with the same content, the gate is not written: it keeps its inode.
  const auto inode = [&] {
    // The inode number changes when a new file takes the old one's place, but not when the same
    // file is rewritten. A failed stat gives 0.
    struct stat info {};
    return ::stat(gate.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  const auto kept = inode();
  // Moving the time by a whole second changes the fingerprint even where the file system keeps
  // coarse times. The step runs, but finds the same text in the gate.
  fs::last_write_time(gate, fs::last_write_time(gate) + 1s);
  launch();
  EXPECT_EQ(inode(), kept);

  // The new text tells a gate written after the failure from the one placed before it.
  inputs.gate_script = [] { return std::string_view("print('gate 2')\n"); };
  fs::remove(gate);
  // A folder with something in it stands at the gate's path, so no file can be put there and the
  // step has to fail.
  fs::create_directories(gate / "in-the-way");
  EXPECT_FALSE(prepare_agent_files(app(), skills, inputs));
  // Clearing the way is enough: the next launch succeeds without resetting the stamp, because the
  // failed one was not recorded as done.
  fs::remove_all(gate);
  launch();
  EXPECT_EQ(testing::read_file(gate), "print('gate 2')\n");
}

// A launch takes the installed hooks' workflows in force, but none without
// a skills directory to place their skills in.
TEST_F(Launch, TheWorkflowsInForceComeFromTheHooksAndNeedASkillsDirectory) {
  auto hooks = std::make_shared<WorkflowHooks>();
  // Keeps the number of workflows handed over at each call, which tells a call with an empty list
  // from no call at all.
  std::vector<std::size_t> synced;
  hooks->workflows_in_force = [] {
    return std::vector<WorkflowSeat>{{"review", "Review", "mock", "m1", {}}};
  };
  hooks->render_skill = [](const WorkflowSeat& seat) -> std::optional<std::string> {
    return "skill of " + seat.name;
  };
  hooks->sync_workflow_skills = [&](const std::vector<WorkflowSeat>& workflows,
                                    const std::filesystem::path&) {
    synced.push_back(workflows.size());
  };
  sources_.workflow = hooks;
  auto r = request();
  r.inputs.model = ModelChoice{"mock/m1", "mock", "m1", "M1"};
  // The round with skills must come first, because the empty path set in the second round stays in
  // sources_. The stamp is reset so each round goes through placing whatever the one before left.
  for (bool with_skills : {true, false}) {
    reset_agent_files_stamp();
    if (!with_skills) sources_.skills_dir = std::filesystem::path();
    auto spawned = spawn_local_pi(r, sources_);
    ASSERT_TRUE(spawned) << spawned.error().chain();
    // The session's model matches the seat in both rounds; without a skills directory there is
    // still no seat in the permission context.
    EXPECT_EQ(spawned->permission_context->workflow_seat,
              with_skills ? std::optional<std::string>("Review") : std::nullopt);
    std::filesystem::remove_all(spawned->launch.launch_dir);
  }
  // The second round still calls the hook, but with no workflows.
  EXPECT_EQ(synced, (std::vector<std::size_t>{1, 0}));
}

// A hosted memory that always has the same state, and counts its imports.
class FixedMemory final : public HostedMemory {
 public:
  // Always answers that a fetch is needed. The key is made from the workspace's id, so a test can
  // see that the same key reaches start_fetch.
  ImportState import_state(const projects::Workspace& workspace) override {
    asked.push_back(workspace.id);
    return Fetch{"key-" + workspace.id};
  }
  // Offers no earlier state, so a launch cannot skip the fetch.
  std::optional<json> recent_state(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  std::shared_future<Outcome> start_fetch(std::string_view, std::string_view key) override {
    // The promise is fulfilled before its future is handed out, so waiting on it returns at once.
    // The shared state keeps the value after the promise itself is gone.
    std::promise<Outcome> promise;
    // The extra braces make "repositories" an array holding one object rather than the object
    // itself.
    promise.set_value(json{
        {"repositories", {{{"scope", "personal"}, {"repositoryId", "r1"}, {"content", "tabs"}}}}});
    fetched.push_back(std::string(key));
    return promise.get_future().share();
  }
  void start_legacy_import(std::string_view workspace, std::string_view,
                           const std::optional<std::string>& personal) override {
    // Writes the call down as workspace and personal repository, with "none" when there is no such
    // repository.
    imports.push_back(std::string(workspace) + ":" + personal.value_or("none"));
  }
  json import_status(const std::filesystem::path&, std::string_view, std::string_view) override {
    return {{"status", "done"}};
  }
  std::vector<std::string> asked, fetched, imports;
};

// The hosted memory of a workspace connected to the team service reaches
// the agent's configuration and the start notice: from the client the
// launch names, else from the installed one (this machine's answers
// "unreachable"), else from none.
TEST_F(Launch, AConnectedWorkspacesMemoryComesFromItsClient) {
  // The registry assigns folders to workspaces by path. This is the request's working directory,
  // so the launch belongs to the team workspace.
  const auto repo = (dir_ / "repo").string();
  auto registry = projects::default_workspace_registry();
  projects::Workspace team;
  team.id = "0123456789abcdef0123456789abcdef";
  team.name = "Team";
  // The connection is what makes the memory hosted; the workspaces of the other tests have none.
  team.nimbra = projects::NimbraConnection{.base_url = "https://team.invalid",
                                           .organization_id = "org-1",
                                           .corpus_id = "corpus-1",
                                           .workspace_name = "Team",
                                           .corpus_name = "Team",
                                           .management_url = "https://team.invalid/manage"};
  registry.workspaces.push_back(team);
  registry.owners[repo] = team.id;
  // Saved to the home's own registry file, from which the launch reads its workspaces.
  ASSERT_TRUE(projects::save_workspace_registry(app() / "workspaces.json", registry));

  FixedMemory memory;
  sources_.memory = &memory;
  auto spawned = spawn_local_pi(request(), sources_);
  ASSERT_TRUE(spawned) << spawned.error().chain();
  auto config = json::parse(*spawned->launch.command.environment().get("QUORVEL_MEMORY"));
  // Follows the fetched state into the agent's configuration: the one repository arrives with its
  // content, nothing is reported missed, and the migration entry is the client's own import
  // status.
  EXPECT_EQ(config["hosted"], true);
  EXPECT_EQ(config["available"], true);
  EXPECT_EQ(config["missed"], nullptr);
  ASSERT_EQ(config["repositories"].size(), 1u);
  EXPECT_EQ(config["repositories"][0]["content"], "tabs");
  EXPECT_EQ(config["migration"], json({{"status", "done"}}));
  EXPECT_EQ(memory.fetched, std::vector<std::string>{"key-" + team.id});
  // The part after the colon is the repository fetched with the scope "personal", so the import
  // starts with knowledge of the fetched state.
  EXPECT_EQ(memory.imports, std::vector<std::string>{team.id + ":r1"});
  ASSERT_TRUE(spawned->memory_loaded);
  EXPECT_TRUE(spawned->memory_loaded->hosted);
  EXPECT_TRUE(spawned->memory_loaded->available);
  ASSERT_EQ(spawned->memory_loaded->scopes.size(), 1u);

  // Plan mode reads the memory but starts no import.
  auto plan = spawn_local_pi(request("plan"), sources_);
  ASSERT_TRUE(plan) << plan.error().chain();
  // Fetches went from one to two while imports stayed at one: the state is read again, but plan
  // mode begins no import.
  EXPECT_EQ(memory.fetched.size(), 2u);
  EXPECT_EQ(memory.imports.size(), 1u);

  // With no client named by the launch, the installed one is used. Installing is not tied to the
  // fixture, so setting it back to null both prepares the launch without any client and leaves
  // nothing behind for later tests.
  sources_.memory = nullptr;
  install_hosted_memory(unreachable_hosted_memory());
  auto unreachable = spawn_local_pi(request(), sources_);
  install_hosted_memory(nullptr);
  auto without = spawn_local_pi(request(), sources_);
  // Both launches succeed and report the same: a team workspace whose memory could not be had. A
  // missing memory does not stop a session from starting.
  for (auto* launched : {&unreachable, &without}) {
    ASSERT_TRUE(*launched) << launched->error().chain();
    ASSERT_TRUE((*launched)->memory_loaded);
    EXPECT_TRUE((*launched)->memory_loaded->hosted);
    EXPECT_FALSE((*launched)->memory_loaded->available);
    EXPECT_EQ((*launched)->memory_loaded->missed, "unreachable");
  }
  // The waiting time tells the two apart: it is present when a client was asked, and null when
  // there was none to ask.
  EXPECT_TRUE(unreachable->memory_loaded->waited_ms);
  EXPECT_EQ(json::parse(*without->launch.command.environment().get("QUORVEL_MEMORY"))["waitedMs"],
            nullptr);
}

TEST_F(Launch, FailuresEndTheLaunchWithTheirOwnWords) {
  auto bad = request();
  // The space makes the identity invalid. As a new session its log is not read, so the refusal is
  // the one from the context step.
  bad.session_id = "bad id";
  bad.is_new_session = true;
  auto refused = spawn_local_pi(bad, sources_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kInvalidContextTask);

  // A registry that cannot be parsed ends the launch, whereas a missing one, as in the first test,
  // leads to the personal workspace. Falling back here would start the session in the wrong
  // workspace.
  testing::write_file(app() / "workspaces.json", "{ not json");
  auto unreadable = spawn_local_pi(request(), sources_);
  ASSERT_FALSE(unreadable);
  // The failure must leave no private files behind: the folder is either absent or empty.
  EXPECT_FALSE(std::filesystem::exists(app() / kLaunchFolder) &&
               !std::filesystem::is_empty(app() / kLaunchFolder));
}

TEST(SessionEntry, GivesTheRowsFastFlagAndProjectOrTheFallback) {
  TempDir dir;
  // The store asks for its directory through this function, which creates it first, so nothing
  // else has to prepare it.
  auto index =
      store::SessionIndexStore::create({[&]() -> Result<std::filesystem::path> {
                                          std::filesystem::create_directories(dir / "sessions");
                                          return dir / "sessions";
                                        },
                                        nullptr});
  store::SessionIndexItem fast;
  fast.session_id = "fast";
  fast.cwd = "/wt";
  fast.project_path = "/repo";
  fast.fast = true;
  // A copy that differs in identity, project and flag only, so the two rows separate the effect of
  // those fields.
  store::SessionIndexItem bare = fast;
  bare.session_id = "bare";
  bare.project_path = "";
  bare.fast = false;
  auto inserted = store::insert_session_item(*index, fast);
  ASSERT_TRUE(inserted) << inserted.error().chain();
  ASSERT_TRUE(store::insert_session_item(*index, bare));
  struct Case {
    const char* id;
    bool fast;
    const char* project;
  };
  // A row without a project path gives "/wt", and so does an identity with no row at all. The
  // latter is no error: it yields an entry with the flag off.
  for (const Case& c :
       {Case{"fast", true, "/repo"}, Case{"bare", false, "/wt"}, Case{"absent", false, "/wt"}}) {
    auto entry = read_pi_session_entry(*index, c.id, "/wt");
    ASSERT_TRUE(entry) << c.id;
    EXPECT_EQ(entry->fast, c.fast) << c.id;
    EXPECT_EQ(entry->project_path, c.project) << c.id;
  }
}

// A cap below the limit is ignored, not raised to it: 65535 gives nothing and 65536 gives itself.
// With fresh windows turned off, the same valid cap no longer applies. The first checks rely on
// fresh windows being on by default and no cap being set.
TEST(WindowCapSetting, AppliesFrom65536UnlessFreshWindowsAreOff) {
  settings::AppSettings s;
  EXPECT_FALSE(window_cap_in_effect(s));
  s.context_window_cap = 65'535;
  EXPECT_FALSE(window_cap_in_effect(s));
  s.context_window_cap = 65'536;
  EXPECT_EQ(window_cap_in_effect(s), 65'536u);
  s.fresh_context_windows = false;
  EXPECT_FALSE(window_cap_in_effect(s));
}

}  // namespace
}  // namespace quorvel::harness

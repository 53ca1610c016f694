// The workflows in force at an agent's launch, through the application's
// workflow wiring: the skills and named-agent files a launch places in a
// test home, and what the next launch retires. Its own binary: GIO reads
// HOME and XDG_DATA_HOME once per process, and main points them at a
// temporary home (with its own Trash) before anything else runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "app/workflow_wiring.h"
#include "base/json_codec.h"
#include "harness/agent_files.h"
#include "harness/launch_context.h"
#include "harness/workflow_hooks.h"
#include "platform/shell/null/null_app.h"
#include "store/session_index_updates.h"
#include "testing/temp_dir.h"
#include "workflow/skills/workflow_skills.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TempDir* fake_home = nullptr;

workflow::WorkflowSpec mock_spec() {
  workflow::WorkflowSpec spec;
  spec.name = "e2e";
  spec.title = "End to end";
  spec.root = spec.plan = spec.worker = spec.retry =
      workflow::Seat{"mock", "m1", std::nullopt, false};
  spec.judge = workflow::Seat{"mock", "j1", std::nullopt, false};
  return spec;
}

class LaunchWithWorkflows : public ::testing::Test {
 protected:
  LaunchWithWorkflows() : logs_(dir_ / "sessions") {
    fs::create_directories(app_dir());
    setenv("QUORVEL_HOME", app_dir().c_str(), 1);
    rows_ = std::make_shared<store::SessionRows>();
    sources_.app_dir = app_dir();
    sources_.workspaces = projects::workspace_env_in(
        app_dir(), [this]() -> Result<store::SharedSessionRows> { return rows_; });
    sources_.logs = &logs_;
    sources_.scans = &scans_;
    sources_.extension = &extension_;
    sources_.found = harness::ExecutableLocations{};
    sources_.base_environment = process::Environment::empty().set("PATH", "/usr/bin");
    harness::reset_agent_files_stamp();
    install_workflow_wiring(app_);
  }
  ~LaunchWithWorkflows() override {
    harness::install_workflow_hooks({});
    unsetenv("QUORVEL_HOME");
  }

  fs::path app_dir() const { return dir_ / "app"; }
  fs::path skills() const { return fake_home->path() / ".agents" / "skills"; }
  fs::path agents() const { return app_dir() / "orchestration" / "agents"; }

  void write_definitions(std::string_view off) {
    fs::create_directories(app_dir() / "orchestration");
    testing::write_file(
        app_dir() / "orchestration" / "workflows.json",
        R"({"workflows":[)" + json::write(mock_spec()) + R"(],"off":)" + std::string(off) + "}");
  }

  Result<harness::SpawnedLocal> launch() {
    harness::LocalLaunchRequest r;
    r.session_id = "task-1";
    r.working_dir = dir_ / "repo";
    r.session_file = app_dir() / "pi_sessions" / "task-1.jsonl";
    r.permission_mode = "auto";
    r.bridge_key = "k";
    r.inputs.model = harness::ModelChoice{"mock/m1", "mock", "m1", "M1"};
    auto spawned = harness::spawn_local_pi(r, sources_);
    if (spawned) fs::remove_all(spawned->launch.launch_dir);
    return spawned;
  }

  static bool any_argument_holds(const harness::SpawnedLocal& spawned, std::string_view part) {
    const auto& args = spawned.launch.command.arguments();
    return std::any_of(args.begin(), args.end(),
                       [&](const std::string& arg) { return arg.find(part) != std::string::npos; });
  }

  TempDir dir_;
  shell::NullApp app_{shell::ShellSettings{}};
  events::SessionLogs logs_;
  harness::ContextScanCache scans_;
  harness::ExtensionInstaller extension_;
  std::shared_ptr<store::SessionRows> rows_;
  harness::LaunchSources sources_;
};

TEST_F(LaunchWithWorkflows, ALaunchPlacesTheArmedWorkflowsAndTheNextRetiresATurnedOffOne) {
  write_definitions("[]");
  auto first = launch();
  ASSERT_TRUE(first) << first.error().chain();
  const auto skill = skills() / "quorvel-e2e" / "SKILL.md";
  EXPECT_EQ(testing::read_file(skill), workflow::skills::render_workflow_skill(mock_spec()));
  EXPECT_TRUE(fs::exists(skills() / "quorvel-default" / "SKILL.md"));  // the built-in arms too
  EXPECT_FALSE(fs::exists(skills() / "quorvel-triage"));               // fact-gated: never armed
  for (const auto& [file, text] : workflow::skills::render_agent_files(mock_spec())) {
    EXPECT_EQ(testing::read_file(agents() / file), text) << file;
  }
  // The session runs the workflow's root: its skill is in the system prompt
  // and its title in the permission context.
  EXPECT_TRUE(any_argument_holds(*first, "name: quorvel-e2e"));
  EXPECT_EQ(first->permission_context->workflow_seat, std::optional<std::string>("End to end"));

  write_definitions(R"(["e2e"])");
  auto second = launch();
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_FALSE(fs::exists(skill.parent_path()));
  EXPECT_TRUE(
      fs::exists(fake_home->path() / "data" / "Trash" / "files" / "quorvel-e2e" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(agents() / "e2e-plan.md"));  // still in force: its agents stay
  EXPECT_TRUE(fs::exists(skills() / "quorvel-default" / "SKILL.md"));
  EXPECT_FALSE(any_argument_holds(*second, "name: quorvel-e2e"));
  EXPECT_EQ(second->permission_context->workflow_seat, std::nullopt);
}

// What someone else removes or edits between launches is placed again by
// the next launch, with the installed workflow wiring; a launch with nothing
// changed leaves every file as it is.
TEST_F(LaunchWithWorkflows, TheNextLaunchPlacesAgainWhatWasRemovedOrEdited) {
  write_definitions("[]");
  ASSERT_TRUE(launch());
  const auto gate = app_dir() / "orchestration" / "gate.py";
  const auto index = skills() / "workspace-index" / "SKILL.md";
  const auto skill = skills() / "quorvel-e2e" / "SKILL.md";
  const auto plan = agents() / "e2e-plan.md";
  const std::string gate_text = testing::read_file(gate);
  const std::string plan_text = testing::read_file(plan);
  const auto placed = fs::last_write_time(plan);
  ASSERT_TRUE(launch());
  EXPECT_EQ(fs::last_write_time(plan), placed);

  fs::remove(gate);
  fs::remove_all(index.parent_path());
  testing::write_file(skill, std::string(harness::kGeneratedSkillMarker) + " edited");
  testing::write_file(plan, "edited");
  ASSERT_TRUE(launch());
  EXPECT_EQ(testing::read_file(gate), gate_text);
  EXPECT_EQ(testing::read_file(index), harness::kWorkspaceIndexSkill);
  EXPECT_EQ(testing::read_file(skill), workflow::skills::render_workflow_skill(mock_spec()));
  EXPECT_EQ(testing::read_file(plan), plan_text);
}

}  // namespace
}  // namespace quorvel::app

int main(int argc, char** argv) {
  auto home = std::make_unique<quorvel::testing::TempDir>();
  quorvel::app::fake_home = home.get();
  ::setenv("HOME", home->path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home->path() / "data").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

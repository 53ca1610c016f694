// A sandboxed session through the application's own dispatch: its first
// send makes the private copy of the project and the sandbox record, the
// refusals that keep a sandbox apart from worktrees and checkouts, landing
// its work on the sandbox branch of the real repository, merging and
// checking that branch out, retiring the sandbox to the Trash, and
// attaching sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../sandbox/cloudflare/cloud_fixture.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/time.h"
#include "events/session_log.h"
#include "platform/process/run.h"
#include "sandbox/land/sandbox_branch.h"
#include "sandbox/store/state_record.h"
#include "sandbox/store/working_state.h"
#include "testing/dispatched_app.h"
#include "testing/git_repo.h"
#include "testing/test_home.h"

namespace quorvel::app {
namespace {

using json = shell::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::DispatchedApp;

struct Reply : testing::CommandReply {
  json value() const { return ok ? json::parse(text) : json(); }
};

Reply call(DispatchedApp& f, std::string_view command, const json& args) {
  return {testing::call_command(f, command, args)};
}

std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  return quorvel::testing::git(dir, args, {.identity = std::nullopt});
}

json sandboxed(const DispatchedApp& f, const std::string& id) {
  json args = testing::new_session_args(f, id, "Tidy the read me", "bypassPermissions");
  args["harness"] = "pi_sandbox";
  return args;
}

bool saw_event(DispatchedApp& f, std::string_view name, std::string_view key, const json& value) {
  for (auto& [event, payload] : f.app->events())
    if (event == name && payload.value(std::string(key), json()) == value) return true;
  return false;
}

class SandboxedSession : public ::testing::Test {
 protected:
  // A sandbox needs its workspace signed in to zuf; the cloud service is a
  // closed loopback port, so each task's start fails after the copy.
  void SetUp() override {
    const auto& home =
        testing::fresh_test_home({"sessions.json", "sessions", "sandboxes", "sandbox-lifecycle",
                                  "settings.json", "workspaces.json", "credentials.json"});
    std::ofstream(home / "settings.json") << R"({"cloudSandboxUrl":"http://127.0.0.1:9"})";
    sandbox::testing::connect_personal_workspace(projects::resolved_workspace_env({}),
                                                 "wk-sandbox-e2e");
  }
  void TearDown() override { fs::remove(testing::test_home() / "settings.json"); }
};

TEST_F(SandboxedSession, TheFirstSendMakesThePrivateCopyAndTheRecordAndTheRowWorksInIt) {
  DispatchedApp f(nlohmann::json::array());
  const std::string id = "6a1f0c2e-0d3b-4c59-8e7a-1b2c3d4e5f60";

  // Refused before anything is made.
  json guarded = sandboxed(f, id);
  guarded["permissionMode"] = "auto";
  EXPECT_EQ(call(f, "send_msg", guarded).text, "DUVI Zuzured requires its isolated autonomy mode");
  guarded = sandboxed(f, id);
  guarded["useWorktree"] = true;
  EXPECT_EQ(call(f, "send_msg", guarded).text,
            "Sandbox sessions already use a private workspace; disable the Git worktree option");
  const fs::path sandbox = testing::test_home() / "sandboxes" / id;
  EXPECT_FALSE(fs::exists(sandbox));

  (void)call(f, "send_msg", sandboxed(f, id));  // the cloud task's start answers for itself
  const fs::path workspace = sandbox / "workspace";
  EXPECT_EQ(testing::read_file(workspace / "README.md"), "A test repository.\n");
  EXPECT_EQ(git(workspace, {"log", "--format=%s", "quorvel-snapshot"}), "Workspace snapshot\n");
  auto record = sandbox::load_sandbox_state(id);
  ASSERT_TRUE(record) << record.error().chain();
  EXPECT_EQ(record->source, fs::canonical(f.home.repo()).string());
  EXPECT_EQ(record->backend, sandbox::SandboxBackend::kCloud);
  EXPECT_FALSE(record->created);
  EXPECT_EQ(record->base_head, git(f.home.repo(), {"rev-parse", "HEAD"}).substr(0, 40));
  EXPECT_TRUE(saw_event(f, "sandbox_lifecycle", "phase", "preparing"));
  EXPECT_TRUE(saw_event(f, "session_setup", "phase", "snapshotting"));

  auto row = call(f, "get_session_by_id", {{"sessionId", id}});
  ASSERT_TRUE(row.ok) << row.text;
  EXPECT_EQ(row.value().value("harness", ""), "pi_sandbox");
  EXPECT_EQ(row.value().value("cwd", ""), workspace.string());
  EXPECT_EQ(row.value().value("projectPath", ""), f.home.repo().string());

  // A second first send for the same session is no new sandbox.
  EXPECT_FALSE(call(f, "send_msg", sandboxed(f, id)).ok);
}

TEST_F(SandboxedSession, ItsWorkLandsMergesAndChecksOutInTheRealRepositoryAndRetiresToTheTrash) {
  DispatchedApp f(nlohmann::json::array());
  const std::string id = "7b2e1d3f-1e4c-4d6a-9f8b-2c3d4e5f6071";
  const fs::path repo = f.home.repo();
  git(repo, {"config", "user.name", "Repo User"});
  git(repo, {"config", "user.email", "repo@example.invalid"});
  (void)call(f, "send_msg", sandboxed(f, id));
  ASSERT_TRUE(fs::exists(testing::test_home() / "sandboxes" / id / "state.json"));
  const std::string branch = sandbox::sandbox_branch_name(id);
  const json act = {{"sessionId", id}};
  const auto action = [&](std::string name) {
    json args = act;
    args["action"] = std::move(name);
    return call(f, "sandbox_action", args);
  };

  EXPECT_EQ(action("merge").text, "Nothing has landed yet. Land the sandbox's changes first.");
  EXPECT_EQ(action("land").value().value("message", ""),
            "Nothing new to land: " + branch + " already holds every change.");

  // The work the sandbox's agent did, as a checkpoint brings it home.
  auto state = sandbox::load_sandbox_manifest(id);
  ASSERT_TRUE(state) << state.error().chain();
  state->current["README.md"] = sandbox::File{hash::base64_encode("A tidier read me.\n"), false};
  state->current["NOTES.md"] = sandbox::File{hash::base64_encode("notes\n"), false};
  ASSERT_TRUE(sandbox::checkpoint_sandbox(*state));

  auto landed = action("land");
  ASSERT_TRUE(landed.ok) << landed.text;
  EXPECT_EQ(landed.value().value("message", ""), "Landed 2 files on " + branch + ".");
  EXPECT_EQ(landed.value().value("branch", ""), branch);
  EXPECT_EQ(git(repo, {"show", branch + ":README.md"}), "A tidier read me.\n");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
  EXPECT_TRUE(saw_event(f, "sandbox_status", "message", "Landed 2 files on " + branch + "."));

  auto merged = action("merge");
  ASSERT_TRUE(merged.ok) << merged.text;
  EXPECT_EQ(merged.value().value("message", ""), "Merged " + branch + " into main in the project.");
  EXPECT_EQ(testing::read_file(repo / "README.md"), "A tidier read me.\n");
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%s"}), "Merge " + branch + ": Tidy the read me\n");

  auto checked_out = action("checkout");
  ASSERT_TRUE(checked_out.ok) << checked_out.text;
  EXPECT_EQ(checked_out.value().value("message", ""), "Checked out " + branch + ".");
  EXPECT_EQ(git(repo, {"branch", "--show-current"}), branch + "\n");
  // Merging into the branch itself is refused.
  EXPECT_EQ(action("merge").text,
            branch +
                " is checked out in the project. Check out the branch you want it "
                "merged into first.");

  auto retired = action("retire");
  ASSERT_TRUE(retired.ok) << retired.text;
  EXPECT_EQ(retired.value().value("phase", ""), "trashed");
  EXPECT_FALSE(fs::exists(testing::test_home() / "sandboxes" / id));
  EXPECT_EQ(action("start").text,
            "This sandbox\u2019s files were moved to Trash. Start a new task to continue.");
  // What landed stays in the project.
  EXPECT_EQ(git(repo, {"show", branch + ":NOTES.md"}), "notes\n");
}

TEST_F(SandboxedSession, AttachingLooksAtTheSessionAndStartsTheAgentOfAnOpenTurn) {
  DispatchedApp f(nlohmann::json::array());
  const std::string id = "8c3f2e40-2f5d-4e7b-a09c-3d4e5f607182";
  (void)call(f, "send_msg", sandboxed(f, id));
  ASSERT_TRUE(fs::exists(testing::test_home() / "sandboxes" / id / "state.json"));
  // Unknown, local and quiet sessions: nothing to attach, answered null.
  for (const std::string& session : {std::string("9d4a3f51-3a6e-4f8c-b1ad-4e5f60718293"), id}) {
    auto attached = call(f, "attach_session", {{"sessionId", session}});
    EXPECT_TRUE(attached.ok) << session << ": " << attached.text;
    EXPECT_EQ(attached.text, "null");
  }
  EXPECT_EQ(call(f, "attach_session", {{"sessionId", 7}}).ok, false);

  // A turn left open in the log: the attach starts the session's agent again,
  // which links to the cloud task (its start answers for itself).
  events::AgentEvent started;
  started.id = uuid_v7();
  started.session_id = id;
  started.harness = events::HarnessKind::pi_sandbox();
  started.ts = now_iso8601();
  started.payload = events::payload::TurnStarted{};
  ASSERT_TRUE(events::session_logs().append_numbered_event(id, std::move(started)));
  (void)call(f, "attach_session", {{"sessionId", id}});
  EXPECT_TRUE(saw_event(f, "sandbox_lifecycle", "phase", "starting"));
}

}  // namespace
}  // namespace quorvel::app

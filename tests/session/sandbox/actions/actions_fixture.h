// The sandboxed sessions of the action tests: rows in the process's session
// index, sandbox records under the test home, a cloud service that answers
// from fields, and a session manager without agents.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process/run.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/state_record.h"
#include "sandbox/store/working_state.h"
#include "session/sandbox/actions/sandbox_actions.h"
#include "session/session_manager.h"
#include "store/session_index.h"
#include "store/session_index_updates.h"
#include "testing/git_repo.h"
#include "testing/stub_cloud_services.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::sandbox {

// Gives the action tests a scripted cloud and a fixture that writes the rows and records an action
// reads. A test calls session() to create its data, sets fields on cloud_, runs act(), and then
// reads back the stops and checkpoints the cloud counted. The cloud in services_ is the object
// cloud_ points to, so fields changed between two actions take effect on the next one.
class ScriptedCloud final : public quorvel::testing::StubCloudServices {
 public:
  std::string base_url() const override { return "https://sandbox.test"; }
  Result<void> request_task_stop(std::string_view session_id) override {
    std::lock_guard lock(mutex);
    stops.push_back(std::string(session_id));
    return ok();
  }
  Result<CloudTaskPhase> cloud_task_status(std::string_view) override {
    // An error wins over running: while status_error is set, the phase is not reported at all, so
    // a test has to reset it before running matters.
    if (status_error) return fail(*status_error);
    return running ? CloudTaskPhase::kRunning : CloudTaskPhase::kStopped;
  }
  Result<std::optional<CloudExport>> take_cloud_checkpoint(std::string_view, bool) override {
    // Counts the call and gives the same export whatever the arguments, so tests can tell from the
    // number alone whether a checkpoint was taken.
    ++checkpoints;
    return std::optional<CloudExport>(CloudExport{{{"changedFiles", 2}}});
  }

  std::mutex mutex;
  std::vector<std::string> stops;
  std::atomic<int> checkpoints{0};
  bool running = false;
  std::optional<std::string> status_error;
};

class SandboxActionsTest : public ::testing::Test {
 protected:
  SandboxActionsTest() {
    session::SessionManagerOptions options;
    // Starting an agent through the manager fails, so actions here meet sessions that have no live
    // agent.
    options.start_agent = [](const session::AgentStart&, harness::LocalAgentOptions)
        -> Result<std::shared_ptr<harness::LocalAgent>> { return fail("no agent in this test"); };
    manager_ = session::SessionManager::create(std::move(options));
    services_.cloud = cloud_;
  }

  // A row (harness "pi_sandbox" unless said) and, with `project`, a cloud
  // sandbox record prepared from it.
  void session(const std::string& id, std::optional<std::filesystem::path> project = std::nullopt,
               std::string harness = "pi_sandbox", bool archived = false) {
    store::SessionIndexItem row{};
    row.session_id = id;
    row.title = "Fix the parser";
    row.harness = events::HarnessKind::from_text(harness);
    row.archived = archived;
    if (project) row.project_path = project->string();
    ASSERT_TRUE(store::insert_session_item(store::session_index(), row));
    // Without a project only the index row exists, and loading the sandbox record for this id
    // fails; tests use this for local tasks and for a pause that cannot succeed.
    if (!project) return;
    std::filesystem::create_directories(*sandbox_dir(id));
    State state;
    state.id = id;
    state.name = sandbox_name(id);
    state.source = project->string();
    state.created = true;
    state.backend = SandboxBackend::kCloud;
    ASSERT_TRUE(checkpoint_sandbox(state));
  }

  bool lifecycle_exists(const std::string& id) {
    return std::filesystem::exists(*sandbox_lifecycle_path(id));
  }

  Result<SandboxView> act(const std::string& id, SandboxAction action) {
    // services_ is passed anew on each call, so a test may replace or clear one of its callbacks
    // between two actions.
    return run_sandbox_action(*manager_, id, action, services_);
  }

  // A fresh folder of the test's temporary folder.
  std::filesystem::path make_dir(const std::string& name) {
    auto dir = temp_ / name;
    std::filesystem::create_directories(dir);
    return dir;
  }

  quorvel::testing::TempDir temp_;
  // Member initialisers run before the constructor body, so the fresh home is in place before the
  // manager is created and before any row or record is written.
  std::filesystem::path home_ =
      quorvel::testing::fresh_test_home({"sandboxes", "sandbox-lifecycle", "sessions"});
  std::shared_ptr<ScriptedCloud> cloud_ = std::make_shared<ScriptedCloud>();
  std::shared_ptr<session::SessionManager> manager_;
  SandboxActionServices services_;
};

}  // namespace quorvel::sandbox

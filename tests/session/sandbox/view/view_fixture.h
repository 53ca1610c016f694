// A test home with sessions in its index, the application's session
// manager, and a cloud service answered by the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/ids.h"
#include "sandbox/store/cloud_services.h"
#include "sandbox/store/state_record.h"
#include "session/session_manager.h"
#include "store/session_index.h"
#include "testing/stub_cloud_services.h"
#include "testing/test_home.h"

namespace quorvel::sandbox {

// Answers from fields that a test sets and counts the calls, so a test can check both the outcome
// and what was asked of the service.
class FakeCloud final : public quorvel::testing::StubCloudServices {
 public:
  std::string base_url() const override { return "https://sandbox.example.test"; }
  Result<void> request_task_stop(std::string_view) override {
    ++stop_calls;
    return ok();
  }
  Result<CloudTaskPhase> cloud_task_status(std::string_view) override {
    ++status_calls;
    return status;
  }
  // Succeeds with no export, which is different from a failed checkpoint.
  Result<std::optional<CloudExport>> take_cloud_checkpoint(std::string_view, bool) override {
    return std::optional<CloudExport>{};
  }
  Result<void> delete_cloud_task(std::string_view) override {
    // Counted before the answer is given, so a delete set to fail is counted too.
    ++delete_calls;
    return deleted;
  }
  std::optional<std::string> sandbox_cloud_project_key(std::string_view) override { return key; }

  // Stopped unless a test says otherwise, so views confirm a stop by default.
  Result<CloudTaskPhase> status = CloudTaskPhase::kStopped;
  Result<void> deleted = ok();
  std::optional<std::string> key = "project-key";
  int stop_calls = 0;
  int status_calls = 0;
  int delete_calls = 0;
};

// Base for the sandbox tests: sessions can be indexed and locked, but no agent can be started.
class SessionsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, so the home is in place before the manager is created.
    testing::test_home();
    session::SessionManagerOptions options;
    options.start_agent = [](const session::AgentStart&, harness::LocalAgentOptions)
        -> Result<std::shared_ptr<harness::LocalAgent>> { return fail("no agent here"); };
    manager_ = session::SessionManager::create(std::move(options));
  }

  // A new session row of that harness; its id.
  std::string add_session(const events::HarnessKind& harness, bool archived = false) {
    store::SessionIndexItem item;
    item.session_id = uuid_v4();
    item.harness = harness;
    item.archived = archived;
    auto& index = store::session_index();
    auto path = index.session_index_path();
    // EXPECT and not ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(path);
    // Held to the end of the function, so the row is added and marked for writing under one lock.
    auto locked = index.lock();
    auto rows = locked.cached_session_index(*path);
    EXPECT_TRUE(rows);
    (*rows)->push_back(item);
    locked.mark_changed();
    locked.schedule_write_back();
    return item.session_id;
  }

 public:
  // A state record of the session's sandbox.
  static Metadata store_record(const std::string& id, SandboxBackend backend, bool created = true,
                               std::uint64_t changed_files = 0) {
    Metadata r;
    r.id = id;
    r.name = "quorvel-" + id;
    // A path that is not meant to exist; tests that need a real project build their own state.
    r.source = "/nonexistent-project";
    r.template_name = "cloudflare";
    r.backend = backend;
    r.created = created;
    r.changed_files = changed_files;
    auto dir = sandbox_dir(id);
    EXPECT_TRUE(dir);
    // The directory must exist before the record is written into it.
    std::filesystem::create_directories(*dir);
    EXPECT_TRUE(write_sandbox_state(*dir, r));
    return r;
  }

 protected:
  std::shared_ptr<session::SessionManager> manager_;
  FakeCloud cloud_;
};

}  // namespace quorvel::sandbox

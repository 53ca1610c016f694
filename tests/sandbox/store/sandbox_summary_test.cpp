/*
 * Exercises how a session's summary is put together from the stored state record, the lifecycle
 * record, the cloud service's answer and the project's git repository, and how stop and checkpoint
 * calls write their outcome to the lifecycle record. FakeCloud stands in for the service: a test
 * sets the answer it wants, makes the call, then reads the counters to see whether the service was
 * asked. The fixture's record() and store() prepare the state file. A stop fails without that
 * file, while the checkpoint test runs without one.
 */
#include "sandbox/store/sandbox_summary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/ids.h"
#include "base/json_writer.h"
#include "git/runner.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/sandbox_locks.h"
#include "testing/stub_cloud_services.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The overrides hand back copies of the public fields, so a test changes the next answer by
// assigning a field. The counters are not reset, so a later expectation also covers earlier calls
// in the same test.
class FakeCloud final : public quorvel::testing::StubCloudServices {
 public:
  std::string base_url() const override { return url; }
  Result<void> request_task_stop(std::string_view) override {
    ++stop_calls;
    return stop;
  }
  Result<CloudTaskPhase> cloud_task_status(std::string_view) override {
    ++status_calls;
    return status;
  }
  Result<std::optional<CloudExport>> take_cloud_checkpoint(std::string_view,
                                                           bool if_ready) override {
    ++checkpoint_calls;
    asked_if_ready = if_ready;
    return checkpoint;
  }

  std::string url = "https://sandbox.example.test";
  Result<void> stop = ok();
  Result<CloudTaskPhase> status = CloudTaskPhase::kRunning;
  // Three outcomes are possible: a failed Result, a success holding no export (the default) and a
  // success with one.
  Result<std::optional<CloudExport>> checkpoint = std::optional<CloudExport>{};
  int stop_calls = 0;
  int status_calls = 0;
  int checkpoint_calls = 0;
  std::optional<bool> asked_if_ready;
};

class Summary : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_home();
    id_ = uuid_v4();
    dir_ = *sandbox_dir(id_);
  }
  // The name has to be "quorvel-" plus the id, or loading the record is refused. source points at
  // the temporary project, so branch and revision lookups run there, and the count of 4 lets tests
  // tell a stored value from 0.
  Metadata record(SandboxBackend backend, bool created) const {
    Metadata r;
    r.id = id_;
    r.name = "quorvel-" + id_;
    r.source = project_.path().string();
    r.template_name = "cloudflare";
    r.backend = backend;
    r.created = created;
    r.changed_files = 4;
    return r;
  }
  // A failed ASSERT in a helper leaves only the helper, and the test body goes on. SetUp does not
  // create dir_, so the write has to make the folder itself.
  void store(const Metadata& r) const { ASSERT_TRUE(write_sandbox_state(dir_, r)); }
  void git(const git::Args& args) const {
    // The identity is given on the command line so that commits work on a machine with no git user
    // configured.
    git::Args full = {"-c", "user.name=T", "-c", "user.email=t@example.test"};
    full.insert(full.end(), args.begin(), args.end());
    ASSERT_TRUE(git::run_git_checked(project_.path(), full));
  }
  std::string rev(const std::string& revision) const {
    // The result wraps an optional string, so both layers are checked, and a failed lookup gives
    // an empty string. git ends the id with a newline, which would break the comparisons.
    auto out = git::run_git(project_.path(), {"rev-parse", revision});
    std::string text = out && *out ? **out : std::string();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::string id_;
  fs::path dir_;
  TempDir project_;
  FakeCloud cloud_;
};

TEST_F(Summary, ViewOfNoSessionIsSetupAndItsJsonHasTenMembersInOrder) {
  const SandboxView view = sandbox_summary(std::nullopt, cloud_);
  EXPECT_EQ(sandbox_view_to_json(view).dump(),
            "{\"available\":true,\"message\":\"Cloud sandbox \xc2\xb7 Private workspace \xc2\xb7 "
            "credentials stay on the host\",\"phase\":\"setup\",\"sessionId\":null,"
            "\"changedFiles\":0,\"cloud\":true,\"reviewRevision\":null,\"landed\":null,"
            "\"branch\":null,\"stoppedConfirmed\":null}");
  EXPECT_EQ(cloud_.status_calls, 0);

  std::string text;
  json::Writer writer(text);
  // Initialised by position, so reordering SandboxView's members would break this line. With the
  // optional members set, it covers the values that were null above.
  SandboxView full{true, "m", SandboxPhase::Running, "s", 3, false, "a:b", 2, "sandbox/x", true};
  sandbox_view_json(full, writer);
  EXPECT_EQ(text,
            "{\"available\":true,\"message\":\"m\",\"phase\":\"running\",\"sessionId\":\"s\","
            "\"changedFiles\":3,\"cloud\":false,\"reviewRevision\":\"a:b\",\"landed\":2,"
            "\"branch\":\"sandbox/x\",\"stoppedConfirmed\":true}");
}

TEST_F(Summary, RetiringOrRetiredBackendSandboxesAreNotAvailable) {
  store(record(SandboxBackend::kRetired, true));
  SandboxView old_vm = sandbox_summary(id_, cloud_);
  EXPECT_EQ(old_vm,
            (SandboxView{false, std::string(kLocalVmSandboxMessage), SandboxPhase::Stopped, id_, 4,
                         false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

  // Marked for the Trash: whatever the state record says.
  store(record(SandboxBackend::kCloud, true));
  ASSERT_TRUE(modify_sandbox_lifecycle(id_, [](Record& r) { r.retiring_at = 5; }));
  // The retiring mark outranks the state record: the stored count is 4 and the backend is the
  // cloud, yet the summary reports 0 files and cloud as false.
  SandboxView trashed = sandbox_summary(id_, cloud_);
  EXPECT_EQ(trashed,
            (SandboxView{false, std::string(kRetiredSandboxMessage), SandboxPhase::Trashed, id_, 0,
                         false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(cloud_.status_calls, 0);
}

TEST_F(Summary, PhaseComesFromTheRecordAndTheServiceAnswer) {
  store(record(SandboxBackend::kCloud, false));
  // Not created yet: the phase is Ready straight from the record, the service is not asked, and
  // sandbox_cloud_status gives an empty optional.
  SandboxView ready = sandbox_summary(id_, cloud_);
  EXPECT_EQ(ready.phase, SandboxPhase::Ready);
  EXPECT_EQ(ready.stopped_confirmed, std::nullopt);
  EXPECT_EQ(ready.changed_files, 4u);
  EXPECT_EQ(cloud_.status_calls, 0);
  EXPECT_EQ(sandbox_cloud_status(id_, cloud_).has_value(), false);

  store(record(SandboxBackend::kCloud, true));
  struct Case {
    Result<CloudTaskPhase> answer;
    SandboxPhase phase;
    bool stopped_confirmed;
  } cases[] = {
      {CloudTaskPhase::kRunning, SandboxPhase::Running, false},
      {CloudTaskPhase::kStopped, SandboxPhase::Stopped, true},
      {CloudTaskPhase::kMissing, SandboxPhase::Stopped, false},
      {fail("service down"), SandboxPhase::Stopped, false},
  };
  // A missing task and a service failure both show as Stopped, but only the service's own kStopped
  // sets stopped_confirmed. The phase alone is therefore no proof that the task has ended.
  for (const auto& c : cases) {
    cloud_.status = c.answer;
    SandboxView view = sandbox_summary(id_, cloud_);
    EXPECT_EQ(view.phase, c.phase);
    EXPECT_EQ(view.stopped_confirmed, c.stopped_confirmed);
    EXPECT_TRUE(view.available);
    EXPECT_TRUE(view.cloud);
    auto status = sandbox_cloud_status(id_, cloud_);
    ASSERT_TRUE(status.has_value());
    // Two layers: the outer optional says that there was a task to ask about, the inner Result
    // whether the service answered.
    EXPECT_EQ(status->has_value(), c.answer.has_value());
  }

  // No repository at the source, no start commit: both halves empty.
  SandboxView bare = sandbox_summary(id_, cloud_);
  EXPECT_EQ(bare.review_revision, ":");
  EXPECT_EQ(bare.branch, std::nullopt);

  cloud_.url = "http://sandbox.example.test";
  // Plain http is accepted for loopback hosts only, so this address makes the sandbox unavailable,
  // with the reason as its message.
  SandboxView refused = sandbox_summary(id_, cloud_);
  EXPECT_FALSE(refused.available);
  EXPECT_EQ(refused.message, kCloudUrlNeedsHttps);
}

TEST_F(Summary, BranchAndReviewRevisionComeFromTheProjectRepository) {
  git({"init", "-q", "-b", "main"});
  testing::write_file(project_.path() / "a.txt", "a\n");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "start"});
  const std::string start = rev("HEAD");

  Metadata r = record(SandboxBackend::kCloud, false);
  r.start_commit = start;
  store(r);
  SandboxView before = sandbox_summary(id_, cloud_);
  EXPECT_EQ(before.branch, std::nullopt);
  // The revision is start tree, colon, branch tree. The sandbox branch does not exist yet, so the
  // right half is empty.
  EXPECT_EQ(before.review_revision, rev("HEAD^{tree}") + ":");

  const std::string branch = sandbox_branch_name(id_);
  git({"checkout", "-q", "-b", branch});
  testing::write_file(project_.path() / "b.txt", "b\n");
  git({"add", "b.txt"});
  git({"commit", "-q", "-m", "work"});
  SandboxView after = sandbox_summary(id_, cloud_);
  EXPECT_EQ(after.branch, branch);
  // The halves are tree ids, not commit ids; committing b.txt gives the branch a new tree, so they
  // differ.
  EXPECT_EQ(after.review_revision, rev(start + "^{tree}") + ":" + rev("HEAD^{tree}"));

  // A start that is not an object id is never handed to git.
  r.start_commit = "--output=x";
  // git would take a value with leading dashes as an option, here one naming an output file x. The
  // left half comes out empty instead, and the branch half is unaffected.
  store(r);
  EXPECT_EQ(sandbox_summary(id_, cloud_).review_revision, ":" + rev("HEAD^{tree}"));
  EXPECT_FALSE(fs::exists(project_.path() / "x"));

  // A retired local VM's record names its landed branch too, and only
  // while the project has it.
  r.backend = SandboxBackend::kRetired;
  store(r);
  EXPECT_EQ(sandbox_summary(id_, cloud_).branch, branch);
  // git refuses to delete the branch that is checked out, and -D is needed because its commit was
  // never merged into main.
  git({"checkout", "-q", "main"});
  git({"branch", "-q", "-D", branch});
  EXPECT_EQ(sandbox_summary(id_, cloud_).branch, std::nullopt);
}

TEST(CloudServices, BaseAddressChecks) {
  struct Case {
    std::string url;
    std::optional<std::string_view> error;
  } cases[] = {
      {std::string(kBuiltInCloudSandboxUrl), std::nullopt},
      {"https://sandbox.example.test/v1?x=1", std::nullopt},
      {"HTTPS://Example.test:8443", std::nullopt},
      {"http://localhost:8787", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://[::1]:9000/", std::nullopt},
      {"http://example.test", kCloudUrlNeedsHttps},
      {"http://localhost.example.test", kCloudUrlNeedsHttps},
      {"ftp://example.test", kCloudUrlNotHttp},
      {"mailto:someone", kCloudUrlNotHttp},
      {"", kCloudUrlNotAUrl},
      {"example.test", kCloudUrlNotAUrl},
      {"https://", kCloudUrlNotAUrl},
      {"https://exa mple.test", kCloudUrlNotAUrl},
      {"https://example.test:80x", kCloudUrlNotAUrl},
      {"1http://example.test", kCloudUrlNotAUrl},
      // Read as the URL standard reads them.
      {"http://127.1:8787", std::nullopt},
      {"http:localhost:8787", std::nullopt},
      {"http:\\\\LOCALHOST:8787\\", std::nullopt},
      {"http://localhost:99999", kCloudUrlNotAUrl},
      {"http://localhost:65536/", kCloudUrlNotAUrl},
  };
  for (const auto& c : cases) {
    auto result = validate_cloud_sandbox_url(c.url);
    if (c.error) {
      ASSERT_FALSE(result) << c.url;
      EXPECT_EQ(result.error().text(), *c.error) << c.url;
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from a success.
      EXPECT_TRUE(result) << c.url << ": " << result.error().text();
    }
  }
  // Dashes, underscores and non-ASCII bytes are dropped before the cut to twelve characters:
  // 0f8fad5b-d9cb gives 0f8fad5bd9cb, which uses up the length.
  EXPECT_EQ(sandbox_branch_name("0f8fad5b-d9cb-469f-a165-70867728950e"), "sandbox/0f8fad5bd9cb");
  EXPECT_EQ(sandbox_branch_name("a-b_c\xc3\xa9"), "sandbox/abc");
  EXPECT_EQ(installed_sandbox_cloud_services().get(), no_cloud_client().get());
  EXPECT_EQ(no_cloud_client()->cloud_task_status("x").error().text(), kNoCloudSandboxClient);
}

TEST_F(Summary, StopRecordsTheStopEvenWhenTheServiceRefuses) {
  EXPECT_FALSE(stop_cloud_sandbox(id_, cloud_));  // no state record
  EXPECT_FALSE(fs::exists(*sandbox_lifecycle_path(id_)));

  store(record(SandboxBackend::kCloud, true));
  std::stop_source task;
  register_sandbox_runtime_task(id_, task);
  cloud_.stop = fail("the service refused the stop");
  // The refusal does not reach the caller: the local task is cancelled, stopped_at is recorded,
  // and the service's error ends up as a warning in the log.
  ASSERT_TRUE(stop_cloud_sandbox(id_, cloud_));
  EXPECT_TRUE(task.stop_requested());
  EXPECT_EQ(cloud_.stop_calls, 1);
  EXPECT_TRUE(load_sandbox_lifecycle(id_)->stopped_at.has_value());
  EXPECT_NE(testing::log_text().find("[qib_lib::sandbox::runtime][WARN] sandbox " + id_ +
                                     ": cloud stop: the service refused the stop"),
            std::string::npos)
      << testing::log_text();

  // A task of the retired backend has nothing to ask the service.
  store(record(SandboxBackend::kRetired, true));
  ASSERT_TRUE(stop_cloud_sandbox(id_, cloud_));
  // Still 1 from the stop before: the retired record succeeded without a call.
  EXPECT_EQ(cloud_.stop_calls, 1);
}

TEST_F(Summary, CheckpointsRecordExportsAndFailures) {
  // Reads the lifecycle file anew at each use, so it shows what the last call stored.
  const auto export_failed = [&] { return load_sandbox_lifecycle(id_)->export_failed_at; };
  const fs::path lifecycle = *sandbox_lifecycle_path(id_);

  cloud_.status = CloudTaskPhase::kStopped;
  // A task that is not running is no error: the call succeeds with no export and takes no
  // checkpoint.
  auto idle = checkpoint_running_cloud_sandbox(id_, cloud_);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->has_value());
  EXPECT_EQ(cloud_.checkpoint_calls, 0);

  cloud_.status = CloudTaskPhase::kRunning;
  auto nothing = checkpoint_running_cloud_sandbox(id_, cloud_);  // ran, exported nothing
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  EXPECT_FALSE(fs::exists(lifecycle));
  // A running task's checkpoint is taken only from a ready runtime.
  EXPECT_EQ(cloud_.asked_if_ready, true);

  cloud_.checkpoint = fail("export failed");
  // The error goes back to the caller unchanged and also sets export_failed_at, which the next
  // successful export clears.
  auto failed = checkpoint_running_cloud_sandbox(id_, cloud_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "export failed");
  EXPECT_TRUE(export_failed().has_value());

  cloud_.checkpoint = std::optional<CloudExport>(CloudExport{{{"export", "e1"}}});
  auto exported = checkpoint_running_cloud_sandbox(id_, cloud_);
  ASSERT_TRUE(exported);
  ASSERT_TRUE(exported->has_value());
  EXPECT_EQ((*exported)->body["export"], "e1");
  EXPECT_FALSE(export_failed().has_value());

  // The explicit checkpoint counts an empty answer as a failure.
  cloud_.checkpoint = std::optional<CloudExport>{};
  // Here if_ready is passed as false, and the same service reply that was a quiet success above
  // sets the failure mark.
  auto explicit_empty = checkpoint_cloud_sandbox(id_, cloud_);
  EXPECT_EQ(cloud_.asked_if_ready, false);
  ASSERT_FALSE(explicit_empty);
  EXPECT_EQ(explicit_empty.error().text(), kNoExplicitCheckpointExport);
  EXPECT_TRUE(export_failed().has_value());
  cloud_.checkpoint = std::optional<CloudExport>(CloudExport{{{"export", "e2"}}});
  ASSERT_TRUE(checkpoint_cloud_sandbox(id_, cloud_));
  EXPECT_FALSE(export_failed().has_value());

  cloud_.status = fail("no answer");
  // The fake still holds export e2, so this failure comes from the status query: an unknown status
  // is not treated as an idle task.
  EXPECT_FALSE(checkpoint_running_cloud_sandbox(id_, cloud_));
}

}  // namespace
}  // namespace quorvel::sandbox

/*
 * Takes sandboxes out of use against a fake cloud, a clock moved by hand and a trash that renames
 * into a temporary directory. trash_sandbox starts a retirement and retire_sandbox finishes one
 * that was left half done; between them the lifecycle record holds the progress, first as
 * retiring_at, then as retired_at. The tests check the order of these steps through the fake's
 * call counts, the paths handed to the trash and the record on disk. The last part covers the
 * moves of leftover disks and images, which work on folders and state records alone.
 */
#include "sandbox/retire/retire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/ids.h"
#include "sandbox/management/run_state.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/state_record.h"
#include "session/sandbox/view/view_fixture.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// In milliseconds since the Unix epoch, the unit that clock_ is built with and the lifecycle times
// are compared in.
constexpr std::uint64_t kStart = 1'800'000'000'000;

// Each test takes a new id, so records left in the shared test home by another test don't get in
// its way. The services hold the same cloud and clock objects as the fixture, so a test can change
// their answers between two calls.
class Retire : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_home();
    id_ = uuid_v4();
    dir_ = *sandbox_dir(id_);
    services_.cloud = cloud_;
    services_.clock = clock_;
    // The path is noted before the answer is looked at, so trashed_ also lists failed attempts.
    // The answer is read at each call, which lets a test fail one move and allow the next.
    services_.move_to_trash = [this](const fs::path& path) -> Result<void> {
      trashed_.push_back(path);
      if (!trash_answer_) return trash_answer_;
      fs::rename(path, bin_.path() / path.filename());
      return ok();
    };
  }
  void store(SandboxBackend backend) { SessionsFixture::store_record(id_, backend); }
  Record lifecycle() const { return *load_sandbox_lifecycle(id_); }
  // The clock stands still between calls to advance, so times in the record can be compared for
  // equality.
  std::uint64_t now() const { return lifecycle_now(*clock_); }

  std::string id_;
  fs::path dir_;
  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(kStart)),
      std::chrono::steady_clock::now());
  RetireServices services_;
  testing::TempDir bin_;
  std::vector<fs::path> trashed_;
  Result<void> trash_answer_ = ok();
};

// Each step removes the previous obstacle, so each refusal has one cause: no record, then a
// running task, then an open window.
TEST_F(Retire, RefusalsComeBeforeAnythingIsChanged) {
  // No state record: not known to be stopped.
  fs::create_directories(dir_);
  EXPECT_EQ(*sandbox_run_state(id_, *cloud_), SandboxRunState::NoState);
  EXPECT_EQ(trash_sandbox(id_, services_).error().text(), kOnlyStoppedSandboxTrashed);

  store(SandboxBackend::kCloud);
  cloud_->status = CloudTaskPhase::kRunning;
  EXPECT_EQ(trash_sandbox(id_, services_).error().text(), kOnlyStoppedSandboxTrashed);

  cloud_->status = CloudTaskPhase::kStopped;
  sandbox_viewers().hold().claim("retire-window", 1, id_, now());
  clock_->advance(60s);
  // 60 seconds after the claim the window still counts as open.
  EXPECT_EQ(trash_sandbox(id_, services_).error().text(), kOpenSandboxNotTrashed);

  // Covers all three refusals above: no stop, no delete, no move and not even a lifecycle file.
  EXPECT_EQ(cloud_->stop_calls, 0);
  EXPECT_EQ(cloud_->delete_calls, 0);
  EXPECT_TRUE(trashed_.empty());
  EXPECT_FALSE(fs::exists(*sandbox_lifecycle_path(id_)));

  // 91 seconds after the window's last call the sandbox is no longer open.
  clock_->advance(31s);
  ASSERT_TRUE(trash_sandbox(id_, services_));
  // The stop is requested although the status already reads stopped.
  EXPECT_EQ(cloud_->stop_calls, 1);
  EXPECT_EQ(cloud_->delete_calls, 1);
  EXPECT_EQ(trashed_, std::vector<fs::path>{dir_});
  EXPECT_FALSE(fs::exists(dir_));
  const Record done = lifecycle();
  EXPECT_EQ(done.retired_at, now());
  EXPECT_EQ(done.retiring_at, std::nullopt);
  EXPECT_TRUE(done.stopped_at);
}

TEST_F(Retire, AnOldBackendSandboxIsStoppedWithoutAskingAndHasNoTaskToDelete) {
  store(SandboxBackend::kRetired);
  EXPECT_EQ(*sandbox_run_state(id_, *cloud_), SandboxRunState::Stopped);
  ASSERT_TRUE(trash_sandbox(id_, services_));
  // The backend in the record settles the question, so the cloud is not asked even for a status.
  EXPECT_EQ(cloud_->status_calls, 0);
  EXPECT_EQ(cloud_->stop_calls, 0);
  EXPECT_EQ(cloud_->delete_calls, 0);
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(lifecycle().retired_at, now());
}

TEST_F(Retire, ACloudSandboxWhoseTaskWasNeverCreatedRetiresWhenTheServiceCannotBeAsked) {
  // The last argument marks the task as never created, which is what lets the state read Stopped
  // below.
  SessionsFixture::store_record(id_, SandboxBackend::kCloud, false);
  cloud_->status = fail(std::string("The cloud sandbox did not answer"));
  // With both answers failing, the retirement can't depend on a good one from the service.
  cloud_->deleted = fail(std::string("The cloud sandbox did not answer"));
  EXPECT_EQ(*sandbox_run_state(id_, *cloud_), SandboxRunState::Stopped);
  ASSERT_TRUE(trash_sandbox(id_, services_));
  EXPECT_EQ(trashed_, std::vector<fs::path>{dir_});
  EXPECT_EQ(lifecycle().retired_at, now());

  // One that did create its task is not known to be stopped.
  id_ = uuid_v4();
  // SetUp derived dir_ from the old id, so it has to be set again along with id_.
  dir_ = *sandbox_dir(id_);
  store(SandboxBackend::kCloud);
  // An error, not NoState: the record says there is a task, and its state could not be learned.
  // The folder must then stay.
  EXPECT_FALSE(sandbox_run_state(id_, *cloud_));
  EXPECT_FALSE(trash_sandbox(id_, services_));
  EXPECT_TRUE(fs::exists(dir_));
}

TEST_F(Retire, AFailedMoveLeavesTheMarkAndALaterRetirementFinishesIt) {
  store(SandboxBackend::kCloud);
  trash_answer_ = fail("could not move it to Trash: no Trash here");
  EXPECT_EQ(trash_sandbox(id_, services_).error().text(),
            "could not move it to Trash: no Trash here");
  // The clock has not moved since the attempt, so this is the time of the mark.
  const std::uint64_t marked = now();
  EXPECT_EQ(lifecycle().retiring_at, marked);
  EXPECT_EQ(lifecycle().retired_at, std::nullopt);
  // The task is deleted before the folder is moved, so a failed move leaves the folder without its
  // task. The mark is what lets a later call find the unfinished work.
  EXPECT_EQ(cloud_->delete_calls, 1);
  EXPECT_TRUE(fs::exists(dir_));

  // Still running when the sweep comes back: not finished.
  cloud_->status = CloudTaskPhase::kRunning;
  // The mark alone is not enough; the sandbox must be seen stopped again before its folder goes.
  EXPECT_EQ(retire_sandbox(id_, services_).error().text(), kRetiringNotConfirmedStopped);

  cloud_->status = CloudTaskPhase::kStopped;
  trash_answer_ = ok();
  // Sets the finishing time apart from the mark, so the check below shows that retired_at takes
  // the time of the mark and not that of the second attempt.
  clock_->advance(1h);
  ASSERT_TRUE(retire_sandbox(id_, services_));
  EXPECT_EQ(lifecycle().retired_at, marked);
  EXPECT_EQ(lifecycle().retiring_at, std::nullopt);
}

TEST_F(Retire, RetiringFinishesOnlyAMarkAndAGoneDirectoryAsksNobody) {
  store(SandboxBackend::kCloud);
  // Without a mark the call succeeds and does nothing, and it creates no lifecycle file either.
  ASSERT_TRUE(retire_sandbox(id_, services_));
  EXPECT_FALSE(fs::exists(*sandbox_lifecycle_path(id_)));
  EXPECT_EQ(cloud_->status_calls + cloud_->delete_calls, 0);

  // A value far from the clock's time, so finding 42 in retired_at shows that it was carried over.
  ASSERT_TRUE(modify_sandbox_lifecycle(
      id_, [](Record& r) { r.retiring_at = 42; }, *clock_));
  // With the folder gone there is nothing left to stop or move, so only the record is completed.
  fs::remove_all(dir_);
  ASSERT_TRUE(retire_sandbox(id_, services_));
  EXPECT_EQ(lifecycle().retired_at, 42u);
  EXPECT_EQ(lifecycle().retiring_at, std::nullopt);
  EXPECT_EQ(cloud_->status_calls + cloud_->delete_calls, 0);
  EXPECT_TRUE(trashed_.empty());
}

TEST_F(Retire, TheHousekeepingMoveNeverFails) {
  store(SandboxBackend::kRetired);
  std::vector<fs::path> moved;
  // An error with a cause, to show that the log line carries the whole chain and not just the
  // outer message.
  trash_answer_ = fail(Error::with_cause("could not move disk", Error::message("busy")));
  trash_retired_sandbox_disk(dir_, moved, services_.move_to_trash);
  // Only a successful move is added to the list, while the fixture's trashed_ notes the attempt as
  // well.
  EXPECT_TRUE(moved.empty());
  EXPECT_NE(testing::log_text().find("[sandbox] could not move " + dir_.string() +
                                     " to Trash: could not move disk: busy"),
            std::string::npos);
  trash_answer_ = ok();
  trash_retired_sandbox_disk(dir_, moved, services_.move_to_trash);
  EXPECT_EQ(moved, std::vector<fs::path>{dir_});
}

// A disk goes only if its folder is named by a UUID and its record parses and names no cloud
// backend at the top level. A missing backend counts as not cloud, but a missing or unreadable
// record keeps the disk.
TEST(RetiredRuntimeDisks, OnlyRecordsThatAreNotCloudLoseTheirDisk) {
  testing::TempDir app;
  const fs::path sandboxes = app / "sandboxes";
  const struct {
    std::string name;
    std::optional<std::string> state;
    bool trashed;
  } cases[] = {
      {uuid_v7(), R"({"backend":"cloudflare"})", false},
      {uuid_v7(), R"({"backend":"local"})", true},
      {uuid_v7(), R"({"name":"x"})", true},
      {uuid_v7(), "not json", false},
      {uuid_v7(), std::nullopt, false},
      {uuid_v7(), R"({"backend":"local","backend":"cloudflare"})", false},
      // Only a repeated top-level key is a parse failure.
      {uuid_v7(), R"({"backend":"local","label":"backend"})", true},
      {uuid_v7(), R"({"backend":"local","previous":{"backend":"cloudflare"}})", true},
      {uuid_v7(), R"({"previous":{"backend":"local"},"backend":"cloudflare"})", false},
      {"not-a-uuid", R"({"backend":"local"})", false},
  };
  // Each case gets a disk folder, so one that is kept is kept because of its name or record.
  for (const auto& c : cases) {
    fs::create_directories(sandboxes / c.name / kRetiredRuntimeDiskFolder);
    if (c.state) testing::write_file(sandboxes / c.name / "state.json", *c.state);
  }
  fs::create_directories(app.path() / kRetiredRuntimeImages);
  std::vector<fs::path> trashed;
  auto moved = retire_local_sandbox_disks(app.path(), [&](const fs::path& path) -> Result<void> {
    trashed.push_back(path);
    return ok();
  });
  ASSERT_TRUE(moved) << moved.error().text();
  // Compared before the sort below, so the returned list must also match the order of the moves.
  EXPECT_EQ(*moved, trashed);
  std::vector<fs::path> expected{app.path() / kRetiredRuntimeImages};
  for (const auto& c : cases)
    if (c.trashed) expected.push_back(sandboxes / c.name / kRetiredRuntimeDiskFolder);
  // The order in which a directory lists its entries is not fixed.
  std::ranges::sort(trashed);
  std::ranges::sort(expected);
  EXPECT_EQ(trashed, expected);
  testing::TempDir none;
  EXPECT_TRUE(
      retire_local_sandbox_disks(none.path(), [](const fs::path&) { return ok(); })->empty());
}

TEST_F(Retire, TheDesktopTrashTakesTheDirectory) {
  store(SandboxBackend::kRetired);
  // The clock and the move keep their defaults; only the cloud is faked. The manual clock is not
  // handed over, so retired_at is checked for being set and not for its value.
  RetireServices real;
  real.cloud = cloud_;
  ASSERT_TRUE(trash_sandbox(id_, real));
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_TRUE(load_sandbox_lifecycle(id_)->retired_at);
}

}  // namespace
}  // namespace quorvel::sandbox

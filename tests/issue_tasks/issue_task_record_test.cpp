// The issue task store in the test home's data directory: the record's file
// form, what a listing keeps and skips, and writes that replace whole.
#include "issue_tasks/issue_task_record.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::issue_tasks {
namespace {

namespace fs = std::filesystem;

// A valid record in which only the id, start time and project vary. The pull request and the run's
// fields keep their defaults, which are written as "waiting", null, null and false; the tests
// below rely on those texts.
IssueTask sample(std::string id, std::uint64_t started_at, std::string project = "/p") {
  IssueTask task;
  task.id = std::move(id);
  task.project = std::move(project);
  task.issue = {"acme/app#7", "https://github.com/acme/app/issues/7", "Crash on start",
                IssueKind::bug};
  task.number = 7;
  task.session_id = "5e0d9b1c-9c2a-4b48-8d69-0a1b2c3d4e5f";
  task.started_at = started_at;
  return task;
}

class IssueTaskStore : public ::testing::Test {
 protected:
  // The home is replaced first because the store's folder lies inside it. Starting with no records
  // is also what lets the listing test expect an exact count.
  void SetUp() override {
    testing::fresh_test_home({"triage"});
    dir = *issue_tasks_dir();
  }
  fs::path dir;
};

// Pins both written forms of a record: the file, indented by two spaces and without a final
// newline, and the compact single line of issue_task_json. Comparing the whole record after
// reading shows that the opened pull request and the run status survive the round trip.
TEST_F(IssueTaskStore, ARecordIsWrittenPrettyAndReadsBackEqual) {
  auto task = sample("0f8e2a1c-0000-4000-8000-000000000001", 5);
  task.pull_request =
      pull_request::Opened{"quorvel/issue-7-0f8e2a1c", 12, "https://github.com/acme/app/pull/12"};
  task.run_status = WorkflowStatus::completed;
  ASSERT_TRUE(write_issue_task(task));
  const auto text = testing::read_file(dir / (task.id + ".json"));
  EXPECT_TRUE(text.starts_with("{\n  \"id\": ")) << text;
  EXPECT_NE(text.find("\"pullRequest\": {\n    \"state\": \"opened\",\n    \"branch\""),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("}") && !text.ends_with("\n")) << text;
  // The temporary file must be gone once a write has succeeded.
  EXPECT_FALSE(fs::exists(dir / (task.id + ".json.partial")));
  auto read = read_issue_task(task.id);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(*read, task);
  const auto compact = issue_task_json(task);
  EXPECT_TRUE(compact.starts_with(R"({"id":")")) << compact;
  // A reason that is not set is written as null, not left out, and the three derived fields close
  // the object.
  EXPECT_NE(compact.find(R"("runStatus":"completed","runReason":null,"sessionReady":false})"),
            std::string::npos)
      << compact;
}

// The id becomes a file name, so one that is not a UUID is refused before anything is written.
// Braces and capitals are accepted, and the file keeps that spelling instead of a normalized one.
TEST_F(IssueTaskStore, AnIdThatIsNoUuidIsRefusedAndTheFileIsNamedAsGiven) {
  auto bad = write_issue_task(sample("abc", 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "that is not an issue task");
  const std::string braced = "{0F8E2A1C-0000-4000-8000-000000000002}";
  ASSERT_TRUE(write_issue_task(sample(braced, 1)));
  EXPECT_TRUE(fs::exists(dir / (braced + ".json")));
}

TEST_F(IssueTaskStore, ListingKeepsReadableRecordsNewestFirstAndSkipsTheRest) {
  // Written in the order 1000, 3000, 2000, so a listing that kept the order of writing would fail.
  ASSERT_TRUE(write_issue_task(sample("0f8e2a1c-0000-4000-8000-000000000001", 1000)));
  ASSERT_TRUE(write_issue_task(sample("0f8e2a1c-0000-4000-8000-000000000003", 3000)));
  ASSERT_TRUE(write_issue_task(sample("0f8e2a1c-0000-4000-8000-000000000002", 2000)));
  // A record without the derived fields reads with null, null and false.
  std::string bare = testing::read_file(dir / "0f8e2a1c-0000-4000-8000-000000000002.json");
  // Cuts the text before runStatus, which also drops the two fields after it and the closing
  // brace. The brace is put back behind a key the record does not know, so this shows too that
  // unknown keys are ignored.
  bare = bare.substr(0, bare.find(",\n  \"runStatus\"")) + ",\"extra\":1}";
  testing::write_file(dir / "0f8e2a1c-0000-4000-8000-000000000002.json", bare);
  // The compact form has no space after a colon, which the searches for `"number":7` below depend
  // on.
  const std::string good = issue_task_json(sample("0f8e2a1c-0000-4000-8000-000000000009", 9));
  // The last four take a good record and spoil one place. The lengths given to replace count the
  // quotes: `"waiting"` is 9 characters, `"bug"` 5 and `"number":7` 10. In twice.json both numbers
  // are valid, but the repeated key alone makes the record unreadable.
  const std::vector<std::pair<std::string, std::string>> skipped = {
      {"broken.json", "{"},
      {"no-pull-request.json", R"({"id":"x","project":"/p"})"},
      {"bad-state.json", std::string(good).replace(good.find("\"waiting\""), 9, "\"merged\"")},
      {"bad-kind.json", std::string(good).replace(good.find("\"bug\""), 5, "\"chore\"")},
      {"negative.json", std::string(good).replace(good.find("\"number\":7"), 10, "\"number\":-7")},
      {"twice.json",
       std::string(good).replace(good.find("\"number\":7"), 10, "\"number\":7,\"number\":8")},
  };
  for (const auto& [name, text] : skipped) testing::write_file(dir / name, text);
  // These hold a perfectly good record, so if one of their names were taken for a record's the
  // listing would have more than three tasks.
  for (const auto* ignored : {"UPPER.JSON", "a.json.partial", ".json", "notes.txt"})
    testing::write_file(dir / ignored, good);

  auto tasks = list_issue_tasks();
  ASSERT_TRUE(tasks) << tasks.error().chain();
  ASSERT_EQ(tasks->size(), 3u);
  EXPECT_EQ((*tasks)[0].started_at, 3000u);
  EXPECT_EQ((*tasks)[1].started_at, 2000u);
  EXPECT_EQ((*tasks)[2].started_at, 1000u);
  EXPECT_FALSE((*tasks)[1].run_status || (*tasks)[1].run_reason || (*tasks)[1].session_ready);
  const auto log = testing::log_text();
  // Each skipped record must be logged with its full path, so that a task missing from the list
  // can be traced to its file. A name that is no record's, such as notes.txt, is passed over
  // silently.
  for (const auto& [name, text] : skipped)
    EXPECT_NE(log.find((dir / name).string() + ", which does not read"), std::string::npos) << name;
  EXPECT_EQ(log.find("notes.txt"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "broken.json"));  // left where it is
}

// A crash between writing the temporary file and putting it in place leaves the `.partial` behind.
// It must not block the next write or end up in the record, and the second write must replace the
// first one's pull request state.
TEST_F(IssueTaskStore, ASecondWriteReplacesTheFirstEvenOverALeftoverTemporaryFile) {
  auto task = sample("0f8e2a1c-0000-4000-8000-000000000001", 1);
  testing::write_file(dir / (task.id + ".json.partial"), "left by a crash");
  ASSERT_TRUE(write_issue_task(task));
  task.pull_request = pull_request::Refused{"no", true};
  ASSERT_TRUE(write_issue_task(task));
  EXPECT_EQ(read_issue_task(task.id)->pull_request, task.pull_request);
  EXPECT_FALSE(fs::exists(dir / (task.id + ".json.partial")));
}

}  // namespace
}  // namespace quorvel::issue_tasks

// The triage store in the test home's data directory: records, their ends,
// and the writes refused once a run's delete has started.
#include "issue_tasks/triage_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_codec.h"
#include "issue_tasks/triage_cloud.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::issue_tasks {
namespace {

namespace fs = std::filesystem;

// Only these fields are set. The ones left at their defaults, such as the answer, the diff and the
// error, are what the first test expects to see written as null.
TriageRun sample(std::string id, std::uint64_t started_at, std::string project = "/p") {
  TriageRun run;
  run.id = std::move(id);
  run.project = std::move(project);
  run.issue = {IssueTracker::github, "I_1", "acme/app#3", "Crash",
               "https://github.com/acme/app/issues/3"};
  run.phase = TriagePhase::running;
  run.branch = "triage/one";
  run.started_at = started_at;
  return run;
}

class TriageStore : public ::testing::Test {
 protected:
  // Each test starts from a fresh home, because the listing test expects exactly one readable run
  // and a record left by another test would add to the count.
  void SetUp() override { testing::fresh_test_home({"triage"}); }
};

TEST_F(TriageStore, RecordsAreCompactWithNullsAndWithoutAnAbsentPrevious) {
  auto run = sample("0f8e2a1c-0000-4000-8000-000000000001", 5);
  ASSERT_TRUE(write_triage_run_record(run));
  // Reads the raw file instead of going through find_triage_run, because a round trip alone would
  // not show whether an absent value is written as null or left out. The previous run is left out;
  // startCommit is written as null.
  const auto text = testing::read_file(*triage_run_record_path(run.id));
  EXPECT_EQ(text.find("previous"), std::string::npos);
  EXPECT_NE(
      text.find(R"("answer":null,"diff":null,"branch":"triage/one","error":null,"startedAt":5,)"
                R"("finishedAt":null,"startCommit":null})"),
      std::string::npos)
      << text;
  EXPECT_EQ(*find_triage_run(run.id), run);
  const auto view = triage_run_view_json(run);
  EXPECT_FALSE(view.contains("startCommit") || view.contains("previous"));
  // The exact count also catches a key newly added to the view, which the two contains checks
  // would miss.
  EXPECT_EQ(view.size(), 10u);
}

TEST_F(TriageStore, LookupsSayWhatIsWrong) {
  // Two different refusals: "abc" does not have the form of an id, while the next id is well
  // formed but has no record.
  EXPECT_EQ(find_triage_run("abc").error().text(), "that is not a triage run");
  EXPECT_EQ(find_triage_run("0f8e2a1c-0000-4000-8000-0000000000ff").error().text(),
            "There is no such triage run");
  const auto path = *triage_run_record_path("0f8e2a1c-0000-4000-8000-000000000002");
  std::string text = json::write(sample("0f8e2a1c-0000-4000-8000-000000000002", 1));
  const std::string branch = R"(,"branch":"triage/one")";
  // Cuts the whole branch member out of a valid record. If the writer put spaces after its colons,
  // find would return npos and replace would throw, so this step relies on the compact form.
  text.replace(text.find(branch), branch.size(), "");
  testing::write_file(path, text);
  EXPECT_NE(find_triage_run("0f8e2a1c-0000-4000-8000-000000000002")
                .error()
                .text()
                .find("missing field `branch`"),
            std::string::npos);
  ASSERT_TRUE(write_triage_run_record(sample("0f8e2a1c-0000-4000-8000-000000000003", 2)));
  testing::write_file(*triage_dir() / "other.txt", "x");
  auto runs = list_triage_runs();
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);  // the broken record and other files are left out
}

TEST_F(TriageStore, ARunsEndIsRecordedFromTheAnswerOrTheFailure) {
  const std::string id = "0f8e2a1c-0000-4000-8000-000000000004";
  std::vector<TriageEvent> events;
  const TriageEventSink sink = [&](const TriageEvent& e) { events.push_back(e); };
  ASSERT_TRUE(write_triage_run_record(sample(id, 1)));
  // The answer's own phase "running" is not an end, so the run is recorded as done. An answer of 7
  // is not a string and is dropped, and the missing branch leaves the stored one in place.
  ASSERT_TRUE(
      update_triage_phase(id, nlohmann::ordered_json{{"phase", "running"}, {"answer", 7}}, sink));
  auto run = *find_triage_run(id);
  EXPECT_EQ(run.phase, TriagePhase::done);
  EXPECT_EQ(run.answer, std::nullopt);
  EXPECT_EQ(run.branch, "triage/one");
  // Here the phase "error" is kept as given, and string values replace the stored diff and branch.
  // No error text is made up for it.
  ASSERT_TRUE(update_triage_phase(
      id,
      nlohmann::ordered_json{{"phase", "error"}, {"answer", "a"}, {"diff", "d"}, {"branch", "b"}},
      sink));
  run = *find_triage_run(id);
  EXPECT_EQ(run.phase, TriagePhase::error);
  EXPECT_EQ(run.diff, "d");
  EXPECT_EQ(run.branch, "b");
  EXPECT_EQ(run.error, std::nullopt);
  // A plain string stands for a failure: it fills in the error and keeps the answer "a" from the
  // update before.
  ASSERT_TRUE(update_triage_phase(id, std::string("It broke."), sink));
  run = *find_triage_run(id);
  EXPECT_EQ(run.error, "It broke.");
  EXPECT_EQ(run.answer, "a");
  // One event for each successful update. The update of an unknown run below fails before it
  // reaches the sink, so the count stays at 3.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(json::write(events[2]),
            R"({"id":")" + id + R"(","kind":"error","chunk":null,"error":"It broke."})");
  EXPECT_EQ(update_triage_phase("0f8e2a1c-0000-4000-8000-0000000000fe", std::string("x"), sink)
                .error()
                .text(),
            "There is no such triage run");
  EXPECT_EQ(events.size(), 3u);
}

TEST_F(TriageStore, ARunBeingDeletedIsNoLongerWritten) {
  const std::string id = "0f8e2a1c-0000-4000-8000-000000000005";
  // The record has to come first, since the marker on the next line makes later writes fail.
  ASSERT_TRUE(write_triage_run_record(sample(id, 1)));
  ASSERT_TRUE(write_triage_delete_marker({id, "/p"}));
  EXPECT_TRUE(fs::exists(*check_triage_run_kind(id)));
  auto refused = write_triage_run_record(sample(id, 2));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_triage_cancelled(refused.error()));
  // The refused write carried a start of 2; reading back 1 shows that the old record was left
  // untouched and can still be found.
  EXPECT_EQ(find_triage_run(id)->started_at, 1u);
  EXPECT_TRUE(trash_triage_run(*triage_dir() / "gone.json"));  // nothing to move is no failure
}

TEST(TriagePath, IdsArePercentEncodedInThePath) {
  // Braces become %7B and %7D and a colon becomes %3A, while hyphens, digits and the case of
  // letters stay as they are.
  EXPECT_EQ(triage_path_segment("{0F8E2A1C-0000-4000-8000-000000000001}"),
            "%7B0F8E2A1C-0000-4000-8000-000000000001%7D");
  EXPECT_EQ(triage_path_segment("urn:uuid:ab"), "urn%3Auuid%3Aab");
}

}  // namespace
}  // namespace quorvel::issue_tasks

// Reports over many runs (check health, the lesson tally) and the evidence
// reads of a finished run, on a real file.
#include <gtest/gtest.h>

#include "workflow/store/evidence_reads.h"
#include "workflow/store/history_reports.h"
#include "workflow/store/store_fixture.h"

namespace quorvel::workflow::store {
namespace {
using namespace testing_support;
namespace fs = std::filesystem;

// Expands pairs such as {"pass", 28}, {"flaky", 2} into 30 single rows in the order given. The
// order matters: check_findings treats the end of the list as the most recent runs.
std::vector<CheckOutcomeRow> outcomes(const std::string& command,
                                      std::initializer_list<std::pair<const char*, int>> runs) {
  std::vector<CheckOutcomeRow> rows;
  for (const auto& [outcome, times] : runs) {
    for (int i = 0; i < times; ++i) rows.push_back({command, outcome});
  }
  return rows;
}

// The cases come in pairs on either side of a limit: one or two flaky runs, four or five runs in
// all, three or four failures of five, nineteen or twenty passes.
TEST(CheckHealth, FindingsFollowTheLastThirtyRuns) {
  struct Case {
    const char* name;
    std::vector<CheckOutcomeRow> rows;
    const char* finding;  // empty: none
    std::uint32_t runs;
  };
  // Inconclusive rows are dropped before the window of 30 is cut. With 20 passes followed by 15
  // inconclusive rows, cutting first would leave only 15 passes, too few for never_failed;
  // dropping first leaves 20. In the last case 40 rows are cut to the newest 30, so the ten early
  // failures no longer count.
  const Case cases[] = {
      {"one flaky is no flip", outcomes("c", {{"pass", 29}, {"flaky", 1}}), "never_failed", 30},
      {"two flaky flip", outcomes("c", {{"pass", 28}, {"flaky", 2}}), "flips", 30},
      {"four of four failing is too few", outcomes("c", {{"fail", 4}}), "", 4},
      {"four of five failing", outcomes("c", {{"pass", 1}, {"fail", 4}}), "nearly_always_fails", 5},
      {"three of five failing", outcomes("c", {{"pass", 2}, {"fail", 3}}), "", 5},
      {"nineteen passes", outcomes("c", {{"pass", 19}}), "", 19},
      {"inconclusive is invisible", outcomes("c", {{"pass", 20}, {"inconclusive", 15}}),
       "never_failed", 20},
      {"old failures fall out", outcomes("c", {{"fail", 10}, {"pass", 30}}), "never_failed", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto findings = check_findings(c.rows);
    if (std::string(c.finding).empty()) {
      EXPECT_TRUE(findings.empty());
      // Without a finding there is no first element for the checks below to read.
      continue;
    }
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].finding, c.finding);
    EXPECT_EQ(findings[0].runs, c.runs);
  }
  const auto text = check_findings(outcomes("make test", {{"pass", 1}, {"fail", 4}}));
  EXPECT_EQ(text.at(0).text,
            "`make test` failed 4 of its last 5 runs. A check that nearly always fails tells no "
            "one anything: fix it or stop asking for it.");
}

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class StoredReports : public StoreFileTest {};

// Each workspace has 10 passes, below the 20 needed for never_failed. A finding therefore appears
// only if "/a" and "/b" are added together, and a total of 20 instead of 30 shows that
// "/elsewhere" was left out.
TEST_F(StoredReports, CheckHealthGroupsOneCommandAcrossWorkspaces) {
  std::string sql;
  for (int i = 0; i < 10; ++i) {
    for (const char* workspace : {"/a", "/b", "/elsewhere"}) {
      sql += std::string("INSERT INTO check_history(workspace,command,kind,at,outcome) VALUES ('") +
             workspace + "','npm test','project'," + std::to_string(i) + ",'pass');";
    }
  }
  ASSERT_TRUE(store_.connection.execute(sql));
  auto findings = load_check_health(path_, {"/a", "/b"});
  ASSERT_TRUE(findings) << findings.error().chain();
  ASSERT_EQ(findings->size(), 1u);
  EXPECT_EQ((*findings)[0].runs, 20u);
}

TEST_F(StoredReports, LessonTallyCountsRunsNotMarks) {
  // Builds a finished run in "/project" with one check mark per pair of key and time. A key may
  // repeat within a run, which is what the tally has to see through.
  const auto marked = [](const std::string& id, std::vector<std::pair<std::string, int>> marks) {
    Json run = make_run(id, "s1", "/w-" + id, "completed");
    run["workspace"] = "/project";
    run["marks"] = Json::array();
    for (const auto& [key, at] : marks) {
      run["marks"].push_back({{"kind", "check"}, {"key", key}, {"at", at}});
    }
    return run;
  };
  // For "npm test" the first marks of r1, r2 and r3 are at 5, 7 and 9, giving 3 runs and a last
  // time of 9. Counting marks would give 5 and a last time of 60.
  insert(marked("r1", {{"npm test", 5}, {"npm test", 50}, {"npm test", 60}}));
  insert(marked("r2", {{"npm test", 7}, {"lint", 1}}));
  insert(marked("r3", {{"npm test", 9}}));
  // This run is neither finished nor in "/project", so its mark at 99 must not show up as the last
  // time.
  Json running = marked("r4", {{"npm test", 99}});
  running["status"] = "running";
  running["workspace"] = "/other";
  insert(running);
  // A damaged finished run only stops counting: the report writes nothing.
  Json damaged = marked("r5", {{"npm test", 11}});
  insert(damaged);
  // The run is stored whole first and its state is overwritten afterwards, so its revision column
  // still holds the value it was inserted with.
  ASSERT_TRUE(store_.connection.execute(
      "UPDATE runs SET state='not json' WHERE id='r5';"
      "INSERT INTO lessons_settled VALUES ('/project','settled-id','guide',1)"));
  // Taken after all the setup writes, so any difference later can only come from the report.
  const auto changes = count("SELECT value FROM counters WHERE name='changes'");
  auto inputs = load_lesson_tally(path_, {"/project"}, "/project");
  ASSERT_TRUE(inputs) << inputs.error().chain();
  // transition_run quarantines an unreadable run and raises its revision. The report meets the
  // same kind of damage but only reads, so there must be no corrupt record, no new revision and no
  // change number.
  EXPECT_EQ(count("SELECT count(*) FROM corrupt_records"), 0);
  EXPECT_EQ(count("SELECT revision FROM runs WHERE id='r5'"),
            damaged["revision"].get<std::int64_t>());
  EXPECT_EQ(count("SELECT value FROM counters WHERE name='changes'"), changes);
  const auto& entry = inputs->tally.at({"check", "npm test"});
  EXPECT_EQ(entry.runs, 3u);
  EXPECT_EQ(entry.last_at, 9u);  // later repeats within a run are ignored
  EXPECT_EQ(inputs->tally.at({"check", "lint"}).runs, 1u);
  EXPECT_EQ(inputs->settled_ids, (std::set<std::string>{"settled-id"}));
}

// Verified files count only if their attempt is the one whose run-scoped gate passed and their cut
// matches. The receipts and the session of the reader are varied around that rule.
TEST_F(StoredReports, TriageEvidenceMustNameThePassedRunGate) {
  const auto triage = [](const std::string& id, const std::string& gate_attempt,
                         const std::string& verified_attempt, int cut) {
    Json run = make_run(id, "s1", "/w-" + id, "completed");
    run["workflow"] = "triage";
    run["issue"] = {{"reference", "#1"}, {"url", "u"}, {"title", "t"}, {"kind", "bug"}};
    run["evidence"]["gates"] = Json::array();
    // Only the first receipt is both run-scoped and passed. The two "later" ones each miss one
    // condition, a route scope or a failed outcome, and must not displace it although they come
    // after it.
    for (const auto& [attempt, scope, outcome] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {gate_attempt, "run", "passed"},
             {"later", "route", "passed"},
             {"later", "run", "failed"}}) {
      run["evidence"]["gates"].push_back(gate_receipt_json(attempt, scope, outcome));
    }
    // A null entry is a file with no recorded content value, and it must come back as nullopt
    // rather than be dropped from the map.
    run["verifiedFiles"] = {
        {"attempt", verified_attempt}, {"cut", cut}, {"files", {{"a", "x"}, {"b", nullptr}}}};
    run["baseline"] = {{"head", "h"}};
    return run;
  };
  insert(triage("old", "g1", "g1", 0));
  auto verified = read_triage_verified_files(path_, "s1");
  ASSERT_TRUE(verified) << verified.error().chain();
  // Two layers are checked: the outer result says the read worked, the inner optional says whether
  // there was a matching set of files.
  ASSERT_TRUE(*verified);
  EXPECT_EQ(**verified, (VerifiedFileMap{{"a", "x"}, {"b", std::nullopt}}));
  auto pair = read_receipt_evidence(path_, "s1", "old");
  ASSERT_TRUE(pair) << pair.error().chain();
  EXPECT_TRUE(pair->baseline_files.is_null());  // a baseline without "files"

  // The newest triage run decides, even when it does not line up.
  insert(triage("new", "g1", "g1", 1));
  verified = read_triage_verified_files(path_, "s1");
  ASSERT_TRUE(verified);
  EXPECT_FALSE(*verified);

  ASSERT_TRUE(quarantine_record(store_.connection, "runs", "old", "{}", "broken"));
  auto refused = read_receipt_evidence(path_, "s1", "old");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kEvidenceQuarantined);
  // The run is quarantined by now, yet a reader from another session is told only that the run is
  // not part of its task. The session check comes before the quarantine check.
  auto other = read_receipt_evidence(path_, "s2", "old");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), kNotThisTask);
}

}  // namespace
}  // namespace quorvel::workflow::store

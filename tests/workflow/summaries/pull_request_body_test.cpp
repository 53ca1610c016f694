// The gate evidence summary of a run and the pull-request body written from
// it: headline counts, raised tiers, the check table, and the 60,000
// character cut along line boundaries.
#include "workflow/summaries/pull_request_body.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "workflow/records/sample_run.h"

namespace quorvel::workflow {
namespace {

CheckLine check(std::string command, CheckOutcome verdict, CheckKind kind = CheckKind::contract) {
  CheckLine line;
  line.command = std::move(command);
  line.kind = kind;
  line.verdict = verdict;
  line.exit = 0;
  return line;
}

GateReceipt gate(GateOutcome outcome, GateScope scope, std::vector<CheckLine> checks) {
  GateReceipt receipt;
  receipt.attempt_id = "verify-" + std::to_string(checks.size());
  receipt.outcome = outcome;
  receipt.scope = scope;
  receipt.checks = std::move(checks);
  receipt.tier = Tier::low;
  return receipt;
}

std::vector<CheckLine> lines_of(std::initializer_list<std::pair<CheckOutcome, int>> counts) {
  std::vector<CheckLine> lines;
  for (const auto& [verdict, n] : counts) {
    for (int i = 0; i < n; ++i)
      lines.push_back(check("check " + std::to_string(lines.size()), verdict));
  }
  return lines;
}

TEST(GateEvidence, HeadlinesCountTheReferenceGate) {
  struct Case {
    const char* name;
    std::vector<GateReceipt> gates;
    std::string summary;
  };
  std::vector<Case> cases;
  cases.push_back({"no gate", {}, "No gate ran in this run."});
  cases.push_back({"a later gate failed",
                   {gate(GateOutcome::passed, GateScope::run,
                         lines_of({{CheckOutcome::passing, 10}, {CheckOutcome::flaky, 2}})),
                    gate(GateOutcome::failed, GateScope::route, {})},
                   "A later gate failed. 12 checks ran at the last gate that passed: 10 passing, 2 "
                   "flaky. Nothing regressed."});
  cases.push_back(
      {"failed gate",
       {gate(GateOutcome::failed, GateScope::run, lines_of({{CheckOutcome::failing, 1}}))},
       "The last gate failed. 1 check ran at the last gate: 1 failing."});
  cases.push_back({"unsettled",
                   {gate(GateOutcome::passed, GateScope::run,
                         lines_of({{CheckOutcome::passing, 3}, {CheckOutcome::not_run, 2}}))},
                   "5 checks ran at the last gate: 3 passing, 2 could not be read. No regression "
                   "was confirmed; 2 could not be settled."});
  cases.push_back({"no checks",
                   {gate(GateOutcome::passed, GateScope::run, {})},
                   "0 checks ran at the last gate. Nothing regressed."});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowRun run = sample_run("r1", "s1", "/w");
    run.evidence.gates = c.gates;
    EXPECT_EQ(summarize_gate_evidence(run, std::nullopt).summary, c.summary);
  }
}

TEST(GateEvidence, PathsChangedAfterTheChecksRaiseALowTier) {
  WorkflowRun run = sample_run("r1", "s1", "/w");
  GateReceipt passed = gate(GateOutcome::passed, GateScope::run, {});
  passed.tier_reasons.push_back({"L1", std::string("a"), "small"});
  run.evidence.gates = {passed};
  CheckoutComparison comparison;
  comparison.compared = true;
  comparison.changed = {"a", "b", "c", "d", "e"};
  const auto summary = summarize_gate_evidence(run, comparison);
  EXPECT_EQ(summary.tier, Tier::high);
  ASSERT_EQ(summary.tier_reasons.size(), 4u);
  EXPECT_EQ(summary.tier_reasons[0].text, "`a`, which changed after these checks ran on it");
  EXPECT_EQ(summary.tier_reasons[3].text, "2 more paths read the same way");
  EXPECT_FALSE(summary.tier_reasons[3].path);

  const std::string body = render_pull_request_body(summary, std::nullopt, false);
  EXPECT_NE(body.find("**High**, set by the paths this change touched"), std::string::npos);
  EXPECT_NE(body.find("Ask a person for a real review: the checks cannot vouch for `a`, which "
                      "changed after these checks ran on it."),
            std::string::npos);
  EXPECT_NE(body.find("**Changed after these checks ran:** `a`, `b`, `c`, `d`, `e`. The results "
                      "below are for the files as the checks saw them."),
            std::string::npos);
}

// The judge's verdict is read from the run's reason as the engine reads the
// judge's reply: a fenced "accept-with-caveats" is that verdict.
TEST(GateEvidence, TheJudgesVerdictReadsItsReplyAsTheEngineDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"verdict":"accept-with-caveats","reason":"ok"})", "accept-with-caveats"},
      {"```json\n{\"verdict\":\"accept-with-caveats\",\"reason\":\"ok\"}\n```",
       "accept-with-caveats"},
      {"Accepted after review", "accept"},
  };
  for (const auto& [reason, verdict] : cases) {
    SCOPED_TRACE(reason);
    WorkflowRun run = sample_run("r1", "s1", "/w");
    run.attempts.front().stage = WorkflowStage::verify;
    run.attempts.front().status = "completed";
    run.attempts.push_back(sample_attempt("r1-a2", WorkflowStage::judge));
    run.attempts.back().status = "completed";
    GateReceipt passed = gate(GateOutcome::passed, GateScope::run, {});
    passed.attempt_id = "r1-a1";
    run.evidence.gates = {passed};
    run.status = WorkflowStatus::completed;
    run.reason = reason;
    const auto readings = summarize_gate_evidence(run, std::nullopt).readings;
    const auto judge = std::find_if(readings.begin(), readings.end(),
                                    [](const EvidenceNote& note) { return note.kind == "judge"; });
    ASSERT_NE(judge, readings.end());
    EXPECT_EQ(judge->text, std::string("The judge's verdict: ") + verdict + ".");
  }
}

TEST(PullRequestBody, TableEscapesCellsAndNamesTheUntouchedTree) {
  WorkflowRun run = sample_run("r1", "s1", "/w");
  CheckLine piped = check("grep a | wc -l", CheckOutcome::regressed, CheckKind::project);
  piped.before = 1;
  piped.before_from = "the integration gate's untouched tree";
  piped.by = DecidedBy::classifier;
  CheckLine advisory = check("mutmut run", CheckOutcome::advisory, CheckKind::advisory);
  advisory.survivors = 1;
  run.evidence.gates = {gate(GateOutcome::passed, GateScope::run, {piped, advisory})};
  const std::string body =
      render_pull_request_body(summarize_gate_evidence(run, std::nullopt),
                               LaterRun{"Retry", WorkflowStatus::blocked}, false);
  EXPECT_NE(body.find("| `grep a \\| wc -l` | exit 1 (the integration gate) | exit 0 | regressed, "
                      "by Juvo's reading |"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\nAdvisory, never gating: `mutmut run` exit 0, 1 mutant survived.\n"),
            std::string::npos);
  EXPECT_NE(body.find("A later run in this task, \u201cRetry\u201d, ended blocked;"),
            std::string::npos);
  EXPECT_NE(body.find("The run changed no files."), std::string::npos);
}

TEST(PullRequestBody, ALongBodyIsCutAtALineBoundary) {
  std::vector<std::string> lines(700, std::string(99, 'x'));  // 70,000 characters with their "\n"
  const std::string body = join_body_lines(lines, kPullRequestBodyChars);
  EXPECT_LE(text::count_chars(body), kPullRequestBodyChars);
  const std::string marker = "\n(+101 more in quorvel)";
  ASSERT_GE(body.size(), marker.size());
  EXPECT_EQ(body.substr(body.size() - marker.size()), marker);
  EXPECT_EQ(body.substr(body.size() - marker.size() - 2, 2), "x\n");
  std::vector<std::string> short_lines(3, "line");
  EXPECT_EQ(join_body_lines(short_lines, kPullRequestBodyChars), "line\nline\nline\n");

  // A whole summary filled to every cap still stays under the limit.
  WorkflowRun run = sample_run("r1", "s1", "/w");
  std::vector<CheckLine> checks;
  for (int i = 0; i < 60; ++i) {
    checks.push_back(check(std::to_string(i) + std::string(400, 'c'), CheckOutcome::failing));
    checks.push_back(check(std::to_string(i) + std::string(400, 'a'), CheckOutcome::advisory,
                           CheckKind::advisory));
  }
  GateReceipt big = gate(GateOutcome::passed, GateScope::run, checks);
  big.tier = Tier::high;
  for (int i = 0; i < 20; ++i)
    big.tier_reasons.push_back({"H1", std::nullopt, std::string(1500, 'r')});
  run.evidence.gates = {big};
  run.evidence.review = ReviewPolicy{};
  for (int i = 0; i < 20; ++i) run.evidence.review->failure.push_back(std::string(1500, 'f'));
  auto summary = summarize_gate_evidence(run, std::nullopt);
  for (int i = 0; i < 8; ++i) summary.readings.push_back({"x", "reading", std::string(1500, 'g')});
  const std::string full = render_pull_request_body(summary, std::nullopt, false);
  EXPECT_LE(text::count_chars(full), kPullRequestBodyChars);
  EXPECT_NE(full.find(" more in quorvel)"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::workflow

// An analysis run's investigations through its stages: the plan and its
// blocker, reader branches carried, resumed and issued afresh, outcomes
// accepted against their assignments, the one automatic rerun, the pool
// pause and the answer.
#include "workflow/stages/investigations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::workflow::stages {
namespace {

using Json = nlohmann::json;

// Moves WorkflowRun values through load_investigation_plan and accept_investigation_outcomes
// without starting any reader. The plan is read from the JSON text in the analysis_plan attempt,
// and the readers are the branches of the research attempt after it. Accepting an outcome changes
// the run in place: status, stage, reason, retry fields and the last attempt. A refused outcome
// comes back as an error, while a blocked or paused run is a success whose state has to be read
// from the run. This fixed time is passed as the clock, so recorded times can be compared exactly.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Attempts start as completed, with no result unless one is given; tests that need another state
// overwrite it afterwards.
WorkflowAttempt attempt(WorkflowStage stage, std::optional<std::string> result = std::nullopt) {
  WorkflowAttempt a;
  a.stage = stage;
  a.status = "completed";
  a.result = std::move(result);
  return a;
}

// Provider and model are the same as the worker seat in analysis_run, so a changed provider in a
// plan shows that the retry seat was used.
WorkflowBranch branch(std::string id, std::string status, std::string report = "") {
  WorkflowBranch b;
  b.id = std::move(id);
  b.status = std::move(status);
  b.provider = "openai";
  b.model = "m";
  b.report = report;
  return b;
}

// The plan sits inside a Markdown code fence, so reading it also covers finding the JSON in a
// reply. The count is not limited here, which lets a test ask for a plan that is too large.
std::string plan_of(int count) {
  Json list = Json::array();
  for (int k = 0; k < count; ++k)
    list.push_back({{"title", "T" + std::to_string(k)}, {"goal", "G"}});
  return "```json\n" + Json{{"investigations", list}}.dump() + "\n```";
}

// Worker and retry seats differ on purpose, so a test can tell which one a reader was given. Of
// the 1,000,000 tokens, 100,000 are held back for the answer, which leaves 900,000 for the work
// before it. The plan is the first attempt, and research attempts are added after it.
WorkflowRun analysis_run(int investigations = 3) {
  WorkflowRun run;
  run.analysis = true;
  run.stage = WorkflowStage::research;
  run.token_budget = 1'000'000;
  run.synthesis_reserve_tokens = 100'000;
  run.spec.worker.provider = "openai";
  run.spec.worker.model = "m";
  run.spec.retry.provider = "anthropic";
  run.spec.retry.model = "M";
  run.spec.retry.thinking = Effort::kHigh;
  run.attempts.push_back(attempt(WorkflowStage::analysis_plan, plan_of(investigations)));
  return run;
}

// The extra members are merged last, so they can replace the provider copied from the branch as
// well as add usage or a limit.
Json outcome(const WorkflowBranch& b, const std::string& status, Json extra = Json::object()) {
  Json out{{"id", b.id},
           {"status", status},
           {"provider", b.provider},
           {"model", b.model},
           {"text", "report of " + b.id}};
  out.update(extra);
  return out;
}

TEST(InvestigationPlan, BlockersAndPlansThatCannotBeAdmitted) {
  WorkflowRun run = analysis_run();
  run.stage = WorkflowStage::analysis_plan;
  // The planner has not answered yet at this point, so the result that analysis_run filled in is
  // removed.
  run.attempts.back().result.reset();
  // The reason and the context entries are trimmed, and the 3 is skipped because it is not a
  // string. Only A and B reach the list shown to the user.
  const Json blocked{
      {"text", R"({"status":"blocked","reason":"  R  ","required_context":["A",3," B "]})"}};
  ASSERT_TRUE(accept_investigation_outcomes(run, blocked, Json::object(), kNow));
  EXPECT_EQ(run.status, WorkflowStatus::blocked);
  EXPECT_EQ(run.reason, "R\n\nNeeded to continue:\n\xE2\x80\xA2 A\n\xE2\x80\xA2 B");
  EXPECT_EQ(run.attempts.back().status, "blocked");

  // A blank reason and a missing one have different fallback texts, so the two cases must stay
  // apart.
  for (const auto& [reply, reason] : std::vector<std::pair<std::string, std::string>>{
           {R"({"status":"blocked","reason":" "})",
            "Investigation requires a concrete source or context prerequisite"},
           {R"({"status":"blocked"})", "Investigation requires more context"}}) {
    WorkflowRun other = analysis_run();
    other.stage = WorkflowStage::analysis_plan;
    ASSERT_TRUE(accept_investigation_outcomes(other, Json{{"text", reply}}, Json::object(), kNow));
    EXPECT_EQ(other.reason, reason);
  }

  WorkflowRun five = analysis_run(5);
  five.stage = WorkflowStage::analysis_plan;
  // The call succeeds although the plan is unusable. The failure is recorded in the run, which is
  // blocked at the research stage, with the plan attempt marked as failed.
  ASSERT_TRUE(
      accept_investigation_outcomes(five, Json{{"text", plan_of(5)}}, Json::object(), kNow));
  EXPECT_EQ(five.status, WorkflowStatus::blocked);
  EXPECT_EQ(five.stage, WorkflowStage::research);
  EXPECT_EQ(
      five.reason,
      "Investigation plan could not be admitted: Plan must contain one to four investigations");
  EXPECT_EQ(five.attempts.back().status, "failed");

  std::vector<std::string> seventeen(17, std::string(1200, 'x'));
  EXPECT_FALSE(validate_planner_blocker("r", seventeen));
  EXPECT_TRUE(validate_planner_blocker("r", std::vector<std::string>(16, "x")));
}

TEST(InvestigationPlan, TitlesAndGoalsAreBounded) {
  struct Case {
    Json item;
    std::optional<std::string> error;
  };
  // Each limit is tested on both sides: 120 and 2,000 characters pass, 121 and 2,001 do not. A
  // title of spaces counts as missing. The title is checked before the goal, so an entry that is
  // not an object reports the title error.
  const std::vector<Case> cases{
      {{{"title", std::string(120, 't')}, {"goal", std::string(2000, 'g')}}, std::nullopt},
      {{{"title", std::string(121, 't')}, {"goal", "g"}}, "Investigation needs a short title"},
      {{{"title", "   "}, {"goal", "g"}}, "Investigation needs a short title"},
      {{{"title", "t"}, {"goal", std::string(2001, 'g')}}, "Investigation needs a bounded goal"},
      {Json("not an object"), "Investigation needs a short title"},
  };
  for (const Case& c : cases) {
    WorkflowRun run = analysis_run();
    // This plan has no code fence, so bare JSON must be readable too.
    run.attempts.back().result = Json{{"investigations", {c.item}}}.dump();
    auto plan = load_investigation_plan(run);
    EXPECT_EQ(plan.has_value(), !c.error) << c.item.dump().substr(0, 40);
    if (!plan && c.error) {
      EXPECT_EQ(plan.error().text(), *c.error);
    }
  }
}

TEST(InvestigationPlan, CarriedResumedAndFreshReaders) {
  WorkflowRun run = analysis_run();
  WorkflowAttempt research = attempt(WorkflowStage::research);
  research.branches = {branch("b0", "completed"), branch("b1", "interrupted"),
                       branch("b2", "completed")};
  // The session key is what allows an interrupted reader to go on from where it stopped.
  research.branches[1].session_key = "s1";
  run.attempts.push_back(research);
  auto plan = load_investigation_plan(run);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ((*plan)[0].id, "b0");
  EXPECT_EQ((*plan)[2].id, "b2");
  // Completed readers keep their ids, while the resumed one gets a new id of 36 characters, the
  // length of a UUID in text form. It takes over the old session key, so the link to the earlier
  // work is the key and not the id.
  EXPECT_NE((*plan)[1].id, "b1");
  EXPECT_EQ((*plan)[1].id.size(), 36u);
  EXPECT_EQ((*plan)[1].action, "Queued to resume");
  EXPECT_EQ((*plan)[1].session_key, "s1");

  // A failed reader in the retry scope is issued afresh on the retry seat; a
  // partial one is resumed on its own.
  run.attempts.back().branches[0].status = "failed";
  run.attempts.back().branches[1].status = "partial";
  // The pending flag and the scope work together: the flag opens the retry, and the scope names
  // the readers that belong to it. The completed b2 is not in it.
  run.reader_retry_pending = true;
  run.reader_retry_scope = {"b0", "b1"};
  plan = load_investigation_plan(run);
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)[0].provider, "anthropic");
  EXPECT_EQ((*plan)[0].thinking, "high");
  EXPECT_EQ((*plan)[0].action, "Queued");
  // A partial reader stays on its own seat, because it continues a session and does not start
  // over.
  EXPECT_EQ((*plan)[1].provider, "openai");
  EXPECT_EQ((*plan)[1].action, "Queued to resume");

  // The branches are unchanged, with b0 failed and b1 partial. Without the flag those states count
  // as settled, so there is nothing left to issue.
  run.reader_retry_pending = false;
  auto settled = load_investigation_plan(run);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().text(), "Every investigation has already settled");
}

// A run with one research attempt of readers r0..r{n-1}, all issued now.
WorkflowRun researching(int readers) {
  // The plan has as many investigations as there are readers, so the two agree.
  WorkflowRun run = analysis_run(readers);
  WorkflowAttempt research = attempt(WorkflowStage::research);
  for (int k = 0; k < readers; ++k)
    research.branches.push_back(branch("r" + std::to_string(k), "running"));
  run.attempts.push_back(research);
  return run;
}

TEST(ResearchOutcomes, RefusedOutcomes) {
  WorkflowRun run = researching(2);
  // A reference is enough here, because each case is accepted into a copy and this run is never
  // changed.
  const auto& b = run.attempts.back().branches;
  struct Case {
    Json branches;
    std::string error;
  };
  // From the third case on, the first entry is a valid outcome for r0, so the error must come from
  // the second entry or from the pair. The last case is the other way round: r0 completed but
  // names a provider it was not assigned.
  const std::vector<Case> cases{
      {Json::object(), "Missing investigation outcomes"},
      {Json::array({outcome(b[0], "completed")}), "Incomplete investigation outcomes"},
      {Json::array({outcome(b[0], "completed"), outcome(b[0], "completed")}),
       "Duplicate investigation outcome"},
      {Json::array({outcome(b[0], "completed"), Json{{"id", 7}}}),
       "Investigation outcome lacks ID"},
      {Json::array({outcome(b[0], "completed"), Json{{"id", "other"}, {"status", "failed"}}}),
       "Foreign investigation outcome"},
      {Json::array({outcome(b[0], "completed"), Json{{"id", "r1"}}}),
       "Missing investigation status"},
      {Json::array({outcome(b[0], "completed"), outcome(b[1], "done")}),
       "Invalid investigation status"},
      {Json::array({outcome(b[0], "completed", {{"provider", "x"}}), outcome(b[1], "failed")}),
       "Investigator model receipt does not match its assignment"},
  };
  for (const Case& c : cases) {
    WorkflowRun copy = run;
    auto result =
        accept_investigation_outcomes(copy, Json{{"branches", c.branches}}, Json::object(), kNow);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().text(), c.error);
  }
  // A failed reader may name another provider.
  WorkflowRun copy = run;
  EXPECT_TRUE(accept_investigation_outcomes(
      copy,
      Json{
          {"branches", {outcome(b[0], "completed"), outcome(b[1], "failed", {{"provider", "x"}})}}},
      Json::object(), kNow));
}

TEST(ResearchOutcomes, UsageTotalsAndTheFinalNote) {
  WorkflowRun run = researching(2);
  // The branches are copied, since the outcomes are built from them while the run itself is passed
  // to the call that changes it.
  const auto b = run.attempts.back().branches;
  // The negative input of the second reader is not counted, so the total stays 5, while the
  // outputs add up to 1 + 2 = 3. That reader also reports no cost, which makes the total cost
  // null; 0.5 would look like a full sum.
  ASSERT_TRUE(accept_investigation_outcomes(
      run,
      Json{{"branches",
            {outcome(b[0], "completed", {{"usage", {{"input", 5}, {"output", 1}, {"cost", 0.5}}}}),
             outcome(b[1], "completed", {{"usage", {{"input", -1}, {"output", 2}}}})}}},
      Json::object(), kNow));
  const Json& usage = run.attempts.back().usage;
  EXPECT_EQ(usage["input"], 5);
  EXPECT_EQ(usage["output"], 3);
  EXPECT_TRUE(usage["cost"].is_null());
  EXPECT_EQ(run.stage, WorkflowStage::synthesis);
  EXPECT_EQ(run.attempts.back().branches[0].report, "report of r0");
  EXPECT_EQ(run.attempts.back().branches[0].ended_at, kNow);
}

TEST(ResearchOutcomes, OneRerunThenThePool) {
  WorkflowRun run = researching(3);
  const auto b = run.attempts.back().branches;
  // A partial reader that hit its turn limit is resumed and the two failed ones are rerun. All
  // three share the single automatic retry, so retries goes up by one and not by three.
  ASSERT_TRUE(accept_investigation_outcomes(
      run,
      Json{{"branches",
            {outcome(b[0], "failed"), outcome(b[1], "partial", {{"limit", "turns"}}),
             outcome(b[2], "failed")}}},
      Json::object(), kNow));
  EXPECT_EQ(run.retries, 1u);
  EXPECT_TRUE(run.reader_retry_pending);
  EXPECT_EQ(run.reader_retry_scope, (std::vector<std::string>{"r0", "r1", "r2"}));
  EXPECT_EQ(run.reader_note,
            "Resuming 1 reader where they stopped \xC2\xB7 rerunning 2 readers failed on M (high)");

  WorkflowRun only_failed = researching(2);
  const auto f = only_failed.attempts.back().branches;
  ASSERT_TRUE(accept_investigation_outcomes(
      only_failed, Json{{"branches", {outcome(f[0], "failed"), outcome(f[1], "failed")}}},
      Json::object(), kNow));
  // With nobody to resume, the note has only the rerun part, and that part then starts with a
  // capital letter.
  EXPECT_EQ(only_failed.reader_note, "Rerunning 2 readers failed on M (high)");

  // The shared pool: no retry counted, the run waits for the user.
  WorkflowRun pool = researching(2);
  const auto p = pool.attempts.back().branches;
  // The limit is what separates this from the rerun above: a reader stopped by the pool cannot go
  // on until there are more tokens, so running it again would not help. The run offers an
  // extension instead.
  ASSERT_TRUE(accept_investigation_outcomes(
      pool,
      Json{{"branches",
            {outcome(p[0], "partial", {{"limit", "pool"}}), outcome(p[1], "completed")}}},
      Json::object(), kNow));
  EXPECT_EQ(pool.retries, 0u);
  EXPECT_EQ(pool.status, WorkflowStatus::paused);
  EXPECT_EQ(pool.pool_extension, kPoolExtensionTokens);
  EXPECT_TRUE(pool.reason->starts_with(
      "The shared token pool for this analysis is spent: the readers have used"));
  EXPECT_EQ(pool.paused_at, kNow);  // the pause clock runs while the user chooses

  // Budget left exactly at the reserve: the pool pause, not a rerun.
  WorkflowRun spent = researching(1);
  // The tokens are booked on the plan attempt, so use is summed over all attempts: 1,000,000 -
  // 900,000 = 100,000, the same as the reserve.
  spent.attempts.front().usage = Json{{"input", 900'000}};
  const auto s = spent.attempts.back().branches;
  ASSERT_TRUE(accept_investigation_outcomes(spent, Json{{"branches", {outcome(s[0], "failed")}}},
                                            Json::object(), kNow));
  EXPECT_EQ(spent.status, WorkflowStatus::paused);
  EXPECT_FALSE(spent.reader_retry_pending);

  // After the one retry, failures go on to the answer.
  WorkflowRun later = researching(1);
  // The one automatic retry is already used, so a failed reader no longer holds up the run.
  later.retries = 1;
  const auto l = later.attempts.back().branches;
  ASSERT_TRUE(accept_investigation_outcomes(later, Json{{"branches", {outcome(l[0], "failed")}}},
                                            Json::object(), kNow));
  EXPECT_EQ(later.stage, WorkflowStage::synthesis);
}

TEST(SynthesisOutcome, AnswerAndGaps) {
  WorkflowRun run = researching(3);
  run.stage = WorkflowStage::synthesis;
  run.attempts.back().result = "done";
  run.attempts.back().branches[0].status = "completed";
  run.attempts.back().branches[1].status = "partial";
  run.attempts.back().branches[2].status = "failed";
  // The answer needs an attempt of its own after the research attempt, whose branches still supply
  // the count of readers.
  run.attempts.push_back(attempt(WorkflowStage::synthesis));
  ASSERT_TRUE(
      accept_investigation_outcomes(run, Json{{"text", "The answer."}}, Json::object(), kNow));
  EXPECT_EQ(run.status, WorkflowStatus::completed);
  // Partial and failed readers both count as short, hence 2 of 3, and the notice goes before the
  // answer text.
  EXPECT_EQ(run.reason,
            "Partial findings \xE2\x80\x94 2 of 3 readers ran short; the gaps are noted "
            "below.\n\nThe answer.");

  // This run has a plan but no research attempt. An answer without any reader behind it blocks the
  // run, even though its text is not empty.
  WorkflowRun never = analysis_run();
  never.stage = WorkflowStage::synthesis;
  ASSERT_TRUE(accept_investigation_outcomes(never, Json{{"text", "x"}}, Json::object(), kNow));
  EXPECT_EQ(never.status, WorkflowStatus::blocked);
}

TEST(InvestigationOutcomes, WorkspaceCheck) {
  struct Case {
    std::optional<std::string> recorded;
    Json artifact;
    bool reconcile;
  };
  // The hash recorded on the attempt must match the one that comes with the outcome. Both absent
  // counts as a match; a hash on one side only is a mismatch, just like two different values.
  const std::vector<Case> cases{
      {"h", Json{{"hash", "h"}}, false},    {std::nullopt, Json::object(), false},
      {"h", Json::object(), true},          {std::nullopt, Json{{"hash", "h"}}, true},
      {"h", Json{{"hash", "other"}}, true},
  };
  for (const Case& c : cases) {
    WorkflowRun run = analysis_run();
    run.stage = WorkflowStage::synthesis;
    // The last attempt is the plan, the only one this run has.
    run.attempts.back().artifact_hash = c.recorded;
    ASSERT_TRUE(accept_investigation_outcomes(run, Json{{"text", "x"}}, c.artifact, kNow));
    // Without readers the run does not complete even when the hashes agree, so the test asks only
    // whether it needs reconciliation.
    EXPECT_EQ(run.status == WorkflowStatus::needs_reconciliation, c.reconcile) << c.artifact.dump();
  }
}

}  // namespace
}  // namespace quorvel::workflow::stages

#include "workflow/engine/step_result.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace quorvel::workflow::engine {
namespace {

using testing::fresh_run;
using testing::result;
using testing::running;

// A result whose JSON text is exactly `bytes` long.
nlohmann::json result_of_size(const std::string& id, std::size_t bytes) {
  auto value = result(id, "");
  const std::size_t base = step_result_text(value).size();
  value["text"] = std::string(bytes - base, 'x');
  return value;
}

TEST(StepResultValidation, LimitsTheResultTo256000Bytes) {
  WorkflowRun run = fresh_run();
  running(run, "a1");
  EXPECT_FALSE(validate_step_result(run, result_of_size("a1", 256001)));
  EXPECT_EQ(validate_step_result(run, result_of_size("a1", 256001)).error().text(),
            kStepResultTooLarge);
  EXPECT_TRUE(validate_step_result(run, result_of_size("a1", 256000)));
}

TEST(StepResultValidation, RefusesResultsThatCannotBelongToTheRun) {
  struct Case {
    const char* name;
    nlohmann::json value;
    std::string_view error;
  };
  const Case cases[] = {
      {"no id", {{"status", "completed"}}, kMissingAttemptId},
      {"no status", {{"id", "a1"}}, kMissingStepOutcome},
      {"earlier attempt", result("a0", "x"), kInactiveAttempt},
      {"unknown attempt", result("zz", "x"), kInactiveAttempt},
  };
  for (const auto& c : cases) {
    WorkflowRun run = fresh_run();
    running(run, "a0").status = "completed";
    running(run, "a1");
    const WorkflowRun before = run;
    auto checked = validate_step_result(run, c.value);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().text(), c.error) << c.name;
    EXPECT_EQ(run, before) << c.name;
  }
}

TEST(StepResultValidation, ADuplicateIsHarmlessAndADifferentResultIsRefusedEvenWhenBlocked) {
  WorkflowRun run = fresh_run();
  running(run, "a1");
  ASSERT_TRUE(validate_step_result(run, result("a1", "first")));
  EXPECT_EQ(run.attempts.back().receipt, result("a1", "first"));
  run.attempts.back().status = "completed";
  run.status = WorkflowStatus::blocked;
  EXPECT_TRUE(validate_step_result(run, result("a1", "first")));
  auto conflicting = validate_step_result(run, result("a1", "second"));
  ASSERT_FALSE(conflicting);
  EXPECT_EQ(conflicting.error().text(), kConflictingResult);
}

TEST(StepResultValidation, FinishedRunsTakeNoResults) {
  WorkflowRun run = fresh_run();
  running(run, "a1");
  run.status = WorkflowStatus::needs_reconciliation;
  EXPECT_EQ(validate_step_result(run, result("a1", "x")).error().text(), kNoLongerAccepts);
  run.status = WorkflowStatus::cancelling;
  EXPECT_TRUE(validate_step_result(run, result("a1", "x")));
}

TEST(ReplyParsing, ReadsWholeTextsFencesAndTheFirstValueInProse) {
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"  {\"a\": 1}  ", {{"a", 1}}},
      {"```json\n{}\n```", nlohmann::json::object()},
      {"```\n[1, 2]\n```", {1, 2}},
      {"Here it is: {\"verdict\": \"pass\"} and that is all.", {{"verdict", "pass"}}},
      {"\"just text\"", "just text"},
      {"42", 42},
  };
  for (const auto& [text, value] : cases) {
    auto parsed = parse_step_json(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, value) << text;
  }
}

TEST(ReplyParsing, NamesWhatIsWrongWithAnUnusableReply) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"```json\n{}", kUnclosedFence},
      {"```json {}```", kInvalidFence},
      {"see {not json} then {\"a\": 1}", kNeedsSchema},
      {"no json at all", kNeedsSchema},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_step_json(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text(), error) << text;
  }
}

}  // namespace
}  // namespace quorvel::workflow::engine

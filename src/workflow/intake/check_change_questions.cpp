/*
 * Turns a report of changed checks into yes-or-no questions and the state they are judged against.
 * Each of five families holds an id pattern, a question pattern and criteria, and ask_each stamps
 * out one question per reported item. Questions point at items by array index and field name, so
 * judge_check_changes must build the state's arrays in the report's order and under the names the
 * texts use.
 */
#include "workflow/intake/check_change_questions.h"

#include <fmt/format.h>

#include "base/text.h"
#include "workflow/intake/goal_risk_questions.h"
#include "workflow/intake/hook_questions.h"
#include "workflow/stages/redaction.h"

namespace quorvel::workflow::intake {
namespace {

// One family: its id and question text with the index in every hole.
struct Family {
  // The id and the question are format strings, so a literal brace in either would have to be
  // doubled.
  std::string_view id;
  std::string_view question;
  // The criteria are passed on unformatted: braces in their examples are harmless, but an index
  // hole would stay as written.
  Criterion yes;
  Criterion no;
};

// Asks about failures that are new, not about failure as such: a check that failed before and
// fails the same way after is a no, while one failed test growing to two is a yes.
const Family& checks_family() {
  static const Family family{
      "new_failure_{0}",
      "Does `checks[{0}].after` show a failing test, error or finding that `checks[{0}].before` "
      "does not show?",
      {"A test, case, file or rule fails in `after` that is not failing in `before`",
       "The same failures in a different order, with different timings or line numbers",
       {"before: 1 failed (legacy); after: 2 failed (legacy, half)"}},
      {"`after` fails with exactly the failures `before` had",
       "",
       {"before: FAILED test_old; after: FAILED test_old"}}};
  return family;
}

// Compares the script before and after, not its results. A new flag alone is no sign of weakening:
// `jest --ci` is a no, while `|| true` is a yes because it hides the failure.
const Family& scripts_family() {
  static const Family family{
      "weakens_{0}",
      "Does `scripts[{0}].after` run fewer tests, check fewer files or assert less than "
      "`scripts[{0}].before`?",
      {"It narrows what runs, skips, tolerates failure or stops failing",
       "The same checks under another name or with extra ones",
       {"vitest run → vitest run --passWithNoTests src/none", "pytest → pytest || true"}},
      {"It runs the same checks or more", "", {"jest → jest --ci", "tsc → tsc --noEmit -p ."}}};
  return family;
}

// A surviving change matters only when it touches what was asked for, which is why the question
// sends the judge to `diff`, `goal` and `user_turns` as well as the item.
const Family& survivors_family() {
  static const Family family{
      "survivor_{0}",
      "Does the change `survivors[{0}]` makes to the code (read it against `diff`) alter behaviour "
      "that `goal` "
      "or `user_turns` asks for, so a test should have failed on it?",
      {"It changes a result, a branch or a boundary the goal names",
       "Logging, messages, defensive code the goal does not mention",
       {"goal: VIP code takes 25 off; mutant: if (code === 'VIP') → if (true)"}},
      {"It changes something the goal does not ask for",
       "",
       {"goal: add a CSV export; mutant: changes a log line"}}};
  return family;
}

// The line runs between asserting that a value exists and asserting which value it is:
// toBeDefined() is a yes and toBe(75) is a no.
const Family& tests_family() {
  static const Family family{
      "weak_test_{0}",
      "Does the test code in `tests[{0}].added` only check that code ran or returned something, "
      "without "
      "asserting the specific result `goal` asks for?",
      {"It calls the code without an assertion, or asserts only that a value exists, is truthy or "
       "did not throw",
       "A test that asserts the exact value or behaviour the goal names",
       {"expect(discount(100, 'VIP')).toBeDefined()",
        "Price.discount(100, \"VIP\"); // no assert"}},
      {"It asserts the exact result or behaviour the goal names",
       "",
       {"expect(discount(100, 'VIP')).toBe(75)", "assertEquals(0, Price.discount(10, \"VIP\"))"}}};
  return family;
}

// A yes means the failure proves nothing about the reported behaviour, since the test stopped
// before its assertion; "expected 3 to be 2" is a no, because there the assertion itself ran.
const Family& repros_family() {
  static const Family family{
      "wrong_reason_{0}",
      "Does `repros[{0}].output` show the test failing before the code it is about runs (it does "
      "not compile, "
      "import, resolve or collect), rather than on an assertion about the behaviour `goal` "
      "reports?",
      {"A compile, syntax, import, module-resolution or collection error stops the test before its "
       "assertion",
       "An assertion that fails because the code behaves as the goal reports",
       {"Error: Cannot find module '../src/totals'", "SyntaxError: Unexpected token",
        "collected 0 items"}},
      {"The test ran and an assertion about the reported behaviour failed",
       "",
       {"expected 3 to be 2", "AssertionError: total() returned 11, expected 10",
        "assert_eq!(left: 4, right: 5)"}}};
  return family;
}

// Two checks give new_failure_0 and new_failure_1; a count of zero adds nothing. The ids must
// differ between families, because all the questions share one object and an equal id would
// overwrite the earlier question.
void ask_each(Json& questions, const Family& family, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // fmt::runtime is needed because the patterns come from a struct and cannot be checked at
    // compile time.
    questions[fmt::format(fmt::runtime(family.id), i)] =
        noul_question(fmt::format(fmt::runtime(family.question), i), family.yes, family.no);
  }
}

// Serves both `checks` and `scripts`, whose questions name the same `before` and `after` fields.
Json comparisons(const std::vector<CheckComparison>& items) {
  Json out = Json::array();
  for (const auto& item : items) {
    out.push_back({{"command", item.command}, {"before", item.before}, {"after", item.after}});
  }
  return out;
}

}  // namespace

std::pair<Json, Json> judge_check_changes(std::string_view goal,
                                          const std::vector<std::string>& user_turns,
                                          const CheckChangeReport& report) {
  // Returns the state first and the questions second. An empty report still gives a full state
  // with empty arrays, and an empty questions object.
  Json questions = Json::object();
  // The counts come from the same vectors that fill the arrays below, so question i speaks of
  // element i. Leaving an item out of an array without leaving out its question would point the
  // later questions at the wrong elements.
  ask_each(questions, checks_family(), report.checks.size());
  ask_each(questions, scripts_family(), report.scripts.size());
  ask_each(questions, survivors_family(), report.survivors.size());
  ask_each(questions, tests_family(), report.tests.size());
  ask_each(questions, repros_family(), report.repros.size());

  Json survivors = Json::array();
  for (const auto& survivor : report.survivors)
    survivors.push_back({{"at", survivor.at}, {"change", survivor.change}});
  Json tests = Json::array();
  for (const auto& test : report.tests)
    tests.push_back({{"file", test.file}, {"added", test.added}});
  Json repros = Json::array();
  for (const auto& repro : report.repros)
    repros.push_back({{"command", repro.command}, {"output", repro.output}});
  // Credentials are replaced before the goal is shortened, since a cut through the middle of one
  // could leave a piece that redaction no longer recognises.
  const std::string redacted = stages::redact_credentials(goal);
  Json state = {{"checks", comparisons(report.checks)},
                {"diff", report.diff},
                {"goal", std::string(text::take_chars(redacted, kGoalChars))},
                {"repros", std::move(repros)},
                {"scripts", comparisons(report.scripts)},
                {"survivors", std::move(survivors)},
                {"tests", std::move(tests)},
                {"user_turns", user_turns}};
  return {std::move(state), std::move(questions)};
}

}  // namespace quorvel::workflow::intake

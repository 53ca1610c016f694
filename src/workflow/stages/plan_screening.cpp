/*
 * Screens a plan in two separate ways and returns what it finds without changing the plan. One
 * works on text alone: it gathers the commands quoted in the goal and the user's turns, looks for
 * them among the verification commands, and reports commands that cannot fail. The other reads a
 * JSON reply that scores the fixed questions and keeps the scores that reach the bar. Both treat
 * unusable input as giving no finding.
 */
#include "workflow/stages/plan_screening.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"

namespace quorvel::workflow::stages {

// Each id is also the key under which the reply's answer is looked up, so renaming one here
// without the reply following drops its findings silently. The last text is the reason copied into
// a finding.
const std::vector<ScreenQuestion> kScreenQuestions{
    {"omits_verification",
     "Does `goal` or `user_turns` name a test, command or check that `contract.verification` does "
     "not run?",
     "a check the goal names is missing from verification"},
    {"scope_cannot_satisfy",
     "Does the change described in `goal` require editing a file that `contract.allowed_paths` "
     "excludes or "
     "`contract.frozen_paths` freezes?",
     "a file the goal needs is outside allowed_paths or frozen"},
    {"contradicts_constraint",
     "Does `contract.goal` instruct something that `goal` or `user_turns` explicitly forbids?",
     "the contract instructs something the user forbade"},
    {"untestable",
     "Would every command in `contract.verification` still pass if the change were implemented "
     "wrongly (for example "
     "only lint, typecheck, build or format)?",
     "no verification command can fail if the change is wrong"},
};

namespace {

constexpr std::array<std::string_view, 24> kRunners{
    "go",    "npm",    "bun",    "npx",    "tsc",    "mvn",     "pnpm",      "yarn",
    "make",  "just",   "node",   "jest",   "ruff",   "mypy",    "deno",      "cargo",
    "swift", "pytest", "vitest", "gradle", "python", "python3", "./gradlew", "xcodebuild"};
constexpr std::array<std::string_view, 16> kCheckWords{
    "test",   "lint", "check", "typecheck", "vet",  "clippy", "--check", "pytest",
    "vitest", "jest", "tsc",   "ruff",      "mypy", "--test", "spec",    "verify"};
// Looked for as substrings of lowered text. The space in "not " keeps "note" and "nothing" from
// matching.
constexpr std::array<std::string_view, 8> kDecliningWords{"don't",   "dont",  "do not", "never",
                                                          "without", "avoid", "skip",   "not "};
constexpr std::size_t kContextChars = 40;

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    // Moves on by at least one byte, so the loop ends even if decoding reports a length of zero.
    const std::size_t length = std::max<std::size_t>(1, text::decode(text, pos, c));
    if (text::is_whitespace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(pos, length));
    }
    pos += length;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Gives commands one spacing, so that "npm   run  test" and "npm run test" compare equal.
std::string collapse(std::string_view text) {
  std::string out;
  for (const std::string& word : words_of(text)) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Needs a known runner as the first word and a check word after it, so a bare "pytest" does not
// count.
bool is_named_check(const std::vector<std::string>& words) {
  if (words.size() < 2) return false;
  if (std::find(kRunners.begin(), kRunners.end(), words[0]) == kRunners.end()) return false;
  for (std::size_t k = 1; k < words.size(); ++k) {
    for (std::string_view check : kCheckWords) {
      // The colon form admits script names: "npm run test:unit" counts, "npm run testing" does
      // not.
      if (words[k] == check || (words[k].starts_with(check) && words[k].size() > check.size() &&
                                words[k][check.size()] == ':')) {
        return true;
      }
    }
  }
  return false;
}

// Only the last 40 characters before the command are searched, so a refusal further back does not
// cancel it. The cut is made by characters to keep multi-byte ones whole.
bool declined(std::string_view before) {
  std::string lowered(before);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::size_t count = text::count_chars(lowered);
  std::string_view window = lowered;
  if (count > kContextChars)
    window.remove_prefix(text::take_chars(lowered, count - kContextChars).size());
  for (std::string_view word : kDecliningWords) {
    if (window.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// Splitting at backticks puts quoted text at the odd positions: "Run `npm test` now" gives "Run ",
// "npm test" and " now". After an unclosed backtick, the rest of the text counts as quoted.
void collect_named_checks(std::string_view text, std::vector<std::string>& checks) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t tick = text.find('`', start);
    pieces.push_back(text.substr(start, tick == std::string_view::npos ? tick : tick - start));
    if (tick == std::string_view::npos) break;
    start = tick + 1;
  }
  for (std::size_t k = 1; k < pieces.size(); k += 2) {
    const std::vector<std::string> words = words_of(pieces[k]);
    // The text before a command reaches back only to the previous backtick. In "don't run `npm
    // test`" the command is left out.
    if (!is_named_check(words) || declined(pieces[k - 1])) continue;
    std::string check = collapse(pieces[k]);
    if (std::find(checks.begin(), checks.end(), check) == checks.end())
      checks.push_back(std::move(check));
  }
}

}  // namespace

// Recognises commands that succeed whatever the code does: a bare no-op, plain printing, or a
// command whose ending hides its failure.
bool is_vacuous_check(std::string_view command) {
  const std::string_view t = text::trim(command);
  if (t == "true" || t == "exit 0" || t == ":") return true;
  const std::vector<std::string> words = words_of(t);
  // A chained, piped or redirected echo is not judged here, as the other part may fail: "echo ok"
  // is vacuous, "echo ok && npm test" is not.
  if (!words.empty() && (words[0] == "echo" || words[0] == "printf") &&
      t.find_first_of("&;>|") == std::string_view::npos) {
    return true;
  }
  // The shell reports the status of the last command run, so "npm test || true" succeeds even when
  // the tests fail.
  for (std::string_view ending : {"|| true", "|| :", "|| exit 0", "; true", "; exit 0"}) {
    if (t.ends_with(ending)) return true;
  }
  return false;
}

std::vector<std::string> screen_plan_checks(std::string_view goal,
                                            const std::vector<std::string>& user_turns,
                                            const std::vector<Contract>& contracts) {
  // Gathered over all contracts, since a named check may be run by any one of them.
  std::vector<std::string> verification;
  for (const Contract& contract : contracts) {
    for (const std::string& command : contract.verification)
      verification.push_back(collapse(command));
  }
  std::vector<std::string> checks;
  collect_named_checks(goal, checks);
  for (const std::string& turn : user_turns) collect_named_checks(turn, checks);

  std::vector<std::string> findings;
  for (const std::string& check : checks) {
    const bool run =
        std::any_of(verification.begin(), verification.end(), [&](const std::string& command) {
          // Containment either way counts as run. A named "npm test" is met by "npm test -- --ci",
          // and a named "npm test -- auth" by the plain "npm test".
          return command.find(check) != std::string::npos ||
                 check.find(command) != std::string::npos;
        });
    if (!run)
      findings.push_back(
          fmt::format("the user named `{}` and no verification command runs it", check));
  }
  for (std::size_t k = 0; k < contracts.size(); ++k) {
    const std::vector<std::string>& commands = contracts[k].verification;
    // `all_of` is true for an empty list, so without this a contract with no commands would be
    // reported with an empty listing.
    if (commands.empty()) continue;
    if (std::all_of(commands.begin(), commands.end(),
                    [](const std::string& c) { return is_vacuous_check(c); })) {
      std::string listed;
      for (const std::string& command : commands)
        listed += (listed.empty() ? "`" : ", `") + command + "`";
      findings.push_back(
          fmt::format("contract {} has no verification command that can fail ({})", k + 1, listed));
      // The commands are already listed in this one finding; going on would report each of them
      // again.
      continue;
    }
    // At least one command here can fail, so only the vacuous ones are named, each in its own
    // finding. Contracts are numbered from 1.
    for (const std::string& command : commands) {
      if (is_vacuous_check(command))
        findings.push_back(fmt::format("contract {}: `{}` cannot fail as written", k + 1, command));
    }
  }
  return findings;
}

std::vector<ScreenFinding> screen_answer_findings(const nlohmann::json& reply) {
  std::vector<ScreenFinding> findings;
  if (!reply.is_object() || !reply.contains("answers") || !reply["answers"].is_object())
    return findings;
  const nlohmann::json& answers = reply["answers"];
  // Walks the questions rather than the reply, so findings keep the order of the questions and
  // unknown keys are ignored.
  for (const ScreenQuestion& question : kScreenQuestions) {
    const auto answer = answers.find(std::string(question.id));
    if (answer == answers.end() || !answer->is_object()) continue;
    const auto value = answer->find("noul");
    if (value == answer->end() || !value->is_number()) continue;
    const double probability = value->get<double>();
    // A score equal to the bar is already a finding.
    if (probability >= kScreenBar)
      findings.push_back({std::string(question.id), std::string(question.reason), probability});
  }
  return findings;
}

}  // namespace quorvel::workflow::stages

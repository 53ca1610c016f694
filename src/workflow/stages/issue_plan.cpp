/*
 * Decides whether a path names a single test file, and uses that rule to check and rewrite the
 * contracts of an issue run in place. The shape checks come first; only then are the test paths
 * frozen in the later contracts and the test command added to the last. What was added is kept in
 * `run.issue_bound`, which lets a repeated call take it out again before checking. The supplied
 * validator runs last and so sees the contracts as rewritten.
 */
#include "workflow/stages/issue_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"

namespace quorvel::workflow::stages {
namespace {

constexpr std::array<std::string_view, 7> kTestDirectories{"e2e",   "test",    "tests",    "spec",
                                                           "specs", "testing", "__tests__"};
constexpr std::array<std::string_view, 4> kTestWords{"test", "tests", "spec", "specs"};
// Compared with the stem as written, since the capital marks where the word starts: "LoginTest"
// ends in "Test", while "Latest" does not.
constexpr std::array<std::string_view, 3> kTestSuffixes{"Test", "Tests", "Spec"};

// Changes ASCII letters only, so the bytes of other UTF-8 characters stay as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <typename List>
bool holds(const List& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

void remove_all(std::vector<std::string>& list, const std::vector<std::string>& values) {
  std::erase_if(list, [&](const std::string& item) { return holds(values, item); });
}

void append_missing(std::vector<std::string>& list, const std::string& value) {
  if (!holds(list, value)) list.push_back(value);
}

}  // namespace

// Accepts a path by directory, by a whole word of the file name or by a capitalised suffix, in
// that order. "tests/helper.py" passes by its directory and "src/login_test.go" by its last word;
// "src/contest.py" fails, as "contest" is one word with no listed suffix.
bool is_issue_test_path(std::string_view raw) {
  const std::string_view path = text::trim(raw);
  if (path.empty() || path.find_first_of("!*?[]{}") != std::string_view::npos ||
      path.ends_with('/'))
    return false;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // An empty part comes from a leading or doubled "/"; the dot test turns away "." and ".." as
  // well as hidden names.
  for (std::string_view part : parts) {
    if (part.empty() || part.starts_with('.')) return false;
  }
  const std::string_view name = parts.back();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Stops before the last part, which is the file name and is judged by its words below.
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (holds(kTestDirectories, lower(parts[k]))) return true;
  }
  const std::string stem = lower(name.substr(0, dot));
  std::vector<std::string> words;
  std::string current;
  for (char c : stem) {
    if (c == '-' || c == '.' || c == '_') {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  // Only the outer words count: "test_login" and "login.spec" pass, "my_test_data" does not.
  if (!words.empty() && (holds(kTestWords, words.front()) || holds(kTestWords, words.back())))
    return true;
  const std::string_view written_stem = name.substr(0, dot);
  // The length test leaves at least one character before a four-letter suffix. A stem of several
  // words is not tried here.
  if (words.size() == 1 && written_stem.size() >= 5) {
    for (std::string_view suffix : kTestSuffixes) {
      if (written_stem.ends_with(suffix)) return true;
    }
  }
  return false;
}

Result<void> validate_issue_plan(WorkflowRun& run, const PlanValidator& validate_plan_contracts) {
  std::vector<Contract>& contracts = run.contracts;
  // Without an issue nothing is rewritten and the supplied validator is not called; the one rule
  // is that no contract expects failure.
  if (!run.issue) {
    if (std::any_of(contracts.begin(), contracts.end(),
                    [](const Contract& c) { return c.expect == Expect::fail; })) {
      return fail("Only a run started from an issue may plan a contract whose checks must fail");
    }
    return ok();
  }
  // Undo an earlier pass, so validating again collects no duplicates.
  if (run.issue_bound) {
    // Copied because the reset on the next line destroys the stored value, which the loop still
    // needs. The loop starts at 1, as the first contract is never added to.
    const IssueBound bound = *run.issue_bound;
    run.issue_bound.reset();
    for (std::size_t k = 1; k < contracts.size(); ++k) {
      remove_all(contracts[k].verification, {bound.command});
      remove_all(contracts[k].frozen_paths, bound.paths);
    }
  }
  if (contracts.empty()) return fail("An issue's plan needs a contract");
  const Contract& first = contracts.front();
  if (first.expect != Expect::fail) {
    return fail(
        "An issue's first contract must only write the failing test, with \"expect\": \"fail\"");
  }
  // Without a second contract, `contracts.back()` below would be the failing test's own contract.
  if (contracts.size() == 1) {
    return fail(
        "An issue's plan needs the failing test's contract and at least one contract that makes it "
        "pass");
  }
  for (std::size_t k = 1; k < contracts.size(); ++k) {
    if (contracts[k].expect == Expect::fail) {
      return fail("Only the first contract of an issue's plan may expect its checks to fail");
    }
  }
  if (first.verification.size() != 1) {
    return fail(fmt::format(
        "The failing test's contract runs exactly one verification command, the one that runs "
        "the test; it has {}",
        first.verification.size()));
  }
  for (const std::string& path : first.allowed_paths) {
    if (!is_issue_test_path(path)) {
      return fail(fmt::format(
          "The failing test's contract must name each test file exactly, under the repository's "
          "test naming, with no glob, directory or hidden path: {}",
          path));
    }
  }
  const std::string command = first.verification.front();
  const std::vector<std::string> paths = first.allowed_paths;
  for (std::size_t k = 1; k < contracts.size(); ++k) {
    for (const std::string& path : paths) append_missing(contracts[k].frozen_paths, path);
  }
  // With contracts A, B and C, both B and C get A's test paths as frozen, but only C gets the
  // command. B may therefore end with the test still failing.
  append_missing(contracts.back().verification, command);
  // Set before the validator runs, so that if it refuses the plan the next call still knows what
  // to remove.
  run.issue_bound = IssueBound{command, paths};
  return validate_plan_contracts(contracts);
}

}  // namespace quorvel::workflow::stages

/*
 * Reads a unified diff once, line by line, and gathers the added lines that belong to tests in the
 * listed paths. Each "+++ " header decides whether the lines after it count; for Rust sources that
 * are not test files by path, an added test attribute must first open a region. Accepted lines
 * collect in one entry per path under two size limits. At the end, entries without a test or
 * assertion line are dropped.
 */
#include "workflow/stages/added_tests.h"

#include <algorithm>

#include "base/text.h"
#include "workflow/stages/command_reports.h"

namespace quorvel::workflow::stages {
namespace {

constexpr std::size_t kMaxFiles = 4;
constexpr std::size_t kAnyLineBytes = 3000;
constexpr std::size_t kTestLineBytes = 6000;

bool has_test_or_assert_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    const auto line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (is_test_or_assert_line(line)) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// Indentation is ignored. Marks without a closing bracket also match attributes with arguments,
// such as "#[tokio::test(start_paused = true)]".
bool opens_test_region(std::string_view added) {
  const auto text = text::trim_start(added);
  for (std::string_view mark : {"#[test]", "#[tokio::test", "#[rstest", "#[cfg(test)]"}) {
    if (text.starts_with(mark)) return true;
  }
  return false;
}

struct Entry {
  TextPair pair;
  bool cut_marked = false;
};

}  // namespace

// Folder names must match whole: "src/tests/a.cpp" counts, "src/latest/a.cpp" does not. The last
// component is judged by the file name rules alone.
bool looks_like_test_file(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (slash != std::string_view::npos) {
    std::size_t start = 0;
    const std::string_view folders = path.substr(0, slash);
    while (start <= folders.size()) {
      const auto end = folders.find('/', start);
      const auto part = folders.substr(
          start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (part == "__tests__" || part == "tests" || part == "test" || part == "spec") return true;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  if (name.find(".test.") != std::string_view::npos ||
      name.find(".spec.") != std::string_view::npos)
    return true;
  if (name.ends_with("_test.go") || name.ends_with("_test.py")) return true;
  return name.starts_with("test_") && name.ends_with(".py");
}

std::vector<TextPair> collect_added_tests(std::string_view diff,
                                          const std::vector<std::string>& paths) {
  std::vector<Entry> entries;
  std::string current;
  bool taken = false;
  bool test_file = false;
  bool in_region = false;
  std::size_t start = 0;
  while (start < diff.size()) {
    const auto end = diff.find('\n', start);
    const std::string_view line =
        diff.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? diff.size() : end + 1;
    // Tested before the '+' check below, which would otherwise take the header for an added line.
    if (line.starts_with("+++ ")) {
      const auto rest = line.substr(4);
      // Drops the diff's side prefix, so "b/src/x.rs" becomes "src/x.rs" and can equal an entry of
      // `paths`.
      const auto slash = rest.find('/');
      current =
          slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
      test_file = looks_like_test_file(current);
      taken = std::find(paths.begin(), paths.end(), current) != paths.end() &&
              (test_file || current.ends_with(".rs"));
      in_region = false;
      continue;
    }
    if (!taken) continue;
    if (line.starts_with("@@")) {
      // A Rust region lasts to the end of its hunk at most; the next hunk needs an added attribute
      // of its own.
      in_region = false;
      continue;
    }
    if (line.empty() || !line.starts_with('+')) continue;
    const auto added = line.substr(1);
    if (!test_file) {
      if (!in_region && opens_test_region(added)) in_region = true;
      if (!in_region) continue;
    }
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const Entry& e) { return e.pair.first == current; });
    if (entry == entries.end()) {
      // A fifth file is skipped, while the four already held go on growing.
      if (entries.size() == kMaxFiles) continue;
      entries.push_back({{current, {}}, false});
      entry = entries.end() - 1;
    }
    auto& text = entry->pair.second;
    // Below 3000 bytes any added line is kept; from there to 6000 only test or assertion lines
    // are, after a single ellipsis line marking the gap. Size is checked before appending, so the
    // last line may pass the limit.
    if (text.size() < kAnyLineBytes) {
      text.append(added).push_back('\n');
    } else if (text.size() < kTestLineBytes && is_test_or_assert_line(added)) {
      if (!entry->cut_marked) {
        text += "\xE2\x80\xA6\n";
        entry->cut_marked = true;
      }
      text.append(added).push_back('\n');
    }
  }
  std::vector<TextPair> tests;
  for (auto& entry : entries) {
    if (has_test_or_assert_line(entry.pair.second)) tests.push_back(std::move(entry.pair));
  }
  return tests;
}

}  // namespace quorvel::workflow::stages

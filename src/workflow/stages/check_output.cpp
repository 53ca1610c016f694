/*
 * Reads captured runner output in two independent ways. For names, the text is split into lines,
 * each line is cleared of terminal codes and trimmed, name_in_line recognises the runner's form,
 * and add_failing_name normalises the result and drops repeats. For the count, the whole text is
 * cut into words and the numbers beside summary words are compared. Splitting and word cutting
 * return views into the caller's text, which must outlive them.
 */
#include "workflow/stages/check_output.h"

#include <array>
#include <charconv>

#include "base/text.h"

namespace quorvel::workflow::stages {
namespace {

constexpr std::size_t kMaxNameBytes = 299;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_ascii_end(std::string_view text) { return text::trim_end(text); }

// The text up to the first two consecutive spaces.
std::string_view before_double_space(std::string_view text) {
  return text.substr(0, text.find("  "));
}

// Leading spaces are skipped; text of spaces alone gives an empty view.
std::string_view first_word(std::string_view text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  text = text.substr(start);
  return text.substr(0, text.find(' '));
}

// Expects a trimmed line, since most forms are anchored at its start or end. The first matching
// form wins, and the result is a view into the line.
std::optional<std::string_view> name_in_line(std::string_view line) {
  // The " > " is required, so a line naming only a file, such as "FAIL a.test.ts", is not taken as
  // a test.
  if (line.starts_with("FAIL ") && line.substr(5).find(" > ") != std::string_view::npos) {
    return line.substr(5);
  }
  // The offsets are UTF-8 byte lengths plus the space: this mark takes two bytes, the three marks
  // below take three each.
  if (line.starts_with("\xC3\x97 ")) return before_double_space(line.substr(3));  // ×
  if (line.starts_with("\xE2\x9C\x97 ") || line.starts_with("\xE2\x9C\x95 ")) {   // ✗ ✕
    return before_double_space(line.substr(4));
  }
  // The same bullet also heads "Console" sections, which are not tests.
  if (line.starts_with("\xE2\x97\x8F ") && !line.substr(4).starts_with("Console")) {  // ●
    return line.substr(4);
  }
  if (line.starts_with("FAILED ")) {
    const std::string_view rest = line.substr(7);
    // "FAILED t.py::test_a - assert 1" gives "t.py::test_a"; without " - " the whole rest is the
    // name.
    return rest.substr(0, rest.find(" - "));
  }
  constexpr std::string_view kRustFailed = " ... FAILED";
  // 16 is the prefix (5) plus the suffix (11). In "test ... FAILED", 15 bytes long, both match by
  // sharing one space, and the length below would wrap around without this check.
  if (line.size() >= 16 && line.starts_with("test ") && line.ends_with(kRustFailed)) {
    return line.substr(5, line.size() - 5 - kRustFailed.size());
  }
  // "--- FAIL: TestAdd (0.00s)" gives "TestAdd".
  if (line.size() >= 10 && line.starts_with("--- FAIL: ")) return first_word(line.substr(10));
  if (line.ends_with(" FAILED")) {
    const std::string_view before = line.substr(0, line.size() - 7);
    if (before.find(" > ") != std::string_view::npos) return before;
  }
  // Cuts at the first colon of the word: "[ERROR]   AppTest.adds:12 expected" gives
  // "AppTest.adds".
  if (line.size() >= 10 && line.starts_with("[ERROR]   ")) {
    const std::string_view word = first_word(line.substr(10));
    return word.substr(0, word.find(':'));
  }
  // Numbered list form: "3) tests::adds" gives "tests::adds". At least one digit must stand before
  // the bracket, and the "::" keeps ordinary numbered lists out.
  const std::size_t paren = line.find(") ");
  if (paren != std::string_view::npos && paren > 0) {
    bool digits = true;
    for (std::size_t k = 0; k < paren; ++k) digits = digits && is_digit(line[k]);
    const std::string_view after = line.substr(paren + 2);
    if (digits && after.find("::") != std::string_view::npos) return first_word(after);
  }
  return std::nullopt;
}

// Count words: split at Unicode white space and at , . ; |
std::vector<std::string_view> count_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    // Advances by at least one byte, so the loop ends even if decode reports a length of zero.
    const std::size_t length = std::max<std::size_t>(1, text::decode(text, pos, c));
    const bool separator = c == ',' || c == '.' || c == ';' || c == '|' || text::is_whitespace(c);
    if (separator) {
      if (pos > start) words.push_back(text.substr(start, pos - start));
      start = pos + length;
    }
    pos += length;
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

// Accepts digits with at most one leading "+". A value too large for 64 bits gives nothing instead
// of a wrapped number.
std::optional<std::uint64_t> number_word(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  for (char c : word) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// Only the first argument is folded, so the second must already be lower case.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[k]) return false;
  }
  return true;
}

}  // namespace

std::string strip_terminal_codes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t k = 0;
  while (k < line.size()) {
    if (line[k] != '\x1b') {
      out.push_back(line[k++]);
      continue;
    }
    // For an escape followed by "[31mFAIL", this skips "[31", the next step drops the "m", and
    // "FAIL" remains.
    ++k;
    while (k < line.size() && !is_ascii_letter(line[k])) ++k;
    if (k < line.size()) ++k;
  }
  return out;
}

// An empty line between two feeds is kept as an empty view; empty text gives no lines.
std::vector<std::string_view> split_check_lines(std::string_view text, bool keep_returns) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, feed - start);
    if (!keep_returns && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = feed + 1;
  }
  return lines;
}

bool is_duration_text(std::string_view text) {
  text = text::trim(text);
  std::size_t k = 0;
  bool digit = false;
  while (k < text.size() && (is_digit(text[k]) || text[k] == '.')) {
    digit = digit || is_digit(text[k]);
    ++k;
  }
  // Dots alone are not a number, and a number without a unit fails the comparison below: "1.5s"
  // and "12 ms" pass, "12" does not.
  if (!digit) return false;
  std::string_view unit = text::trim_start(text.substr(k));
  static constexpr std::array<std::string_view, 8> kUnits{"s",  "m",   "ms",        "us",
                                                          "ns", "sec", "\xC2\xB5s", "secs"};
  for (std::string_view u : kUnits) {
    if (unit == u) return true;
  }
  return false;
}

void add_failing_name(std::vector<std::string>& names, std::string_view raw) {
  std::string_view name = text::trim(raw);
  const std::size_t open = name.rfind('(');
  // The closing bracket lies after the opening one, so the length between them cannot go below
  // zero. "adds (12 ms)" becomes "adds", while "adds (slow)" keeps its brackets.
  if (name.ends_with(')') && open != std::string_view::npos &&
      is_duration_text(name.substr(open + 1, name.size() - open - 2))) {
    name = trim_ascii_end(name.substr(0, open));
  } else if (const std::size_t space = name.rfind(' ');
             space != std::string_view::npos && is_duration_text(name.substr(space + 1))) {
    name = trim_ascii_end(name.substr(0, space));
  }
  while (!name.empty() && (name.back() == ':' || name.back() == '.')) name.remove_suffix(1);
  // Checked after the trimming, so the limit applies to the normalised name.
  if (name.empty() || name.size() > kMaxNameBytes) return;
  for (const std::string& known : names) {
    if (known == name) return;
  }
  names.emplace_back(name);
}

std::vector<std::string> failing_test_names(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view raw_line : split_check_lines(text)) {
    const std::string stripped = strip_terminal_codes(raw_line);
    // Trimmed after the codes are removed, because a code can stand before the indentation. The
    // name points into `stripped`, so it has to be copied into the list within this iteration.
    if (auto name = name_in_line(text::trim(stripped))) add_failing_name(names, *name);
  }
  return names;
}

// "2 failed, 10 passed" gives 2, and a text with both "1 failed" and "3 failed" gives 3. No stated
// count gives nothing, which callers can tell apart from a stated 0.
std::optional<std::uint64_t> reported_failure_count(std::string_view text) {
  const std::vector<std::string_view> words = count_words(text);
  std::optional<std::uint64_t> best;
  const auto consider = [&](std::string_view word) {
    if (auto value = number_word(word); value && (!best || *value > *best)) best = value;
  };
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k > 0 && equals_ascii_case_insensitive(words[k], "failed")) consider(words[k - 1]);
    // The colon is not a word separator, so it is still attached here and the number is the
    // following word.
    if ((words[k] == "Failures:" || words[k] == "failures:") && k + 1 < words.size()) {
      consider(words[k + 1]);
    }
  }
  return best;
}

}  // namespace quorvel::workflow::stages

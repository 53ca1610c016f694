/*
 * Two separate line readers built on text matching. detect_missing_command looks for phrases that
 * shells and tools print when a program is absent, and name_before then takes the program's name
 * from the text left of the phrase. is_test_or_assert_line looks for markers of test code, with
 * is_called_word handling words too short for a plain search.
 */
#include "workflow/stages/command_reports.h"

#include <glib.h>

#include <array>

#include "base/text.h"
#include "workflow/stages/check_output.h"

namespace quorvel::workflow::stages {
namespace {

// The phrase must be lower case, because it is searched in a lowered copy of the line. The
// separators are the characters that end the name on its left.
struct ReportPhrase {
  std::string_view phrase;
  std::string_view separators;
};

constexpr std::array<ReportPhrase, 3> kReportPhrases{{
    {": command not found", " :`'"},
    {" is not on path", " `'"},
    {" not found on path", " `'"},
}};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::optional<std::string> name_before(std::string_view line, std::size_t at,
                                       std::string_view separators) {
  std::string_view before = line.substr(0, at);
  // Closing quotes go first, so that in "`foo` is not on PATH" the last separator found is the
  // opening quote and not the closing one.
  while (!before.empty() &&
         (before.back() == '"' || before.back() == '\'' || before.back() == '`')) {
    before.remove_suffix(1);
  }
  // The last piece; a separator at the very end leaves the piece before it.
  while (!before.empty() && separators.find(before.back()) != std::string_view::npos)
    before.remove_suffix(1);
  const std::size_t cut = before.find_last_of(separators);
  std::string_view piece = cut == std::string_view::npos ? before : before.substr(cut + 1);
  while (!piece.empty() && !is_name_char(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && !is_name_char(piece.back())) piece.remove_suffix(1);
  // Only punctuation was left; the caller then tries its next phrase.
  if (piece.empty()) return std::nullopt;
  return std::string(piece);
}

bool is_identifier_char_before(std::string_view line, std::size_t end) {
  if (end == 0) return false;
  const char last = line[end - 1];
  if (static_cast<unsigned char>(last) < 0x80) {
    // "$" and "." count as part of an identifier, so the "it" in "suite.it(" is not a word of its
    // own.
    return (last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z') ||
           (last >= '0' && last <= '9') || last == '$' || last == '.' || last == '_';
  }
  std::size_t lead = end - 1;
  // Steps back over at most three continuation bytes to the start of the character, as a UTF-8
  // character has at most four bytes. A letter such as "é" before the word then counts as part of
  // it; malformed bytes do not.
  while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(line[lead]) & 0xC0) == 0x80)
    --lead;
  const std::string_view sequence = line.substr(lead, end - lead);
  if (!text::is_valid_utf8(sequence)) return false;
  char32_t c = 0;
  text::decode(sequence, 0, c);
  return g_unichar_isalnum(static_cast<gunichar>(c));
}

}  // namespace

std::optional<std::string> detect_missing_command(std::string_view text) {
  for (std::string_view line : split_check_lines(text)) {
    std::string lowered(line);
    // Changes ASCII letters only, which keeps every byte offset the same. The position found in
    // the copy can therefore be used on the original line, and the name keeps its case.
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const ReportPhrase& report : kReportPhrases) {
      const std::size_t at = lowered.find(report.phrase);
      // Earlier lines win over later ones, and within a line the phrases are tried in table order.
      if (at == std::string::npos) continue;
      if (auto name = name_before(line, at, report.separators)) return name;
    }
  }
  return std::nullopt;
}

// Goes through every occurrence, not just the first: in "exit(it(" the first "it" follows an "x"
// and is passed over, the second follows a bracket and matches.
bool is_called_word(std::string_view line, std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t at = line.find(word); at != std::string_view::npos;
       at = line.find(word, at + 1)) {
    const std::size_t after = at + word.size();
    // The dot admits forms such as "it.only(" and "test.each(".
    if (after >= line.size() || (line[after] != '(' && line[after] != '.')) continue;
    if (!is_identifier_char_before(line, at)) return true;
  }
  return false;
}

bool is_test_or_assert_line(std::string_view line) {
  static constexpr std::array<std::string_view, 10> kDeclarations{
      "def test", "func Test",     "@Test",    "@ParameterizedTest",
      "#[test]",  "#[tokio::test", "#[rstest", "function test",
      "#[Test]",  "@test"};
  // Case-sensitive and matched anywhere in the line, so "assert" also covers "assertEquals(".
  static constexpr std::array<std::string_view, 10> kAssertions{
      "expect(", "assert",   "t.Fatal", "t.Error", "require.",
      "toBe(",   "toEqual(", "Equal(",  "verify(", "raises("};
  for (std::string_view marker : kDeclarations) {
    if (line.find(marker) != std::string_view::npos) return true;
  }
  // A plain search for these words would also hit "exit(" and "latest(".
  if (is_called_word(line, "it") || is_called_word(line, "test")) return true;
  for (std::string_view marker : kAssertions) {
    if (line.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace quorvel::workflow::stages

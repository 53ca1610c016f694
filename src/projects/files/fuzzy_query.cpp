/*
 * Turns the finder's query text into terms and scores one path against them. The parser settles
 * each term's kind, sign and case rule; score_path then scores term by term, stops at the first
 * that rules the path out, and adds up the rest. Matching relies on the parser's guarantees: term
 * text is not empty, and is lower case unless the term is case sensitive. The scratch rows kept
 * between calls belong to one thread each, so concurrent searches do not disturb each other.
 */
#include "projects/files/fuzzy_query.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace quorvel::projects {
namespace {

// A further letter earns at least kMatchScore and loses at most kMaxGapPenalty, so it adds 4 or
// more; keep the cap below the match score or longer matches could score less. A gap of eight
// letters costs 4 + 8 = 12, and a wider one costs no more.
constexpr std::int32_t kMatchScore = 16;
constexpr std::int32_t kRunBonus = 12;
constexpr std::int32_t kWordStartBonus = 10;
constexpr std::int32_t kNameStartBonus = 14;
constexpr std::int32_t kInNameBonus = 2;
constexpr std::int32_t kGapStartPenalty = 4;
constexpr std::int32_t kGapPenalty = 1;
constexpr std::int32_t kMaxGapPenalty = 12;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the path's letter is lowered, so a query letter left in upper case matches nothing when
// case_sensitive is false.
bool same(char path_char, char query_char, bool case_sensitive) {
  return case_sensitive ? path_char == query_char : lower(path_char) == query_char;
}

bool is_separator(char c) { return c == '/' || c == '_' || c == '-' || c == '.' || c == ' '; }

// A capital right after a small letter also starts a word: the B of fooBar does, the S of
// HTTPServer does not.
bool word_start(std::string_view path, std::size_t at) {
  if (at == 0) return true;
  const char before = path[at - 1];
  const char here = path[at];
  if (is_separator(before)) return !is_separator(here);
  return before >= 'a' && before <= 'z' && here >= 'A' && here <= 'Z';
}

std::size_t find_text(std::string_view path, std::string_view text, bool case_sensitive,
                      std::size_t from = 0) {
  if (text.size() > path.size()) return std::string_view::npos;
  for (std::size_t at = from; at + text.size() <= path.size(); ++at) {
    std::size_t i = 0;
    while (i < text.size() && same(path[at + i], text[i], case_sensitive)) ++i;
    if (i == text.size()) return at;
  }
  return std::string_view::npos;
}

// The two start bonuses do not add up: the name's first letter gets 2 + 14 = 16, a later word
// start in the name 2 + 10 = 12, and one in a folder 10.
std::int32_t position_bonus(std::string_view path, std::size_t at, std::size_t name_start) {
  std::int32_t bonus = at >= name_start ? kInNameBonus : 0;
  if (at == name_start) {
    bonus += kNameStartBonus;
  } else if (word_start(path, at)) {
    bonus += kWordStartBonus;
  }
  return bonus;
}

// The letters in order, scored by the best of all placements: a quick
// subsequence test rejects most paths, then a dynamic programme over
// (query letter, path position) finds the placement with the most bonuses.
// A gap costs kGapStartPenalty plus one a letter, at most kMaxGapPenalty, so
// the best predecessor is the better of a decaying running value and the
// best earlier score less the cap.
std::optional<std::int32_t> fuzzy_score(const QueryTerm& term, std::string_view path,
                                        std::size_t name_start) {
  const std::string_view text = term.text;
  const std::size_t n = path.size();
  std::size_t first = n;
  for (std::size_t i = 0, at = 0; i < text.size(); ++at) {
    if (at >= n) return std::nullopt;
    if (same(path[at], text[i], term.case_sensitive)) {
      if (i == 0) first = at;
      ++i;
    }
  }
  // Half of INT32_MIN leaves room to subtract penalties without overflow, which is why the tests
  // below take anything up to kNone / 2 as no placement.
  constexpr std::int32_t kNone = INT32_MIN / 2;
  thread_local std::vector<std::int32_t> previous_row, row;
  previous_row.assign(n, kNone);
  row.assign(n, kNone);
  for (std::size_t j = first; j < n; ++j) {
    if (same(path[j], text[0], term.case_sensitive)) {
      previous_row[j] = kMatchScore + position_bonus(path, j, name_start);
    }
  }
  // previous_row[j] is the best score of the letters so far with the last of them at j. For ab on
  // a/b, the a scores 16 + 10 = 26; the b takes 26 - 5 across the one-letter gap and adds 16 + 16,
  // giving 53.
  for (std::size_t i = 1; i < text.size(); ++i) {
    std::fill(row.begin(), row.end(), kNone);
    std::int32_t decaying = kNone;  // max of M[k] - 4 - (j - k - 1) for k < j - 1
    std::int32_t best = kNone;      // max of M[k] for k < j - 1
    for (std::size_t j = first + i; j < n; ++j) {
      // Position j - 2 is the nearest that leaves a gap; j - 1 is a run, handled below. This comes
      // before the letter test so that positions without a match still widen the gap.
      if (j >= 2) {
        const std::int32_t candidate = previous_row[j - 2];
        decaying = std::max(decaying - kGapPenalty, candidate - kGapStartPenalty - kGapPenalty);
        best = std::max(best, candidate);
      }
      if (!same(path[j], text[i], term.case_sensitive)) continue;
      std::int32_t from = std::max(decaying, best - kMaxGapPenalty);
      if (previous_row[j - 1] > kNone) from = std::max(from, previous_row[j - 1] + kRunBonus);
      if (from <= kNone / 2) continue;
      row[j] = from + kMatchScore + position_bonus(path, j, name_start);
    }
    std::swap(row, previous_row);
  }
  const std::int32_t score = *std::ranges::max_element(previous_row);
  if (score <= kNone / 2) return std::nullopt;
  return score;
}

std::optional<std::int32_t> term_score(const QueryTerm& term, std::string_view path,
                                       std::size_t name_start) {
  const std::string_view text = term.text;
  switch (term.kind) {
    case TermKind::kFuzzy:
      return fuzzy_score(term, path, name_start);
    case TermKind::kExact: {
      const std::size_t at = find_text(path, text, term.case_sensitive);
      if (at == std::string_view::npos) return std::nullopt;
      return static_cast<std::int32_t>(text.size()) * (kMatchScore + kRunBonus) +
             position_bonus(path, at, name_start);
    }
    case TermKind::kPrefix:
      if (find_text(path.substr(0, text.size()), text, term.case_sensitive) != 0) {
        return std::nullopt;
      }
      return static_cast<std::int32_t>(text.size()) * (kMatchScore + kRunBonus);
    case TermKind::kSuffix: {
      if (text.size() > path.size()) return std::nullopt;
      const std::size_t at = path.size() - text.size();
      if (find_text(path, text, term.case_sensitive, at) != at) return std::nullopt;
      return static_cast<std::int32_t>(text.size()) * (kMatchScore + kRunBonus);
    }
  }
  return std::nullopt;
}

}  // namespace

FileQuery parse_file_query(std::string_view text) {
  FileQuery query;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    std::string_view word = text.substr(at, end - at);
    at = end;
    QueryTerm term;
    if (word.starts_with('!')) {
      term.negated = true;
      term.kind = TermKind::kExact;
      word.remove_prefix(1);
    }
    if (word.starts_with('\'')) {
      term.kind = TermKind::kExact;
      word.remove_prefix(1);
    } else if (word.starts_with('^')) {
      term.kind = TermKind::kPrefix;
      word.remove_prefix(1);
    } else if (word.size() > 1 && word.ends_with('$')) {
      // The size test keeps a lone $ as a letter to look for. The marks are alternatives, so ^abc$
      // is the prefix abc$, dollar sign included.
      term.kind = TermKind::kSuffix;
      word.remove_suffix(1);
    }
    // Drops a mark with nothing after it, such as a lone !, and the empty word left by trailing
    // blanks.
    if (word.empty()) continue;
    term.case_sensitive = std::ranges::any_of(word, [](char c) { return c >= 'A' && c <= 'Z'; });
    term.text = term.case_sensitive ? std::string(word) : std::string();
    if (!term.case_sensitive) {
      for (char c : word) term.text.push_back(lower(c));
    }
    query.terms.push_back(std::move(term));
  }
  return query;
}

std::optional<std::int32_t> score_path(const FileQuery& query, std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  std::int32_t total = 0;
  for (const QueryTerm& term : query.terms) {
    const auto score = term_score(term, path, name_start);
    if (term.negated) {
      // A negated term only excludes: it adds no score, so a query of negated terms alone gives 0
      // to the paths it lets through.
      if (score) return std::nullopt;
      continue;
    }
    if (!score) return std::nullopt;
    total += *score;
  }
  return total;
}

}  // namespace quorvel::projects

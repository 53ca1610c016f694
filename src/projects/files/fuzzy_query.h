// The file finder's query language and its fuzzy scoring. A query is terms
// separated by blanks, and a path matches when every term does:
//   abc     fuzzy: the letters in order, anywhere in the path
//   'abc    the exact text
//   ^abc    the path begins with the text;  abc$  it ends with it
//   !abc    the path does not contain the text (also !^abc, !abc$)
// A term with no capital letter matches either case; one with a capital
// matches case exactly. Scores favour runs of letters, letters at the start
// of a word or of the file name, and short gaps.
//
// Threads: a parsed query is immutable and may be shared by any number of
// searching threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::projects {

enum class TermKind { kFuzzy, kExact, kPrefix, kSuffix };

struct QueryTerm {
  std::string text;
  TermKind kind = TermKind::kFuzzy;
  bool negated = false;
  bool case_sensitive = false;
  friend bool operator==(const QueryTerm&, const QueryTerm&) = default;
};

struct FileQuery {
  std::vector<QueryTerm> terms;  // empty: every path matches with score 0
};

FileQuery parse_file_query(std::string_view text);

// The score of `path` under the query (higher is better), or none.
std::optional<std::int32_t> score_path(const FileQuery& query, std::string_view path);

}  // namespace quorvel::projects

// The host side of a repository's REVIEW.md path lists: which patterns of a
// list are accepted (refusals become warnings), the matcher that finds the
// pattern covering a path, the lines for sensitive changed paths and the
// REVIEW.md note of a seat's brief. The guide is data: it only adds
// warnings, evidence lines and words a seat reads.
//
// Pure; a built matcher may be shared between threads.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workflow/records/evidence.h"
#include "workflow/stages/path_glob.h"

namespace quorvel::workflow::stages {

inline constexpr std::size_t kMaxPatternsPerList = 50;
inline constexpr std::size_t kMaxPatternChars = 200;

// The accepted patterns of the list `name` ("sensitive", "low" or "skip"),
// in order; one warning per refusal is appended to `warnings`.
std::vector<std::string> parse_sensitive_patterns(const nlohmann::json& review,
                                                  std::string_view name,
                                                  std::vector<std::string>& warnings);

struct PathMatcher {
  struct Literal {
    std::string base;
    std::string pattern;
  };
  std::vector<Literal> literals;
  std::vector<std::string> glob_sources;
  std::vector<PathGlob> globs;
};

PathMatcher build_path_matcher(const std::vector<std::string>& patterns);

// The covering pattern as listed: literals first (the path itself or below
// it), then the first glob that matches the whole path.
std::optional<std::string> match_sensitive_path(const PathMatcher& matcher, std::string_view path);

// (path, "{path}, which REVIEW.md marks sensitive ({pattern})") per covered path.
std::vector<std::pair<std::string, std::string>> sensitive_path_lines(
    const std::vector<std::string>& paths, const PathMatcher& matcher);

// The first 20 items as code spans, then "and {} more".
std::string join_code_spans(const std::vector<std::string>& items);

// The policy a run is reviewed under, from the "review" object of an
// inspection: failure lines and warnings redacted and cut, each path list
// read by `parse_sensitive_patterns`, at most 10 distinct warnings.
ReviewPolicy review_policy_from_inspection(const nlohmann::json& review);

// "\n\n" and the REVIEW.md section of a brief, or an empty text.
std::string sensitive_paths_note(const ReviewPolicy& policy,
                                 const std::optional<std::vector<std::string>>& changed_paths);

}  // namespace quorvel::workflow::stages

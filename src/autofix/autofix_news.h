// What is new on a watched pull request since the watch last looked, and
// the message that tells the session's agent. Failing checks are keyed by
// head commit and check name (a new commit that fails again is news again),
// comments by their address, merge conflicts by head commit. The comments
// that exist when a watch starts are only recorded. A reviewer's words
// reach the agent only inside a marked quote whose opening marks cannot be
// forged, and only from the repository's owners, members and
// collaborators, never the pull request's own author.
//
// Threads: pure functions; any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "projects/github/pull_request_queries.h"

namespace quorvel::autofix {

inline constexpr std::size_t kQuotedCommentChars = 1500;

struct Seen {
  std::set<std::string> failing;     // "<head commit>:<check name>"
  std::set<std::string> comments;    // comment addresses
  std::set<std::string> conflicted;  // head commits
  friend bool operator==(const Seen&, const Seen&) = default;
};

namespace news {
struct FailingCheck {
  std::string name;
  std::optional<std::string> url;
};
struct Comment {
  std::string author;
  std::string body;  // prepared for quoting
  std::string url;
  std::optional<std::string> path;
};
struct MergeConflict {
  std::string base_branch;
};
}  // namespace news

using AutofixNews = std::variant<news::FailingCheck, news::Comment, news::MergeConflict>;

struct DetectedNews {
  Seen seen;
  std::vector<AutofixNews> items;
};

DetectedNews detect_autofix_news(const projects::PullRequestDetail& row,
                                 const std::optional<Seen>& previous);
// Cut to 1500 characters (then "…"), every "<<<" made "‹‹‹".
std::string prepare_comment_body(std::string_view body);
std::string compose_autofix_message(const projects::PullRequestDetail& row,
                                    const std::vector<AutofixNews>& items);
// "a failed check and 2 new comments and a merge conflict".
std::string summarize_autofix_news(const std::vector<AutofixNews>& items);

}  // namespace quorvel::autofix

// What GitHub says of a project's pull requests, read through `gh api
// graphql` with the workspace's account: the marks of a whole repository
// (open and merged pull requests, one small record each, for the session
// list) and every pull request of one branch with its conversation and the
// checks of its last commit. Nothing here changes anything on GitHub.
//
// GitHub's answers are read strictly: a repeated key, a value of the wrong
// type or a pull request without "number" makes the whole answer
// unreadable. Threads: any; the runs block the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "platform/command/command.h"
#include "projects/github/github_account.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::projects {

// A GraphQL connection: its total and its nodes.
template <typename T>
struct Nodes {
  std::optional<std::int32_t> total_count;
  std::optional<std::vector<T>> nodes;
};
template <typename T>
constexpr auto json_schema(json::For<Nodes<T>>) {
  return json::record<Nodes<T>>("Nodes", json::optional("totalCount", &Nodes<T>::total_count),
                                json::optional("nodes", &Nodes<T>::nodes));
}

struct GraphQlError {
  std::string message;
};
constexpr auto json_schema(json::For<GraphQlError>) {
  return json::record<GraphQlError>("GraphQlError",
                                    json::defaulted("message", &GraphQlError::message));
}

// One check of a status rollup, by its "__typename".
namespace check {
struct StatusContext {
  std::string context;
  std::string state;
  std::optional<std::string> target_url;
  std::optional<std::string> avatar_url;
};
struct RawWorkflow {
  std::string name;
};
struct RawWorkflowRun {
  std::optional<RawWorkflow> workflow;
};
struct RawApp {
  std::optional<std::string> logo_url;
};
struct RawCheckSuite {
  std::optional<RawWorkflowRun> workflow_run;
  std::optional<RawApp> app;
};
struct CheckRun {
  std::string name;
  std::string status;
  std::optional<std::string> conclusion;
  std::optional<std::string> details_url;
  std::optional<RawCheckSuite> check_suite;
};
struct Unknown {};
constexpr auto json_schema(json::For<StatusContext>) {
  return json::record<StatusContext>("StatusContext",
                                     json::defaulted("context", &StatusContext::context),
                                     json::defaulted("state", &StatusContext::state),
                                     json::optional("targetUrl", &StatusContext::target_url),
                                     json::optional("avatarUrl", &StatusContext::avatar_url));
}
constexpr auto json_schema(json::For<RawWorkflow>) {
  return json::record<RawWorkflow>("RawWorkflow", json::defaulted("name", &RawWorkflow::name));
}
constexpr auto json_schema(json::For<RawWorkflowRun>) {
  return json::record<RawWorkflowRun>("RawWorkflowRun",
                                      json::optional("workflow", &RawWorkflowRun::workflow));
}
constexpr auto json_schema(json::For<RawApp>) {
  return json::record<RawApp>("RawApp", json::optional("logoUrl", &RawApp::logo_url));
}
constexpr auto json_schema(json::For<RawCheckSuite>) {
  return json::record<RawCheckSuite>("RawCheckSuite",
                                     json::optional("workflowRun", &RawCheckSuite::workflow_run),
                                     json::optional("app", &RawCheckSuite::app));
}
constexpr auto json_schema(json::For<CheckRun>) {
  return json::record<CheckRun>("CheckRun", json::defaulted("name", &CheckRun::name),
                                json::defaulted("status", &CheckRun::status),
                                json::optional("conclusion", &CheckRun::conclusion),
                                json::optional("detailsUrl", &CheckRun::details_url),
                                json::optional("checkSuite", &CheckRun::check_suite));
}
using RawCheck = std::variant<StatusContext, CheckRun, Unknown>;
constexpr auto json_schema(json::For<RawCheck>) {
  return json::tagged<RawCheck>("RawCheck", "__typename",
                                json::alternative<StatusContext>("StatusContext", "StatusContext"),
                                json::alternative<CheckRun>("CheckRun", "CheckRun"),
                                json::fallback<Unknown>("Unknown", "Unknown"));
}
}  // namespace check
using check::RawCheck;

struct RawRollup {
  std::optional<std::string> state;
  std::optional<Nodes<RawCheck>> contexts;
};
struct RawCommit {
  std::optional<RawRollup> status_check_rollup;
};
struct RawCommitNode {
  std::optional<RawCommit> commit;
};
constexpr auto json_schema(json::For<RawRollup>) {
  return json::record<RawRollup>("RawRollup", json::optional("state", &RawRollup::state),
                                 json::optional("contexts", &RawRollup::contexts));
}
constexpr auto json_schema(json::For<RawCommit>) {
  return json::record<RawCommit>(
      "RawCommit", json::optional("statusCheckRollup", &RawCommit::status_check_rollup));
}
constexpr auto json_schema(json::For<RawCommitNode>) {
  return json::record<RawCommitNode>("RawCommitNode",
                                     json::optional("commit", &RawCommitNode::commit));
}

// "RUNNING", "FAILING" or "CLEAR", from the rollup of the last commit.
std::string_view rollup_checks_state(const std::optional<Nodes<RawCommitNode>>& commits);

// The error of the read commands: {"kind": ..., "detail": ...}.
enum class GithubQueryKind { kNoCli, kNotAuthenticated, kNoRemote, kNotGithub, kNoAccess, kOther };
struct GithubQueryError {
  GithubQueryKind kind = GithubQueryKind::kOther;
  std::optional<std::string> detail;
  friend bool operator==(const GithubQueryError&, const GithubQueryError&) = default;
};
constexpr auto json_schema(json::For<GithubQueryKind>) {
  return json::string_enum<GithubQueryKind>(
      "GithubQueryKind", {{GithubQueryKind::kNoCli, "no_cli"},
                          {GithubQueryKind::kNotAuthenticated, "not_authenticated"},
                          {GithubQueryKind::kNoRemote, "no_remote"},
                          {GithubQueryKind::kNotGithub, "not_github"},
                          {GithubQueryKind::kNoAccess, "no_access"},
                          {GithubQueryKind::kOther, "other"}});
}
constexpr auto json_schema(json::For<GithubQueryError>) {
  return json::record<GithubQueryError>(
      "GithubQueryError", json::required("kind", &GithubQueryError::kind),
      json::optional("detail", &GithubQueryError::detail).omit_when_none());
}
// "not_github" when no remote is a GitHub repository (gh's sentence for it
// also names `gh auth login`, so it is told apart first).
GithubQueryError classify_gh_failure(std::string_view sentence);
// A failed gh read as the command's error: the error object's JSON text.
Error github_query_error(const Error& error);

// One pull request of the session list's marks.
struct PrMark {
  std::uint64_t number = 0;
  std::string head_ref_name;
  bool is_draft = false;
  std::string state;
  std::string checks_state;
  std::optional<std::string> mergeable;
  std::optional<std::string> merge_state_status;
};
constexpr auto json_schema(json::For<PrMark>) {
  return json::record<PrMark>("PrMark", json::required("number", &PrMark::number),
                              json::required("headRefName", &PrMark::head_ref_name),
                              json::required("isDraft", &PrMark::is_draft),
                              json::required("state", &PrMark::state),
                              json::required("checksState", &PrMark::checks_state),
                              json::optional("mergeable", &PrMark::mergeable),
                              json::optional("mergeStateStatus", &PrMark::merge_state_status));
}

// The marks from `gh`'s output of the marks query; the error sentence when
// it does not read or GitHub answered with errors.
Result<std::vector<PrMark>> read_pr_marks(std::string_view output);

// One check of a pull request's last commit.
struct PullRequestCheck {
  std::string name;
  std::string state;
  std::optional<std::string> url;
  std::optional<std::string> workflow;
  std::optional<std::string> avatar;
};
constexpr auto json_schema(json::For<PullRequestCheck>) {
  return json::record<PullRequestCheck>("PullRequestCheck",
                                        json::required("name", &PullRequestCheck::name),
                                        json::required("state", &PullRequestCheck::state),
                                        json::optional("url", &PullRequestCheck::url),
                                        json::optional("workflow", &PullRequestCheck::workflow),
                                        json::optional("avatar", &PullRequestCheck::avatar));
}

// One entry of a pull request's conversation; reviews hold their threads,
// threads their replies.
struct ReviewComment {
  std::string author;
  std::optional<std::string> avatar;
  std::string body;
  std::string created_at;
  std::string url;
  std::string kind;
  std::optional<std::string> path;
  bool resolved = false;
  std::vector<ReviewComment> replies;
  // "OWNER", "MEMBER", "COLLABORATOR", "CONTRIBUTOR", "NONE"...; empty when
  // GitHub gave none. Read by the autofix watch; not part of the written row.
  std::string author_association;
};
constexpr auto json_schema(json::For<ReviewComment>) {
  return json::record<ReviewComment>(
      "ReviewComment", json::required("author", &ReviewComment::author),
      json::optional("avatar", &ReviewComment::avatar),
      json::required("body", &ReviewComment::body),
      json::required("createdAt", &ReviewComment::created_at),
      json::required("url", &ReviewComment::url), json::required("kind", &ReviewComment::kind),
      json::optional("path", &ReviewComment::path),
      json::required("resolved", &ReviewComment::resolved),
      json::required("replies", &ReviewComment::replies));
}

struct PullRequestDetail {
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  std::string state;
  bool is_draft = false;
  std::string author;
  std::string base_ref_name;
  std::string head_ref_name;
  std::string head_ref_oid;
  bool head_ref_exists = false;
  bool is_cross_repository = true;
  std::string mergeable;
  std::string merge_state_status;
  std::optional<std::string> review_decision;
  std::vector<PullRequestCheck> checks;
  std::string checks_state;
  std::uint64_t checks_total = 0;
  std::vector<ReviewComment> comments;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::uint32_t changed_files = 0;
  std::string updated_at;
};
constexpr auto json_schema(json::For<PullRequestDetail>) {
  using D = PullRequestDetail;
  return json::record<D>(
      "PullRequestDetail", json::required("number", &D::number), json::required("title", &D::title),
      json::required("url", &D::url), json::required("state", &D::state),
      json::required("isDraft", &D::is_draft), json::required("author", &D::author),
      json::required("baseRefName", &D::base_ref_name),
      json::required("headRefName", &D::head_ref_name),
      json::required("headRefOid", &D::head_ref_oid),
      json::required("headRefExists", &D::head_ref_exists),
      json::required("isCrossRepository", &D::is_cross_repository),
      json::required("mergeable", &D::mergeable),
      json::required("mergeStateStatus", &D::merge_state_status),
      json::optional("reviewDecision", &D::review_decision), json::required("checks", &D::checks),
      json::required("checksState", &D::checks_state),
      json::required("checksTotal", &D::checks_total), json::required("comments", &D::comments),
      json::required("additions", &D::additions), json::required("deletions", &D::deletions),
      json::required("changedFiles", &D::changed_files),
      json::required("updatedAt", &D::updated_at));
}

// "success", "failure", "pending", "skipped", "cancelled" or "neutral".
std::string_view map_check_state(std::string_view word);

// The rows of `gh`'s output of the branch query, open ones first, larger
// numbers first within each group; the error sentence when it does not read
// or GitHub answered with errors.
Result<std::vector<PullRequestDetail>> read_branch_pull_requests(std::string_view output);

// The pull requests of one branch of the project's repository.
Result<std::vector<PullRequestDetail>> query_pr_for_branch(const WorkspaceEnv& env,
                                                           const GithubTools& tools,
                                                           const std::string& project,
                                                           const std::string& branch);

// pr_marks and prs_for_branch.
void add_pull_request_query_commands(std::vector<command::Command>& commands,
                                     std::function<WorkspaceEnv()> env,
                                     std::function<GithubTools()> tools);

}  // namespace quorvel::projects

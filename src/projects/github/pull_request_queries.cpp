/*
 * Reads pull requests from GitHub's GraphQL API through gh in two forms: small marks for many
 * branches, and full details for one branch. Each path finds the repository name, runs one query,
 * decodes the answer into Raw types shaped like the JSON, and turns those into the rows its
 * command returns. GitHub's words for check results are folded into a smaller set on the way.
 * Errors pass up unchanged until the two commands at the end, which sort them by kind through
 * github_query_error. Decoding is separate from running gh, so the read functions work on any
 * answer text.
 */
#include "projects/github/pull_request_queries.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "base/json_codec.h"
#include "base/text.h"
#include "projects/github/pull_requests.h"

namespace quorvel::projects {
namespace {

// The marks query: open pull requests with what the marks show, merged ones
// with their branch only.
constexpr std::string_view kMarksQuery = R"(
query($owner:String!,$repo:String!){
 repository(owner:$owner,name:$repo){
  open: pullRequests(states:OPEN,first:100,orderBy:{field:UPDATED_AT,direction:DESC}){nodes{
   number headRefName isDraft mergeable mergeStateStatus
   commits(last:1){nodes{commit{statusCheckRollup{state}}}}
  }}
  merged: pullRequests(states:MERGED,first:100,orderBy:{field:UPDATED_AT,direction:DESC}){nodes{
   number headRefName isDraft
  }}
 }}
)";

// The branch query: up to 20 pull requests of one head branch with their
// conversation and the checks of the last commit.
constexpr std::string_view kBranchQuery = R"(
query($owner:String!,$repo:String!,$branch:String!){
 repository(owner:$owner,name:$repo){
  pullRequests(headRefName:$branch,first:20,orderBy:{field:CREATED_AT,direction:DESC}){nodes{
   number title url state isDraft baseRefName headRefName headRefOid headRef{name} isCrossRepository mergeable mergeStateStatus reviewDecision updatedAt
   additions deletions changedFiles
   author{login avatarUrl}
   comments(first:50){nodes{author{login avatarUrl} authorAssociation body createdAt url}}
   reviews(first:50){nodes{id author{login avatarUrl} authorAssociation body submittedAt state}}
   reviewThreads(first:50){nodes{isResolved path line comments(first:50){nodes{author{login avatarUrl} authorAssociation body createdAt url pullRequestReview{id}}}}}
   commits(last:1){nodes{commit{statusCheckRollup{state contexts(first:50){totalCount nodes{
     __typename
     ... on StatusContext{context state targetUrl avatarUrl}
     ... on CheckRun{name status conclusion detailsUrl checkSuite{workflowRun{workflow{name}} app{name logoUrl}}}
   }}}}}}
  }}
 }}
)";

// One node of either list in kMarksQuery. The query asks for the merge words and commits on open
// pull requests only, so those members are optional and a merged node leaves them empty.
struct RawPrMark {
  std::uint64_t number = 0;
  std::string head_ref_name;
  bool is_draft = false;
  std::optional<std::string> mergeable;
  std::optional<std::string> merge_state_status;
  std::optional<Nodes<RawCommitNode>> commits;
};
constexpr auto json_schema(json::For<RawPrMark>) {
  return json::record<RawPrMark>("RawPrMark", json::required("number", &RawPrMark::number),
                                 json::defaulted("headRefName", &RawPrMark::head_ref_name),
                                 json::defaulted("isDraft", &RawPrMark::is_draft),
                                 json::optional("mergeable", &RawPrMark::mergeable),
                                 json::optional("mergeStateStatus", &RawPrMark::merge_state_status),
                                 json::optional("commits", &RawPrMark::commits));
}
// The JSON names "open" and "merged" are the aliases given in kMarksQuery, not GitHub field names,
// so query and schema must be renamed together.
struct MarksRepository {
  std::optional<Nodes<RawPrMark>> open;
  std::optional<Nodes<RawPrMark>> merged;
};
constexpr auto json_schema(json::For<MarksRepository>) {
  return json::record<MarksRepository>("MarksRepository",
                                       json::optional("open", &MarksRepository::open),
                                       json::optional("merged", &MarksRepository::merged));
}
// GraphQL answers null for a repository it cannot resolve, hence the optional.
struct MarksData {
  std::optional<MarksRepository> repository;
};
constexpr auto json_schema(json::For<MarksData>) {
  return json::record<MarksData>("MarksData", json::optional("repository", &MarksData::repository));
}
// GraphQL may fill data and errors in the same answer; read_pr_marks looks at errors first.
struct MarksResponse {
  std::optional<MarksData> data;
  std::vector<GraphQlError> errors;
};
constexpr auto json_schema(json::For<MarksResponse>) {
  return json::record<MarksResponse>("MarksResponse", json::optional("data", &MarksResponse::data),
                                     json::defaulted("errors", &MarksResponse::errors));
}

// GitHub sends a null author once the account is deleted, so the types below hold this as an
// optional and the rows then get an empty login.
struct RawAuthor {
  std::string login;
  std::optional<std::string> avatar_url;
};
constexpr auto json_schema(json::For<RawAuthor>) {
  return json::record<RawAuthor>("RawAuthor", json::defaulted("login", &RawAuthor::login),
                                 json::optional("avatarUrl", &RawAuthor::avatar_url));
}
// Ties a thread's comment to its review: conversation compares this id with RawReview::id.
struct RawNodeId {
  std::string id;
};
constexpr auto json_schema(json::For<RawNodeId>) {
  return json::record<RawNodeId>("RawNodeId", json::defaulted("id", &RawNodeId::id));
}
// Serves both plain comments and comments in review threads. Only the thread part of kBranchQuery
// asks for pullRequestReview, so it stays empty on plain comments.
struct RawComment {
  std::optional<RawAuthor> author;
  std::string author_association;
  std::string body;
  std::string created_at;
  std::string url;
  std::optional<RawNodeId> pull_request_review;
};
constexpr auto json_schema(json::For<RawComment>) {
  return json::record<RawComment>(
      "RawComment", json::optional("author", &RawComment::author),
      json::defaulted("authorAssociation", &RawComment::author_association),
      json::defaulted("body", &RawComment::body),
      json::defaulted("createdAt", &RawComment::created_at),
      json::defaulted("url", &RawComment::url),
      json::optional("pullRequestReview", &RawComment::pull_request_review));
}
// A review as submitted. Its line comments are not in here; they come through the pull request's
// threads and are joined by id in conversation.
struct RawReview {
  std::string id;
  std::optional<RawAuthor> author;
  std::string author_association;
  std::string body;
  std::string submitted_at;
  std::string state;
};
constexpr auto json_schema(json::For<RawReview>) {
  return json::record<RawReview>(
      "RawReview", json::defaulted("id", &RawReview::id),
      json::optional("author", &RawReview::author),
      json::defaulted("authorAssociation", &RawReview::author_association),
      json::defaulted("body", &RawReview::body),
      json::defaulted("submittedAt", &RawReview::submitted_at),
      json::defaulted("state", &RawReview::state));
}
struct RawThread {
  bool is_resolved = false;
  std::optional<std::string> path;
  // GitHub gives no line when the thread is outdated or concerns the whole file; the row then
  // shows the path alone.
  std::optional<std::uint32_t> line;
  std::optional<Nodes<RawComment>> comments;
};
constexpr auto json_schema(json::For<RawThread>) {
  return json::record<RawThread>(
      "RawThread", json::defaulted("isResolved", &RawThread::is_resolved),
      json::optional("path", &RawThread::path), json::optional("line", &RawThread::line),
      json::optional("comments", &RawThread::comments));
}
// One node of kBranchQuery. The number alone is required by the schema; the other members have
// defaults or are optional, and summarize_pull_request decides what an absent one means.
struct RawPr {
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  std::string state;
  bool is_draft = false;
  std::optional<RawAuthor> author;
  std::string base_ref_name;
  std::string head_ref_name;
  std::string head_ref_oid;
  // Only its presence counts: GitHub sends null once the head branch is deleted, and the content
  // is not kept.
  std::optional<json::Ignored> head_ref;
  std::optional<bool> is_cross_repository;
  std::string mergeable;
  std::string merge_state_status;
  std::optional<std::string> review_decision;
  std::string updated_at;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::uint32_t changed_files = 0;
  std::optional<Nodes<RawComment>> comments;
  std::optional<Nodes<RawReview>> reviews;
  std::optional<Nodes<RawThread>> review_threads;
  std::optional<Nodes<RawCommitNode>> commits;
};
constexpr auto json_schema(json::For<RawPr>) {
  return json::record<RawPr>(
      "RawPr", json::required("number", &RawPr::number), json::defaulted("title", &RawPr::title),
      json::defaulted("url", &RawPr::url), json::defaulted("state", &RawPr::state),
      json::defaulted("isDraft", &RawPr::is_draft), json::optional("author", &RawPr::author),
      json::defaulted("baseRefName", &RawPr::base_ref_name),
      json::defaulted("headRefName", &RawPr::head_ref_name),
      json::defaulted("headRefOid", &RawPr::head_ref_oid),
      json::optional("headRef", &RawPr::head_ref),
      json::optional("isCrossRepository", &RawPr::is_cross_repository),
      json::defaulted("mergeable", &RawPr::mergeable),
      json::defaulted("mergeStateStatus", &RawPr::merge_state_status),
      json::optional("reviewDecision", &RawPr::review_decision),
      json::defaulted("updatedAt", &RawPr::updated_at),
      json::defaulted("additions", &RawPr::additions),
      json::defaulted("deletions", &RawPr::deletions),
      json::defaulted("changedFiles", &RawPr::changed_files),
      json::optional("comments", &RawPr::comments), json::optional("reviews", &RawPr::reviews),
      json::optional("reviewThreads", &RawPr::review_threads),
      json::optional("commits", &RawPr::commits));
}
// The branch query's counterpart of MarksRepository, with one list and no aliases.
struct Repository {
  std::optional<Nodes<RawPr>> pull_requests;
};
constexpr auto json_schema(json::For<Repository>) {
  return json::record<Repository>("Repository",
                                  json::optional("pullRequests", &Repository::pull_requests));
}
struct ResponseData {
  std::optional<Repository> repository;
};
constexpr auto json_schema(json::For<ResponseData>) {
  return json::record<ResponseData>("ResponseData",
                                    json::optional("repository", &ResponseData::repository));
}
// Same envelope as MarksResponse, for the branch query.
struct Response {
  std::optional<ResponseData> data;
  std::vector<GraphQlError> errors;
};
constexpr auto json_schema(json::For<Response>) {
  return json::record<Response>("Response", json::optional("data", &Response::data),
                                json::defaulted("errors", &Response::errors));
}

// Lets callers loop over a connection without testing for a missing connection or a null node
// list. The result refers into the argument, so the argument must outlive it; a temporary would
// leave it dangling.
template <typename T>
const std::vector<T>& nodes_of(const std::optional<Nodes<T>>& connection) {
  // One shared empty vector per element type, so that a reference can be returned when there is
  // nothing to refer to.
  static const std::vector<T> kNone;
  return connection && connection->nodes ? *connection->nodes : kNone;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which bytes of UTF-8 text become where char is
  // signed; the cast to unsigned char prevents that.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decodes gh's output as T and puts a readable sentence before the decoder's error. GitHub's own
// errors member is not examined here; the callers do that.
template <typename T>
Result<T> read_answer(std::string_view output) {
  auto answer = json::read<T>(output);
  if (!answer)
    return fail(fmt::format("could not read GitHub's answer: {}", answer.error().text()));
  return answer;
}

// The queries ask for commits(last:1), so the first rollup found is that of the newest commit.
// Null means that commit has no checks. The pointer refers into commits and is valid only as long
// as they are.
const RawRollup* last_rollup(const std::optional<Nodes<RawCommitNode>>& commits) {
  for (const RawCommitNode& node : nodes_of(commits)) {
    if (node.commit && node.commit->status_check_rollup) return &*node.commit->status_check_rollup;
  }
  return nullptr;
}

// Folds the rollup into three words: PENDING and EXPECTED are RUNNING, ERROR and FAILURE are
// FAILING. The rest is CLEAR, which covers SUCCESS as well as a commit without any checks, so
// CLEAR does not prove that a check ran. The returned views are literals and do not depend on the
// rollup.
std::string_view checks_state_of(const RawRollup* rollup) {
  const std::string_view state = rollup && rollup->state ? std::string_view(*rollup->state) : "";
  if (state == "PENDING" || state == "EXPECTED") return "RUNNING";
  if (state == "ERROR" || state == "FAILURE") return "FAILING";
  return "CLEAR";
}

// Gives an empty string and a missing one the same meaning, so a row has either a usable value or
// none.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The part of a row that plain comments, thread openers and replies share. The path, the resolved
// flag and the replies are left for conversation to set on thread openers.
ReviewComment comment_row(const RawComment& raw) {
  ReviewComment row;
  row.author = raw.author ? raw.author->login : "";
  row.avatar = raw.author ? raw.author->avatar_url : std::nullopt;
  row.body = raw.body;
  row.created_at = raw.created_at;
  row.url = raw.url;
  row.kind = "comment";
  row.author_association = raw.author_association;
  return row;
}

// Compares the times as text, which is also their order in time because GitHub writes them as ISO
// 8601 in UTC. Empty times come first, and equal ones keep the order in which they were added.
void sort_by_time(std::vector<ReviewComment>& rows) {
  std::ranges::stable_sort(rows, {}, &ReviewComment::created_at);
}

// Builds the list in three steps: plain comments go straight to the top level, threads are filed
// under the id of their review, then each review takes its threads as replies. Whatever no review
// claims is added as a row of its own, and the whole is sorted by time. The threads must be filed
// before the reviews are walked, since whether a review is shown can depend on them.
std::vector<ReviewComment> conversation(const RawPr& pr) {
  std::vector<ReviewComment> top;
  for (const RawComment& raw : nodes_of(pr.comments)) top.push_back(comment_row(raw));

  // Threads by review id. The key is never empty, because threads without an id go to loose, so a
  // review lacking an id claims none.
  std::map<std::string, std::vector<ReviewComment>> filed;
  std::vector<ReviewComment> loose;
  for (const RawThread& thread : nodes_of(pr.review_threads)) {
    const auto& comments = nodes_of(thread.comments);
    // The first comment stands for the thread, so a thread without one has nothing to show.
    if (comments.empty()) continue;
    ReviewComment row = comment_row(comments.front());
    if (thread.path)
      row.path = thread.line ? fmt::format("{}:{}", *thread.path, *thread.line) : *thread.path;
    row.resolved = thread.is_resolved;
    for (std::size_t i = 1; i < comments.size(); ++i)
      row.replies.push_back(comment_row(comments[i]));
    // The opening comment decides the review for the whole thread. Later replies may belong to
    // other reviews, but they stay with their thread.
    const auto& review = comments.front().pull_request_review;
    if (review && !review->id.empty()) {
      filed[review->id].push_back(std::move(row));
    } else {
      loose.push_back(std::move(row));
    }
  }

  for (const RawReview& review : nodes_of(pr.reviews)) {
    std::vector<ReviewComment> threads;
    // Claimed threads are taken out of the map, so the ones left after this loop are exactly those
    // without a review in this answer.
    if (auto found = filed.find(review.id); found != filed.end()) {
      threads = std::move(found->second);
      filed.erase(found);
    }
    sort_by_time(threads);
    std::string kind;
    // A review with words or threads is shown whatever its state; states other than the two named
    // here, such as COMMENTED or DISMISSED, become "reviewed".
    if (!text::trim(review.body).empty() || !threads.empty()) {
      kind = review.state == "CHANGES_REQUESTED" ? "changes_requested"
             : review.state == "APPROVED"        ? "approved"
                                                 : "reviewed";
    } else if (review.state == "APPROVED") {
      // An approval says something even without words, so it gets a row. Other empty reviews are
      // skipped below; GitHub makes such COMMENTED reviews when someone merely replies in a
      // thread.
      kind = "approved";
    } else {
      continue;
    }
    ReviewComment row;
    row.author = review.author ? review.author->login : "";
    row.avatar = review.author ? review.author->avatar_url : std::nullopt;
    row.body = review.body;
    row.created_at = review.submitted_at;
    // The query asks for no address per review, so the row links to the pull request itself.
    row.url = pr.url;
    row.kind = std::move(kind);
    row.author_association = review.author_association;
    row.replies = std::move(threads);
    top.push_back(std::move(row));
  }
  // The query reads at most 50 reviews, so a thread can name a review outside that range. Its
  // threads are still shown, at the top level.
  for (auto& [id, threads] : filed) {
    for (ReviewComment& row : threads) top.push_back(std::move(row));
  }
  for (ReviewComment& row : loose) top.push_back(std::move(row));
  // Reviews and leftover threads were appended after the plain comments, so the order by time
  // exists only after this.
  sort_by_time(top);
  return top;
}

// A commit status, the older of GitHub's two kinds of check, belongs to no workflow, hence the
// nullopt. The values are positional and must follow the member order of PullRequestCheck.
PullRequestCheck check_row(const check::StatusContext& status) {
  return {status.context, std::string(map_check_state(status.state)), non_empty(status.target_url),
          std::nullopt, status.avatar_url};
}

// A check run has a status while it goes on and a conclusion once it ends, and the conclusion wins
// when there is one. Status IN_PROGRESS without a conclusion gives "pending"; COMPLETED with
// TIMED_OUT gives "failure".
PullRequestCheck check_row(const check::CheckRun& run) {
  PullRequestCheck row;
  row.name = run.name;
  if (run.conclusion && !run.conclusion->empty()) {
    row.state = map_check_state(*run.conclusion);
  } else {
    // Finished but without a conclusion: there is no result to report, and "pending" would suggest
    // that one is still to come.
    row.state = run.status == "COMPLETED" ? "neutral" : "pending";
  }
  row.url = non_empty(run.details_url);
  if (run.check_suite) {
    const auto& suite = *run.check_suite;
    // Each level may be absent, as for runs made by apps outside GitHub Actions; the workflow is
    // then left unset.
    if (suite.workflow_run && suite.workflow_run->workflow &&
        !suite.workflow_run->workflow->name.empty()) {
      row.workflow = suite.workflow_run->workflow->name;
    }
    if (suite.app) row.avatar = suite.app->logo_url;
  }
  return row;
}

// Turns one decoded pull request into the row the command returns. Most members are copied; the
// conversation, the checks and the defaults for absent values are worked out here.
PullRequestDetail summarize_pull_request(const RawPr& pr) {
  PullRequestDetail row;
  row.number = pr.number;
  row.title = pr.title;
  row.url = pr.url;
  row.state = pr.state;
  row.is_draft = pr.is_draft;
  row.author = pr.author ? pr.author->login : "";
  row.base_ref_name = pr.base_ref_name;
  row.head_ref_name = pr.head_ref_name;
  row.head_ref_oid = pr.head_ref_oid;
  row.head_ref_exists = pr.head_ref.has_value();
  // When GitHub does not say, the head counts as being in another repository, so the row does not
  // claim that the branch belongs to this one.
  row.is_cross_repository = pr.is_cross_repository.value_or(true);
  row.mergeable = pr.mergeable;
  row.merge_state_status = pr.merge_state_status;
  row.review_decision = non_empty(pr.review_decision);
  row.comments = conversation(pr);
  row.additions = pr.additions;
  row.deletions = pr.deletions;
  row.changed_files = pr.changed_files;
  row.updated_at = pr.updated_at;
  const RawRollup* rollup = last_rollup(pr.commits);
  row.checks_state = checks_state_of(rollup);
  if (rollup) {
    // A context that is neither a status nor a check run adds no row, though GitHub's total may
    // still count it.
    for (const RawCheck& raw : nodes_of(rollup->contexts)) {
      if (const auto* status = std::get_if<check::StatusContext>(&raw)) {
        row.checks.push_back(check_row(*status));
      } else if (const auto* run = std::get_if<check::CheckRun>(&raw)) {
        row.checks.push_back(check_row(*run));
      }
    }
    row.checks_total = row.checks.size();
    // The query reads at most 50 contexts while totalCount covers all of them: with 73 checks
    // there are 50 rows and checks_total is 73. Zero and negative counts are passed over before
    // the cast to unsigned, where a negative one would turn into a huge number. The larger value
    // is kept, so the total is not below the number of rows.
    if (rollup->contexts && rollup->contexts->total_count && *rollup->contexts->total_count > 0) {
      row.checks_total = std::max<std::uint64_t>(
          row.checks_total, static_cast<std::uint64_t>(*rollup->contexts->total_count));
    }
  }
  return row;
}

// The state comes from the caller, because the query does not ask for it: the list a node was in
// tells it. A merged node has no commits here, so its checks state is "CLEAR".
PrMark mark_from_raw(const RawPrMark& raw, std::string_view state) {
  return {raw.number,
          raw.head_ref_name,
          raw.is_draft,
          std::string(state),
          std::string(rollup_checks_state(raw.commits)),
          raw.mergeable,
          raw.merge_state_status};
}

}  // namespace

// The message of the new error is itself JSON, the written GithubQueryError, so that the receiver
// can act on the kind. Wrap an error once only: a second pass would classify the JSON text instead
// of the sentence. The whole chain is searched, since gh's words may sit below an outer message.
Error github_query_error(const Error& error) {
  return Error::message(json::write(classify_gh_failure(error.chain())));
}

std::string_view rollup_checks_state(const std::optional<Nodes<RawCommitNode>>& commits) {
  return checks_state_of(last_rollup(commits));
}

// Sorts a failure by phrases in its text, and the first match wins, so the order of the tests
// matters. The sentence itself is kept only for the kinds kNoAccess and kOther; for the others the
// kind says enough.
GithubQueryError classify_gh_failure(std::string_view sentence) {
  if (sentence.starts_with(kGithubCliNotFound)) return {GithubQueryKind::kNoCli, std::nullopt};
  if (sentence.starts_with("None of the GitHub CLI accounts")) {
    return {GithubQueryKind::kNoAccess, std::string(sentence)};
  }
  // The two tests above compare exact beginnings; the ones below search anywhere in the text and
  // ignore case, as gh's words can stand in the middle of a longer message.
  const std::string folded = lower(sentence);
  // Must come before the sign-in test: gh's own sentence about remotes on no known host also
  // suggests `gh auth login`, and would otherwise be taken for a missing sign-in.
  if (folded.find("none of the git remotes") != std::string::npos) {
    return {GithubQueryKind::kNotGithub, std::nullopt};
  }
  if (folded.find("gh auth login") != std::string::npos ||
      folded.find("authentication token") != std::string::npos) {
    return {GithubQueryKind::kNotAuthenticated, std::nullopt};
  }
  if (folded.find("not a git repository") != std::string::npos ||
      folded.find("no git remotes") != std::string::npos) {
    return {GithubQueryKind::kNoRemote, std::nullopt};
  }
  return {GithubQueryKind::kOther, std::string(sentence)};
}

// Maps both the states of commit statuses and the conclusions of check runs, which is why one
// table holds the words of both. The comparison is exact and expects GitHub's capitals.
std::string_view map_check_state(std::string_view word) {
  static constexpr std::pair<std::string_view, std::string_view> kStates[] = {
      {"SUCCESS", "success"},   {"FAILURE", "failure"},         {"ERROR", "failure"},
      {"TIMED_OUT", "failure"}, {"STARTUP_FAILURE", "failure"}, {"ACTION_REQUIRED", "failure"},
      {"PENDING", "pending"},   {"QUEUED", "pending"},          {"WAITING", "pending"},
      {"EXPECTED", "pending"},  {"REQUESTED", "pending"},       {"IN_PROGRESS", "pending"},
      {"SKIPPED", "skipped"},   {"CANCELLED", "cancelled"},
  };
  for (const auto& [github, ours] : kStates) {
    if (github == word) return ours;
  }
  // Reached by NEUTRAL and STALE, and by words GitHub may add later, so an unknown word does not
  // show as a failure.
  return "neutral";
}

// Lists the open pull requests first, then the merged ones, each in the order of the answer, which
// the query sorts by latest update. A branch can occur more than once, for instance with a merged
// and a newer open pull request; nothing is merged here.
Result<std::vector<PrMark>> read_pr_marks(std::string_view output) {
  const MarksResponse answer = QV_TRY(read_answer<MarksResponse>(output));
  // Any GitHub error fails the read, even when data came with it, and only the first message is
  // passed on.
  if (!answer.errors.empty()) return fail(answer.errors.front().message);
  std::vector<PrMark> marks;
  // No data or an unresolved repository, without a reported error, reads as an empty list.
  if (!answer.data || !answer.data->repository) return marks;
  for (const RawPrMark& raw : nodes_of(answer.data->repository->open)) {
    marks.push_back(mark_from_raw(raw, "OPEN"));
  }
  for (const RawPrMark& raw : nodes_of(answer.data->repository->merged)) {
    marks.push_back(mark_from_raw(raw, "MERGED"));
  }
  return marks;
}

// Treats errors and missing data as read_pr_marks does, then puts the pull request that matters
// most for the branch first.
Result<std::vector<PullRequestDetail>> read_branch_pull_requests(std::string_view output) {
  const Response answer = QV_TRY(read_answer<Response>(output));
  if (!answer.errors.empty()) return fail(answer.errors.front().message);
  std::vector<PullRequestDetail> rows;
  if (!answer.data || !answer.data->repository) return rows;
  for (const RawPr& pr : nodes_of(answer.data->repository->pull_requests)) {
    rows.push_back(summarize_pull_request(pr));
  }
  // Open ones come first, then higher numbers before lower, so the newest leads within each group.
  // Open 7, merged 15, open 12 and closed 9 become 12, 7, 15, 9.
  std::ranges::stable_sort(rows, [](const PullRequestDetail& a, const PullRequestDetail& b) {
    const bool a_open = a.state == "OPEN";
    const bool b_open = b.state == "OPEN";
    if (a_open != b_open) return a_open;
    return a.number > b.number;
  });
  return rows;
}

// Two runs of gh at most: one may be needed for the repository's name, the other carries the
// query. Errors come back as plain sentences, not yet sorted by kind.
Result<std::vector<PullRequestDetail>> query_pr_for_branch(const WorkspaceEnv& env,
                                                           const GithubTools& tools,
                                                           const std::string& project,
                                                           const std::string& branch) {
  const RepoName repo = QV_TRY(repo_name_with_owner(env, tools, project));
  // The variables go with -f, which keeps them as strings; a branch named "123" would become a
  // number with -F and no longer fit String!. Passing it as a variable also spares escaping it
  // inside the query text.
  const std::string output = QV_TRY(
      run_gh_in_project(env, tools, project,
                        {"api", "graphql", "-f", "owner=" + repo.owner, "-f", "repo=" + repo.name,
                         "-f", "branch=" + branch, "-f", "query=" + std::string(kBranchQuery)}));
  return read_branch_pull_requests(output);
}

namespace {

// The marks counterpart of query_pr_for_branch, without a branch because the marks cover the whole
// repository.
Result<std::vector<PrMark>> pr_marks(const WorkspaceEnv& env, const GithubTools& tools,
                                     const std::string& cwd) {
  const RepoName repo = QV_TRY(repo_name_with_owner(env, tools, cwd));
  const std::string output =
      QV_TRY(run_gh_in_project(env, tools, cwd,
                               {"api", "graphql", "-f", "owner=" + repo.owner, "-f",
                                "repo=" + repo.name, "-f", "query=" + std::string(kMarksQuery)}));
  return read_pr_marks(output);
}

}  // namespace

// env and tools are functions, copied into each command and called on each run, so a run works
// with the values of that moment and not those at registration. The argument names after each
// lambda are listed in the order of its parameters.
void add_pull_request_query_commands(std::vector<command::Command>& commands,
                                     std::function<WorkspaceEnv()> env,
                                     std::function<GithubTools()> tools) {
  namespace arg = command::arg;
  commands.push_back(command::make_command(
      "pr_marks", command::CommandKind::kAsynchronous,
      [env, tools](std::string cwd) -> Result<std::vector<PrMark>> {
        auto marks = pr_marks(env(), tools(), cwd);
        // The one place where the errors of this path are sorted by kind; pr_marks itself returns
        // them unwrapped.
        if (!marks) return std::unexpected(github_query_error(marks.error()));
        return marks;
      },
      arg::text("cwd")));
  commands.push_back(command::make_command(
      "prs_for_branch", command::CommandKind::kAsynchronous,
      [env, tools](std::string cwd, std::string branch) -> Result<std::vector<PullRequestDetail>> {
        // Wrapped here and not in query_pr_for_branch, so other callers of that function still get
        // the plain sentence.
        auto rows = query_pr_for_branch(env(), tools(), cwd, branch);
        if (!rows) return std::unexpected(github_query_error(rows.error()));
        return rows;
      },
      arg::text("cwd"), arg::text("branch")));
}

}  // namespace quorvel::projects

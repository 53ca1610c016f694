// Pull requests through `gh`: GitHub's answers read strictly into the marks
// and the branch's rows, and the change commands against the fake gh.
#include "projects/github/pull_requests.h"

#include <gtest/gtest.h>

#include "app/reply_box.h"
#include "base/json_codec.h"
#include "github_fixture.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "projects/github/pull_request_queries.h"

namespace quorvel::projects {
namespace {

using Json = nlohmann::ordered_json;

// Folds both outcomes of read_pr_marks into one string, the marks as JSON or the error's text
// behind "error: ", so that a single table can hold answers that read well and answers that fail.
std::string marks_text(std::string_view output) {
  auto marks = read_pr_marks(output);
  return marks ? json::write(*marks) : "error: " + marks.error().text();
}

// The whole JSON text is compared, so key order, defaults and nulls count too. A node without
// headRefName gets "", without isDraft false, without mergeable null. The state comes from the
// list a node stands in, and a branch with both an open and a merged pull request keeps both
// marks.
TEST(PullRequestAnswers, MarksAreReadStrictlyOpenBeforeMerged) {
  // Of several GitHub errors only the first message is kept, and an empty error list is no
  // failure. A null repository or a null list reads as no marks. The rollup's state is narrowed:
  // EXPECTED gives RUNNING, ERROR gives FAILING, and a commit without a rollup gives CLEAR.
  const struct {
    std::string answer;
    std::string expected;
  } cases[] = {
      {R"({"data":null,"errors":[{"message":"Something"},{"message":"else"}]})",
       "error: Something"},
      {R"({"data":{"repository":null},"errors":[]})", "[]"},
      {R"({"data":{"repository":{"open":{"nodes":[]},"merged":null}}})", "[]"},
      {R"({"data":{"repository":{"open":{"nodes":[{"number":2,"headRefName":"b","isDraft":true,)"
       R"("mergeable":"CONFLICTING","mergeStateStatus":null,)"
       R"("commits":{"nodes":[{"commit":{"statusCheckRollup":{"state":"EXPECTED"}}}]}}]},)"
       R"("merged":{"nodes":[{"number":1,"headRefName":"b"}]}}}})",
       R"([{"number":2,"headRefName":"b","isDraft":true,"state":"OPEN","checksState":"RUNNING",)"
       R"("mergeable":"CONFLICTING","mergeStateStatus":null},)"
       R"({"number":1,"headRefName":"b","isDraft":false,"state":"MERGED","checksState":"CLEAR",)"
       R"("mergeable":null,"mergeStateStatus":null}])"},
      {R"({"data":{"repository":{"open":{"nodes":[{"number":3,"commits":{"nodes":[{"commit":)"
       R"({"statusCheckRollup":{"state":"ERROR"}}}]}},{"number":4,"commits":{"nodes":[{"commit":{}}]}}]}}}})",
       R"([{"number":3,"headRefName":"","isDraft":false,"state":"OPEN","checksState":"FAILING",)"
       R"("mergeable":null,"mergeStateStatus":null},{"number":4,"headRefName":"","isDraft":false,)"
       R"("state":"OPEN","checksState":"CLEAR","mergeable":null,"mergeStateStatus":null}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(marks_text(c.answer), c.expected) << c.answer;

  // Unreadable: a node without its number, a repeated key, a second value.
  for (std::string_view bad :
       {R"({"data":{"repository":{"open":{"nodes":[{"headRefName":"b"}]}}}})",
        R"({"data":null,"data":null})", R"({"data":null} {})"}) {
    // A parser that keeps the last of two equal keys, or stops after the first value, would accept
    // the second and third texts. Only the prefix is compared here, as the rest differs from case
    // to case.
    const std::string text = marks_text(bad);
    EXPECT_TRUE(text.starts_with("error: could not read GitHub's answer: ")) << text;
  }
  // This node also lacks headRefName, yet the complaint is about the number: that field alone of
  // the two is required.
  EXPECT_NE(marks_text(R"({"data":{"repository":{"open":{"nodes":[{"isDraft":false}]}}}})")
                .find("missing field `number`"),
            std::string::npos);
}

// The kind is chosen from the sentence's words, whatever their case, as the capitals in the 401
// line show. Order matters: the no_access sentence also names `gh auth login`, so it has to be
// recognised before the sign-in wording is. Just no_access and other carry the sentence on as
// detail.
TEST(PullRequestAnswers, FailuresAreClassifiedForThePage) {
  const struct {
    std::string sentence;
    std::string expected;
  } cases[] = {
      {"GitHub CLI (gh) not found.", R"({"kind":"no_cli"})"},
      {"None of the GitHub CLI accounts (octo) can see o/n. Sign in to one that can with `gh auth "
       "login`.",
       R"({"kind":"no_access","detail":"None of the GitHub CLI accounts (octo) can see o/n. Sign in )"
       R"(to one that can with `gh auth login`."})"},
      {"HTTP 401: Bad AUTHENTICATION TOKEN", R"({"kind":"not_authenticated"})"},
      {"To get started with GitHub CLI, please run:  gh auth login",
       R"({"kind":"not_authenticated"})"},
      // gh names `gh auth login` here too, for a GitHub host it does not know.
      {"none of the git remotes configured for this repository point to a known GitHub host. To "
       "tell gh about a new GitHub host, please use `gh auth login`",
       R"({"kind":"not_github"})"},
      {"fatal: not a git repository (or any parent)", R"({"kind":"no_remote"})"},
      {"Something Else", R"({"kind":"other","detail":"Something Else"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(classify_gh_failure(c.sentence)), c.expected);
  // The text is taken as one path segment, so its slash becomes %2F, while "~" stays as it is. "ü"
  // is two bytes in UTF-8 and gives two escapes, %C3%BC.
  EXPECT_EQ(percent_encode_segment("feature a~b/ü"), "feature%20a~b%2F%C3%BC");
  EXPECT_EQ(percent_encode_segment(""), "");
}

TEST(PullRequestAnswers, ABranchsPullRequestsComeWithTheirConversationAndChecks) {
  // nlohmann makes an object of a braced list whose items are all pairs led by a string, and an
  // array of any other. The additional braces around the nodes keep them lists even when there is
  // one node. isCrossRepository is left out on purpose for the check on its default below.
  const Json pr = {
      {"number", 9},
      {"state", "OPEN"},
      {"url", "https://github.com/o/r/pull/9"},
      {"headRef", {{"name", "b"}}},
      {"reviewDecision", ""},
      {"author", nullptr},
      {"comments",
       {{"nodes",
         {{{"author", {{"login", "ada"}}}, {"body", "late"}, {"createdAt", "2026-01-01T10:00:00Z"}},
          {{"author", {{"login", "bo"}}},
           {"body", "early"},
           {"createdAt", "2026-01-01T09:00:00Z"}}}}}},
      {"reviews",
       {{"nodes",
         {{{"id", "R1"},
           {"body", ""},
           {"state", "COMMENTED"},
           {"submittedAt", "2026-01-01T09:30:00Z"}},
          {{"id", "R2"}, {"body", "  \n"}, {"state", "CHANGES_REQUESTED"}, {"submittedAt", "x"}},
          {{"id", "R3"},
           {"body", ""},
           {"state", "APPROVED"},
           {"submittedAt", "2026-01-01T11:00:00Z"}}}}}},
      {"reviewThreads",
       {{"nodes",
         {{{"isResolved", true},
           {"path", "src/a.rs"},
           {"line", 12},
           {"comments",
            {{"nodes",
              {{{"body", "why?"},
                {"createdAt", "2026-01-01T09:31:00Z"},
                {"pullRequestReview", {{"id", "R1"}}}},
               {{"body", "because"}, {"createdAt", "2026-01-01T09:40:00Z"}}}}}}},
          {{"path", "src/b.rs"},
           {"comments",
            {{"nodes",
              {{{"body", "gone review"},
                {"createdAt", "2026-01-01T08:00:00Z"},
                {"pullRequestReview", {{"id", "R9"}}}}}}}}},
          {{"path", "src/c.rs"}, {"comments", {{"nodes", Json::array()}}}}}}}},
      {"commits",
       {{"nodes",
         {{{"commit",
            {{"statusCheckRollup",
              {{"state", "SUCCESS"},
               {"contexts",
                {{"totalCount", 73},
                 {"nodes",
                  {{{"__typename", "StatusContext"},
                    {"context", "ci"},
                    {"state", "ERROR"},
                    {"targetUrl", ""}},
                   {{"__typename", "CheckRun"}, {"name", "build"}, {"status", "IN_PROGRESS"}},
                   {{"__typename", "CheckRun"},
                    {"name", "lint"},
                    {"status", "COMPLETED"},
                    {"conclusion", "TIMED_OUT"},
                    {"checkSuite",
                     {{"workflowRun", {{"workflow", {{"name", "CI"}}}}},
                      {"app", {{"logoUrl", "L"}}}}}},
                   {{"__typename", "CheckRun"}, {"name", "done"}, {"status", "COMPLETED"}},
                   {{"__typename", "Mystery"}, {"whatever", 1}}}}}}}}}}}}}}}};
  Json others = Json::array();
  // The lower-case "open" tests that states are compared exactly: number 5 must not rank with the
  // open ones.
  for (auto [number, state] : {std::pair{7, "CLOSED"}, {12, "MERGED"}, {4, "OPEN"}, {5, "open"}}) {
    others.push_back({{"number", number}, {"state", state}});
  }
  // The detailed pull request goes second, behind a closed one, so it can be the front row below
  // only if the reader sorts.
  Json nodes = {others[0], pr, others[1], others[2], others[3]};
  auto rows = read_branch_pull_requests(
      Json{{"data", {{"repository", {{"pullRequests", {{"nodes", nodes}}}}}}}}.dump());
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::uint64_t> order;
  for (const auto& row : *rows) order.push_back(row.number);
  // Open ones lead (9, 4), then the merged 12, then the rest (7 and 5). The input order was 7, 9,
  // 12, 4, 5.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{9, 4, 12, 7, 5}));

  const PullRequestDetail& row = rows->front();
  // A null author, as opposed to a null body further down, is accepted and gives an empty login.
  EXPECT_EQ(row.author, "");
  EXPECT_TRUE(row.head_ref_exists);
  // The answer does not say, and silence counts as coming from a fork. delete_branch takes the
  // same side when it refuses a view without this field.
  EXPECT_TRUE(row.is_cross_repository);
  // GitHub's empty decision is turned into no value, so callers have one form of "none" to test
  // for.
  EXPECT_EQ(row.review_decision, std::nullopt);
  // The state follows the rollup's own SUCCESS and is not worked out again from the contexts, two
  // of which failed.
  EXPECT_EQ(row.checks_state, "CLEAR");
  // The total is GitHub's count of 73, not the number of contexts that came with this answer,
  // which is five.
  EXPECT_EQ(row.checks_total, 73u);
  // Both kinds of context end in one vocabulary: ERROR and TIMED_OUT are failure, IN_PROGRESS is
  // pending, and a completed run without a conclusion is neutral. An empty target address becomes
  // null, and the unknown "Mystery" type is dropped without spoiling the answer.
  EXPECT_EQ(json::write(row.checks),
            R"([{"name":"ci","state":"failure","url":null,"workflow":null,"avatar":null},)"
            R"({"name":"build","state":"pending","url":null,"workflow":null,"avatar":null},)"
            R"({"name":"lint","state":"failure","url":null,"workflow":"CI","avatar":"L"},)"
            R"({"name":"done","state":"neutral","url":null,"workflow":null,"avatar":null}])");
  // Time order; the orphaned thread stands alone; the empty and the blank
  // reviews give nothing; the approval gives a row without a body.
  std::vector<std::string> conversation;
  // By time: the thread of the absent review R9 at 08:00, "early" at 09:00, review R1 at 09:30,
  // "late" at 10:00, the approval at 11:00. R1 has an empty body as well, but stays because a
  // thread hangs on it. R2 has neither text nor thread and goes, although it requests changes.
  for (const auto& c : row.comments) conversation.push_back(c.kind + ":" + c.body);
  EXPECT_EQ(conversation, (std::vector<std::string>{"comment:gone review", "comment:early",
                                                    "reviewed:", "comment:late", "approved:"}));
  const ReviewComment& review = row.comments[2];
  // A thread becomes one reply of its review: the first comment stands for the thread and carries
  // its place and resolved flag, and later comments nest beneath it.
  ASSERT_EQ(review.replies.size(), 1u);
  EXPECT_EQ(review.replies[0].path, "src/a.rs:12");
  EXPECT_TRUE(review.replies[0].resolved);
  ASSERT_EQ(review.replies[0].replies.size(), 1u);
  EXPECT_EQ(review.replies[0].replies[0].body, "because");
  // The review came without an address of its own, so it gets the pull request's.
  EXPECT_EQ(review.url, "https://github.com/o/r/pull/9");
  // This thread has no line number, so the path stands without the ":12" kind of ending seen
  // above.
  EXPECT_EQ(row.comments[0].path, "src/b.rs");

  // A null where a string belongs spoils the answer; GitHub's errors win.
  EXPECT_FALSE(read_branch_pull_requests(
      R"({"data":{"repository":{"pullRequests":{"nodes":[{"number":1,"comments":{"nodes":[{"body":null}]}}]}}}})"));
  EXPECT_EQ(
      read_branch_pull_requests(R"({"errors":[{"message":"one"},{"message":"two"}],"data":{}})")
          .error()
          .text(),
      "one");
  // Null data without any errors means no pull requests, not a failure.
  EXPECT_TRUE(read_branch_pull_requests(R"({"data":null})")->empty());
}

class PullRequestCommands : public GithubTest {
 protected:
  PullRequestCommands() {
    repo_ = project("https://github.com/o/r.git", "personal");
    std::vector<command::Command> commands;
    add_pull_request_change_commands(commands, env_, tools_);
    table_.emplace(*command::CommandTable::build(std::move(commands)));
  }
  // Scripts the fake gh with one signed-in account, octo, whose token can see the repository.
  // Outputs and failures are keyed by the leading words of the gh command, such as "pr create".
  void answer(const GithubJson& outputs, const GithubJson& failures = GithubJson::object()) {
    set_state(GithubJson{{"hosts", {{"github.com", {{"login", "octo"}, {"token", "gho_1"}}}}},
                         {"can_see", {"gho_1"}},
                         {"outputs", outputs},
                         {"failures", failures}});
  }
  // Takes the arguments by value so that it can add the project folder as "cwd". It waits for the
  // reply before reading it, so a test may look at the gh calls as soon as this returns.
  shell::ReplyValue call(std::string_view name, GithubJson args) {
    args["cwd"] = repo_;
    quorvel::testing::ReplyBox box;
    EXPECT_TRUE(
        table_->dispatch(quorvel::testing::make_call(std::string(name), args, &app_, box.reply())));
    EXPECT_TRUE(box.wait_for(1));
    return box.replies().at(0).value;
  }
  // Tests note gh_calls().size() before a command and pass it here, which keeps calls made earlier
  // out of their checks.
  std::vector<GithubJson> args_since(std::size_t from) const {
    std::vector<GithubJson> out;
    auto calls = gh_calls();
    for (std::size_t i = from; i < calls.size(); ++i) out.push_back(calls[i]["args"]);
    return out;
  }

  std::string repo_;
  // Filled at the end of the constructor, once the commands have been collected; call()
  // dereferences it.
  std::optional<command::CommandTable> table_;
  shell::NullApp app_{shell::ShellSettings{}};
};

TEST_F(PullRequestCommands, CreatingReadyingAndReopening) {
  answer({{"repo view", "o/r\n"},
          {"pr create", "https://github.com/o/r/pull/5\n"},
          {"pr ready", "done"}});
  std::size_t before = gh_calls().size();
  auto blank = call("create_pr", {{"title", "  \t"}});
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.text, kPullRequestNeedsTitle);
  // The title is judged after trimming and before gh is started, so a blank one costs no call.
  EXPECT_EQ(gh_calls().size(), before);

  auto created = call("create_pr", {{"title", " Fix it "}});
  ASSERT_TRUE(created.ok) << created.text;
  // The reply is gh's output written as a JSON string: its line end is kept and shows up as a
  // backslash and an n.
  EXPECT_EQ(created.text, R"("https://github.com/o/r/pull/5\n")");
  // The title goes out trimmed, and a body that was not given is still passed, as an empty string.
  EXPECT_EQ(args_since(before).back(),
            GithubJson({"pr", "create", "--title", "Fix it", "--body", ""}));

  auto ready = call("mark_pr_ready", {{"number", 5u}});
  EXPECT_TRUE(ready.ok);
  // What gh printed ("done") is not handed on; success alone is the answer.
  EXPECT_EQ(ready.text, "null");
  EXPECT_FALSE(call("reopen_pr", {{"number", -1}}).ok);
}

TEST_F(PullRequestCommands, DeletingABranchRefusesForksAndEncodesItsPath) {
  answer({{"repo view", "o/r\n"},
          {"pr view", R"({"headRefName":"feature/a b","isCrossRepository":false})"}});
  std::size_t before = gh_calls().size();
  auto deleted = call("delete_branch", {{"number", 3u}});
  ASSERT_TRUE(deleted.ok) << deleted.text;
  // The slash inside the branch name stays a path separator and only the space is escaped. The
  // repository part is the "o/r\n" of `repo view` without its line end.
  EXPECT_EQ(args_since(before).back(),
            GithubJson({"api", "-X", "DELETE", "repos/o/r/git/refs/heads/feature/a%20b"}));

  // The repository's name is remembered; a fork's branch is never deleted.
  const struct {
    std::string view;
    std::string_view error;
  } refusals[] = {
      {R"({"headRefName":"b","isCrossRepository":true})", kBranchInFork},
      {R"({"headRefName":"b"})", kBranchInFork},
      {R"({"headRefName":"","isCrossRepository":false})", kNoHeadBranch},
  };
  // No "repo view" output is scripted from here on, because the name learnt by the first deletion
  // has to serve. An `api` call would be the deletion itself, so its absence proves that the
  // refusal came first.
  for (const auto& r : refusals) {
    answer({{"pr view", r.view}});
    before = gh_calls().size();
    auto refused = call("delete_branch", {{"number", 3u}});
    EXPECT_EQ(refused.text, r.error) << r.view;
    for (const auto& args : args_since(before)) EXPECT_NE(args[0], "repo") << args;
    for (const auto& args : args_since(before)) EXPECT_NE(args[0], "api") << args;
  }
  answer({{"pr view", "not json"}});
  EXPECT_TRUE(call("delete_branch", {{"number", 3u}})
                  .text.starts_with("could not read that pull request: "));
}

TEST_F(PullRequestCommands, MergingChecksTheHeadAndTrustsAMergedState) {
  // Capital hex digits are valid in a commit name and reach gh unchanged.
  const std::string oid(40, 'A');
  std::size_t before = gh_calls().size();
  // One name is a digit short, the other has the right length but holds a letter that is not hex.
  for (std::string bad : {std::string(39, 'a'), std::string(40, 'g')}) {
    EXPECT_EQ(call("merge_pr", {{"number", 2u}, {"method", "squash"}, {"headOid", bad}}).text,
              kUnknownHeadCommit);
  }
  EXPECT_EQ(gh_calls().size(), before);
  EXPECT_FALSE(call("merge_pr", {{"number", 2u}, {"method", "octopus"}, {"headOid", oid}}).ok);

  // The merge command reports a failure while the pull request reads as merged, as when gh gives
  // up waiting after GitHub has done the work. The state decides, and the command succeeds.
  answer({{"repo view", "o/r\n"}, {"pr view", R"({"state":"MERGED"})"}},
         {{"pr merge", "timed out\n"}});
  before = gh_calls().size();
  auto merged = call("merge_pr", {{"number", 2u}, {"method", "rebase"}, {"headOid", oid}});
  EXPECT_TRUE(merged.ok) << merged.text;
  auto calls = args_since(before);
  // Searched for among the calls instead of taken from the end, since reading the state is logged
  // too.
  EXPECT_NE(std::ranges::find(
                calls, GithubJson({"pr", "merge", "2", "--rebase", "--match-head-commit", oid})),
            calls.end());

  // With the pull request still open the failure stands, and its text is passed on without the
  // line end. The head has 64 digits this time, the length of a SHA-256 commit name, which is
  // accepted beside 40.
  answer({{"repo view", "o/r\n"}, {"pr view", R"({"state":"OPEN"})"}},
         {{"pr merge", "head moved\n"}});
  EXPECT_EQ(
      call("merge_pr", {{"number", 2u}, {"method", "merge"}, {"headOid", std::string(64, 'b')}})
          .text,
      "head moved");
}

TEST_F(PullRequestCommands, AChangeIsNeverTriedWithTheUsersOtherAccounts) {
  // Two accounts; neither can see the repository. The read looks through
  // the accounts and says so; the change itself never runs.
  set_state(GithubJson{{"hosts", {{"github.com", {{"login", "octo"}, {"token", "gho_1"}}}}},
                       {"can_see", GithubJson::array()},
                       {"output", "x"}});
  const std::size_t before = gh_calls().size();
  auto refused = call("mark_pr_ready", {{"number", 1u}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.text.starts_with("None of the GitHub CLI accounts (octo)")) << refused.text;
  // Other gh calls may appear, as the read needs them; a `pr` call would be the change.
  for (const auto& args : args_since(before)) EXPECT_NE(args[0], "pr") << args;
}

TEST_F(PullRequestCommands, QueriesAnswerTheirErrorsAsKinds) {
  answer({{"repo view", "o/r\n"},
          {"api graphql",
           R"({"data":{"repository":{"pullRequests":{"nodes":[{"number":1,"state":"OPEN"}]}}}})"}});
  auto rows = call("prs_for_branch", {{"branch", "feature/x"}});
  ASSERT_TRUE(rows.ok) << rows.text;
  EXPECT_EQ(json::read<GithubJson>(rows.text)->at(0)["number"], 1);
  const GithubJson query = gh_calls().back()["args"];
  // The branch travels as a query variable, not as part of a path, so its slash is not escaped.
  EXPECT_EQ(query[7], "branch=feature/x");

  answer({{"api graphql", R"({"errors":[{"message":"API rate limit exceeded"}]})"}});
  auto failed = call("pr_marks", {});
  EXPECT_FALSE(failed.ok);
  // A failed query replies with the JSON of classify_gh_failure in place of a bare sentence. This
  // message matches no known kind, so it comes back as "other" with its text as detail.
  EXPECT_EQ(failed.text, R"({"kind":"other","detail":"API rate limit exceeded"})");
}

}  // namespace
}  // namespace quorvel::projects

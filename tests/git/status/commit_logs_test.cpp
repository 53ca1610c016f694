/*
 * Checks the git history readers in two layers. The parser tests feed hand-made strings to
 * parse_commit_log and reflog_branch_base and need no repository. The CommitLogTest cases build a
 * real repository in a temporary folder, change it with git commands, and compare pages, branch
 * logs, branch comparisons and error texts with the history just made. A repository from
 * init_repository already holds one commit, "first", so a whole history is one longer than the
 * commits a test adds.
 */
#include "git/commit_logs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "../git_fixture.h"
#include "base/text.h"
#include "platform/process/run.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using testing::git;

std::vector<std::string> subjects(const std::vector<CommitEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.subject);
  return out;
}

TEST(ParseCommitLog, RecordsAndDroppedPieces) {
  // A NUL byte separates records and \x1f separates fields. Some literals are split right after
  // \x1f because a hex escape swallows every hex digit that follows, so "\x1fAda" would be read as
  // one long escape. The NULs are added as one-character strings because a literal converted from
  // a char pointer ends at its first NUL.
  const std::string text =
      "aaa\x1f\x1f"
      "Ada\x1f a@x \x1f 2024-01-02T03:04:05+01:00 \x1fRoot\x1f"
      "\n\n" +
      std::string(1, '\0') +
      "\n bbb \x1f"
      "p1  p2\x1f"
      "Bob \x1f"
      "b@x\x1f"
      "t\x1fMerge\x1f"
      "body\x1fwith sep\n\n" +
      std::string(1, '\0') + "  \n" + std::string(1, '\0') +
      "ccc\x1fonly\x1f"
      "three" +
      std::string(1, '\0') +
      " \x1f\x1f"
      "a\x1f"
      "e\x1f"
      "t\x1fno sha" +
      std::string(1, '\0') +
      "ddd\x1f"
      "p\x1f"
      "A\x1f"
      "e\x1f"
      "t\x1fNo body field";
  // Six pieces give three entries: the blank piece, "ccc" with only three fields, and the piece
  // whose sha is blank are dropped without an error.
  auto entries = parse_commit_log(text);
  ASSERT_EQ(entries.size(), 3u);
  // An empty parents field means a root commit. Blanks around the email and the date are trimmed,
  // and a body of newlines alone becomes empty.
  EXPECT_EQ(entries[0],
            (CommitEntry{
                "aaa", std::nullopt, {}, "Root", "", "Ada", "a@x", "2024-01-02T03:04:05+01:00"}));
  // The author keeps its trailing blank while the sha loses its own. The text after the sixth
  // separator is all body, so a \x1f inside it survives.
  EXPECT_EQ(
      entries[1],
      (CommitEntry{"bbb", "p1", {"p1", "p2"}, "Merge", "body\x1fwith sep", "Bob ", "b@x", "t"}));
  // Six fields are enough for a record; an absent body reads as an empty one.
  EXPECT_EQ(entries[2].sha, "ddd");
  EXPECT_EQ(entries[2].body, "");
  EXPECT_EQ(
      to_json(entries[0]).dump(),
      R"({"sha":"aaa","parent":null,"parents":[],"subject":"Root","body":"","author":"Ada","authorEmail":"a@x","authoredAt":"2024-01-02T03:04:05+01:00"})");
}

// The parents field is cut at every Unicode White_Space character, not only
// at ASCII blanks; anything else, however odd, is one word.
TEST(ParseCommitLog, ParentsAreCutAtUnicodeWhitespace) {
  struct Case {
    const char* what;
    std::string parents;
    std::vector<std::string> words;
  };
  // U+200B, the zero width space, lacks the White_Space property despite its name, so it stays
  // inside the word.
  const Case cases[] = {
      {"none", "", {}},
      {"only blanks", " \t\n", {}},
      {"ascii blanks", " p1\t p2\r\np3 ", {"p1", "p2", "p3"}},
      {"no-break space", "p1\u00a0p2", {"p1", "p2"}},
      {"ideographic space", "p1\u3000p2", {"p1", "p2"}},
      {"next line", "p1\u0085p2", {"p1", "p2"}},
      {"line separator and en quad", "\u2028p1\u2000p2\u2029", {"p1", "p2"}},
      {"not whitespace", "p1\u200bp2 \u00e9", {"p1\u200bp2", "\u00e9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The record stops after the subject, since the body may be left out.
    auto entries =
        parse_commit_log("sha\x1f" + c.parents + "\x1f" + "A\x1f" + "e\x1f" + "t\x1f" + "s");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].parents, c.words);
    // The single parent is the first of the parents, and absent rather than an empty string when
    // there are none.
    EXPECT_EQ(entries[0].parent,
              c.words.empty() ? std::nullopt : std::optional<std::string>(c.words.front()));
  }
}

TEST(ReflogBranchBase, NewestMatchingLineDecides) {
  // The commit line is passed over because it is no branch entry, and upper-case hex digits are
  // accepted and returned unchanged.
  EXPECT_EQ(reflog_branch_base("c1\tcommit: x\nAB12\tbranch: Created from main\n"), "AB12");
  // Lines may end in CRLF, and one without a tab is skipped. Both d2 and e3 match; d2 comes first,
  // and the reflog lists the newest entry first.
  EXPECT_EQ(reflog_branch_base(
                "no tab line\r\nd2\tbranch: Reset to d2\r\ne3\tbranch: Created from HEAD\n"),
            "d2");
  // A malformed newest candidate is not replaced by an older one.
  EXPECT_EQ(reflog_branch_base("xyz\tbranch: Reset to xyz\ne3\tbranch: Created from main\n"),
            std::nullopt);
  // 65 hex digits are one more than a SHA-256 id has, so this is no commit id.
  EXPECT_EQ(reflog_branch_base(std::string(65, 'a') + "\tbranch: Created from main\n"),
            std::nullopt);
  EXPECT_EQ(reflog_branch_base("c1\tcommit: x\n"), std::nullopt);
  EXPECT_EQ(reflog_branch_base(""), std::nullopt);
}

class CommitLogTest : public ::testing::Test {
 protected:
  quorvel::testing::TempDir temp_;
  fs::path repo() const { return temp_.path() / "repo"; }
  // Empty commits let a test shape history without touching files; the message becomes the subject
  // that the expectations compare.
  void commit(const std::string& message) {
    git(repo(), {"commit", "-q", "--allow-empty", "-m", message});
  }
};

// Many empty commits in one shell run.
void add_commits(const fs::path& dir, int count) {
  // The loop runs inside one shell, so 205 commits cost one process::run call. Subjects run from
  // c1 to the count, each with a matching body, and the first failing commit ends the loop with a
  // nonzero status.
  process::Command command("/bin/sh");
  command.current_dir(dir).args(
      {"-c", fmt::format("for i in $(seq 1 {}); do /usr/bin/git commit -q --allow-empty -m \"c$i\" "
                         "-m \"body $i\" || exit 1; done",
                         count)});
  command.env("GIT_AUTHOR_NAME", "Test").env("GIT_AUTHOR_EMAIL", "test@example.invalid");
  command.env("GIT_COMMITTER_NAME", "Test").env("GIT_COMMITTER_EMAIL", "test@example.invalid");
  auto output = process::run(std::move(command));
  // An ASSERT in a helper returns from the helper alone, so the calling test goes on after a
  // failure here.
  ASSERT_TRUE(output && output->success());
}

TEST_F(CommitLogTest, PagesOfTheHistory) {
  testing::init_repository(repo());
  add_commits(repo(), 205);
  // The history has 206 commits, 205 added and "first". A limit of 1000 is cut down to 200.
  EXPECT_EQ(log_commits(repo(), 1000, 0).value().size(), 200u);
  // A limit of 0 is raised to 1 instead of giving an empty page.
  auto one = log_commits(repo(), 0, 0).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].subject, "c205");
  EXPECT_EQ(one[0].body, "body 205");
  EXPECT_EQ(one[0].author_email, "test@example.invalid");
  EXPECT_EQ(one[0].parent, one[0].parents.at(0));
  // Skipping 204 of 206 leaves two, so a page may be shorter than its limit. Skipping all 206
  // gives an empty page, not an error.
  EXPECT_EQ(subjects(log_commits(repo(), 3, 204).value()),
            (std::vector<std::string>{"c1", "first"}));
  EXPECT_TRUE(log_commits(repo(), 10, 206).value().empty());
  auto root = log_commits(repo(), 1, 205).value();
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].parent, std::nullopt);
  EXPECT_TRUE(root[0].parents.empty());
}

TEST_F(CommitLogTest, AllBranchesReachBeyondHead) {
  testing::init_repository(repo());
  git(repo(), {"checkout", "-q", "-b", "side"});
  commit("on side");
  git(repo(), {"checkout", "-q", "main"});
  commit("on main");
  // With this ref and the tag below, three refs reach "on side", which lets the count further down
  // show that it is listed once.
  git(repo(), {"update-ref", "refs/remotes/origin/shared", "side"});
  git(repo(), {"tag", "v1", "side"});
  const auto head = subjects(log_commits(repo(), 50, 0).value());
  EXPECT_EQ(std::count(head.begin(), head.end(), "on side"), 0);
  auto all = subjects(log_commits(repo(), 50, 0, true).value());
  // Each commit once, whichever refs reach it.
  EXPECT_EQ(std::count(all.begin(), all.end(), "on side"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "on main"), 1);
  EXPECT_EQ(all.size(), head.size() + 1);
}

TEST_F(CommitLogTest, OnlyABranchWithNoCommitYetIsAnEmptyHistory) {
  fs::create_directories(repo());
  // A plain init leaves HEAD on a branch without commits, which must read as an empty history and
  // not as a failure.
  git(repo(), {"init", "-q"});
  EXPECT_TRUE(log_commits(repo(), 10, 0).value().empty());
  EXPECT_TRUE(log_commits(repo(), 10, 0, true).value().empty());
  EXPECT_TRUE(log_branch_commits(repo(), 10, 0).value().empty());
  // Outside any repository git says so, and so does the log.
  const auto outside = log_commits(temp_.path(), 10, 0);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().text().starts_with("fatal: not a git repository"))
      << outside.error().text();
  // The branch log finds no base there to start from.
  EXPECT_TRUE(log_branch_commits(temp_.path(), 10, 0).value().empty());
}

// The loose object file of a commit.
fs::path object_file(const fs::path& repo, const std::string& id) {
  // Git stores a loose object in a folder named by the first two hex digits, with the rest as the
  // file name. The path holds only while the object has not been packed.
  return repo / ".git" / "objects" / id.substr(0, 2) / id.substr(2);
}

// A commit git cannot read fails the page that reaches it with git's own
// sentence, whichever road the page takes: never a shorter history.
TEST_F(CommitLogTest, AHistoryGitCannotReadFailsWithGitsSentence) {
  for (const bool graph : {false, true}) {
    SCOPED_TRACE(graph ? "with a commit-graph" : "without a commit-graph");
    // The second round needs a whole repository again, since the first one deleted an object.
    fs::remove_all(repo());
    testing::init_repository(repo());
    add_commits(repo(), 30);
    if (graph) git(repo(), {"commit-graph", "write", "--reachable"});
    HistoryOrders orders;
    // This page is read while every object still exists. The same orders then serve the later
    // page, so whatever they kept must not hide the loss.
    ASSERT_EQ(log_commits(orders, repo(), 20, 0).value().size(), 20u);
    // Of 31 commits, HEAD~25 has 25 before it: beyond the first page of 20 but inside the second.
    // Taking 40 characters cuts off the newline after the id.
    const std::string missing = git(repo(), {"rev-parse", "HEAD~25"}).substr(0, 40);
    ASSERT_TRUE(fs::remove(object_file(repo(), missing)));

    const auto later = log_commits(orders, repo(), 20, 20);
    ASSERT_FALSE(later) << later->size() << " commits";
    EXPECT_NE(later.error().text().find(missing), std::string::npos) << later.error().text();
    EXPECT_TRUE(later.error().text().starts_with("fatal: ")) << later.error().text();
    // Past the commit, git walks through the missing one for the skip too.
    EXPECT_FALSE(log_commits_walking(repo(), 20, 20));
  }
  // The head commit itself gone: the first page fails.
  const std::string head = git(repo(), {"rev-parse", "HEAD"}).substr(0, 40);
  ASSERT_TRUE(fs::remove(object_file(repo(), head)));
  const auto first = log_commits(repo(), 20, 0);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().text().find("fatal: "), std::string::npos) << first.error().text();
}

TEST_F(CommitLogTest, BranchCommitsSinceCreationOrReset) {
  testing::init_repository(repo());
  commit("main two");
  git(repo(), {"checkout", "-q", "-b", "feature", "main"});
  commit("f1");
  commit("f2");
  commit("f3");
  EXPECT_EQ(subjects(log_branch_commits(repo(), 50, 0).value()),
            (std::vector<std::string>{"f3", "f2", "f1"}));
  EXPECT_EQ(subjects(log_branch_commits(repo(), 1, 1).value()), (std::vector<std::string>{"f2"}));

  // The branch now starts at f2, and the reset is its newest matching reflog entry. So f1 and f2
  // drop out of the branch log and only f4 remains.
  git(repo(), {"checkout", "-q", "-B", "feature", "HEAD~1"});  // "branch: Reset to"
  commit("f4");
  EXPECT_EQ(subjects(log_branch_commits(repo(), 50, 0).value()), (std::vector<std::string>{"f4"}));
}

TEST_F(CommitLogTest, FallsBackToTheDefaultBase) {
  testing::init_repository(repo());
  // main's reflog holds no creation entry; without a default base there is nothing.
  commit("m2");
  EXPECT_TRUE(log_branch_commits(repo(), 50, 0).value().empty());

  // The remote main now stands at "first", one commit behind, and serves as the base, leaving m2
  // as the branch's own work.
  git(repo(), {"update-ref", "refs/remotes/origin/main", "HEAD~1"});
  EXPECT_EQ(subjects(log_branch_commits(repo(), 50, 0).value()), (std::vector<std::string>{"m2"}));
  // A detached HEAD has no branch whose creation could be looked up, so the same default base
  // applies.
  git(repo(), {"checkout", "-q", "--detach"});
  commit("detached");
  EXPECT_EQ(subjects(log_branch_commits(repo(), 50, 0).value()),
            (std::vector<std::string>{"detached", "m2"}));
}

TEST_F(CommitLogTest, BranchLogFollowsFirstParents) {
  testing::init_repository(repo());
  git(repo(), {"checkout", "-q", "-b", "side"});
  commit("side work");
  git(repo(), {"checkout", "-q", "-b", "feature", "main"});
  commit("f1");
  git(repo(), {"merge", "-q", "--no-ff", "--no-edit", "-m", "merge side", "side"});
  // "side work" is reachable only through the merge's second parent, so the branch log leaves it
  // out. The full log below counts it: first, side work, f1 and the merge make four.
  auto entries = log_branch_commits(repo(), 50, 0).value();
  EXPECT_EQ(subjects(entries), (std::vector<std::string>{"merge side", "f1"}));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].parents.size(), 2u);
  EXPECT_EQ(entries[0].parent, entries[0].parents[0]);
  EXPECT_EQ(subjects(log_commits(repo(), 50, 0).value()).size(), 4u);
}

TEST_F(CommitLogTest, AnotherBranchAheadAndBehind) {
  testing::init_repository(repo());
  git(repo(), {"checkout", "-q", "-b", "topic"});
  commit("t1");
  commit("t2");
  git(repo(), {"checkout", "-q", "main"});
  commit("m1");
  // Ahead counts what the named branch has and the checked-out one lacks, behind the reverse: t1
  // and t2 against m1.
  auto topic = compare_branch(repo(), "topic").value();
  EXPECT_EQ(topic.against, "main");
  EXPECT_EQ(topic.ahead, 2u);
  EXPECT_EQ(topic.behind, 1u);
  EXPECT_EQ(subjects(topic.ahead_commits), (std::vector<std::string>{"t2", "t1"}));
  EXPECT_EQ(subjects(topic.behind_commits), (std::vector<std::string>{"m1"}));
  auto json = to_json(topic);
  EXPECT_EQ(json["ahead"], 2);
  EXPECT_EQ(json["aheadCommits"].size(), 2u);

  // The counts are whole; the lists stop at their bound.
  git(repo(), {"checkout", "-q", "topic"});
  add_commits(repo(), 12);
  git(repo(), {"checkout", "-q", "main"});
  topic = compare_branch(repo(), "topic").value();
  // The 2 earlier topic commits and the 12 new ones make 14, while the list keeps only the newest,
  // starting at c12.
  EXPECT_EQ(topic.ahead, 14u);
  EXPECT_EQ(topic.ahead_commits.size(), kBranchComparisonCommits);
  EXPECT_EQ(topic.ahead_commits.front().subject, "c12");

  auto self = compare_branch(repo(), "main").value();
  EXPECT_EQ(self.ahead + self.behind, 0u);
  EXPECT_TRUE(self.ahead_commits.empty());

  // Only a local branch's own name reaches git.
  for (const std::string name : {"", "nope", "--all", "main~1", "topic..main", "HEAD", "main^",
                                 "topic@{1}", "a b", "origin/main"}) {
    // Several of these, such as HEAD or main~1, are revisions git itself would resolve, so a check
    // that merely asked git to resolve the name would let them through.
    auto refused = compare_branch(repo(), name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().text(), fmt::format("There is no branch “{}” here.", name));
  }
}

TEST_F(CommitLogTest, ADetachedHeadNamesTheCommitsNoRefHolds) {
  testing::init_repository(repo());
  commit("m1");
  git(repo(), {"checkout", "-q", "--detach"});
  auto even = compare_branch(repo(), "main").value();
  // No branch is checked out, so there is no name to compare against. HEAD still equals main, so
  // no commit is unheld yet.
  EXPECT_EQ(even.against, std::nullopt);
  EXPECT_EQ(even.unheld, 0u);

  commit("d1");
  commit("d2");
  auto left = compare_branch(repo(), "main").value();
  EXPECT_EQ(left.unheld, 2u);
  EXPECT_EQ(subjects(left.unheld_commits), (std::vector<std::string>{"d2", "d1"}));
  EXPECT_EQ(to_json(left)["unheld"], 2);

  // A tag or a branch that holds them leaves nothing to lose.
  git(repo(), {"tag", "kept"});
  EXPECT_EQ(compare_branch(repo(), "main").value().unheld, 0u);
  git(repo(), {"tag", "-d", "kept"});
  git(repo(), {"branch", "rescue"});
  EXPECT_EQ(compare_branch(repo(), "main").value().unheld, 0u);

  // On a branch nothing is counted, whatever the branch alone holds.
  git(repo(), {"checkout", "-q", "rescue"});
  // Only rescue holds r1, yet the count stays 0 because HEAD is on that branch.
  commit("r1");
  EXPECT_EQ(compare_branch(repo(), "main").value().unheld, 0u);
}

}  // namespace
}  // namespace quorvel::git

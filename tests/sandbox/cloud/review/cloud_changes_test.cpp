/*
 * Drives the review of a cloud task's work and the actions that bring it into the project.
 * cloud_review reports the base and head of the sandbox branch; cloud_commit takes them back and
 * refuses if the branch has moved since. The fixture builds a project, a bare origin and a saved
 * cloud record, and replaces the gh call with a recorder, while git itself runs for real. Two
 * table tests at the top cover the sentences about left-out files and the split of a message into
 * pull request title and body.
 */
#include "sandbox/cloud/review/cloud_changes.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "base/app_data_dir.h"
#include "land_fixture.h"
#include "sandbox/cloud/review/review_commands.h"
#include "sandbox/store/working_state.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox::cloud {
namespace {

namespace fs = std::filesystem;
using namespace quorvel::sandbox::testing;
using Action = CloudCommitAction;
using namespace std::chrono_literals;

TEST(DescribeLeftOutFiles, NotesWhatStayedInTheCloud) {
  const std::string one =
      " Left out .env, which the task wrote: quorvel does not bring a file named like a credential "
      "into the project, or one that would displace such a file. It stays in the cloud sandbox.";
  const std::string attachments =
      " Left out .quorvel/attachments, which the task committed: quorvel does not bring what was "
      "attached to the task's prompts into the project. It stays in the cloud sandbox.";
  struct Case {
    Action action;
    std::vector<std::string> left_out;
    std::string expected;
  };
  // Push adds no sentence even with files left out. In the fourth case the attachments come first
  // in the list, yet the credential sentence is written first, so the order follows the kind and
  // not the input. Two credential files switch the wording to the plural.
  const std::vector<Case> cases = {
      {Action::kCommit, {}, "Done."},
      {Action::kPush, {".env", ".quorvel/attachments"}, "Done."},
      {Action::kCommit, {".env"}, "Done." + one},
      {Action::kApply, {".quorvel/attachments", ".env"}, "Done." + one + attachments},
      {Action::kCommit,
       {".env", ".ssh/id_rsa"},
       "Done. Left out .env, .ssh/id_rsa, which the task wrote: quorvel does not bring files named "
       "like credentials into the project, or files that would displace one. They stay in the "
       "cloud "
       "sandbox."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_left_out_files("Done.", c.action, c.left_out), c.expected);
  }
}

TEST(PullRequestText, TitleFromTheFirstLineAndBodyFromTheRestOrTheUsersOwn) {
  struct Case {
    std::optional<std::string> message;
    std::optional<std::string> pr_body;
    PullRequestText expected;
  };
  // The title is trimmed, and a blank first line gives the title "quorvel" while the rest still
  // becomes the body. A pr_body of spaces counts as none, but one with text, as in "  mine  ", is
  // kept with its spaces and wins over the message's rest.
  const std::vector<Case> cases = {
      {"  Fix the parser \r\n\r\nIt read past the end.\n",
       std::nullopt,
       {"Fix the parser", "It read past the end."}},
      {"One line", "   ", {"One line", std::nullopt}},
      {"One line\nrest", "  mine  ", {"One line", "  mine  "}},
      {std::nullopt, std::nullopt, {"quorvel", std::nullopt}},
      {"   \nbody only", std::nullopt, {"quorvel", "body only"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pull_request_text(c.message, c.pr_body), c.expected) << c.message.value_or("(none)");
  }
}

constexpr std::string_view kSessionId = "3f9c2a10-77b4-4e1a-9d2b-0c5e8f7a6b31";
// The first twelve hex digits of kSessionId without its dash: 3f9c2a10 and 77b4.
constexpr std::string_view kBranch = "sandbox/3f9c2a1077b4";

// A project with a bare origin, a cloud record whose task started at the
// project's first commit, and the task's work on the sandbox branch.
class CloudChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    use_private_user_home();
    git_in(dir_.path(), {"init", "-q", "--bare", "-b", "main", origin_.string()});
    init_repository(repo_, {{"a.txt", "one\n"}});
    start_ = rev_parse(repo_, "HEAD");
    git_in(repo_, {"remote", "add", "origin", origin_.string()});
    // -u records origin/main as main's upstream, and origin now holds the start commit, so later
    // commits on main leave something to push.
    git_in(repo_, {"push", "-q", "-u", "origin", "main"});
    git_in(repo_, {"checkout", "-q", "-b", std::string(kBranch)});
    put_file(repo_ / "a.txt", "one\ntwo\n");
    git_in(repo_, {"commit", "-q", "-am", "task work"});
    // Back on main, a.txt holds one line again; the task's second line exists on the sandbox
    // branch alone.
    git_in(repo_, {"checkout", "-q", "main"});

    const fs::path data = *app_data_dir();
    fs::create_directories(data / "sandboxes");
    Metadata record;
    record.id = std::string(kSessionId);
    record.name = sandbox_name(kSessionId);
    record.source = repo_.string();
    record.created = true;
    record.backend = SandboxBackend::kCloud;
    // The task's changes are counted from this commit, so it must be the one the sandbox branch
    // was cut from.
    record.start_commit = start_;
    ASSERT_TRUE(record_cloud_sandbox_state(record, FileTree{}, FileTree{}));
    services_.run_gh = [this](const fs::path& project,
                              const std::vector<std::string>& args) -> Result<std::string> {
      gh_calls_.push_back(args);
      EXPECT_EQ(project, repo_);
      // Shaped like gh's output, with a progress line before the address. The expected message in
      // the pull request test quotes the address without that line.
      return std::string("Creating pull request\nhttps://github.com/o/r/pull/7\n");
    };
  }

  // Takes a fresh review on each call and copies its base and head into the arguments. They go
  // stale as soon as the sandbox branch moves, so call this right before cloud_commit unless
  // staleness is the point.
  CloudCommitArguments reviewed(Action action, std::optional<std::string> message = std::nullopt,
                                std::optional<std::string> branch = std::nullopt) {
    auto review = cloud_review(kSessionId);
    EXPECT_TRUE(review) << review.error().chain();
    CloudCommitArguments arguments;
    arguments.session_id = std::string(kSessionId);
    arguments.action = action;
    arguments.message = std::move(message);
    arguments.branch = std::move(branch);
    arguments.reviewed_base = (*review)["changes"]["base"].get<std::string>();
    arguments.reviewed_head = (*review)["changes"]["head"].get<std::string>();
    return arguments;
  }

  // Declared before repo_ and origin_, whose initial values are built from its path.
  quorvel::testing::TempDir dir_;
  fs::path repo_ = dir_.path() / "repo";
  fs::path origin_ = dir_.path() / "origin.git";
  std::string start_;
  CloudChangeServices services_;
  std::vector<std::vector<std::string>> gh_calls_;
};

TEST_F(CloudChanges, ReviewThenCommitOnANewBranchAndOpenAPullRequest) {
  auto review = cloud_review(kSessionId);
  ASSERT_TRUE(review) << review.error().chain();
  EXPECT_EQ((*review)["cwd"], repo_.string());
  EXPECT_EQ((*review)["changes"]["files"][0]["path"], "a.txt");
  // Null because a.txt was changed in place, not renamed.
  EXPECT_EQ((*review)["changes"]["files"][0]["oldPath"], nullptr);
  EXPECT_EQ((*review)["applied"], false);

  auto view = cloud_commit(
      services_, reviewed(Action::kCommitPr, "Count to two\n\nThe task's work.", "feature/two"));
  ASSERT_TRUE(view) << view.error().chain();
  EXPECT_EQ(view->message, "Opened a pull request for feature/two: https://github.com/o/r/pull/7");
  EXPECT_EQ(view->branch, "feature/two");
  EXPECT_EQ(view->landed, 1u);
  EXPECT_EQ(view->phase, SandboxPhase::Ready);
  ASSERT_EQ(gh_calls_.size(), 1u);
  // The message was split at its blank line: "Count to two" became the title and "The task's
  // work." the body.
  EXPECT_EQ(gh_calls_[0], (std::vector<std::string>{"pr", "create", "--title", "Count to two",
                                                    "--body", "The task's work."}));
  // Equal ids show that the new branch reached origin before the pull request was reported.
  EXPECT_EQ(rev_parse(origin_, "feature/two"), rev_parse(repo_, "feature/two"));
  EXPECT_EQ(git_in(repo_, {"show", "feature/two:a.txt"}), "one\ntwo\n");
  EXPECT_EQ(git_in(repo_, {"status", "--porcelain"}), "");
  EXPECT_EQ(load_sandbox_state(kSessionId)->cloud_changed, 1u);
  // The scratch folder with its copy of the git configuration is gone.
  EXPECT_TRUE(fs::is_empty(*app_data_dir() / "scratch" / "cloud-git"));
}

TEST_F(CloudChanges, EveryActionNeedsTheReviewAsItStands) {
  // Taken before the sandbox branch moves below, so its reviewed_head names the older commit.
  auto stale = reviewed(Action::kCommit, "msg");
  // A newer checkpoint moved the branch after the review.
  git_in(repo_, {"checkout", "-q", std::string(kBranch)});
  put_file(repo_ / "b.txt", "newer\n");
  git_in(repo_, {"add", "-A"});
  git_in(repo_, {"commit", "-q", "-m", "newer"});
  git_in(repo_, {"checkout", "-q", "main"});
  for (const Action action : {Action::kApply, Action::kCommit, Action::kCommitPr, Action::kPush}) {
    // Only the action changes between rounds; the stale ids stay, so push is held to the review
    // like the others.
    stale.action = action;
    auto refused = cloud_commit(services_, stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kChangesMovedSinceReview);
  }
  // A refused apply or commit must leave nothing staged or changed in the checkout.
  EXPECT_EQ(git_in(repo_, {"status", "--porcelain"}), "");
  // The count was still brought up to date.
  EXPECT_EQ(load_sandbox_state(kSessionId)->cloud_changed, 2u);

  // The review is fresh here, which leaves the message of three spaces as the reason for the
  // refusal.
  auto blank = cloud_commit(services_, reviewed(Action::kCommit, "   "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), kCommitNeedsMessage);
}

// Whether work counts as applied is judged from the present state of the checkout, not remembered
// from the earlier apply: staging one unrelated file turns the answer back to false.
TEST_F(CloudChanges, AppliedThenReviewedAgainSaysApplied) {
  auto applied = cloud_commit(services_, reviewed(Action::kApply));
  ASSERT_TRUE(applied) << applied.error().chain();
  EXPECT_EQ(applied->message, "Applied the task's work to main, staged for review.");
  EXPECT_EQ((*cloud_review(kSessionId))["applied"], true);
  put_file(repo_ / "other.txt", "x\n");
  git_in(repo_, {"add", "other.txt"});
  EXPECT_EQ((*cloud_review(kSessionId))["applied"], false);
}

TEST_F(CloudChanges, AFailedPushKeepsTheCommitAndAHungOneIsEndedWithItsHooks) {
  // No repository exists at this path, so the commit succeeds and the push after it fails. The
  // check on main:a.txt below shows that the commit is not rolled back.
  git_in(repo_, {"remote", "set-url", "origin", (dir_.path() / "missing.git").string()});
  auto failed = cloud_commit(services_, reviewed(Action::kCommitPush, "Count to two"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Pushing: ")) << failed.error().text();
  EXPECT_EQ(git_in(repo_, {"show", "main:a.txt"}), "one\ntwo\n");

  git_in(repo_, {"remote", "set-url", "origin", origin_.string()});
  const fs::path pid_file = dir_.path() / "hook.pid";
  // The shell writes its own process id and then execs sleep, which keeps that id, so the pid file
  // names the sleeping process itself.
  write_executable(repo_ / ".git/hooks/pre-push",
                   "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 120\n");
  // Far below the hook's 120 seconds, so the time limit ends the push, not the hook.
  services_.push_limit = 2s;
  auto hung = cloud_commit(services_, reviewed(Action::kPush));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), kPushDidNotFinish);
  const pid_t hook = std::stoi(quorvel::testing::read_file(pid_file));
  // Ending a process is not instant, hence the polling. A killed hook may also linger as a zombie
  // until its parent collects it.
  EXPECT_TRUE(quorvel::testing::wait_until(
      [&] {
        const std::string stat = "/proc/" + std::to_string(hook) + "/stat";
        if (!fs::exists(stat)) return true;
        // In /proc's stat line the state letter follows the closing parenthesis of the command
        // name; Z is a zombie, which counts as ended.
        return quorvel::testing::read_file(stat).find(") Z ") != std::string::npos;
      },
      30s));

  // Held up inside the remote's ref transaction, whose hook runs while the
  // remote holds main's lock: the push given up takes the lock with it, so
  // the next push works.
  fs::remove(repo_ / ".git/hooks/pre-push");
  const fs::path held = dir_.path() / "held";
  // git calls this hook for several states of a transaction and feeds it the ref updates, so it
  // drains stdin and lets every state but "prepared" pass. It runs inside the bare repository,
  // which makes refs/heads a valid relative path. main is still ahead of origin because neither
  // earlier push went through, so there is a ref to update.
  write_executable(origin_ / "hooks/reference-transaction",
                   "#!/bin/sh\ncat >/dev/null\n[ \"$1\" = prepared ] || exit 0\nls refs/heads > '" +
                       held.string() + "'\nexec sleep 120\n");
  auto held_up = cloud_commit(services_, reviewed(Action::kPush));
  ASSERT_FALSE(held_up);
  EXPECT_EQ(held_up.error().text(), kPushDidNotFinish);
  // The listing proves the lock was there while the hook ran. Without it, the missing lock file
  // checked next could also mean that it was never taken.
  EXPECT_EQ(quorvel::testing::read_file(held), "main\nmain.lock\n");
  EXPECT_FALSE(fs::exists(origin_ / "refs/heads/main.lock"));
  // Left in place, the hook would hold up the last push as well.
  fs::remove(origin_ / "hooks/reference-transaction");
  auto pushed = cloud_commit(services_, reviewed(Action::kPush));
  ASSERT_TRUE(pushed) << pushed.error().chain();
  EXPECT_EQ(rev_parse(origin_, "main"), rev_parse(repo_, "main"));
}

TEST_F(CloudChanges, ARetiredRecordHasNoCommitMenu) {
  Metadata record = *load_sandbox_state(kSessionId);
  record.backend = SandboxBackend::kRetired;
  ASSERT_TRUE(record_cloud_sandbox_state(record, FileTree{}, FileTree{}));
  // reviewed() still expects a review of the retired record to succeed; the refusal comes from
  // cloud_commit.
  auto refused = cloud_commit(services_, reviewed(Action::kApply));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kNotACloudTask);
}

}  // namespace
}  // namespace quorvel::sandbox::cloud

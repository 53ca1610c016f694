/*
 * Tests pushing the current branch to bare repositories on disk. The fake git appends the
 * arguments of its runs to a log, which lets a test check both the exact push command chosen and
 * the commit that reached the remote. The choice depends on the upstream: with one set, a plain
 * push follows it; without one, the branch is published to origin. Refused cases must leave no
 * push in the log.
 */
#include "git/push.h"

#include <gtest/gtest.h>

#include "../git_fixture.h"
#include "base/text.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::write_file;
using testing::git;

// A fake git records each run's arguments before handing it to the real one.
class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::init_repository(repo_);
    fs::create_directories(remote_);
    git(remote_, {"init", "-q", "--bare"});
    git(repo_, {"remote", "add", "origin", remote_.string()});
  }
  std::vector<std::string> pushes() {
    std::vector<std::string> lines;
    // The log does not exist until the fake git has run once; that counts as no pushes.
    const std::string log = fs::exists(log_) ? read_file(log_) : std::string();
    std::string_view text = log;
    while (!text.empty()) {
      const auto end = text.find('\n');
      const auto line = text.substr(0, end);
      // Matches the first argument, so a push with options placed before the subcommand would not
      // be counted.
      if (line.starts_with("push")) lines.emplace_back(line);
      // A last line without a newline is still taken: substr with npos reaches the end, and the
      // empty view then ends the loop.
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
  }
  std::string remote_ref(const std::string& ref) { return git(remote_, {"rev-parse", ref}); }

  quorvel::testing::TempDir temp_;
  fs::path repo_ = temp_.path() / "repo";
  fs::path remote_ = temp_.path() / "remote.git";
  fs::path log_ = temp_.path() / "runs.log";
  // The script uses temp_ and log_, so both have to be declared above this member.
  testing::FakeGit fake_{temp_.path(),
                         "echo \"$*\" >> '" + log_.string() + "'\nexec /usr/bin/git \"$@\"\n"};
};

TEST_F(PushTest, FirstPushSetsTheUpstreamAndTheNextIsPlain) {
  git(repo_, {"checkout", "-q", "-b", "topic"});
  ASSERT_TRUE(push_branch(repo_));
  EXPECT_EQ(pushes(), (std::vector<std::string>{"push -u origin topic"}));
  EXPECT_EQ(remote_ref("topic"), git(repo_, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git(repo_, {"rev-parse", "--abbrev-ref", "@{u}"}), "origin/topic\n");

  write_file(repo_ / "a.txt", "more\n");
  git(repo_, {"commit", "-q", "-am", "more"});
  // The same checkout under another spelling. The first push set the upstream, so this one needs
  // no arguments.
  ASSERT_TRUE(push_branch(repo_ / ".git" / ".."));
  EXPECT_EQ(pushes(), (std::vector<std::string>{"push -u origin topic", "push"}));
  EXPECT_EQ(remote_ref("topic"), git(repo_, {"rev-parse", "HEAD"}));
}

TEST_F(PushTest, AnUpstreamOnAnotherRemoteTakesThePlainPush) {
  const fs::path other = temp_.path() / "other.git";
  fs::create_directories(other);
  git(other, {"init", "-q", "--bare"});
  git(repo_, {"remote", "add", "other", other.string()});
  git(repo_, {"push", "-q", "-u", "other", "main"});
  write_file(repo_ / "a.txt", "more\n");
  git(repo_, {"commit", "-q", "-am", "more"});
  ASSERT_TRUE(push_branch(repo_));
  // Looks at the newest push alone, whatever the preparing push above may have left in the log.
  // Origin exists too, but the upstream decides.
  EXPECT_EQ(pushes().back(), "push");
  EXPECT_EQ(git(other, {"rev-parse", "main"}), git(repo_, {"rev-parse", "HEAD"}));
}

TEST_F(PushTest, NoBranchMeansNoPush) {
  git(repo_, {"checkout", "-q", "--detach"});
  auto detached = push_branch(repo_);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().text(), kNothingToPush);
  // A branch without commits is named, and nothing is pushed either.
  git(repo_, {"checkout", "-q", "--orphan", "fresh"});
  auto unborn = push_branch(repo_);
  ASSERT_FALSE(unborn);
  EXPECT_EQ(unborn.error().text(), "fresh has no commits yet, so there is nothing to push");

  const fs::path plain = temp_.path() / "plain";
  fs::create_directories(plain);
  auto outside = push_branch(plain);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), kNothingToPush);
  EXPECT_TRUE(pushes().empty());
}

TEST_F(PushTest, NoOriginIsSaidBeforeGitRuns) {
  git(repo_, {"remote", "remove", "origin"});
  auto unpublished = push_branch(repo_);
  ASSERT_FALSE(unpublished);
  EXPECT_EQ(unpublished.error().text(), kNoRemoteToPublish);
  EXPECT_TRUE(pushes().empty());
}

TEST_F(PushTest, ARejectedPushReportsGitsError) {
  ASSERT_TRUE(push_branch(repo_));
  // Amending replaces the commit that was already pushed, so the remote branch is no longer an
  // ancestor and git refuses the push as not fast-forward.
  git(repo_, {"commit", "-q", "--amend", "-m", "rewritten"});
  auto rejected = push_branch(repo_);
  ASSERT_FALSE(rejected);
  const std::string message = rejected.error().text();
  EXPECT_NE(message.find("rejected"), std::string::npos) << message;
  // The message equals its own trimmed form, so git's trailing newline is not passed on.
  EXPECT_EQ(message, text::trim(message));
}

}  // namespace
}  // namespace quorvel::git

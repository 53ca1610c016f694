/*
 * Runs the branch commands the way the app does: a test builds a JSON call, dispatches it through
 * a real command table, waits for the reply, and compares its text with what git then reports in a
 * temporary repository. The fixture registers the commands with hooks that read its own members. A
 * test therefore changes what the operation guard or the busy check sees by assigning to those
 * members between calls.
 */
#include "git/branch_commands.h"

#include <gtest/gtest.h>

#include "../git_fixture.h"
#include "app/reply_box.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using testing::git;

class BranchCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::init_repository(repo_);
    std::vector<command::Command> commands;
    BranchCommandHooks hooks;
    hooks.guards.change_lock = &lock_;
    // Captures the fixture, so the flag is read at the moment a command asks and not when the
    // table is built.
    hooks.guards.ensure_no_git_operation = [this](const fs::path&) -> Result<void> {
      if (operation_in_progress_) return fail("A Git operation is in progress.");
      return {};
    };
    hooks.running_session_checkouts = [this] { return running_; };
    add_git_branch_commands(commands, std::move(hooks));
    auto made = command::CommandTable::build(std::move(commands));
    // A fatal failure in SetUp keeps the test body from running, so call() can use table_ without
    // checking it.
    ASSERT_TRUE(made) << made.error().text();
    table_.emplace(std::move(*made));
  }
  shell::ReplyValue call(const std::string& name, const command::Json& args) {
    quorvel::testing::ReplyBox box;
    EXPECT_TRUE(table_->dispatch(quorvel::testing::make_call(name, args, &app_, box.reply())));
    // A reply that does not come in time becomes a failed value, which shows up in the caller's
    // own check.
    if (!box.wait_for(1, std::chrono::seconds(60))) return {false, "no reply"};
    return box.replies().at(0).value;
  }
  std::string current(const fs::path& dir) { return git(dir, {"branch", "--show-current"}); }

  quorvel::testing::TempDir temp_;
  fs::path repo_ = temp_.path() / "repo";
  // Declared before table_ and so destroyed after it: the registered commands hold a pointer to
  // this lock.
  ChangeLock lock_;
  bool operation_in_progress_ = false;
  std::vector<std::string> running_;
  std::optional<command::CommandTable> table_;
  shell::NullApp app_{shell::ShellSettings{}};
};

TEST_F(BranchCommandsTest, CreateBranchTrimsChecksAndRefuses) {
  running_ = {repo_.string()};  // creating makes no busy check
  auto made = call("create_branch", {{"cwd", repo_.string()}, {"name", "  topic/one \n"}});
  ASSERT_TRUE(made.ok) << made.text;
  auto reply = command::Json::parse(made.text);
  EXPECT_EQ(reply["current"], "topic/one");
  EXPECT_EQ(reply["branches"], (command::Json{"main", "topic/one"}));
  EXPECT_EQ(current(repo_), "topic/one\n");

  struct Case {
    std::string name;
    std::string expected_start;
  };
  // The names are compared after trimming, as " topic/one" meeting the existing branch shows. The
  // last message is git's own, hence the comparison by prefix.
  for (const auto& [name, expected] :
       std::vector<Case>{{"   ", "a branch needs a name"},
                         {"main", "branch already exists: main"},
                         {" topic/one", "branch already exists: topic/one"},
                         {"a..b", "fatal: 'a..b' is not a valid branch name"}}) {
    auto refused = call("create_branch", {{"cwd", repo_.string()}, {"name", name}});
    EXPECT_FALSE(refused.ok) << name;
    EXPECT_TRUE(refused.text.starts_with(expected)) << name << ": " << refused.text;
  }

  operation_in_progress_ = true;
  // The blank name would be refused as well, so getting the guard's sentence shows that the guard
  // is asked before the name is checked.
  auto guarded = call("create_branch", {{"cwd", repo_.string()}, {"name", "  "}});
  EXPECT_EQ(guarded.text, "A Git operation is in progress.");
  EXPECT_TRUE(lock_.try_lock());
  lock_.unlock();
}

TEST_F(BranchCommandsTest, CheckoutRefusesABusyWorkTreeOnly) {
  git(repo_, {"branch", "other"});
  git(repo_, {"branch", "linked"});
  const auto linked = temp_.path() / "linked";
  git(repo_, {"worktree", "add", "-q", linked.string(), "linked"});
  fs::create_directories(repo_ / "sub");

  // The first folder lies in no repository and must not upset the check. The second is a
  // subfolder, so comparing its path with repo_ would miss it; it has to be resolved to its
  // checkout.
  running_ = {(temp_.path() / "not-a-repo").string(), (repo_ / "sub").string()};
  auto busy =
      call("checkout_branch", {{"cwd", repo_.string()}, {"branch", "other"}, {"stash", false}});
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.text, kTaskRunningInCheckout);
  EXPECT_EQ(current(repo_), "main\n");

  // A session in the main checkout does not hold the linked worktree.
  auto moved =
      call("checkout_branch", {{"cwd", linked.string()}, {"branch", "other"}, {"stash", false}});
  ASSERT_TRUE(moved.ok) << moved.text;
  EXPECT_EQ(command::Json::parse(moved.text)["current"], "other");

  running_.clear();
  auto same =
      call("checkout_branch", {{"cwd", repo_.string()}, {"branch", "main"}, {"stash", true}});
  ASSERT_TRUE(same.ok) << same.text;
  EXPECT_EQ(command::Json::parse(same.text)["current"], "main");
  auto missing =
      call("checkout_branch", {{"cwd", repo_.string()}, {"branch", "nope"}, {"stash", false}});
  EXPECT_EQ(missing.text, "no such branch: nope");
}

TEST_F(BranchCommandsTest, ListBranchesOutsideARepositoryIsEmpty) {
  const auto plain = temp_.path() / "plain";
  fs::create_directories(plain);
  auto listed = call("list_branches", {{"cwd", plain.string()}});
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.text,
            R"({"current":null,"branches":[],"defaultBase":null,"dirty":0,"checkouts":null})");
}

}  // namespace
}  // namespace quorvel::git

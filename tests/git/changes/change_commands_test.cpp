/*
 * Checks the commands that stage, commit, unstage, push and read trees, from the JSON arguments to
 * the exact reply text. Calls go through a real command table, and the effects are read back with
 * git. Commands without a result reply with the JSON text null, while refusals carry a plain
 * sentence. The fixture replaces the scratch tree hook with a fixed answer, so index_tree is
 * tested for passing that answer on.
 */
#include "git/change_commands.h"

#include <gtest/gtest.h>

#include "../git_fixture.h"
#include "app/reply_box.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::write_file;
using testing::git;

class ChangeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::init_repository(repo_);
    git(repo_, {"config", "user.name", "Test"});
    git(repo_, {"config", "user.email", "test@example.invalid"});
    std::vector<command::Command> commands;
    ChangeCommandHooks hooks;
    hooks.guards.change_lock = &lock_;
    // "feed" is not a tree of the repository, so seeing it in the index_tree reply proves that the
    // value came from this hook.
    hooks.scratch_tree = [](const fs::path&) { return std::optional<std::string>("feed"); };
    add_git_change_commands(commands, std::move(hooks));
    auto made = command::CommandTable::build(std::move(commands));
    // Stops the test here if the table cannot be built, because call() uses table_ without a
    // check.
    ASSERT_TRUE(made) << made.error().text();
    table_.emplace(std::move(*made));
  }
  shell::ReplyValue call(const std::string& name, const command::Json& args) {
    quorvel::testing::ReplyBox box;
    EXPECT_TRUE(table_->dispatch(quorvel::testing::make_call(name, args, &app_, box.reply())));
    if (!box.wait_for(1, std::chrono::seconds(60))) return {false, "no reply"};
    return box.replies().at(0).value;
  }

  quorvel::testing::TempDir temp_;
  fs::path repo_ = temp_.path() / "repo";
  // Must outlive table_, whose commands keep a pointer to it; members are destroyed in reverse
  // order of declaration.
  ChangeLock lock_;
  std::optional<command::CommandTable> table_;
  shell::NullApp app_{shell::ShellSettings{}};
};

TEST_F(ChangeCommandsTest, StageCommitAndUnstageReplyNull) {
  write_file(repo_ / "a.txt", "changed\n");
  write_file(repo_ / "b.txt", "b\n");
  const std::string cwd = repo_.string();
  auto staged = call("stage_paths", {{"cwd", cwd}, {"paths", {"a.txt", "b.txt"}}});
  ASSERT_TRUE(staged.ok) << staged.text;
  EXPECT_EQ(staged.text, "null");
  auto unstaged = call("unstage_paths", {{"cwd", cwd}, {"paths", {"b.txt"}}});
  ASSERT_TRUE(unstaged.ok) << unstaged.text;
  auto committed =
      call("commit_files", {{"cwd", cwd}, {"summary", "Change a"}, {"paths", {"a.txt"}}});
  ASSERT_TRUE(committed.ok) << committed.text;
  EXPECT_EQ(git(repo_, {"log", "-1", "--format=%s"}), "Change a\n");
  // b.txt was staged and then unstaged, so it is untracked again and stayed out of the commit.
  EXPECT_EQ(git(repo_, {"status", "--porcelain"}), "?? b.txt\n");

  // A description does not make up for a blank summary.
  auto refused = call("commit_files",
                      {{"cwd", cwd}, {"summary", " "}, {"description", "d"}, {"paths", {"b.txt"}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "a commit needs a summary");
}

TEST_F(ChangeCommandsTest, TreesAndFileChangeReplies) {
  const std::string cwd = repo_.string();
  auto head = call("head_tree", {{"cwd", cwd}});
  ASSERT_TRUE(head.ok) << head.text;
  const std::string tree = git(repo_, {"rev-parse", "HEAD^{tree}"});
  // rev-parse ends its output with a newline, which is cut off before comparing with the parsed
  // reply.
  EXPECT_EQ(command::Json::parse(head.text), tree.substr(0, tree.size() - 1));
  auto index = call("index_tree", {{"cwd", cwd}});
  EXPECT_EQ(index.text, "\"feed\"");
  // The folder above the repository belongs to no checkout, which gives null and not an error
  // sentence.
  auto outside = call("head_tree", {{"cwd", temp_.path().string()}});
  EXPECT_EQ(outside.text, "null");

  const std::string id = command::Json::parse(head.text);
  // In the empty tree a.txt does not exist, so the old text is null and the new text is the whole
  // file.
  auto shown =
      call("file_change",
           {{"cwd", cwd}, {"base", std::string(kEmptyTreeId)}, {"head", id}, {"path", "a.txt"}});
  ASSERT_TRUE(shown.ok) << shown.text;
  EXPECT_EQ(shown.text, R"({"oldText":null,"newText":"a\n","unreadable":null})");
  // Git could resolve "HEAD" to a tree, but the command takes ids and refuses other revision
  // names.
  auto bad = call("file_change", {{"cwd", cwd}, {"base", "HEAD"}, {"head", id}, {"path", "a.txt"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "invalid tree id");
}

TEST_F(ChangeCommandsTest, PushWithoutABranch) {
  git(repo_, {"checkout", "-q", "--detach"});
  auto pushed = call("push_branch", {{"cwd", repo_.string()}});
  EXPECT_FALSE(pushed.ok);
  EXPECT_EQ(pushed.text, "not on a branch, so there is nothing to push");
}

}  // namespace
}  // namespace quorvel::git

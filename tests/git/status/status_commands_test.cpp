/*
 * Calls the git status commands as a client does: by name and with JSON arguments through the
 * command table, with the answer awaited in a ReplyBox. The table is built on first use and
 * shared, while each test has its own temporary folder and app object. Successful answers are read
 * as JSON text, and the refusals are compared as plain sentences.
 */
#include "git/status_commands.h"

#include <gtest/gtest.h>

#include "../git_fixture.h"
#include "app/reply_box.h"
#include "git/checkout_heads.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;

const command::CommandTable& table() {
  static const command::CommandTable built = [] {
    std::vector<command::Command> commands;
    add_git_status_commands(commands);
    auto made = command::CommandTable::build(std::move(commands));
    // Throwing leaves the static unset, so the next call tries again, and a failed build shows its
    // own error text instead of a use of an empty result.
    if (!made) throw std::runtime_error(made.error().text());
    return std::move(*made);
  }();
  return built;
}

class StatusCommandsTest : public ::testing::Test {
 protected:
  shell::ReplyValue call(const std::string& name, const command::Json& args) {
    quorvel::testing::ReplyBox box;
    EXPECT_TRUE(table().dispatch(quorvel::testing::make_call(name, args, &app_, box.reply())));
    // The reply may come after dispatch returns. Silence for 60 seconds becomes a failed reply, so
    // a caller that checks ok needs no separate case for it.
    if (!box.wait_for(1, std::chrono::seconds(60))) return {false, "no reply"};
    return box.replies().at(0).value;
  }
  quorvel::testing::TempDir temp_;
  shell::NullApp app_{shell::ShellSettings{}};
};

TEST_F(StatusCommandsTest, RepliesThroughTheTable) {
  std::vector<std::string> names;
  for (const auto& command : table().commands()) names.emplace_back(command.name);
  // Compared whole and in alphabetical order, so adding or renaming a command means changing this
  // list too.
  EXPECT_EQ(names, (std::vector<std::string>{"checkout_heads", "compare_branch",
                                             "git_project_status", "initialize_git_project",
                                             "log_branch_commits", "log_commits", "work_status"}));

  const std::string dir = (temp_.path() / "p").string();
  fs::create_directories(dir);
  auto refused = call("initialize_git_project",
                      {{"cwd", dir}, {"message", ""}, {"name", "A"}, {"email", "a@x"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Enter an initial commit message (up to 4096 bytes).");

  auto made = call("initialize_git_project",
                   {{"cwd", dir}, {"message", "hi"}, {"name", "A"}, {"email", "a@x"}});
  ASSERT_TRUE(made.ok) << made.text;
  EXPECT_EQ(made.text.substr(0, 19), R"({"repository":true,)");

  auto log = call("log_commits", {{"cwd", dir}, {"limit", 5u}, {"skip", 0u}});
  ASSERT_TRUE(log.ok) << log.text;
  auto entries = command::Json::parse(log.text);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["subject"], "hi");
  EXPECT_EQ(entries[0]["author"], "A");

  // The commit found by log_commits is not listed here, as the new repository has no remote to
  // give a base. The answer is an empty array and still a success.
  auto branch_log = call("log_branch_commits", {{"cwd", dir}, {"limit", 5u}, {"skip", 0u}});
  EXPECT_TRUE(branch_log.ok);
  EXPECT_EQ(branch_log.text, "[]");

  auto work = call("work_status", {{"cwd", dir}});
  ASSERT_TRUE(work.ok) << work.text;
  EXPECT_EQ(command::Json::parse(work.text)["dirty"], 0);
  EXPECT_TRUE(call("git_project_status", {{"cwd", dir}}).ok);

  // A negative limit must be refused, not turned into a huge unsigned count.
  EXPECT_FALSE(call("log_commits", {{"cwd", dir}, {"limit", -1}, {"skip", 0u}}).ok);
}

// Each checkout's branch as it is now, however it was switched: a linked
// worktree answers for itself, a detached HEAD has no branch, and a folder
// in no checkout is left out.
TEST_F(StatusCommandsTest, CheckoutHeadsFollowEverySwitch) {
  const fs::path repo = temp_.path() / "repo";
  const fs::path linked = temp_.path() / "linked";
  const fs::path plain = temp_.path() / "plain";
  testing::init_repository(repo);
  testing::git(repo, {"worktree", "add", "-q", "-b", "side", linked.string()});
  fs::create_directories(plain);
  // The two folders without a checkout come before and between the real ones. Four paths give two
  // answers in the order asked, so a caller must match them by path and not by position.
  const command::Json paths = {repo.string(), (temp_.path() / "gone").string(), plain.string(),
                               linked.string()};
  const auto heads = [&] {
    auto reply = call("checkout_heads", {{"paths", paths}});
    EXPECT_TRUE(reply.ok) << reply.text;
    // A failed reply holds a sentence, not JSON, so it is not parsed.
    return reply.ok ? command::Json::parse(reply.text) : command::Json();
  };
  EXPECT_EQ(heads(), command::Json::parse(R"([{"path":")" + repo.string() +
                                          R"(","branch":"main"},{"path":")" + linked.string() +
                                          R"(","branch":"side"}])"));

  // The slash shows that the whole name after refs/heads/ is kept, not just its last part.
  testing::git(repo, {"checkout", "-q", "-b", "feature/switched"});
  testing::git(linked, {"checkout", "-q", "--detach"});
  const auto after = heads();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["branch"], "feature/switched");
  EXPECT_TRUE(after[1]["branch"].is_null());

  command::Json many = command::Json::array();
  // The <= makes the list one longer than the limit. Repeating one path shows that duplicates
  // count towards it.
  for (std::size_t i = 0; i <= kMaxCheckoutHeads; ++i) many.push_back(repo.string());
  auto refused = call("checkout_heads", {{"paths", many}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, kTooManyCheckouts);
}

}  // namespace
}  // namespace quorvel::git

#include "git/status_commands.h"

#include <gtest/gtest.h>

#include "../git_fixture.h"
#include "app/reply_box.h"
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
    if (!box.wait_for(1, std::chrono::seconds(60))) return {false, "no reply"};
    return box.replies().at(0).value;
  }
  quorvel::testing::TempDir temp_;
  shell::NullApp app_{shell::ShellSettings{}};
};

TEST_F(StatusCommandsTest, RepliesThroughTheTable) {
  std::vector<std::string> names;
  for (const auto& command : table().commands()) names.emplace_back(command.name);
  EXPECT_EQ(names, (std::vector<std::string>{"compare_branch", "git_project_status",
                                             "initialize_git_project", "log_branch_commits",
                                             "log_commits", "work_status"}));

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

  auto branch_log = call("log_branch_commits", {{"cwd", dir}, {"limit", 5u}, {"skip", 0u}});
  EXPECT_TRUE(branch_log.ok);
  EXPECT_EQ(branch_log.text, "[]");

  auto work = call("work_status", {{"cwd", dir}});
  ASSERT_TRUE(work.ok) << work.text;
  EXPECT_EQ(command::Json::parse(work.text)["dirty"], 0);
  EXPECT_TRUE(call("git_project_status", {{"cwd", dir}}).ok);

  EXPECT_FALSE(call("log_commits", {{"cwd", dir}, {"limit", -1}, {"skip", 0u}}).ok);
}

}  // namespace
}  // namespace quorvel::git

// Calls this folder's commands as the page would: through a command table
// built from `add_more_settings_commands` with test hooks, on the null shell.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../test_home.h"
#include "app/reply_box.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "settings/more_commands.h"

namespace quorvel::settings {

class MoreCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = quorvel::testing::fresh_home(); }

  // Builds the table on first use, from the hooks the test has set by then.
  shell::ReplyValue call(const std::string& name, const std::string& args = "{}") {
    if (!table_) {
      std::vector<command::Command> commands;
      add_more_settings_commands(commands, hooks_);
      auto built = command::CommandTable::build(std::move(commands));
      if (!built) throw std::runtime_error(built.error().text());
      table_.emplace(std::move(*built));
    }
    quorvel::testing::ReplyBox box;
    EXPECT_TRUE(table_->dispatch(
        quorvel::testing::make_call(name, command::Json::parse(args), &app_, box.reply())))
        << name;
    if (!box.wait_for(1)) return {false, "no reply"};
    return box.replies().at(0).value;
  }
  // The text of a reply that must succeed (answer) or fail (refusal).
  std::string answer(const std::string& name, const std::string& args = "{}") {
    return expect_reply(true, name, args);
  }
  std::string refusal(const std::string& name, const std::string& args = "{}") {
    return expect_reply(false, name, args);
  }
  std::string expect_reply(bool ok, const std::string& name, const std::string& args) {
    auto reply = call(name, args);
    EXPECT_EQ(reply.ok, ok) << name << " " << args << ": " << reply.text;
    return reply.text;
  }

  std::filesystem::path home_;
  MoreSettingsHooks hooks_;
  std::optional<command::CommandTable> table_;
  shell::NullApp app_{shell::ShellSettings{}};
};

}  // namespace quorvel::settings

// Calls the settings area's commands as the page would: through a command
// table built from its registration function, on the null shell.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/reply_box.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "settings/commands.h"
#include "test_home.h"

namespace quorvel::settings {

// How often `set_keep_awake` asked for the power lock to be brought in line.
inline std::atomic<int> g_keep_awake_updates{0};
// How often a provider change told the model catalogue.
inline std::atomic<int> g_provider_changes{0};

inline const command::CommandTable& settings_table() {
  static const command::CommandTable table = [] {
    std::vector<command::Command> commands;
    add_settings_commands(commands, {.keep_awake_changed = [] { ++g_keep_awake_updates; },
                                     .providers_changed = [] { ++g_provider_changes; }});
    auto built = command::CommandTable::build(std::move(commands));
    if (!built) throw std::runtime_error(built.error().text());
    return std::move(*built);
  }();
  return table;
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = quorvel::testing::fresh_home(); }

  // Dispatches and waits for the reply.
  shell::ReplyValue call(const std::string& name, const std::string& args = "{}") {
    quorvel::testing::ReplyBox box;
    EXPECT_TRUE(settings_table().dispatch(
        quorvel::testing::make_call(name, command::Json::parse(args), &app_, box.reply())))
        << name;
    if (!box.wait_for(1)) return {false, "no reply"};
    return box.replies().at(0).value;
  }
  // The JSON text of a reply that must succeed.
  std::string answer(const std::string& name, const std::string& args = "{}") {
    auto reply = call(name, args);
    EXPECT_TRUE(reply.ok) << name << " " << args << ": " << reply.text;
    return reply.text;
  }
  // The error text of a reply that must fail.
  std::string refusal(const std::string& name, const std::string& args = "{}") {
    auto reply = call(name, args);
    EXPECT_FALSE(reply.ok) << name << " " << args << ": " << reply.text;
    return reply.text;
  }

  std::filesystem::path home_;
  shell::NullApp app_{shell::ShellSettings{}};
};

}  // namespace quorvel::settings

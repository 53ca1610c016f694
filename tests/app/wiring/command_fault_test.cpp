// A fault inside a command body, end to end: the page gets the error
// sentence and panic.log gets the line, through the recorder the setup hook
// installs.
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/panic_log.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "testing/temp_dir.h"

namespace quorvel::app {

using command::Command;
using command::CommandKind;
using command::CommandTable;
using command::Json;
using command::make_command;
namespace {

TEST(CommandFault, AFaultingBodyAnswersThePageAndLeavesAPanicLine) {
  quorvel::testing::TempDir logs;
  PanicHook before = current_panic_hook();
  install_panic_log(logs.path());

  std::vector<Command> commands;
  commands.push_back(make_command("faulty_probe", CommandKind::kSynchronous, []() -> Result<Json> {
    throw std::runtime_error("index 9 out of range");
  }));
  auto table = CommandTable::build(std::move(commands));
  ASSERT_TRUE(table);
  shell::ShellSettings settings;
  settings.command_handler = [&table](shell::CommandCall&& call) {
    return table->dispatch(std::move(call));
  };
  shell::NullApp app(settings);
  auto reply = app.invoke_sync("faulty_probe");

  set_panic_hook(before);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "An internal error stopped faulty_probe.");
  std::string line = quorvel::testing::read_file(logs / "panic.log");
  EXPECT_NE(line.find("panic at unknown:0:0: index 9 out of range"), std::string::npos) << line;
}

}  // namespace
}  // namespace quorvel::app

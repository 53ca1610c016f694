// The command table: every command of the interface by its exact name.
//
// Built once from the commands the areas register; a second command of the
// same name is refused. `dispatch` looks a call's name up byte for byte (no
// case folding, no trimming, no prefixes) and hands the call to the
// command's handler. A table is immutable once built and may be used from
// any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "platform/shell/shell.h"

namespace quorvel::command {

class CommandTable {
 public:
  // Fails with "the command {} is registered twice" on a repeated name.
  static Result<CommandTable> build(std::vector<Command> commands);

  // The command of exactly this name, or null.
  const Command* find(std::string_view name) const;

  // True when the name is a command: the call then went to its handler,
  // which answers it. False for any other name: the call's reply handle is
  // released unanswered and the shell answers "Command {} not found".
  bool dispatch(shell::CommandCall&& call) const;

  // In ascending byte order of their names.
  std::span<const Command> commands() const { return commands_; }

 private:
  CommandTable() = default;

  std::vector<Command> commands_;
  // The names alone, in the same order, so a lookup reads one small array.
  std::vector<std::string_view> names_;
  std::size_t shortest_ = 0;
  std::size_t longest_ = 0;
};

}  // namespace quorvel::command

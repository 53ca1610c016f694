/*
 * Sorts the commands by name once so that each lookup is a binary search. `build` fills `names_`
 * and `commands_` in the same order, and `find` depends on that to turn a name's position into its
 * command.
 */
#include "platform/command/command_table.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::command {

Result<CommandTable> CommandTable::build(std::vector<Command> commands) {
  std::sort(commands.begin(), commands.end(),
            [](const Command& a, const Command& b) { return a.name < b.name; });
  // Sorting has put equal names side by side, so comparing neighbours finds every repeat.
  auto repeated =
      std::adjacent_find(commands.begin(), commands.end(),
                         [](const Command& a, const Command& b) { return a.name == b.name; });
  if (repeated != commands.end()) {
    return fail(fmt::format("the command {} is registered twice", repeated->name));
  }
  CommandTable table;
  table.names_.reserve(commands.size());
  for (const Command& command : commands) table.names_.push_back(command.name);
  // With no commands the iterators below could not be dereferenced; both lengths then stay 0.
  if (!commands.empty()) {
    auto [shortest, longest] = std::minmax_element(
        table.names_.begin(), table.names_.end(),
        [](std::string_view a, std::string_view b) { return a.size() < b.size(); });
    table.shortest_ = shortest->size();
    table.longest_ = longest->size();
  }
  table.commands_ = std::move(commands);
  return table;
}

const Command* CommandTable::find(std::string_view name) const {
  // With names of 4 to 9 bytes, a 3-byte name is turned away without a search.
  if (name.size() < shortest_ || name.size() > longest_) return nullptr;
  auto found = std::lower_bound(names_.begin(), names_.end(), name);
  if (found == names_.end() || *found != name) return nullptr;
  return &commands_[static_cast<std::size_t>(found - names_.begin())];
}

bool CommandTable::dispatch(shell::CommandCall&& call) const {
  const Command* command = find(call.name);
  if (command == nullptr) {
    call.reply.release();
    return false;
  }
  command->handler(std::move(call));
  return true;
}

}  // namespace quorvel::command

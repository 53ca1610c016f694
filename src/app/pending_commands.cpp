#include "app/pending_commands.h"

#include <fmt/format.h>

#include <array>
#include <iterator>

namespace quorvel::app {

using command::Command;
using command::CommandKind;
using command::Json;
using command::make_command;
namespace {

using namespace command::arg;

constexpr CommandKind kTask = CommandKind::kAsynchronous;

// The managed states these commands take, by the key that names them.
constexpr auto kSessionManager = unbuilt_state("manager");
constexpr auto kSessionManagerAsState = unbuilt_state("state");

template <typename... Readers>
Command pending(CommandKind kind, std::string_view name, Readers... readers) {
  auto body = [name](auto&&...) -> Result<Json> { return fail(not_available_text(name)); };
  return make_command(name, kind, std::move(body), readers...);
}

using Group = std::vector<Command>;

}  // namespace

std::string not_available_text(std::string_view command) {
  return fmt::format("{} is not available yet.", command);
}

void add_pending_commands(std::vector<Command>& commands) {
  // Every area's commands are built; a new area's start here as a group.
  const std::array<Group (*)(), 0> groups{};
  for (auto* group : groups) {
    Group made = group();
    commands.insert(commands.end(), std::make_move_iterator(made.begin()),
                    std::make_move_iterator(made.end()));
  }
}

}  // namespace quorvel::app

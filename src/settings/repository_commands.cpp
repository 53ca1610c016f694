// The commands about one repository: its settings and the agent's slash
// commands in a folder.
#include "settings/more_commands.h"

namespace quorvel::settings {
namespace {

using command::Json;
namespace arg = command::arg;

constexpr command::CommandKind kTask = command::CommandKind::kAsynchronous;

// "harness" read with `parse_harness_kind`.
struct HarnessValue {
  using Value = events::HarnessKind;
  static constexpr command::ArgumentKind kKind = command::ArgumentKind::kText;
  Result<Value> convert(const Json& json) const { return parse_harness_kind(json); }
};

}  // namespace

void add_repository_commands(std::vector<command::Command>& commands,
                             const MoreSettingsHooks& hooks) {
  commands.push_back(make_command(
      "repo_settings", kTask,
      [sources = hooks.repo_sources](std::string path) { return repo_settings(path, sources); },
      arg::text("path")));
  commands.push_back(make_command(
      "list_slash_commands", kTask,
      [load = hooks.slash_commands](std::string cwd, events::HarnessKind harness) -> Result<Json> {
        return serialize_slash_commands(slash_commands_for(cwd, harness, load));
      },
      arg::text("cwd"), arg::Required<HarnessValue>{"harness"}));
}

}  // namespace quorvel::settings

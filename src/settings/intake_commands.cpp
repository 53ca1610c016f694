// The intake settings' commands.
#include "base/json_codec.h"
#include "settings/more_commands.h"

namespace quorvel::settings {
namespace {

using command::Json;
namespace arg = command::arg;

constexpr command::CommandKind kTask = command::CommandKind::kAsynchronous;

}  // namespace

void add_intake_commands(std::vector<command::Command>& commands, const MoreSettingsHooks& hooks) {
  // Each handler keeps its own copy of this handle, so the hooks need not outlive the call. An
  // empty handle reaches the settings functions as a null pointer, which they accept: there is
  // then no cache to report or stop.
  auto cache = hooks.decision_cache;
  commands.push_back(make_command("get_intake_settings", kTask, [cache]() -> Result<Json> {
    return get_intake_settings(cache.get());
  }));
  commands.push_back(make_command(
      "set_intake_settings", kTask,
      [cache](IntakeSettingsUpdate update) -> Result<Json> {
        return set_intake_settings(update, cache.get());
      },
      arg::typed_record<IntakeSettingsUpdate>("update")));
}

}  // namespace quorvel::settings

/*
 * Connects the updater to the application: start-up reads its configuration into managed state,
 * and two commands pass calls on to the update flow. Both commands need a `PendingUpdate` managed
 * by the application, because the download that one records there is what the other installs.
 */
#include "updater/commands.h"

#include <fmt/format.h>

#include "updater/updater_config.h"

namespace quorvel::updater {

using Json = command::Json;

namespace {
constexpr std::string_view kNoPendingSlotText =
    "The application keeps no slot for a downloaded update.";
}  // namespace

Result<void> install_updater(shell::App& app, const nlohmann::ordered_json& section) {
  // The section is read even when a state already exists, so a malformed one fails in either case.
  auto config = read_updater_config(section);
  if (!config)
    return fail(Error::with_cause(
        fmt::format("error deserializing 'plugins.updater' within your configuration: {}",
                    config.error().text()),
        config.error()));
  // A second call keeps the first state and discards the configuration just read.
  if (app.try_state<UpdaterState>()) return ok();
  auto state = std::make_shared<UpdaterState>();
  state->config = std::move(*config);
  app.manage(std::move(state));
  return ok();
}

// The slot starts empty; passing other hooks lets a caller replace the executable path and the
// relaunch.
std::shared_ptr<PendingUpdate> new_pending_update(InstallHooks hooks) {
  auto pending = std::make_shared<PendingUpdate>();
  pending->hooks = std::move(hooks);
  return pending;
}

void add_updater_commands(std::vector<command::Command>& commands) {
  namespace arg = command::arg;
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  commands.push_back(command::make_command(
      "check_update", kTask,
      [](std::string_view channel, shell::App* app,
         const std::shared_ptr<UpdaterState>& state) -> Result<Json> {
        // Managed beside the updater's state at start.
        auto pending = app->try_state<PendingUpdate>();
        // The slot is looked up by hand here, so its absence gives this command its own error
        // text.
        if (!pending) return fail(Error::internal(std::string(kNoPendingSlotText)));
        // The boolean tells whether the feed was asked, not whether an update was found.
        return Json(QV_TRY(check_update(*app, *state, *pending, channel)));
      },
      arg::choice("channel", kUpdateChannels), arg::app(), arg::state<UpdaterState>("state")));
  commands.push_back(command::make_command(
      "install_update", kTask,
      [](shell::App* app, const std::shared_ptr<PendingUpdate>& pending) -> Result<void> {
        return install_update(*app, *pending);
      },
      arg::app(), arg::state<PendingUpdate>("state")));
}

}  // namespace quorvel::updater

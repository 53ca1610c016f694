// The life-cycle commands: presentation, keep-awake and the quit answers.
#include "app/answered_at_once.h"
#include "app/keep_awake.h"
#include "app/launch_tasks.h"
#include "app/quit.h"
#include "app/window_presentation.h"
#include "base/app_data_dir.h"

namespace quorvel::app {

using command::Command;
using command::CommandKind;
using command::Json;
using command::make_command;
namespace arg = command::arg;

// The quit answers are registered to be answered at once because they must run on the main thread.
// Reading the keep-awake setting is a file read, so that command is asynchronous.
void add_lifecycle_commands(std::vector<Command>& commands) {
  using namespace arg;
  constexpr CommandKind kAtOnce = CommandKind::kSynchronous;
  commands.push_back(make_command(
      "window_presentation_state", kAtOnce,
      [](const std::shared_ptr<WindowPresentationState>& state) -> Result<Json> {
        // Reports the state as it stands at the moment of the call.
        return window_presentation_payload(state->current());
      },
      state<WindowPresentationState>("state")));
  commands.push_back(
      make_command("get_keep_awake", CommandKind::kAsynchronous, []() -> Result<Json> {
        // Reading needs no folder: a missing one reads as a missing file.
        return keep_awake_enabled(read_launch_settings(app_data_path()).keep_awake);
      }));
  commands.push_back(make_command(
      "confirm_quit", kAtOnce,
      [](shell::App* app) -> Result<Json> {
        // The pending flag is left set, so a quit request arriving before the exit asks for the
        // exit again instead of asking the page.
        confirm_quit(*app);
        return nullptr;
      },
      arg::app()));
  commands.push_back(make_command(
      "dismiss_quit", kAtOnce,
      [](shell::App* app) -> Result<Json> {
        // With the flag cleared, the next quit request asks the page again.
        dismiss_quit(*app);
        return nullptr;
      },
      arg::app()));
}

}  // namespace quorvel::app

// The dictation settings' commands.
#include "settings/limits.h"
#include "settings/more_commands.h"

namespace quorvel::settings {
namespace {

namespace arg = command::arg;

// The dictation state's argument: its place in the list, read as nothing; the
// engine itself comes from the hooks.
constexpr auto kTranscriptionState = arg::unbuilt_state("state");

}  // namespace

void add_dictation_commands(std::vector<command::Command>& commands,
                            const MoreSettingsHooks& hooks) {
  // The dictation settings show a settings failure with all its causes.
  constexpr command::CommandStyle kTask{command::CommandKind::kAsynchronous,
                                        command::ErrorText::kWithCauses};
  commands.push_back(make_command(
      "set_transcription_mute", kTask, [](bool mute) { return set_transcription_mute(mute); },
      arg::yes_no("mute")));
  commands.push_back(make_command(
      "select_transcription_device", kTask,
      [](std::optional<std::string> device) { return select_transcription_device(device); },
      arg::optional_text("device", kDeviceNameLimit)));
  auto engine = hooks.dictation;
  auto trash = hooks.move_to_trash;
  commands.push_back(make_command(
      "select_transcription_model", kTask,
      [engine](std::nullptr_t, std::optional<std::string> model_id) -> Result<void> {
        if (!engine)
          return fail(command::unmanaged_state_error("state", "select_transcription_model"));
        return select_transcription_model(*engine, model_id);
      },
      kTranscriptionState, arg::optional_text("modelId")));
  commands.push_back(make_command(
      "delete_transcription_model", kTask,
      [engine, trash](std::nullptr_t, std::string model_id) -> Result<void> {
        if (!engine || !trash) {
          return fail(command::unmanaged_state_error("state", "delete_transcription_model"));
        }
        return delete_transcription_model(*engine, trash, model_id);
      },
      kTranscriptionState, arg::text("modelId")));
}

}  // namespace quorvel::settings

#include "settings/more_commands.h"

#include "base/json_codec.h"
#include "settings/limits.h"

namespace quorvel::settings {
namespace {

using command::Command;
using command::Json;
namespace arg = command::arg;

constexpr command::CommandKind kTask = command::CommandKind::kAsynchronous;

// The dictation state's argument: its place in the list, read as nothing; the
// engine itself comes from the hooks.
constexpr auto kTranscriptionState = arg::unbuilt_state("state");

// "harness" read with `parse_harness_kind`.
struct HarnessValue {
  using Value = events::HarnessKind;
  static constexpr command::ArgumentKind kKind = command::ArgumentKind::kText;
  Result<Value> convert(const Json& json) const { return parse_harness_kind(json); }
};

void add_dictation_commands(std::vector<Command>& commands, const MoreSettingsHooks& hooks) {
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

void add_intake_commands(std::vector<Command>& commands, const MoreSettingsHooks& hooks) {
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

}  // namespace

void add_more_settings_commands(std::vector<Command>& commands, MoreSettingsHooks hooks) {
  add_dictation_commands(commands, hooks);
  add_intake_commands(commands, hooks);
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

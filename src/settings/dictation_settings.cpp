#include "settings/dictation_settings.h"

#include <fmt/format.h>

#include <system_error>

#include "settings/app_settings.h"

namespace quorvel::settings {
namespace {

namespace fs = std::filesystem;

// A file step's failure reaches the interface as its own message only.
std::unexpected<Error> own_message(const Error& error) { return fail(error.text()); }

// Moves whatever is at `path` to the Trash; nothing there is not a failure.
Result<void> trash_model_file(const fs::path& path, const TrashMover& trash) {
  std::error_code error;
  auto status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return {};
  if (error) return fail(std::string(kModelInspectionError));
  if (auto moved = trash(path); !moved) return own_message(moved.error());
  return {};
}

}  // namespace

std::string unknown_model_text(std::string_view id) {
  return fmt::format("unknown model \"{}\"", id);
}

Result<void> set_transcription_mute(bool mute) {
  return change_settings([&](AppSettings& s) { s.transcription.mute_while_recording = mute; });
}

Result<void> select_transcription_device(const std::optional<std::string>& device) {
  return change_settings([&](AppSettings& s) { s.transcription.device = device; });
}

Result<void> select_transcription_model(DictationEngine& engine,
                                        const std::optional<std::string>& model_id) {
  if (model_id && !engine.knows_model(*model_id)) return fail(unknown_model_text(*model_id));
  // Reselecting the chosen model also reloads it: the warm-up loads it afresh.
  engine.unload_model();
  QV_TRY_VOID(change_settings([&](AppSettings& s) { s.transcription.model = model_id; }));
  engine.start_warmup();
  return {};
}

Result<void> delete_transcription_model(DictationEngine& engine, const TrashMover& trash,
                                        const std::string& model_id) {
  if (!engine.knows_model(model_id)) return fail(unknown_model_text(model_id));
  engine.unload_model();
  auto path = engine.model_file_path(model_id);
  if (!path) return own_message(path.error());
  QV_TRY_VOID(trash_model_file(*path, trash));
  return change_settings([&](AppSettings& s) {
    if (s.transcription.model == model_id) s.transcription.model.reset();
  });
}

}  // namespace quorvel::settings

// The dictation settings: whether system output is muted while recording,
// which input device records, which dictation model transcribes, and the
// removal of a downloaded model. Each change goes through `change_settings`
// (its lock, strict read and write-only-when-changed rule). The two model
// operations also act on the dictation engine through `DictationEngine`: they
// drop the loaded model, and the removal moves the model's file to the Trash.
// The engine's lock is taken and released before the settings lock, so no
// operation holds both.
//
// Threads: any worker thread; every function blocks on the file system.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::settings {

inline constexpr std::string_view kModelInspectionError =
    "could not inspect the model to move it to Trash";

// What these settings need of the dictation engine.
class DictationEngine {
 public:
  virtual ~DictationEngine() = default;
  // Whether the catalogue has a model with exactly this id.
  virtual bool knows_model(std::string_view id) const = 0;
  // Frees the loaded model, if any, under the engine's own lock.
  virtual void unload_model() = 0;
  // The model's file, creating the folder that holds it.
  virtual Result<std::filesystem::path> model_file_path(std::string_view id) = 0;
  // Starts, without waiting, the background load of the model the settings name.
  virtual void start_warmup() = 0;
};

// Moves a file, folder or link (the link itself) to the Trash.
using TrashMover = std::function<Result<void>(const std::filesystem::path&)>;

// "unknown model \"{}\"".
std::string unknown_model_text(std::string_view id);

// Failures of the settings step carry their causes; the others their own
// message alone.
Result<void> set_transcription_mute(bool mute);
Result<void> select_transcription_device(const std::optional<std::string>& device);
Result<void> select_transcription_model(DictationEngine& engine,
                                        const std::optional<std::string>& model_id);
Result<void> delete_transcription_model(DictationEngine& engine, const TrashMover& trash,
                                        const std::string& model_id);

}  // namespace quorvel::settings

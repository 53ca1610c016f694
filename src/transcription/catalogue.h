// The fixed catalogue of speech models: what each one is, where its file
// lives ("models/<id>.gguf" in the data directory) and whether it counts as
// installed. A model is installed when "<id>.gguf" exists with exactly the
// catalogue's size; the download writes that name only after the file's
// length and SHA-256 matched the catalogue, so a file of that name that did
// not come from the download is the user's own doing. The name is kept
// whatever the file's format: the Whisper entries are whisper.cpp's own
// files, and the engine tells formats by their first bytes.
//
// Threads: every function may be called from any thread; the file functions
// block on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"

namespace quorvel::transcription {

struct TranscriptionModel {
  std::string id;
  std::string name;
  std::string description;
  std::string repo;      // "<owner>/<name>" on the model hub
  std::string revision;  // 40 lowercase hex digits
  std::string filename;  // the file in `repo` at `revision`
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 lowercase hex digits
  std::string languages;
  std::uint8_t speed = 0;
  std::uint8_t accuracy = 0;
  // The shipped speech engine (whisper.cpp) runs it; the other entries are
  // listed but cannot be used on this system, and their files are not pinned.
  bool available = false;
  // The architecture's name as users know it ("Whisper", "Parakeet").
  std::string family;
};

// Why an entry cannot be used here ("no engine on this system runs Parakeet
// models"); nothing for an available one.
std::optional<std::string> unavailable_reason(const TranscriptionModel& model);

// The entry as the status reply writes it, keys in catalogue order, then
// "unavailableReason" (the sentence above, or null).
command::Json to_json(const TranscriptionModel& model);

// An entry the shipped engine runs: small, quick on a CPU, any language.
inline constexpr std::string_view kRecommendedModel = "whisper-small";
inline constexpr std::string_view kModelsDirError = "could not create the models directory";

// The catalogue in its order.
std::vector<TranscriptionModel> transcription_catalogue();
// The entry whose id equals `id` byte for byte.
std::optional<TranscriptionModel> find_transcription_model(std::string_view id);

// For tests only: replaces the pins (repo, revision, size, digest) of the
// built-in entries, so a loopback hub can serve small files that pass the
// checks. An empty list restores the built-in catalogue.
void replace_transcription_catalogue_for_testing(std::vector<TranscriptionModel> entries);

// "<data dir>/models/<id>.gguf", creating the folder.
Result<std::filesystem::path> ensure_models_dir(const TranscriptionModel& model);
bool is_model_installed(const TranscriptionModel& model);
// The settings' model when it is in the catalogue and installed.
std::optional<TranscriptionModel> selected_transcription_model();

}  // namespace quorvel::transcription

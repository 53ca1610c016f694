// The speech engine library as the engine host uses it: found at run time
// (the QUORVEL_SPEECH_ENGINE variable names it, else
// "libquorvel_speech_engine.so" beside the executable), loaded once for the
// life of the process, and wrapped so that its status numbers become errors
// with the category texts users see ("model load failed: load ...: gguf load
// error (status 4)").
//
// Threads: `load_model_file` and `run_model` block and may run on any
// thread; a `LoadedModel` is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "transcription/speech_engine_abi.h"

namespace quorvel::transcription {

inline constexpr std::string_view kEngineVariable = "QUORVEL_SPEECH_ENGINE";
inline constexpr std::string_view kEngineLibraryName = "libquorvel_speech_engine.so";
inline constexpr std::string_view kLoadFailed = "could not load the transcription model";
inline constexpr std::string_view kSessionFailed = "could not start a model session";
inline constexpr std::string_view kRunFailed = "transcription failed";
inline constexpr std::int64_t kMaxRunSamples = 2'147'483'647;

// The engine's text for a status and the category prefix shown before it.
std::string_view engine_status_text(std::int32_t status);
std::string_view engine_status_prefix(std::int32_t status);
// "{prefix}{context}: {text} (status {n})".
Error engine_status_error(std::int32_t status, std::string_view context, std::string_view text);

// The model in memory with the one session opened on it.
struct LoadedModel {
  std::string model_id;
  std::shared_ptr<quorvel_speech_model> model;
  std::shared_ptr<quorvel_speech_session> session;  // owned here alone
};

// Loads the file and opens a session on it (`model_id` left empty).
Result<LoadedModel> load_model_file(const std::filesystem::path& path);
// Runs the session on 16 kHz mono samples; the engine's full text.
Result<std::string> run_model(LoadedModel& loaded, std::span<const float> samples);

}  // namespace quorvel::transcription

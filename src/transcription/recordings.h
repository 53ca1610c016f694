// Dictation recordings: every stopped dictation that holds sound is kept as
// a 16 kHz mono 16-bit WAV file ("recordings/<uuid v7>.wav" in the data
// directory) before any model runs, so nothing the user said is lost when
// the model is missing or fails. A recording is moved to the Trash once its
// transcription succeeds, and by the clean-up once it is more than seven
// days old. A saved recording is any regular file directly inside the
// folder, after symbolic links are resolved on both sides.
//
// Threads: every function blocks on the file system and may run on any
// worker thread; nothing here takes a lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::transcription {

inline constexpr std::chrono::seconds kRecordingRetention{604'800};
inline constexpr std::string_view kRecordingsDirError = "could not create the recordings directory";
inline constexpr std::string_view kNotWav = "not a WAV file";
inline constexpr std::string_view kNoAudioChunk = "the WAV file carries no audio";

// Moves one item to the Trash (the desktop's in the program).
using RecordingTrash = std::function<Result<void>(const std::filesystem::path&)>;

Result<std::filesystem::path> recordings_dir();
std::string encode_recording_wav(std::span<const float> samples);
Result<std::vector<float>> decode_recording_wav(std::string_view bytes);
// The new file's path, or nothing when saving failed (logged here).
std::optional<std::filesystem::path> save_recording(std::span<const float> samples);
Result<std::vector<float>> read_saved_recording(const std::string& path);
void trash_recording(const std::filesystem::path& path, const RecordingTrash& trash);
// Trashes every entry of the folder modified more than seven days before `now`.
void clean_up_recordings(const RecordingTrash& trash, std::chrono::system_clock::time_point now =
                                                          std::chrono::system_clock::now());

}  // namespace quorvel::transcription

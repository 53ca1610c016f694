// Dictation's log targets, each named once. The texts are what the log file
// shows in its target column; searches and tests read them.
#pragma once

#include <string_view>

namespace quorvel::transcription {

inline constexpr std::string_view kTranscriptionLogTarget = "qib_lib::transcription";
inline constexpr std::string_view kEngineLogTarget = "qib_lib::transcription::engine";
inline constexpr std::string_view kAudioLogTarget = "qib_lib::transcription::audio";
inline constexpr std::string_view kRecordingsLogTarget = "qib_lib::transcription::recordings";

}  // namespace quorvel::transcription

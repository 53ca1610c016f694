// What the engines built against the speech engine's C interface share:
// the engine's own text for each status number and the entry point.
#pragma once

#include <cstdint>

#include "transcription/speech_engine_abi.h"

namespace quorvel::transcription {

inline constexpr const char* kSpeechEngineStatusTexts[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream"};

inline const char* speech_engine_status_text(int32_t status) {
  constexpr int32_t count = sizeof(kSpeechEngineStatusTexts) / sizeof(kSpeechEngineStatusTexts[0]);
  return status >= 0 && status < count ? kSpeechEngineStatusTexts[status] : "unknown status";
}

// The function table of an engine, with the shared status texts.
inline constexpr quorvel_speech_engine speech_engine_table(
    decltype(quorvel_speech_engine::load) load,
    decltype(quorvel_speech_engine::model_release) model_release,
    decltype(quorvel_speech_engine::session_open) session_open,
    decltype(quorvel_speech_engine::session_free) session_free,
    decltype(quorvel_speech_engine::run) run,
    decltype(quorvel_speech_engine::result_text) result_text) {
  return {sizeof(quorvel_speech_engine),
          load,
          model_release,
          session_open,
          session_free,
          run,
          result_text,
          speech_engine_status_text};
}

}  // namespace quorvel::transcription

// Defines the library's entry point, answering `table`.
#define QUORVEL_SPEECH_ENGINE_EXPORT(table)                                      \
  extern "C" __attribute__((visibility("default"))) const quorvel_speech_engine* \
  quorvel_speech_engine_v1() {                                                   \
    return &(table);                                                             \
  }

// The status numbers the engine answers with, shared by the files of the
// engine module (their texts are the program's, in speech_engine_kit.h).
#pragma once

#include <cstdint>

namespace quorvel::transcription::engine {

enum Status : int32_t {
  kOk = 0,
  kInvalidArgument = 1,
  kFileNotFound = 3,
  kLoadError = 4,
  kUnsupportedArchitecture = 5,
  kUnsupportedVariant = 6,
  kOutOfMemory = 7,
  kBackendError = 8,
  kSampleRateMismatch = 9,
  kBadStructSize = 14,
};

}  // namespace quorvel::transcription::engine

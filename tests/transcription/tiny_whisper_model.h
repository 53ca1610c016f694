// A Whisper model small enough to write in a test: English-only, one layer
// each side, 32 channels, every weight zero but the few that make the
// decoder say `word` and stop, whatever it hears. It runs the real engine's
// whole road (load, mel, encoder, decoder, text) in milliseconds. Written as
// whisper.cpp's own file here, and as GGUF by tiny_whisper_gguf.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::testing {

// One tensor of the model, dimensions innermost first as ggml counts them.
struct TinyWhisperTensor {
  enum class Kind { kVector, kMatrix, kKernel };  // float32, the file's type, half precision
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> values;  // every element
  Kind kind = Kind::kVector;
};

struct TinyWhisperModel {
  // whisper.cpp's hyper-parameters in its order, the file type last (F16).
  std::vector<std::int32_t> hyper_parameters;
  std::int32_t mels = 0;
  std::int32_t frequency_bins = 0;
  std::vector<float> mel_filters;
  std::vector<std::string> vocabulary;
  std::vector<TinyWhisperTensor> tensors;
};

TinyWhisperModel tiny_whisper_model(const std::string& word);

void write_tiny_whisper_model(const std::filesystem::path& path, const std::string& word);

}  // namespace quorvel::testing

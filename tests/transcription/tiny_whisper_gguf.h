// The tiny Whisper model of tiny_whisper_model.h written as GGUF with ggml's
// own writer, in the engine's layout: "general.architecture" "whisper", the
// hyper-parameters as "whisper.<name>", "whisper.mel_filters",
// "whisper.vocab" and whisper.cpp's tensors. `edit` may change the model
// (drop or reshape a tensor) and `edit_keys` the keys before the file is
// written, to make the damaged files that the engine must refuse. Also
// converts any whisper.cpp model file to the same layout.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "tiny_whisper_model.h"

struct gguf_context;

namespace quorvel::testing {

// The type of the model's matrices; a float32 file keeps its kernels in
// float32 too.
enum class TinyMatrices { kHalf, kQ8_0, kFloat32 };

struct TinyGgufEdits {
  std::function<void(TinyWhisperModel&)> model = {};
  std::function<void(gguf_context*)> keys = {};
};

void write_tiny_whisper_gguf(const std::filesystem::path& path, const std::string& word,
                             TinyMatrices matrices = TinyMatrices::kHalf,
                             const TinyGgufEdits& edits = {});

// Writes the whisper.cpp model file `from` as a GGUF Whisper model `to`,
// tensors and types as they are; throws std::runtime_error when `from` is
// not a whole whisper.cpp file. Holds the whole model in memory.
void convert_whisper_file_to_gguf(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

}  // namespace quorvel::testing

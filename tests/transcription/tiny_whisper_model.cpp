/*
 * Builds a Whisper model small enough for tests and writes it in whisper.cpp's own file format.
 * tiny_whisper_model lists the tensors with names and shapes, nearly all zero, and sets three
 * numbers that make the decoder say one chosen word whatever the audio. write_tiny_whisper_model
 * then stores header, filters, vocabulary and tensors in the order in which whisper.cpp reads
 * them. Since the model is an ordinary value, a caller can also change it before writing it in
 * another format.
 */
#include "tiny_whisper_model.h"

#include <cmath>
#include <fstream>
#include <string_view>

namespace quorvel::testing {
namespace {

constexpr std::int32_t kVocab = 51864;  // English-only: end of text is 50256
constexpr std::int32_t kEndOfText = 50256;
constexpr std::int32_t kAudioContext = 1500;
constexpr std::int32_t kTextContext = 64;
// A multiple of 32, so that the matrices' rows fill whole Q8_0 blocks.
constexpr std::int32_t kState = 32;
// Two heads share the width of 32, which gives each 16.
constexpr std::int32_t kHeads = 2;
constexpr std::int32_t kMels = 80;
// The number of frequency bins in each mel filter, so the filter table has 80 * 201 = 16,080
// floats.
constexpr std::int32_t kFft = 201;

using Kind = TinyWhisperTensor::Kind;

// IEEE half precision of the few values the model holds (zero and small
// whole numbers), as whisper.cpp keeps its matrices.
std::uint16_t half_of(float value) {
  // Zero has no leading one bit, so the formula below cannot express it.
  if (value == 0.0f) return 0;
  int exponent = 0;
  float mantissa = std::frexp(value, &exponent);  // [0.5, 1)
  // For 40, frexp gives 0.625 and exponent 6: the fraction is (1.25 - 1) * 1024 = 256 and the
  // biased exponent 6 - 1 + 15 = 20, together 0x5100. Values must be positive and in half
  // precision's normal range, as no sign is stored and nothing is clamped.
  auto fraction = static_cast<std::uint16_t>((mantissa * 2 - 1) * 1024);
  return static_cast<std::uint16_t>(((exponent - 1 + 15) << 10) | fraction);
}

class Tensors {
 public:
  void add(std::string name, std::vector<std::int64_t> shape, Kind kind = Kind::kVector,
           std::vector<float> values = {}) {
    std::int64_t count = 1;
    for (auto dim : shape) count *= dim;
    // Fills up with zeros whatever the caller left out, so a tensor given without values is all
    // zero and the data always fits the shape.
    values.resize(static_cast<std::size_t>(count), 0.0f);
    list.push_back({std::move(name), std::move(shape), std::move(values), kind});
  }
  // Adds one transformer layer. The encoder's has 15 tensors; `cross` adds nine more for the
  // decoder's attention to the audio. Names and shapes must be exact, since the engine refuses a
  // file with a missing, extra or misshapen tensor.
  void block(const std::string& prefix, bool cross) {
    for (const std::string& attention : cross ? std::vector<std::string>{"attn", "cross_attn"}
                                              : std::vector<std::string>{"attn"}) {
      add(prefix + attention + "_ln.weight", {kState});
      add(prefix + attention + "_ln.bias", {kState});
      add(prefix + attention + ".query.weight", {kState, kState}, Kind::kMatrix);
      add(prefix + attention + ".query.bias", {kState});
      // Whisper's key projection has no bias, unlike query, value and output.
      add(prefix + attention + ".key.weight", {kState, kState}, Kind::kMatrix);
      add(prefix + attention + ".value.weight", {kState, kState}, Kind::kMatrix);
      add(prefix + attention + ".value.bias", {kState});
      add(prefix + attention + ".out.weight", {kState, kState}, Kind::kMatrix);
      add(prefix + attention + ".out.bias", {kState});
    }
    add(prefix + "mlp_ln.weight", {kState});
    add(prefix + "mlp_ln.bias", {kState});
    // ggml puts the row length first: this matrix takes 32 values to 128, and mlp.2 takes them
    // back to 32.
    add(prefix + "mlp.0.weight", {kState, 4 * kState}, Kind::kMatrix);
    add(prefix + "mlp.0.bias", {4 * kState});
    add(prefix + "mlp.2.weight", {4 * kState, kState}, Kind::kMatrix);
    add(prefix + "mlp.2.bias", {kState});
  }

  std::vector<TinyWhisperTensor> list;
};

class FileWriter {
 public:
  explicit FileWriter(const std::filesystem::path& path) : out_(path, std::ios::binary) {}

  // Copies the integer as it lies in memory, so the file has the byte order of the machine that
  // runs the test.
  void i32(std::int32_t value) { out_.write(reinterpret_cast<const char*>(&value), 4); }
  void bytes(std::string_view text) { out_.write(text.data(), std::ssize(text)); }
  void floats(const std::vector<float>& values) {
    out_.write(reinterpret_cast<const char*>(values.data()), std::ssize(values) * 4);
  }
  // One tensor record: float32, or half precision for matrices and kernels.
  void tensor(const TinyWhisperTensor& tensor) {
    bool half = tensor.kind != Kind::kVector;
    // The order of the fields is fixed by the format: dimensions, name length, type, shape, name,
    // data. convert_whisper_file_to_gguf reads them back in the same order.
    i32(static_cast<std::int32_t>(tensor.shape.size()));
    i32(static_cast<std::int32_t>(tensor.name.size()));
    // These are ggml's type numbers, 1 for half precision and 0 for float32.
    i32(half ? 1 : 0);
    for (auto dim : tensor.shape) i32(static_cast<std::int32_t>(dim));
    bytes(tensor.name);
    if (!half) return floats(tensor.values);
    std::vector<std::uint16_t> halves;
    for (float value : tensor.values) halves.push_back(half_of(value));
    out_.write(reinterpret_cast<const char*>(halves.data()), std::ssize(halves) * 2);
  }

 private:
  std::ofstream out_;
};

}  // namespace

TinyWhisperModel tiny_whisper_model(const std::string& word) {
  TinyWhisperModel model;
  // Vocabulary, then context, width, heads and layers of the audio side, the same four of the text
  // side, the mels and the file type. The closing 1 means mostly half precision; the GGUF writer
  // replaces it with the type it was asked for.
  model.hyper_parameters = {kVocab, kAudioContext, kState, kHeads, 1, kTextContext,
                            kState, kHeads,        1,      kMels,  1};
  model.mels = kMels;
  model.frequency_bins = kFft;
  // With every filter zero the spectrogram is the same for any sound, so the audio has no say in
  // the result.
  model.mel_filters.assign(kMels * kFft, 0.0f);
  // Token 0 is the word and token 1 the blank that whisper.cpp looks up;
  // it names the tokens left out itself.
  model.vocabulary = {" " + word, " "};

  Tensors tensors;
  tensors.add("encoder.positional_embedding", {kState, kAudioContext});
  // Kernel width 3, then input and output channels: conv1 takes the 80 mels to 32 channels, conv2
  // keeps 32.
  tensors.add("encoder.conv1.weight", {3, kMels, kState}, Kind::kKernel);
  tensors.add("encoder.conv1.bias", {1, kState});
  tensors.add("encoder.conv2.weight", {3, kState, kState}, Kind::kKernel);
  tensors.add("encoder.conv2.bias", {1, kState});
  tensors.add("encoder.ln_post.weight", {kState});
  tensors.add("encoder.ln_post.bias", {kState});
  tensors.block("encoder.blocks.0.", false);

  // The decoder's last norm gives the same vector at every step, so every
  // step scores end of text first and the word second; the first step may
  // not end the text, so the model says the word once and stops.
  std::vector<float> embedding(static_cast<std::size_t>(kVocab) * kState, 0.0f);
  // Each token has a row of 32 floats, so a token's first value is at its number times 32. The
  // rows serve as output weights too: multiplied by a last vector of (1, 0, 0, ...) they score 40
  // for end of text, 30 for the word and 0 for all other tokens.
  embedding[static_cast<std::size_t>(kEndOfText) * kState] = 40.0f;
  embedding[0] = 30.0f;
  std::vector<float> last_bias(kState, 0.0f);
  // decoder.ln.weight is zero and wipes out whatever the layers computed, so this bias alone is
  // the decoder's last vector.
  last_bias[0] = 1.0f;
  tensors.add("decoder.positional_embedding", {kState, kTextContext});
  tensors.add("decoder.token_embedding.weight", {kState, kVocab}, Kind::kMatrix,
              std::move(embedding));
  tensors.add("decoder.ln.weight", {kState});
  tensors.add("decoder.ln.bias", {kState}, Kind::kVector, std::move(last_bias));
  tensors.block("decoder.blocks.0.", true);
  model.tensors = std::move(tensors.list);
  return model;
}

void write_tiny_whisper_model(const std::filesystem::path& path, const std::string& word) {
  TinyWhisperModel model = tiny_whisper_model(word);
  FileWriter file(path);
  file.i32(0x67676d6c);
  for (std::int32_t value : model.hyper_parameters) file.i32(value);
  file.i32(model.mels);
  file.i32(model.frequency_bins);
  file.floats(model.mel_filters);
  // Writes the number of tokens that follow, 2, and not the 51,864 of the hyper-parameters.
  file.i32(static_cast<std::int32_t>(model.vocabulary.size()));
  for (const std::string& token : model.vocabulary) {
    file.i32(static_cast<std::int32_t>(token.size()));
    file.bytes(token);
  }
  // The format stores no tensor count; a reader goes on until the file ends, so nothing may be
  // written after the last tensor.
  for (const TinyWhisperTensor& tensor : model.tensors) file.tensor(tensor);
}

}  // namespace quorvel::testing

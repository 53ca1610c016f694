#include "tiny_whisper_model.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace quorvel::testing {
namespace {

constexpr std::int32_t kVocab = 51864;  // English-only: end of text is 50256
constexpr std::int32_t kEndOfText = 50256;
constexpr std::int32_t kAudioContext = 1500;
constexpr std::int32_t kTextContext = 64;
constexpr std::int32_t kState = 8;
constexpr std::int32_t kHeads = 2;
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kFft = 201;

// IEEE half precision of the few values the model holds (zero and small
// whole numbers), as whisper.cpp keeps its matrices.
std::uint16_t half_of(float value) {
  if (value == 0.0f) return 0;
  int exponent = 0;
  float mantissa = std::frexp(value, &exponent);  // [0.5, 1)
  auto fraction = static_cast<std::uint16_t>((mantissa * 2 - 1) * 1024);
  return static_cast<std::uint16_t>(((exponent - 1 + 15) << 10) | fraction);
}

class ModelWriter {
 public:
  explicit ModelWriter(const std::filesystem::path& path) : out_(path, std::ios::binary) {}

  void i32(std::int32_t value) { out_.write(reinterpret_cast<const char*>(&value), 4); }
  void bytes(std::string_view text) { out_.write(text.data(), std::ssize(text)); }
  void floats(const std::vector<float>& values) {
    out_.write(reinterpret_cast<const char*>(values.data()), std::ssize(values) * 4);
  }
  // One tensor, dimensions innermost first as ggml counts them: float32,
  // or half precision for the matrices.
  void tensor(std::string_view name, std::initializer_list<std::int32_t> dims,
              std::vector<float> values = {}, bool half = false) {
    std::int64_t count = 1;
    for (auto dim : dims) count *= dim;
    values.resize(static_cast<std::size_t>(count), 0.0f);
    i32(static_cast<std::int32_t>(dims.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(half ? 1 : 0);
    for (auto dim : dims) i32(dim);
    bytes(name);
    if (!half) return floats(values);
    std::vector<std::uint16_t> halves;
    for (float value : values) halves.push_back(half_of(value));
    out_.write(reinterpret_cast<const char*>(halves.data()), std::ssize(halves) * 2);
  }
  void matrix(std::string_view name, std::initializer_list<std::int32_t> dims,
              std::vector<float> values = {}) {
    tensor(name, dims, std::move(values), true);
  }
  void block(const std::string& prefix, bool cross) {
    for (const std::string& attention : cross ? std::vector<std::string>{"attn", "cross_attn"}
                                              : std::vector<std::string>{"attn"}) {
      tensor(prefix + attention + "_ln.weight", {kState});
      tensor(prefix + attention + "_ln.bias", {kState});
      matrix(prefix + attention + ".query.weight", {kState, kState});
      tensor(prefix + attention + ".query.bias", {kState});
      matrix(prefix + attention + ".key.weight", {kState, kState});
      matrix(prefix + attention + ".value.weight", {kState, kState});
      tensor(prefix + attention + ".value.bias", {kState});
      matrix(prefix + attention + ".out.weight", {kState, kState});
      tensor(prefix + attention + ".out.bias", {kState});
    }
    tensor(prefix + "mlp_ln.weight", {kState});
    tensor(prefix + "mlp_ln.bias", {kState});
    matrix(prefix + "mlp.0.weight", {kState, 4 * kState});
    tensor(prefix + "mlp.0.bias", {4 * kState});
    matrix(prefix + "mlp.2.weight", {4 * kState, kState});
    tensor(prefix + "mlp.2.bias", {kState});
  }

 private:
  std::ofstream out_;
};

}  // namespace

void write_tiny_whisper_model(const std::filesystem::path& path, const std::string& word) {
  ModelWriter model(path);
  model.i32(0x67676d6c);
  // The last is the file type: half-precision matrices.
  for (std::int32_t value :
       {kVocab, kAudioContext, kState, kHeads, 1, kTextContext, kState, kHeads, 1, kMels, 1})
    model.i32(value);
  model.i32(kMels);
  model.i32(kFft);
  model.floats(std::vector<float>(kMels * kFft, 0.0f));
  // Token 0 is the word and token 1 the blank that whisper.cpp looks up;
  // it names the tokens left out itself.
  model.i32(2);
  model.i32(static_cast<std::int32_t>(word.size() + 1));
  model.bytes(" " + word);
  model.i32(1);
  model.bytes(" ");

  model.tensor("encoder.positional_embedding", {kState, kAudioContext});
  model.matrix("encoder.conv1.weight", {3, kMels, kState});
  model.tensor("encoder.conv1.bias", {1, kState});
  model.matrix("encoder.conv2.weight", {3, kState, kState});
  model.tensor("encoder.conv2.bias", {1, kState});
  model.tensor("encoder.ln_post.weight", {kState});
  model.tensor("encoder.ln_post.bias", {kState});
  model.block("encoder.blocks.0.", false);

  // The decoder's last norm gives the same vector at every step, so every
  // step scores end of text first and the word second; the first step may
  // not end the text, so the model says the word once and stops.
  std::vector<float> embedding(static_cast<std::size_t>(kVocab) * kState, 0.0f);
  embedding[static_cast<std::size_t>(kEndOfText) * kState] = 40.0f;
  embedding[0] = 30.0f;
  std::vector<float> last_bias(kState, 0.0f);
  last_bias[0] = 1.0f;
  model.tensor("decoder.positional_embedding", {kState, kTextContext});
  model.matrix("decoder.token_embedding.weight", {kState, kVocab}, std::move(embedding));
  model.tensor("decoder.ln.weight", {kState});
  model.tensor("decoder.ln.bias", {kState}, std::move(last_bias));
  model.block("decoder.blocks.0.", true);
}

}  // namespace quorvel::testing

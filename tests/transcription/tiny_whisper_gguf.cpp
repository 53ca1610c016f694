#include "tiny_whisper_gguf.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace quorvel::testing {
namespace {

using Kind = TinyWhisperTensor::Kind;

const char* const kHyperParameterKeys[] = {
    "whisper.n_vocab",       "whisper.n_audio_ctx", "whisper.n_audio_state", "whisper.n_audio_head",
    "whisper.n_audio_layer", "whisper.n_text_ctx",  "whisper.n_text_state",  "whisper.n_text_head",
    "whisper.n_text_layer",  "whisper.n_mels",      "whisper.ftype"};

ggml_type type_of(Kind kind, TinyMatrices matrices) {
  if (matrices == TinyMatrices::kFloat32 || kind == Kind::kVector) return GGML_TYPE_F32;
  if (kind == Kind::kKernel) return GGML_TYPE_F16;
  return matrices == TinyMatrices::kQ8_0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
}

std::int32_t file_type_of(TinyMatrices matrices) {
  switch (matrices) {
    case TinyMatrices::kHalf:
      return GGML_FTYPE_MOSTLY_F16;
    case TinyMatrices::kQ8_0:
      return GGML_FTYPE_MOSTLY_Q8_0;
    case TinyMatrices::kFloat32:
      return GGML_FTYPE_ALL_F32;
  }
  return GGML_FTYPE_UNKNOWN;
}

// Fills the tensor's data from float32 values in its own type.
void store(ggml_tensor* tensor, const std::vector<float>& values) {
  std::int64_t rows = ggml_nrows(tensor);
  switch (tensor->type) {
    case GGML_TYPE_F32:
      std::copy(values.begin(), values.end(), static_cast<float*>(tensor->data));
      break;
    case GGML_TYPE_F16:
      ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(tensor->data),
                            static_cast<std::int64_t>(values.size()));
      break;
    default:
      ggml_quantize_chunk(tensor->type, values.data(), tensor->data, 0, rows, tensor->ne[0],
                          nullptr);
  }
}

}  // namespace

void write_tiny_whisper_gguf(const std::filesystem::path& path, const std::string& word,
                             TinyMatrices matrices, const TinyGgufEdits& edits) {
  TinyWhisperModel model = tiny_whisper_model(word);
  model.hyper_parameters.back() = file_type_of(matrices);
  if (edits.model) edits.model(model);

  std::unique_ptr<gguf_context, void (*)(gguf_context*)> gguf(gguf_init_empty(), gguf_free);
  gguf_set_val_str(gguf.get(), "general.architecture", "whisper");
  for (std::size_t i = 0; i < model.hyper_parameters.size(); ++i)
    gguf_set_val_u32(gguf.get(), kHyperParameterKeys[i],
                     static_cast<std::uint32_t>(model.hyper_parameters[i]));
  gguf_set_arr_data(gguf.get(), "whisper.mel_filters", GGUF_TYPE_FLOAT32, model.mel_filters.data(),
                    model.mel_filters.size());
  std::vector<const char*> tokens;
  for (const std::string& token : model.vocabulary) tokens.push_back(token.c_str());
  gguf_set_arr_str(gguf.get(), "whisper.vocab", tokens.data(), tokens.size());
  if (edits.keys) edits.keys(gguf.get());

  std::size_t bytes = 0;
  for (const TinyWhisperTensor& tensor : model.tensors)
    bytes += ggml_tensor_overhead() + tensor.values.size() * sizeof(float) + GGML_MEM_ALIGN;
  std::unique_ptr<ggml_context, void (*)(ggml_context*)> tensors(ggml_init({bytes, nullptr, false}),
                                                                 ggml_free);
  for (const TinyWhisperTensor& source : model.tensors) {
    ggml_tensor* tensor =
        ggml_new_tensor(tensors.get(), type_of(source.kind, matrices),
                        static_cast<int>(source.shape.size()), source.shape.data());
    ggml_set_name(tensor, source.name.c_str());
    store(tensor, source.values);
    gguf_add_tensor(gguf.get(), tensor);
  }
  if (!gguf_write_to_file(gguf.get(), path.c_str(), false))
    throw std::runtime_error("could not write " + path.string());
}

}  // namespace quorvel::testing

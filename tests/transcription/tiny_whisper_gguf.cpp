/*
 * Produces GGUF Whisper files in two ways: from the tiny model built in memory, with optional
 * damage, and from an existing whisper.cpp file copied record by record. Both fill a gguf_context
 * with the keys, create the tensors in a ggml context whose size is worked out beforehand, add
 * each tensor to the gguf_context and then write the file. The gguf_context refers to the tensors'
 * data without owning it, so the ggml context must live until the write is done. Failed reads and
 * writes are thrown as std::runtime_error.
 */
#include "tiny_whisper_gguf.h"

#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace quorvel::testing {
namespace {

using Kind = TinyWhisperTensor::Kind;

// The order is that of the integers in a whisper.cpp file, because whisper_keys pairs key and
// value by index. A hyper-parameter list may not be longer than these 11 names.
const char* const kHyperParameterKeys[] = {
    "whisper.n_vocab",       "whisper.n_audio_ctx", "whisper.n_audio_state", "whisper.n_audio_head",
    "whisper.n_audio_layer", "whisper.n_text_ctx",  "whisper.n_text_state",  "whisper.n_text_head",
    "whisper.n_text_layer",  "whisper.n_mels",      "whisper.ftype"};

// With kQ8_0, a bias is stored as float32, a convolution kernel as half precision and an attention
// matrix as Q8_0. Kernels are never quantized, and kFloat32 overrides the kind altogether.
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
  // `values` must hold exactly as many floats as the tensor has elements, since the first two
  // branches take their length from it and the quantizer takes its own from the tensor.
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
      // Quantizes all rows in one go, without an importance matrix. ne[0] is the row length and
      // must be a multiple of the 32 values in a Q8_0 block; the tiny model's matrices have rows
      // of 32 or 128.
      ggml_quantize_chunk(tensor->type, values.data(), tensor->data, 0, rows, tensor->ne[0],
                          nullptr);
  }
}

using GgufFile = std::unique_ptr<gguf_context, void (*)(gguf_context*)>;
using TensorContext = std::unique_ptr<ggml_context, void (*)(ggml_context*)>;

// The keys of the layout: architecture, hyper-parameters, filters, tokens.
GgufFile whisper_keys(const std::vector<std::int32_t>& hyper_parameters,
                      const std::vector<float>& mel_filters,
                      const std::vector<std::string>& vocabulary) {
  GgufFile gguf(gguf_init_empty(), gguf_free);
  gguf_set_val_str(gguf.get(), "general.architecture", "whisper");
  for (std::size_t i = 0; i < hyper_parameters.size(); ++i)
    gguf_set_val_u32(gguf.get(), kHyperParameterKeys[i],
                     static_cast<std::uint32_t>(hyper_parameters[i]));
  gguf_set_arr_data(gguf.get(), "whisper.mel_filters", GGUF_TYPE_FLOAT32, mel_filters.data(),
                    mel_filters.size());
  // These pointers borrow from `vocabulary`; gguf_set_arr_str copies the strings, so the array may
  // go when the function returns.
  std::vector<const char*> tokens;
  for (const std::string& token : vocabulary) tokens.push_back(token.c_str());
  gguf_set_arr_str(gguf.get(), "whisper.vocab", tokens.data(), tokens.size());
  return gguf;
}

void write(const GgufFile& gguf, const std::filesystem::path& path) {
  // The false asks for the tensor data as well as the keys and tensor list.
  if (!gguf_write_to_file(gguf.get(), path.c_str(), false))
    throw std::runtime_error("could not write " + path.string());
}

// Reads a whisper.cpp file front to back. Each read is either complete or throws, so callers need
// no checks of their own.
class WhisperFileReader {
 public:
  explicit WhisperFileReader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    if (!in_) throw std::runtime_error("could not open " + path.string());
  }
  std::int32_t i32() {
    std::int32_t value = 0;
    bytes(&value, sizeof value);
    return value;
  }
  void bytes(void* out, std::size_t size) {
    if (!in_.read(static_cast<char*>(out), static_cast<std::streamsize>(size)))
      throw std::runtime_error("the whisper.cpp file is cut short");
  }
  // Whether another tensor record follows.
  bool more() { return in_.peek() != std::char_traits<char>::eof(); }

 private:
  std::ifstream in_;
};

}  // namespace

void convert_whisper_file_to_gguf(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  WhisperFileReader in(from);
  if (in.i32() != 0x67676d6c)
    throw std::runtime_error(from.string() + " is not a whisper.cpp file");
  std::vector<std::int32_t> hyper_parameters;
  // Read in the order of kHyperParameterKeys; the values pass through unchanged, the file type
  // included.
  for (int i = 0; i < 11; ++i) hyper_parameters.push_back(in.i32());
  std::int32_t mels = in.i32();
  std::int32_t bins = in.i32();
  std::vector<float> filters(static_cast<std::size_t>(mels) * static_cast<std::size_t>(bins));
  in.bytes(filters.data(), filters.size() * sizeof(float));
  // The count is that of the tokens in the file, which may be smaller than the vocabulary size
  // among the hyper-parameters: 2 against 51,864 in the tiny model.
  std::vector<std::string> vocabulary(static_cast<std::size_t>(in.i32()));
  for (std::string& token : vocabulary) {
    token.resize(static_cast<std::size_t>(in.i32()));
    in.bytes(token.data(), token.size());
  }
  GgufFile gguf = whisper_keys(hyper_parameters, filters, vocabulary);

  // The file's size is enough for all tensor data, as the tensors are kept in their own types. The
  // rest is room for the bookkeeping of 1,024 tensors.
  std::size_t bytes = std::filesystem::file_size(from) + 1024 * ggml_tensor_overhead();
  TensorContext tensors(ggml_init({bytes, nullptr, false}), ggml_free);
  while (in.more()) {
    // A record has three integers (dimensions, name length, type), then the shape, the name and
    // the data. The name's length is thus known before the shape, but its text comes after.
    int dims = in.i32();
    std::string name(static_cast<std::size_t>(in.i32()), '\0');
    auto type = static_cast<ggml_type>(in.i32());
    // Has to come before the shape is read and the tensor made: more than four dimensions would
    // overrun `shape`, and ggml aborts on a type it does not know.
    if (dims < 1 || dims > 4 || type < 0 || type >= GGML_TYPE_COUNT)
      throw std::runtime_error("a tensor record that whisper.cpp does not write");
    std::int64_t shape[4] = {1, 1, 1, 1};
    for (int i = 0; i < dims; ++i) shape[i] = in.i32();
    in.bytes(name.data(), name.size());
    ggml_tensor* tensor = ggml_new_tensor(tensors.get(), type, dims, shape);
    ggml_set_name(tensor, name.c_str());
    // The record does not state its data's size. It follows from type and shape, and the next
    // record begins right after it.
    in.bytes(tensor->data, ggml_nbytes(tensor));
    gguf_add_tensor(gguf.get(), tensor);
  }
  write(gguf, to);
}

void write_tiny_whisper_gguf(const std::filesystem::path& path, const std::string& word,
                             TinyMatrices matrices, const TinyGgufEdits& edits) {
  TinyWhisperModel model = tiny_whisper_model(word);
  // Set before the edit runs, so that an edit can put in a file type of its own, as the unknown
  // file type case does.
  model.hyper_parameters.back() = file_type_of(matrices);
  if (edits.model) edits.model(model);

  GgufFile gguf = whisper_keys(model.hyper_parameters, model.mel_filters, model.vocabulary);
  // Runs once all regular keys exist, so an edit can remove or replace any of them. The tensors
  // are not affected.
  if (edits.keys) edits.keys(gguf.get());

  std::size_t bytes = 0;
  // Counts four bytes an element whatever the stored type, which is an upper bound as half
  // precision and Q8_0 need less. GGML_MEM_ALIGN covers the padding of each tensor.
  for (const TinyWhisperTensor& tensor : model.tensors)
    bytes += ggml_tensor_overhead() + tensor.values.size() * sizeof(float) + GGML_MEM_ALIGN;
  TensorContext tensors(ggml_init({bytes, nullptr, false}), ggml_free);
  for (const TinyWhisperTensor& source : model.tensors) {
    ggml_tensor* tensor =
        ggml_new_tensor(tensors.get(), type_of(source.kind, matrices),
                        static_cast<int>(source.shape.size()), source.shape.data());
    ggml_set_name(tensor, source.name.c_str());
    store(tensor, source.values);
    gguf_add_tensor(gguf.get(), tensor);
  }
  write(gguf, path);
}

}  // namespace quorvel::testing

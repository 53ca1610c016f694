// A Whisper model in GGUF is whisper.cpp's own model file, converted:
//   "general.architecture"  "whisper"
//   "whisper.<name>"        whisper.cpp's hyper-parameters as integers: n_vocab, n_audio_ctx,
//                           n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
//                           n_text_state, n_text_head, n_text_layer, n_mels and ftype (ggml's
//                           file type of the matrices: 1 F16, 7 Q8_0...; whisper.cpp's
//                           quantisation-version thousands are allowed)
//   "whisper.mel_filters"   float32 array: the mel filter bank, n_mels rows of 201 bins
//   "whisper.vocab"         string array: the bytes of tokens 0, 1, ... (at most n_vocab;
//                           whisper.cpp names the special tokens past the end itself). GGUF
//                           strings are read up to a NUL byte, so the token of byte 0 is "".
//   tensors                 whisper.cpp's names and shapes (ggml's order, innermost first);
//                           matrices of the file type, the convolution kernels F16 (F32 in a
//                           float32 file), every other tensor F32.
// The loader checks all of it against the hyper-parameters, then feeds whisper.cpp its own
// format through a stream: the header is built in memory and each tensor's data is read
// from the GGUF file straight into the tensor, so the model is never held twice.
#include "whisper_gguf.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace quorvel::transcription::engine {
namespace {

constexpr int32_t kGgmlMagic = 0x67676d6c;
// whisper.cpp's spectrogram takes 400-sample frames: 201 frequency bins.
constexpr int64_t kFrequencyBins = 201;
// whisper.cpp numbers its special tokens from 50256 up and names up to 100
// languages after them: English-only, multilingual and large-v3 sizes.
constexpr int64_t kSmallestVocabulary = 51864;
constexpr int64_t kLargestVocabulary = 51866;
constexpr int32_t kShortestTextContext = 10;

// The hyper-parameters in the order of whisper.cpp's header.
const char* const kHyperParameters[] = {
    "n_vocab",      "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
    "n_text_state", "n_text_head", "n_text_layer",  "n_mels",       "ftype"};
constexpr int kHyperParameterCount = sizeof(kHyperParameters) / sizeof(kHyperParameters[0]);

struct HyperParameters {
  int32_t values[kHyperParameterCount] = {};
  int32_t vocabulary() const { return values[0]; }
  int32_t audio_context() const { return values[1]; }
  int32_t audio_state() const { return values[2]; }
  int32_t audio_heads() const { return values[3]; }
  int32_t audio_layers() const { return values[4]; }
  int32_t text_context() const { return values[5]; }
  int32_t text_state() const { return values[6]; }
  int32_t text_heads() const { return values[7]; }
  int32_t text_layers() const { return values[8]; }
  int32_t mels() const { return values[9]; }
  int32_t file_type() const { return values[10]; }
};

struct ExpectedTensor {
  ggml_type type;
  int64_t shape[3];
};
using TensorTable = std::map<std::string, ExpectedTensor>;

struct GgufFile {
  gguf_context* gguf = nullptr;
  ggml_context* meta = nullptr;  // the tensors' shapes, no data
  ~GgufFile() {
    gguf_free(gguf);
    ggml_free(meta);
  }
};

Status refuse(const char* path, Status status, const std::string& why) {
  std::fprintf(stderr, "speech engine: %s: %s\n", path, why.c_str());
  return status;
}

// An integer value of any GGUF integer type that fits 32 bits.
bool int32_value(const gguf_context* gguf, int64_t key, int32_t* out) {
  int64_t value = 0;
  switch (gguf_get_kv_type(gguf, key)) {
    case GGUF_TYPE_UINT8:
      value = gguf_get_val_u8(gguf, key);
      break;
    case GGUF_TYPE_INT8:
      value = gguf_get_val_i8(gguf, key);
      break;
    case GGUF_TYPE_UINT16:
      value = gguf_get_val_u16(gguf, key);
      break;
    case GGUF_TYPE_INT16:
      value = gguf_get_val_i16(gguf, key);
      break;
    case GGUF_TYPE_UINT32:
      value = gguf_get_val_u32(gguf, key);
      break;
    case GGUF_TYPE_INT32:
      value = gguf_get_val_i32(gguf, key);
      break;
    case GGUF_TYPE_INT64:
      value = gguf_get_val_i64(gguf, key);
      break;
    case GGUF_TYPE_UINT64:
      if (gguf_get_val_u64(gguf, key) > INT32_MAX) return false;
      value = static_cast<int64_t>(gguf_get_val_u64(gguf, key));
      break;
    default:
      return false;
  }
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// The key's array length when it is an array of `type`, else -1.
int64_t array_length(const gguf_context* gguf, const char* name, gguf_type type) {
  int64_t key = gguf_find_key(gguf, name);
  if (key < 0 || gguf_get_kv_type(gguf, key) != GGUF_TYPE_ARRAY ||
      gguf_get_arr_type(gguf, key) != type)
    return -1;
  return static_cast<int64_t>(gguf_get_arr_n(gguf, key));
}

Status read_hyper_parameters(const char* path, const gguf_context* gguf, HyperParameters* out) {
  for (int i = 0; i < kHyperParameterCount; ++i) {
    std::string name = std::string("whisper.") + kHyperParameters[i];
    int64_t key = gguf_find_key(gguf, name.c_str());
    if (key < 0 || !int32_value(gguf, key, &out->values[i]))
      return refuse(path, kLoadError, "no 32-bit integer \"" + name + "\"");
  }
  return check_whisper_hyper_parameters(path, out->values);
}

// Every tensor whisper.cpp creates for these hyper-parameters.
TensorTable expected_tensors(const HyperParameters& h) {
  ggml_type matrix = whisper_matrix_type(h.file_type());
  ggml_type kernel = matrix == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  ggml_type f32 = GGML_TYPE_F32;
  TensorTable table;
  auto add = [&](const std::string& name, ggml_type type, int64_t ne0, int64_t ne1 = 1,
                 int64_t ne2 = 1) {
    table[name] = ExpectedTensor{type, {ne0, ne1, ne2}};
  };
  auto block = [&](const std::string& prefix, const std::string& attention, int64_t width) {
    add(prefix + attention + "_ln.weight", f32, width);
    add(prefix + attention + "_ln.bias", f32, width);
    add(prefix + attention + ".query.weight", matrix, width, width);
    add(prefix + attention + ".query.bias", f32, width);
    add(prefix + attention + ".key.weight", matrix, width, width);
    add(prefix + attention + ".value.weight", matrix, width, width);
    add(prefix + attention + ".value.bias", f32, width);
    add(prefix + attention + ".out.weight", matrix, width, width);
    add(prefix + attention + ".out.bias", f32, width);
  };
  auto mlp = [&](const std::string& prefix, int64_t width) {
    add(prefix + "mlp_ln.weight", f32, width);
    add(prefix + "mlp_ln.bias", f32, width);
    add(prefix + "mlp.0.weight", matrix, width, 4 * width);
    add(prefix + "mlp.0.bias", f32, 4 * width);
    add(prefix + "mlp.2.weight", matrix, 4 * width, width);
    add(prefix + "mlp.2.bias", f32, width);
  };
  int64_t audio = h.audio_state();
  add("encoder.positional_embedding", f32, audio, h.audio_context());
  add("encoder.conv1.weight", kernel, 3, h.mels(), audio);
  add("encoder.conv1.bias", f32, 1, audio);
  add("encoder.conv2.weight", kernel, 3, audio, audio);
  add("encoder.conv2.bias", f32, 1, audio);
  add("encoder.ln_post.weight", f32, audio);
  add("encoder.ln_post.bias", f32, audio);
  for (int i = 0; i < h.audio_layers(); ++i) {
    std::string prefix = "encoder.blocks." + std::to_string(i) + ".";
    block(prefix, "attn", audio);
    mlp(prefix, audio);
  }
  int64_t text = h.text_state();
  add("decoder.positional_embedding", f32, text, h.text_context());
  add("decoder.token_embedding.weight", matrix, text, h.vocabulary());
  add("decoder.ln.weight", f32, text);
  add("decoder.ln.bias", f32, text);
  for (int i = 0; i < h.text_layers(); ++i) {
    std::string prefix = "decoder.blocks." + std::to_string(i) + ".";
    block(prefix, "attn", text);
    block(prefix, "cross_attn", text);
    mlp(prefix, text);
  }
  return table;
}

std::string shape_text(const int64_t* shape, int dims) {
  std::string text = "[";
  for (int i = 0; i < dims; ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// Checks every tensor of the file against the table: each one present once,
// of its type and shape, its data inside the file.
Status check_tensors(const char* path, const GgufFile& file, const TensorTable& table,
                     uint64_t file_size) {
  int64_t count = gguf_get_n_tensors(file.gguf);
  size_t found = 0;
  for (int64_t i = 0; i < count; ++i) {
    const char* name = gguf_get_tensor_name(file.gguf, i);
    auto wanted = table.find(name);
    if (wanted == table.end())
      return refuse(path, kLoadError, std::string("unknown tensor \"") + name + "\"");
    ++found;
    ggml_type type = gguf_get_tensor_type(file.gguf, i);
    bool kernel = std::strstr(name, ".conv") != nullptr;
    if (kernel && type == GGML_TYPE_F32 && wanted->second.type != GGML_TYPE_F32)
      return refuse(path, kUnsupportedVariant,
                    std::string("float32 convolution kernel \"") + name + "\"");
    if (type != wanted->second.type)
      return refuse(path, kLoadError,
                    std::string("tensor \"") + name + "\" is " + ggml_type_name(type) +
                        ", expected " + ggml_type_name(wanted->second.type));
    const ggml_tensor* tensor = ggml_get_tensor(file.meta, name);
    const int64_t* shape = wanted->second.shape;
    if (!tensor || tensor->ne[0] != shape[0] || tensor->ne[1] != shape[1] ||
        tensor->ne[2] != shape[2] || tensor->ne[3] != 1)
      return refuse(path, kLoadError,
                    std::string("tensor \"") + name + "\" has shape " +
                        shape_text(tensor ? tensor->ne : shape, tensor ? 4 : 3) + ", expected " +
                        shape_text(shape, 3));
    uint64_t end = gguf_get_data_offset(file.gguf) + gguf_get_tensor_offset(file.gguf, i) +
                   gguf_get_tensor_size(file.gguf, i);
    if (end > file_size)
      return refuse(path, kLoadError, std::string("tensor \"") + name + "\" is cut short");
  }
  if (found != table.size()) {
    for (const auto& entry : table)
      if (gguf_find_tensor(file.gguf, entry.first.c_str()) < 0)
        return refuse(path, kLoadError, "no tensor \"" + entry.first + "\"");
  }
  return kOk;
}

void append_i32(std::string* out, int32_t value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

// whisper.cpp's file as a sequence of pieces: bytes built here, each
// followed by a range of the GGUF file (a tensor's data).
class WhisperStream {
 public:
  struct Piece {
    std::string bytes;
    uint64_t file_offset = 0;
    uint64_t file_length = 0;
  };

  WhisperStream(std::FILE* file, std::vector<Piece> pieces)
      : file_(file), pieces_(std::move(pieces)) {}

  whisper_model_loader loader() {
    whisper_model_loader loader{};
    loader.context = this;
    loader.read = [](void* self, void* output, size_t size) {
      return static_cast<WhisperStream*>(self)->read(static_cast<char*>(output), size);
    };
    loader.eof = [](void* self) { return static_cast<WhisperStream*>(self)->at_end(); };
    loader.close = [](void*) {};
    return loader;
  }
  // A read of the GGUF file came back short: the model holds garbage.
  bool failed() const { return failed_; }

 private:
  size_t read(char* output, size_t size) {
    size_t done = 0;
    while (done < size && piece_ < pieces_.size()) {
      const Piece& piece = pieces_[piece_];
      uint64_t length = piece.bytes.size() + piece.file_length;
      if (offset_ >= length) {
        ++piece_;
        offset_ = 0;
        continue;
      }
      size_t step = static_cast<size_t>(std::min<uint64_t>(size - done, length - offset_));
      if (offset_ < piece.bytes.size()) {
        step = std::min(step, piece.bytes.size() - static_cast<size_t>(offset_));
        std::memcpy(output + done, piece.bytes.data() + offset_, step);
      } else if (!read_file(piece.file_offset + offset_ - piece.bytes.size(), output + done,
                            step)) {
        failed_ = true;
        std::memset(output + done, 0, step);
      }
      offset_ += step;
      done += step;
    }
    // Past the end whisper.cpp reads one more record header, then asks eof.
    if (done < size) {
      std::memset(output + done, 0, size - done);
      ended_ = true;
    }
    return size;
  }
  bool read_file(uint64_t position, char* output, size_t size) {
    if (position != file_position_ && fseeko(file_, static_cast<off_t>(position), SEEK_SET) != 0)
      return false;
    size_t got = std::fread(output, 1, size, file_);
    file_position_ = position + got;
    return got == size;
  }
  bool at_end() const { return ended_; }

  std::FILE* file_;
  std::vector<Piece> pieces_;
  size_t piece_ = 0;
  uint64_t offset_ = 0;
  uint64_t file_position_ = UINT64_MAX;
  bool ended_ = false;
  bool failed_ = false;
};

// whisper.cpp's header: magic, hyper-parameters, filters and vocabulary.
std::string whisper_header(const gguf_context* gguf, const HyperParameters& h) {
  std::string out;
  append_i32(&out, kGgmlMagic);
  for (int32_t value : h.values) append_i32(&out, value);
  int64_t filters = gguf_find_key(gguf, "whisper.mel_filters");
  append_i32(&out, h.mels());
  append_i32(&out, static_cast<int32_t>(kFrequencyBins));
  out.append(static_cast<const char*>(gguf_get_arr_data(gguf, filters)),
             gguf_get_arr_n(gguf, filters) * sizeof(float));
  int64_t vocabulary = gguf_find_key(gguf, "whisper.vocab");
  size_t tokens = gguf_get_arr_n(gguf, vocabulary);
  append_i32(&out, static_cast<int32_t>(tokens));
  for (size_t i = 0; i < tokens; ++i) {
    const char* token = gguf_get_arr_str(gguf, vocabulary, i);
    size_t length = std::strlen(token);
    append_i32(&out, static_cast<int32_t>(length));
    out.append(token, length);
  }
  return out;
}

// One tensor record of whisper.cpp's format, without its data.
std::string tensor_header(const GgufFile& file, int64_t index) {
  const char* name = gguf_get_tensor_name(file.gguf, index);
  const ggml_tensor* tensor = ggml_get_tensor(file.meta, name);
  int dims = ggml_n_dims(tensor);
  std::string out;
  append_i32(&out, dims);
  append_i32(&out, static_cast<int32_t>(std::strlen(name)));
  append_i32(&out, static_cast<int32_t>(gguf_get_tensor_type(file.gguf, index)));
  for (int i = 0; i < dims; ++i) append_i32(&out, static_cast<int32_t>(tensor->ne[i]));
  out += name;
  return out;
}

}  // namespace

Status check_whisper_hyper_parameters(const char* path, const int32_t* values) {
  HyperParameters h;
  std::copy(values, values + kHyperParameterCount, h.values);
  ggml_type matrices = whisper_matrix_type(h.file_type());
  if (matrices == GGML_TYPE_COUNT)
    return refuse(path, kUnsupportedVariant, "unknown file type " + std::to_string(h.file_type()));
  // ggml's CPU convolution takes only half-precision kernels: a float32
  // model would stop the process in its first run.
  if (matrices == GGML_TYPE_F32)
    return refuse(path, kUnsupportedVariant, "float32 models are not supported");
  if (h.vocabulary() < kSmallestVocabulary || h.vocabulary() > kLargestVocabulary)
    return refuse(path, kUnsupportedVariant,
                  "a vocabulary of " + std::to_string(h.vocabulary()) + " tokens");
  for (int i = 1; i < kHyperParameterCount - 1; ++i)
    if (h.values[i] <= 0)
      return refuse(path, kLoadError, std::string(kHyperParameters[i]) + " is not positive");
  // The decoder attends to the encoder's output, and every head takes an
  // equal share of its side's width.
  if (h.audio_state() != h.text_state() || h.audio_state() % h.audio_heads() != 0 ||
      h.text_state() % h.text_heads() != 0)
    return refuse(path, kLoadError, "widths that do not fit each other or their heads");
  // whisper.cpp decodes at most n_text_ctx / 2 - 4 tokens after a prompt of
  // up to four: a shorter context says nothing, and one shorter than the
  // prompt overruns whisper.cpp's buffers.
  if (h.text_context() < kShortestTextContext)
    return refuse(path, kUnsupportedVariant,
                  "a text context of " + std::to_string(h.text_context()) + " tokens");
  return kOk;
}

ggml_type whisper_matrix_type(int32_t file_type) {
  switch (file_type % GGML_QNT_VERSION_FACTOR) {
    case GGML_FTYPE_ALL_F32:
      return GGML_TYPE_F32;
    case GGML_FTYPE_MOSTLY_F16:
      return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_Q4_0:
      return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1:
      return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q5_0:
      return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1:
      return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q8_0:
      return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_Q2_K:
      return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K:
      return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K:
      return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K:
      return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K:
      return GGML_TYPE_Q6_K;
    default:
      return GGML_TYPE_COUNT;
  }
}

Status load_whisper_gguf(const char* path, const whisper_context_params& params,
                         whisper_context** out) {
  *out = nullptr;
  GgufFile file;
  gguf_init_params init{true, &file.meta};
  file.gguf = gguf_init_from_file(path, init);
  if (!file.gguf) return refuse(path, kLoadError, "not a readable GGUF file");
  int64_t key = gguf_find_key(file.gguf, "general.architecture");
  if (key < 0 || gguf_get_kv_type(file.gguf, key) != GGUF_TYPE_STRING)
    return refuse(path, kLoadError, "a GGUF file that names no architecture");
  std::string architecture = gguf_get_val_str(file.gguf, key);
  if (architecture != "whisper")
    return refuse(path, kUnsupportedArchitecture,
                  "a GGUF model of architecture \"" + architecture + "\"");

  HyperParameters h;
  Status status = read_hyper_parameters(path, file.gguf, &h);
  if (status != kOk) return status;
  if (array_length(file.gguf, "whisper.mel_filters", GGUF_TYPE_FLOAT32) !=
      h.mels() * kFrequencyBins)
    return refuse(path, kLoadError,
                  "no float32 \"whisper.mel_filters\" of " + std::to_string(h.mels()) + " x " +
                      std::to_string(kFrequencyBins));
  int64_t tokens = array_length(file.gguf, "whisper.vocab", GGUF_TYPE_STRING);
  if (tokens < 0 || tokens > h.vocabulary())
    return refuse(path, kLoadError, "no string array \"whisper.vocab\" of at most n_vocab tokens");

  struct stat info {};
  if (stat(path, &info) != 0) return refuse(path, kLoadError, "the file cannot be read");
  status = check_tensors(path, file, expected_tensors(h), static_cast<uint64_t>(info.st_size));
  if (status != kOk) return status;

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream_file(std::fopen(path, "rb"), std::fclose);
  if (!stream_file) return refuse(path, kLoadError, "the file cannot be read");
  std::vector<WhisperStream::Piece> pieces;
  pieces.push_back({whisper_header(file.gguf, h), 0, 0});
  uint64_t data = gguf_get_data_offset(file.gguf);
  for (int64_t i = 0; i < gguf_get_n_tensors(file.gguf); ++i)
    pieces.push_back({tensor_header(file, i), data + gguf_get_tensor_offset(file.gguf, i),
                      gguf_get_tensor_size(file.gguf, i)});
  WhisperStream stream(stream_file.get(), std::move(pieces));
  whisper_model_loader loader = stream.loader();
  whisper_context* context = whisper_init_with_params_no_state(&loader, params);
  if (!context) return kLoadError;
  if (stream.failed()) {
    whisper_free(context);
    return refuse(path, kLoadError, "the file could not be read to its end");
  }
  *out = context;
  return kOk;
}

}  // namespace quorvel::transcription::engine

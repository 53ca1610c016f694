// The speech engine the program ships: whisper.cpp on ggml's CPU backend,
// behind the engine's C interface. It tells a model file by its first four
// bytes: whisper.cpp's own format ("ggml" magic) loads as it is; a GGUF file
// loads when it is a Whisper model in the layout of whisper_gguf.cpp and is
// refused otherwise ("unsupported architecture" for the other models).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "ggml.h"
#include "transcription/speech_engine_kit.h"
#include "whisper.h"
#include "whisper_gguf.h"

struct quorvel_speech_model {
  whisper_context* context = nullptr;
  int32_t threads = 1;
  bool multilingual = false;
};

struct quorvel_speech_session {
  quorvel_speech_model* model = nullptr;
  whisper_state* state = nullptr;
  std::string result;
};

namespace {

using namespace quorvel::transcription::engine;

constexpr uint32_t kGgmlMagic = 0x67676d6c;  // "lmgg" on disk
constexpr uint32_t kGgufMagic = 0x46554747;  // "GGUF" on disk

// whisper.cpp and ggml report progress at length; only their errors reach
// the program's standard error.
void log_errors_only(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

void quiet_logs() {
  static const bool quiet = [] {
    whisper_log_set(log_errors_only, nullptr);
    ggml_log_set(log_errors_only, nullptr);
    return true;
  }();
  (void)quiet;
}

// Runs `step`, turning what whisper.cpp and ggml throw into statuses.
template <class Step>
int32_t guarded(Step step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "speech engine: %s\n", error.what());
    return kBackendError;
  } catch (...) {
    return kBackendError;
  }
}

int32_t default_threads() {
  unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int32_t>(std::clamp(cores, 1u, 4u));
}

int32_t load(const char* path, const quorvel_speech_load_params* params,
             quorvel_speech_model** out_model) {
  if (!params || params->struct_size != sizeof(quorvel_speech_load_params)) return kBadStructSize;
  if (!path || !out_model) return kInvalidArgument;
  *out_model = nullptr;
  quiet_logs();
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return kFileNotFound;
  // The magic, then for whisper.cpp's format eleven hyperparameters, the
  // file type last.
  int32_t header[12] = {};
  size_t read = std::fread(header, sizeof header[0], 12, file);
  std::fclose(file);
  if (read < 1) return kLoadError;
  uint32_t magic = static_cast<uint32_t>(header[0]);
  if (magic != kGgufMagic && (magic != kGgmlMagic || read < 12)) return kLoadError;
  // whisper.cpp stops the process on some hyper-parameters: refuse them first.
  if (magic == kGgmlMagic) {
    int32_t status = check_whisper_hyper_parameters(path, header + 1);
    if (status != kOk) return status;
  }
  return guarded([&]() -> int32_t {
    auto model = std::make_unique<quorvel_speech_model>();
    whisper_context_params context_params = whisper_context_default_params();
    context_params.use_gpu = false;
    if (magic == kGgufMagic) {
      int32_t status = load_whisper_gguf(path, context_params, &model->context);
      if (status != kOk) return status;
    } else {
      model->context = whisper_init_from_file_with_params_no_state(path, context_params);
      if (!model->context) return kLoadError;
    }
    model->threads = params->threads > 0 ? params->threads : default_threads();
    model->multilingual = whisper_is_multilingual(model->context) != 0;
    *out_model = model.release();
    return kOk;
  });
}

void model_release(quorvel_speech_model* model) {
  if (!model) return;
  whisper_free(model->context);
  delete model;
}

int32_t session_open(quorvel_speech_model* model, const quorvel_speech_session_params* params,
                     quorvel_speech_session** out_session) {
  if (!params || params->struct_size != sizeof(quorvel_speech_session_params))
    return kBadStructSize;
  if (!model || !out_session) return kInvalidArgument;
  *out_session = nullptr;
  return guarded([&] {
    auto session = std::make_unique<quorvel_speech_session>();
    session->model = model;
    session->state = whisper_init_state(model->context);
    if (!session->state) return kOutOfMemory;
    *out_session = session.release();
    return kOk;
  });
}

void session_free(quorvel_speech_session* session) {
  if (!session) return;
  whisper_free_state(session->state);
  delete session;
}

int32_t run(quorvel_speech_session* session, const float* samples, int32_t count,
            const quorvel_speech_run_params* params) {
  if (!params || params->struct_size != sizeof(quorvel_speech_run_params)) return kBadStructSize;
  if (!session || count < 0 || (!samples && count > 0)) return kInvalidArgument;
  if (params->sample_rate != 16000) return kSampleRateMismatch;
  session->result.clear();
  if (count == 0) return kOk;
  whisper_full_params full = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  full.n_threads = session->model->threads;
  full.language = session->model->multilingual ? "auto" : "en";
  full.translate = false;
  full.no_context = true;
  full.no_timestamps = true;
  full.suppress_nst = true;
  full.print_special = false;
  full.print_progress = false;
  full.print_realtime = false;
  full.print_timestamps = false;
  int32_t status = guarded([&] {
    if (whisper_full_with_state(session->model->context, session->state, full, samples, count) != 0)
      return kBackendError;
    int segments = whisper_full_n_segments_from_state(session->state);
    for (int i = 0; i < segments; ++i) {
      const char* text = whisper_full_get_segment_text_from_state(session->state, i);
      if (text) session->result += text;
    }
    return kOk;
  });
  if (status != kOk) session->result.clear();
  return status;
}

const char* result_text(const quorvel_speech_session* session) {
  return session ? session->result.c_str() : "";
}

const quorvel_speech_engine kEngine = quorvel::transcription::speech_engine_table(
    load, model_release, session_open, session_free, run, result_text);

}  // namespace

QUORVEL_SPEECH_ENGINE_EXPORT(kEngine)

/*
 * Finds the speech engine's shared library, loads it once and runs models through its function
 * table. Loading a model fetches the table, loads the file, then opens a session; running passes
 * samples to that session and copies out the text. The table pointer is the one piece of shared
 * state and is guarded by a mutex. Engine failures are turned into errors made of a category
 * prefix, the step that failed, the engine's text and the number, wrapped in a general message for
 * that operation.
 */
#include "transcription/speech_engine.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace quorvel::transcription {
namespace {

namespace fs = std::filesystem;

// A non-empty `prefix` ends in ": " so that the context can follow it directly.
struct StatusRow {
  std::string_view text;
  std::string_view prefix;
};

// The index is the status number, so rows must keep their order and new ones go at the end.
// Several statuses share a prefix: 4, 5 and 6 all read as a failed model load.
constexpr std::array<StatusRow, 19> kStatuses{{
    {"ok", ""},
    {"invalid argument", "invalid argument: "},
    {"not implemented", "not implemented by this model: "},
    {"file not found", "model file not found: "},
    {"gguf load error", "model load failed: "},
    {"unsupported architecture", "model load failed: "},
    {"unsupported variant", "model load failed: "},
    {"out of memory", "out of memory: "},
    {"backend error", "backend error: "},
    {"sample rate mismatch", "invalid argument: "},
    {"unsupported language", "unsupported request: "},
    {"unsupported task", "unsupported request: "},
    {"unsupported timestamp granularity", "unsupported request: "},
    {"aborted by callback", "operation aborted: "},
    {"caller-owned struct missing or has bad struct_size", "ABI struct-size mismatch: "},
    {"model does not support runtime PNC control (reserved; not currently returned)",
     "unsupported request: "},
    {"model does not support runtime ITN control (reserved; not currently returned)",
     "unsupported request: "},
    {"input audio too long for model context", "input too long: "},
    {"output truncated: decode hit the context/generation cap before end-of-stream",
     "output truncated before end-of-stream: "},
}};

// An empty variable counts as unset. Otherwise the library is looked for beside the executable, or
// in the working directory if the link to the executable cannot be read.
fs::path engine_library_path() {
  if (const char* named = std::getenv(kEngineVariable.data()); named && *named) return named;
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return (error ? fs::path(".") : exe.parent_path()) / kEngineLibraryName;
}

// The library stays loaded for the life of the process: model handles and
// sessions may still point into it until the last one is dropped.
Result<const quorvel_speech_engine*> engine_library() {
  static std::mutex mutex;
  static const quorvel_speech_engine* engine = nullptr;
  // The lock is held through the whole load, so threads that arrive together load the library
  // once. Only success is remembered: after a failure the next call tries again, with the path
  // worked out afresh.
  std::lock_guard lock(mutex);
  if (engine) return engine;
  fs::path path = engine_library_path();
  // RTLD_NOW makes missing symbols fail here instead of at a later call, and RTLD_LOCAL keeps the
  // engine's symbols from resolving those of libraries loaded afterwards.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return fail(fmt::format("the speech engine {} could not be loaded: {}", path.string(),
                            why ? why : "unknown error"));
  }
  auto entry =
      reinterpret_cast<quorvel_speech_engine_entry>(dlsym(handle, QUORVEL_SPEECH_ENGINE_ENTRY));
  const quorvel_speech_engine* table = entry ? entry() : nullptr;
  // A table smaller than the one compiled in lacks functions that would be called, so it is
  // refused. A larger one passes, which works as long as new members are only added at the end.
  if (!table || table->struct_size < sizeof(quorvel_speech_engine)) {
    dlclose(handle);
    return fail(fmt::format("{} is not a speech engine this program can use", path.string()));
  }
  engine = table;
  return engine;
}

// Prefers the engine's own wording and falls back to the built-in table when the engine has no
// text function or answers null. The view may point into the library, which stays loaded.
std::string_view text_of(const quorvel_speech_engine& engine, std::int32_t status) {
  const char* text = engine.status_text ? engine.status_text(status) : nullptr;
  return text ? std::string_view(text) : engine_status_text(status);
}

}  // namespace

std::string_view engine_status_text(std::int32_t status) {
  if (status < 0 || status >= static_cast<std::int32_t>(kStatuses.size())) return "unknown status";
  return kStatuses[static_cast<std::size_t>(status)].text;
}

// An unknown status gets no prefix, so its error starts with the context: "run: unknown status
// (status 40)".
std::string_view engine_status_prefix(std::int32_t status) {
  if (status < 0 || status >= static_cast<std::int32_t>(kStatuses.size())) return "";
  return kStatuses[static_cast<std::size_t>(status)].prefix;
}

// Status 13 with context "run" gives "operation aborted: run: aborted by callback (status 13)".
Error engine_status_error(std::int32_t status, std::string_view context, std::string_view text) {
  return Error::message(
      fmt::format("{}{}: {} (status {})", engine_status_prefix(status), context, text, status));
}

Result<LoadedModel> load_model_file(const fs::path& path) {
  const std::string& text = path.native();
  // The engine takes a C string, which would end at the first NUL and name a different file, so
  // such a path is refused with the NUL's position.
  if (text.find('\0') != std::string::npos) {
    return fail(Error::with_cause(
        std::string(kLoadFailed),
        Error::message(fmt::format("string contains an interior NUL byte: {}", text.find('\0')))));
  }
  auto library = engine_library();
  if (!library) return fail(Error::with_cause(std::string(kLoadFailed), library.error()));
  const quorvel_speech_engine& engine = **library;
  quorvel_speech_load_params load_params{sizeof(quorvel_speech_load_params), 0};
  quorvel_speech_model* raw_model = nullptr;
  std::int32_t status = engine.load(text.c_str(), &load_params, &raw_model);
  if (status != 0 || !raw_model) {
    // Success without a handle is reported as status 8, a backend error, so that the message does
    // not read "ok".
    if (status == 0) status = 8;
    return fail(Error::with_cause(
        std::string(kLoadFailed),
        engine_status_error(status, fmt::format("load {}", text), text_of(engine, status))));
  }
  // From here the model is released on each way out, including a failed session below.
  std::shared_ptr<quorvel_speech_model> model(raw_model, engine.model_release);
  quorvel_speech_session_params session_params{sizeof(quorvel_speech_session_params)};
  quorvel_speech_session* raw_session = nullptr;
  status = engine.session_open(model.get(), &session_params, &raw_session);
  if (status != 0 || !raw_session) {
    if (status == 0) status = 8;
    return fail(
        Error::with_cause(std::string(kSessionFailed),
                          engine_status_error(status, "session init", text_of(engine, status))));
  }
  // The session holds the model, so it is freed before the model's last release.
  std::shared_ptr<quorvel_speech_session> session(
      raw_session,
      [free_session = engine.session_free, model](quorvel_speech_session* s) { free_session(s); });
  return LoadedModel{{}, std::move(model), std::move(session)};
}

Result<std::string> run_model(LoadedModel& loaded, std::span<const float> samples) {
  // The engine takes the count as a signed 32-bit number, so a longer input would not survive the
  // cast below.
  if (samples.size() > static_cast<std::size_t>(kMaxRunSamples)) {
    return fail(
        Error::with_cause(std::string(kRunFailed),
                          Error::message(fmt::format("invalid argument: length {} exceeds i32::MAX",
                                                     samples.size()))));
  }
  // Once a model has been loaded, this just returns the remembered table.
  auto library = engine_library();
  if (!library) return fail(Error::with_cause(std::string(kRunFailed), library.error()));
  const quorvel_speech_engine& engine = **library;
  quorvel_speech_run_params params{sizeof(quorvel_speech_run_params), 16'000};
  std::int32_t status = engine.run(loaded.session.get(), samples.data(),
                                   static_cast<std::int32_t>(samples.size()), &params);
  // Statuses 13 and 18 come with a partial transcript, which is not used.
  if (status != 0) {
    return fail(Error::with_cause(std::string(kRunFailed),
                                  engine_status_error(status, "run", text_of(engine, status))));
  }
  // The engine's text is valid only until the next run or the session's end, so it is copied at
  // once. Null becomes an empty transcript, not an error.
  const char* text = engine.result_text(loaded.session.get());
  return std::string(text ? text : "");
}

}  // namespace quorvel::transcription

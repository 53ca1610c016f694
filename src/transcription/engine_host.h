// The engine host: keeps at most one speech model loaded, shares a load
// between callers that ask at once, runs one transcription at a time, drops
// the model after 15 idle minutes and at once when the user selects or
// deletes a model.
//
// `DictationEngine` is a handle: copies share the model slot, the
// generation, the load lock and the idle bookkeeping. Unloads raise the
// generation; a load asked for under an older generation is thrown away.
// Lock order: the load lock before the model slot; the slot is held across a
// whole run, so a run, an unload and an idle unload wait for one another.
//
// Threads: every member blocks and may be called from any worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "transcription/speech_engine.h"

namespace quorvel::transcription {

inline constexpr std::chrono::seconds kIdleUnloadTimeout{900};
inline constexpr std::string_view kLoaderPanicked = "the model loader panicked";
inline constexpr std::string_view kModelChanged =
    "the transcription model changed while transcribing";
inline constexpr std::string_view kRunPanicked = "the transcription thread panicked";

// How the host loads and runs models: the speech engine library by default.
struct EngineBackend {
  std::function<Result<LoadedModel>(const std::filesystem::path&)> load = load_model_file;
  std::function<Result<std::string>(LoadedModel&, std::span<const float>)> run = run_model;
};

// Calls `task` once `delay` has passed (the runtime's timers in the program);
// dropping the returned handle cancels it.
using DelayedTask = std::function<std::shared_ptr<void>(std::chrono::nanoseconds delay,
                                                        std::function<void()> task)>;

class DictationEngine {
 public:
  DictationEngine(DelayedTask after, EngineBackend backend = {},
                  std::chrono::nanoseconds idle_timeout = kIdleUnloadTimeout);

  std::uint64_t generation() const;
  Result<void> ensure_loaded(const std::string& model_id, const std::filesystem::path& model_path,
                             std::uint64_t generation) const;
  Result<std::string> transcribe(const std::string& model_id,
                                 const std::filesystem::path& model_path,
                                 std::span<const float> samples) const;
  void unload() const;
  void arm_idle_unload() const;
  // The id of the model in memory, when one is loaded and not running.
  std::optional<std::string> loaded_model_id() const;

  // Counts the engine as in use while it lives; its release arms the idle unload.
  class Hold {
   public:
    explicit Hold(DictationEngine engine);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::shared_ptr<DictationEngine> engine_;
  };
  std::unique_ptr<Hold> hold() const { return std::make_unique<Hold>(*this); }

 private:
  struct Shared;
  explicit DictationEngine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void idle_unload(std::uint64_t stamp) const;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvel::transcription

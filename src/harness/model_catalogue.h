// The agent's model catalogue: the models `pi` offers with the user's
// sign-ins and configuration, asked of a probe `pi` and turned into rows,
// then kept in memory and in "models.json" of the data directory with a
// fingerprint of everything the answer depends on. A copy is served at once;
// a stale one (120 seconds in memory, or a fingerprint that no longer
// matches the disk copy) is revalidated in the background, and a generation
// counter keeps a load that began before an invalidation from storing.
// `request_update` runs "pi update --models", coalescing the requests made
// while it runs. "models_changed" goes out through the given emitter. At the
// application's exit `shut_down` stops the background work, so that no child
// it started outlives the application.
//
// Threads: every member may be called from any thread; `refresh` and
// `load_model_catalogue` block on a probe (call from a worker). Background
// work runs on the given runtime and holds the catalogue alive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/poisonable.h"
#include "base/result.h"
#include "harness/child_environment.h"
#include "harness/executor_registry.h"
#include "harness/pi/rpc.h"
#include "harness/window_cap.h"
#include "platform/runtime/runtime.h"
#include "settings/agent_providers.h"
#include "settings/model_lists.h"

namespace quorvel::harness {

inline constexpr std::string_view kModelsCacheFile = "models.json";
inline constexpr std::chrono::seconds kCatalogueMaxAge{120};
inline constexpr std::chrono::seconds kStaleDiskRevalidationDelay{3};
inline constexpr std::chrono::seconds kModelListLimit{45};
inline constexpr std::chrono::seconds kLevelQueryLimit{30};
inline constexpr std::chrono::seconds kModelsUpdateLimit{25};
// How long the exit waits for a stopped update or revalidation to end.
inline constexpr std::chrono::milliseconds kCatalogueShutdownWait{2'000};

// "models.json": the rows as last loaded and the fingerprint taken before.
struct ModelsDiskCache {
  std::vector<settings::Model> models;
  std::optional<std::string> fingerprint;
};

constexpr auto json_schema(json::For<ModelsDiskCache>) {
  using T = ModelsDiskCache;
  return json::record<T>("DiskCache", json::required("models", &T::models),
                         json::optional("fingerprint", &T::fingerprint).omit_when_none())
      .without_array_form();
}

// The efforts among level words, in their order ("off", "minimal" and
// unknown words are dropped).
std::vector<settings::Effort> efforts_from_levels(const std::vector<std::string>& words);
// The standard levels a model's "thinkingLevelMap" object allows.
std::vector<std::string> standard_thinking_levels(const pi::JsonValue& map);

// Asks the probe for one model's levels: set_model, then its levels.
using LevelQuery = std::function<Result<std::vector<std::string>>(const std::string& provider,
                                                                  const std::string& model_id)>;
// One reported model as a row; none for an element without text "id" and
// "provider". Levels are asked only when the report has no usable ones.
std::optional<settings::Model> model_row_from_pi(const pi::JsonValue& element,
                                                 const LevelQuery& ask_levels);
// The rows of a "get_available_models" answer's data; empty without a
// "models" array.
std::vector<settings::Model> model_rows_from_pi(const pi::JsonValue& data,
                                                const LevelQuery& ask_levels);

// What a load and the fingerprint need of the process.
struct CatalogueEnvironment {
  std::filesystem::path app_dir;
  ExecutableLocations found;
  // The extension's entry file; an error means probing bare.
  std::function<Result<std::filesystem::path>()> install_extension;
  // The custom providers the extension registers with the probe.
  std::function<settings::ProvidersMap()> providers;
  ExecutorRegistry* registry = nullptr;
  // The window cap in effect for the probe and the update, as a session's
  // launch applies it; empty leaves pi's model files alone.
  std::function<std::optional<WindowCapInputs>()> window_cap;
};

// Starts a probe, asks it for its models and stops it.
Result<std::vector<settings::Model>> load_model_catalogue(runtime::Runtime& runtime,
                                                          const CatalogueEnvironment& env);

// SHA-256 over the sign-ins (their identities, never their secrets), the
// metadata of the agent's configuration files and executable, the bundle's
// digest and the environment's variable names; 64 lowercase hex digits.
std::string compute_catalogue_fingerprint(const std::filesystem::path& agent_dir,
                                          const std::filesystem::path& data_dir,
                                          const std::filesystem::path& pi_binary,
                                          std::string_view bundle_digest,
                                          std::string_view environment_names);
// The process's variable names, sorted, one per line; computed once.
const std::string& environment_names();
// The fingerprint of `env`'s agent; none when its folders can't be had.
std::optional<std::string> catalogue_fingerprint(const CatalogueEnvironment& env);

// "pi update --models" with its time limit; stopping `stop` kills it and
// fails the run with `process::kRunStoppedError`.
Result<void> update_models_with_pi(const CatalogueEnvironment& env, std::stop_token stop = {});

// The window cap of a one-off pi run: the cap in effect in the settings,
// with the windows the process catalogue knows beside the custom providers.
WindowCapInputs one_off_window_cap(std::function<settings::ProvidersMap()> providers = {});

// The catalogue's outside work, injectable for tests.
struct CatalogueHooks {
  std::function<Result<std::vector<settings::Model>>()> load;
  std::function<std::optional<std::string>()> fingerprint;
  std::function<Result<std::filesystem::path>()> cache_path;
  // Runs the update; the token is stopped at shutdown.
  std::function<Result<void>(std::stop_token)> update;
  std::function<void()> emit_changed;
  // Waits before a revalidation, or until the token is stopped; the
  // runtime's clock is not slept on.
  std::function<void(std::chrono::seconds, std::stop_token)> sleep;
};

class ModelCatalogue : public std::enable_shared_from_this<ModelCatalogue> {
 public:
  static std::shared_ptr<ModelCatalogue> create(runtime::Runtime& runtime, CatalogueHooks hooks);

  // The catalogue, never failing: memory, else disk, else a load.
  std::vector<settings::Model> refresh();
  // Memory, else disk, else nothing; never asks the agent.
  std::vector<settings::Model> cached();
  // Stores a load of `generation`; whether it differs from the memory.
  bool store(const std::vector<settings::Model>& rows,
             const std::optional<std::string>& fingerprint, std::uint64_t generation);
  void schedule_revalidation(std::chrono::seconds delay);
  // Starts "pi update --models", or asks the running update to run again.
  void request_update();
  // A sign-in changed: the next refresh asks the agent.
  void invalidate();
  std::uint64_t generation() const { return generation_.load(); }
  // A revalidation or an update is scheduled or running.
  bool busy() const { return revalidating_.load() || updating_.load(); }
  // Replaces the emitter (the application binds it once it exists, and
  // clears it with an empty one at shutdown). Returns once no emit through
  // the emitter replaced is running, so the application the old one reached
  // may then go away.
  void set_emitter(std::function<void()> emit);
  // "models_changed" through the emitter, when there is one.
  void announce_change() { emit(); }
  // For the application's exit: no revalidation or update starts any more,
  // a running update is stopped (its child killed), the call waits at most
  // `wait` for the running work to end, then clears the emitter. Whether the
  // work ended within the wait.
  bool shut_down(std::chrono::milliseconds wait = kCatalogueShutdownWait);

 private:
  ModelCatalogue(runtime::Runtime& runtime, CatalogueHooks hooks)
      : runtime_(runtime), hooks_(std::move(hooks)), emitter_(std::move(hooks_.emit_changed)) {}
  std::optional<ModelsDiskCache> read_disk() const;
  void write_disk(const std::vector<settings::Model>& rows,
                  const std::optional<std::string>& fingerprint) const;
  void revalidate(std::chrono::seconds delay);
  void run_updates();
  void emit();
  // Clears a flag of running work and wakes `shut_down`.
  void finish(std::atomic<bool>& flag);

  struct Filled {
    Clock::MonotonicTime at;
    std::shared_ptr<const std::vector<settings::Model>> rows;
  };
  // The memory, emptied when an earlier holder stopped half-way.
  Poisonable<std::optional<Filled>>::Guard lock_memory();

  runtime::Runtime& runtime_;
  CatalogueHooks hooks_;  // its emit_changed moved into emitter_
  Poisonable<std::function<void()>> emitter_;
  Poisonable<std::optional<Filled>> memory_;
  std::stop_source stop_;
  // Guards nothing but the wake of `shut_down`.
  std::mutex idle_mutex_;
  std::condition_variable idle_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> reload_{false};
  std::atomic<bool> revalidating_{false};
  std::atomic<bool> updating_{false};
  std::atomic<bool> update_again_{false};
};

// A provider refused the fast tier of `model`: the refusal is recorded and,
// when it is new, "models_changed" is announced through `catalogue`, so the
// interface marks the tier unavailable. Whether the refusal was new.
bool record_fast_refusal(ModelCatalogue& catalogue, std::string_view provider,
                         std::string_view model);

// The process's catalogue over the data directory, the located `pi`, the
// embedded bundle and the providers of `set_catalogue_providers`
// (harness/catalogue_providers.h; until set, those of "providers.json").
std::shared_ptr<ModelCatalogue> process_model_catalogue();
// The rows the rest of the program uses (child environments, workflows): the
// custom providers' and the default model's rows, then the process
// catalogue's cached rows; never asks the agent.
std::vector<settings::Model> current_model_catalogue(const settings::ModelSources& sources);
// `sources` with its catalogue members served by the process's catalogue.
settings::ModelSources with_process_catalogue(settings::ModelSources sources);

}  // namespace quorvel::harness

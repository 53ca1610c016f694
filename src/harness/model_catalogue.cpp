#include "harness/model_catalogue.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/state_file_read.h"
#include "base/text.h"
#include "harness/catalogue_providers.h"
#include "harness/extension_bundle.h"
#include "harness/launch_context.h"
#include "harness/log_targets.h"
#include "harness/path_state.h"
#include "harness/probe.h"
#include "platform/process/run.h"
#include "settings/session_model.h"

extern char** environ;

namespace quorvel::harness {
namespace {

using settings::Effort;
using settings::Model;

constexpr std::array<std::string_view, 7> kStandardLevels = {"off",  "minimal", "low", "medium",
                                                             "high", "xhigh",   "max"};

constexpr std::array<std::pair<std::string_view, Effort>, 6> kEffortWords = {{
    {"low", Effort::kLow},
    {"medium", Effort::kMedium},
    {"high", Effort::kHigh},
    {"xhigh", Effort::kXhigh},
    {"max", Effort::kMax},
    {"ultra", Effort::kUltra},
}};

const std::string* text_member(const pi::JsonValue& object, std::string_view key) {
  auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

std::vector<std::string> text_items(const pi::JsonValue& array) {
  std::vector<std::string> items;
  for (const auto& item : array) {
    if (item.is_string()) items.push_back(item.get<std::string>());
  }
  return items;
}

// The levels a report states itself; none when the probe must be asked.
std::optional<std::vector<std::string>> reported_levels(const pi::JsonValue& element) {
  auto reasoning = element.find("reasoning");
  if (reasoning == element.end() || !reasoning->is_boolean()) return std::nullopt;
  if (!reasoning->get<bool>()) return std::vector<std::string>{"off"};
  auto map = element.find("thinkingLevelMap");
  if (map == element.end() || map->is_null()) {
    std::vector<std::string> levels;
    for (auto level : kStandardLevels) {
      if (level != "xhigh" && level != "max") levels.emplace_back(level);
    }
    return levels;
  }
  if (!map->is_object()) return std::nullopt;
  return standard_thinking_levels(*map);
}

std::vector<std::string> asked_levels(const pi::JsonValue& element, const LevelQuery& ask) {
  Result<std::vector<std::string>> levels = [&]() -> Result<std::vector<std::string>> {
    const std::string* id = text_member(element, "id");
    if (id == nullptr) return fail("row has no id");
    const std::string* provider = text_member(element, "provider");
    if (provider == nullptr) return fail("row has no provider");
    if (!ask) return fail("no probe to ask");
    return ask(*provider, *id);
  }();
  if (!levels) {
    log::warn(kModelsLogTarget, "[pi models] no thinking levels for a row: {}",
              levels.error().chain());
    return {};
  }
  return std::move(*levels);
}

void hash_path_stamp(hash::Sha256& digest, const std::filesystem::path& path) {
  digest.update(path.native());
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    digest.update(fmt::format("={}:{}:{}.{}:{}.{}", static_cast<std::uint64_t>(info.st_ino),
                              static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec,
                              info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec));
  } else {
    digest.update(fmt::format("!{}", error_kind_name(errno)));
  }
  digest.update(std::string_view("\0", 1));
}

// The whole file; none when it is missing or can't be read (a FIFO or a
// device in its place is refused without blocking).
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  auto bytes = read_state_file_bytes(path);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

void hash_sign_ins(hash::Sha256& digest, const std::filesystem::path& auth_file) {
  auto text = read_whole(auth_file);
  // The plain json keeps its keys sorted by their bytes.
  nlohmann::json auth = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (!text || auth.is_discarded() || !auth.is_object()) {
    hash_path_stamp(digest, auth_file);
    return;
  }
  constexpr std::string_view kFields[] = {"type",  "accountId", "projectId",
                                          "email", "clientId",  "scopes"};
  for (const auto& [key, entry] : auth.items()) {
    digest.update(key);
    for (auto field : kFields) {
      digest.update("\x1f");
      if (entry.is_object()) {
        auto value = entry.find(std::string(field));
        if (value != entry.end()) digest.update(value->dump());
      }
    }
    digest.update(std::string_view("\0", 1));
  }
}

// Staged in a hidden sibling and renamed over the cache, each step with its
// own sentence; the system's error is the cause.
Result<void> write_cache_file(const std::filesystem::path& path, const std::string& text) {
  const auto temp =
      path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), uuid_v4());
  if (auto written = write_all_and_sync(temp, text); !written) {
    ::unlink(temp.c_str());
    return fail(Error::with_cause("could not write the models cache", written.error()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error cause = Error::from_errno(errno);
    ::unlink(temp.c_str());
    return fail(Error::with_cause("could not replace the models cache", std::move(cause)));
  }
  return sync_parent_dir(path);
}

// The provider source of the process catalogue; copied out under the lock
// and called outside it, since it reads files.
struct CatalogueProviders {
  std::mutex mutex;
  std::function<settings::ProvidersMap()> source;
};

CatalogueProviders& catalogue_providers() {
  static CatalogueProviders* providers = new CatalogueProviders();  // read by probes at exit
  return *providers;
}

settings::ProvidersMap read_catalogue_providers() {
  std::function<settings::ProvidersMap()> source;
  {
    std::lock_guard lock(catalogue_providers().mutex);
    source = catalogue_providers().source;
  }
  return source ? source() : settings::read_providers();
}

}  // namespace

void set_catalogue_providers(std::function<settings::ProvidersMap()> providers) {
  std::lock_guard lock(catalogue_providers().mutex);
  catalogue_providers().source = std::move(providers);
}

std::vector<Effort> efforts_from_levels(const std::vector<std::string>& words) {
  std::vector<Effort> efforts;
  for (const auto& word : words) {
    auto found = std::ranges::find(kEffortWords, std::string_view(word),
                                   &std::pair<std::string_view, Effort>::first);
    if (found != kEffortWords.end()) efforts.push_back(found->second);
  }
  return efforts;
}

std::vector<std::string> standard_thinking_levels(const pi::JsonValue& map) {
  std::vector<std::string> levels;
  for (auto level : kStandardLevels) {
    auto given = map.find(std::string(level));
    const bool mentioned = given != map.end();
    if (mentioned && given->is_null()) continue;
    if ((level == "xhigh" || level == "max") && !mentioned) continue;
    levels.emplace_back(level);
  }
  return levels;
}

std::optional<Model> model_row_from_pi(const pi::JsonValue& element, const LevelQuery& ask_levels) {
  if (!element.is_object()) return std::nullopt;
  auto levels = reported_levels(element);
  std::vector<Effort> efforts =
      efforts_from_levels(levels ? *levels : asked_levels(element, ask_levels));
  const std::string* id = text_member(element, "id");
  const std::string* provider = text_member(element, "provider");
  if (id == nullptr || provider == nullptr) return std::nullopt;

  Model row;
  row.id = settings::migrate_model_ref(fmt::format("{}/{}", *provider, *id));
  const std::string* name = text_member(element, "name");
  row.label = name != nullptr ? *name : *id;
  row.efforts = std::move(efforts);
  row.arg = *id;
  row.provider = *provider;
  row.accepts_images = true;
  if (auto input = element.find("input"); input != element.end() && input->is_array()) {
    row.accepts_images = std::ranges::any_of(
        *input, [](const auto& item) { return item.is_string() && item == "image"; });
  }
  if (auto window = element.find("contextWindow");
      window != element.end() && window->is_number_unsigned()) {
    row.context_window = window->get<std::uint64_t>();
  } else if (window != element.end() && window->is_number_integer() &&
             window->get<std::int64_t>() >= 0) {
    row.context_window = static_cast<std::uint64_t>(window->get<std::int64_t>());
  }
  return row;
}

std::vector<Model> model_rows_from_pi(const pi::JsonValue& data, const LevelQuery& ask_levels) {
  std::vector<Model> rows;
  if (!data.is_object()) return rows;
  auto models = data.find("models");
  if (models == data.end() || !models->is_array()) return rows;
  for (const auto& element : *models) {
    if (auto row = model_row_from_pi(element, ask_levels)) rows.push_back(std::move(*row));
  }
  return rows;
}

Result<std::vector<Model>> load_model_catalogue(runtime::Runtime& runtime,
                                                const CatalogueEnvironment& env) {
  ProbeRequest request;
  request.what = "models";
  auto extension = env.install_extension ? env.install_extension()
                                         : Result<std::filesystem::path>(fail("no extension"));
  if (extension) {
    request.extension = *extension;
  } else {
    log::warn(kModelsLogTarget, "[pi models] extension unavailable, probing bare: {}",
              extension.error().chain());
  }
  if (env.providers) {
    auto definitions = settings::providers_for_pi(env.providers());
    if (!definitions.empty()) request.providers = settings::provider_definitions_text(definitions);
  }
  if (env.window_cap) request.window = env.window_cap();
  auto probe = QV_TRY(start_probe_pi(runtime, env.app_dir, env.found, request, env.registry));
  auto answer = probe->request("get_available_models", nullptr, kModelListLimit);
  if (!answer) {
    stop_probe_pi(*probe);
    return fail(answer.error());
  }
  LevelQuery ask = [&probe](const std::string& provider,
                            const std::string& model_id) -> Result<std::vector<std::string>> {
    pi::JsonValue params = {{"provider", provider}, {"modelId", model_id}};
    if (auto set = probe->request("set_model", params, kLevelQueryLimit); !set) {
      return fail(set.error());
    }
    auto levels =
        QV_TRY(probe->request("get_available_thinking_levels", nullptr, kLevelQueryLimit));
    if (!levels.is_object() || !levels.contains("levels") || !levels["levels"].is_array()) {
      return std::vector<std::string>{};
    }
    return text_items(levels["levels"]);
  };
  auto rows = model_rows_from_pi(*answer, ask);
  stop_probe_pi(*probe);
  return rows;
}

std::string compute_catalogue_fingerprint(const std::filesystem::path& agent_dir,
                                          const std::filesystem::path& data_dir,
                                          const std::filesystem::path& pi_binary,
                                          std::string_view bundle_digest,
                                          std::string_view environment_names) {
  hash::Sha256 digest;
  hash_sign_ins(digest, agent_dir / "auth.json");
  for (auto name : {"models-store.json", "models.json", "settings.json", "extensions"}) {
    hash_path_stamp(digest, agent_dir / name);
  }
  hash_path_stamp(digest, data_dir / "providers.json");
  hash_path_stamp(digest, pi_binary);
  digest.update(bundle_digest);
  digest.update(environment_names);
  return hash::to_hex(digest.finish());
}

const std::string& environment_names() {
  static const std::string names = [] {
    std::vector<std::string> all;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view variable(*entry);
      all.emplace_back(variable.substr(0, variable.find('=')));
    }
    std::ranges::sort(all);
    std::string joined;
    for (const auto& name : all) {
      if (!joined.empty()) joined += '\n';
      joined += name;
    }
    return joined;
  }();
  return names;
}

std::optional<std::string> catalogue_fingerprint(const CatalogueEnvironment& env) {
  auto agent_dir = pi_agent_dir(env.app_dir);
  if (!agent_dir) return std::nullopt;
  return compute_catalogue_fingerprint(*agent_dir, env.app_dir, env.found.pi,
                                       bundle_digest(embedded_extension_files()),
                                       environment_names());
}

WindowCapInputs one_off_window_cap(std::function<settings::ProvidersMap()> providers) {
  return WindowCapInputs{
      window_cap_in_effect(settings::read_app_settings()), [providers = std::move(providers)] {
        auto custom = providers ? providers() : settings::read_providers();
        return known_context_windows(process_model_catalogue()->cached(), custom);
      }};
}

Result<void> update_models_with_pi(const CatalogueEnvironment& env, std::stop_token stop) {
  // The window cap in effect, as a session's launch applies it, so that this
  // run leaves pi's model files capped as the sessions expect.
  auto window = env.window_cap ? env.window_cap() : std::nullopt;
  auto command =
      QV_TRY(prepare_pi_child_env(env.app_dir, env.found, process::Environment::inherit(), window));
  command.args({"update", "--models"})
      .standard_output(process::Stdio::pipe)
      .standard_error(process::Stdio::pipe);
  auto output = process::run(
      command, {.input = std::string(), .time_limit = kModelsUpdateLimit, .stop = std::move(stop)});
  if (!output) return fail(Error::with_cause("couldn't run pi update --models", output.error()));
  if (output->timed_out) return fail("pi update --models timed out");
  if (!output->status.success()) {
    auto said = text::trim(output->standard_error);
    if (said.empty()) said = text::trim(output->standard_output);
    return fail(fmt::format("pi update --models exited {}: {}", output->status.describe(),
                            text::to_valid_utf8(said)));
  }
  return ok();
}

std::shared_ptr<ModelCatalogue> ModelCatalogue::create(runtime::Runtime& runtime,
                                                       CatalogueHooks hooks) {
  return std::shared_ptr<ModelCatalogue>(new ModelCatalogue(runtime, std::move(hooks)));
}

std::vector<Model> ModelCatalogue::refresh() {
  const bool forced = reload_.exchange(false);
  if (!forced) {
    std::optional<Filled> held;
    {
      auto memory = lock_memory();
      held = *memory;
    }
    if (held) {
      auto age = runtime_.clock().monotonic_now() - held->at;
      if (std::chrono::duration_cast<std::chrono::seconds>(age) >= kCatalogueMaxAge) {
        schedule_revalidation(std::chrono::seconds(0));
      }
      return *held->rows;
    }
    if (auto disk = read_disk()) {
      auto rows = std::make_shared<const std::vector<Model>>(std::move(disk->models));
      *lock_memory() = Filled{runtime_.clock().monotonic_now(), rows};
      if (!disk->fingerprint || !hooks_.fingerprint || hooks_.fingerprint() != disk->fingerprint) {
        schedule_revalidation(kStaleDiskRevalidationDelay);
      }
      return *rows;
    }
  }
  const std::uint64_t generation = generation_.load();
  auto fingerprint = hooks_.fingerprint ? hooks_.fingerprint() : std::nullopt;
  auto rows = hooks_.load ? hooks_.load() : Result<std::vector<Model>>(fail("no agent"));
  if (!rows) {
    log::warn(kModelsLogTarget, "[pi models] {}", rows.error().chain());
    return cached();
  }
  if (store(*rows, fingerprint, generation) && forced) emit();
  return std::move(*rows);
}

std::vector<Model> ModelCatalogue::cached() {
  {
    auto memory = lock_memory();
    if (*memory) return *(*memory)->rows;
  }
  auto disk = read_disk();
  return disk ? std::move(disk->models) : std::vector<Model>{};
}

bool ModelCatalogue::store(const std::vector<Model>& rows,
                           const std::optional<std::string>& fingerprint,
                           std::uint64_t generation) {
  bool changed = false;
  {
    auto memory = lock_memory();
    if (generation_.load() != generation) return false;
    changed = !*memory || *(*memory)->rows != rows;
    *memory =
        Filled{runtime_.clock().monotonic_now(), std::make_shared<const std::vector<Model>>(rows)};
  }
  write_disk(rows, fingerprint);
  return changed;
}

std::optional<ModelsDiskCache> ModelCatalogue::read_disk() const {
  if (!hooks_.cache_path) return std::nullopt;
  auto path = hooks_.cache_path();
  if (!path) return std::nullopt;
  auto text = read_whole(*path);
  if (!text) return std::nullopt;
  auto cache = json::read<ModelsDiskCache>(*text);
  if (!cache) return std::nullopt;
  for (Model& row : cache->models) row.id = settings::migrate_model_ref(row.id);
  return std::move(*cache);
}

void ModelCatalogue::write_disk(const std::vector<Model>& rows,
                                const std::optional<std::string>& fingerprint) const {
  Result<void> written = [&]() -> Result<void> {
    if (!hooks_.cache_path) return fail("no data directory");
    auto path = QV_TRY(hooks_.cache_path());
    return write_cache_file(path, json::write(ModelsDiskCache{rows, fingerprint}));
  }();
  if (!written) {
    log::warn(kModelsLogTarget, "[pi models] could not write the disk cache: {}",
              written.error().chain());
  }
}

Poisonable<std::optional<ModelCatalogue::Filled>>::Guard ModelCatalogue::lock_memory() {
  auto memory = memory_.lock();
  if (memory.poisoned()) {
    // A store stopped half-way: the next refresh reads the disk or the agent.
    memory->reset();
    memory.repaired();
  }
  return memory;
}

void ModelCatalogue::finish(std::atomic<bool>& flag) {
  {
    std::lock_guard lock(idle_mutex_);
    flag.store(false);
  }
  idle_.notify_all();
}

void ModelCatalogue::schedule_revalidation(std::chrono::seconds delay) {
  if (stop_.stop_requested()) return;
  bool expected = false;
  if (!revalidating_.compare_exchange_strong(expected, true)) return;
  if (!runtime_.spawn([self = shared_from_this(), delay] { self->revalidate(delay); })) {
    finish(revalidating_);
  }
}

void ModelCatalogue::revalidate(std::chrono::seconds delay) {
  if (hooks_.sleep) hooks_.sleep(delay, stop_.get_token());
  if (stop_.stop_requested()) {
    finish(revalidating_);
    return;
  }
  const std::uint64_t generation = generation_.load();
  auto fingerprint = hooks_.fingerprint ? hooks_.fingerprint() : std::nullopt;
  auto rows = hooks_.load ? hooks_.load() : Result<std::vector<Model>>(fail("no agent"));
  if (!rows) {
    log::warn(kModelsLogTarget, "[pi models] revalidation failed: {}", rows.error().chain());
  } else if (store(*rows, fingerprint, generation)) {
    emit();
  }
  finish(revalidating_);
}

void ModelCatalogue::request_update() {
  if (stop_.stop_requested()) return;
  bool expected = false;
  if (!updating_.compare_exchange_strong(expected, true)) {
    update_again_.store(true);
    return;
  }
  if (!runtime_.spawn([self = shared_from_this()] { self->run_updates(); })) {
    finish(updating_);
  }
}

void ModelCatalogue::run_updates() {
  update_again_.store(false);
  const std::stop_token stop = stop_.get_token();
  for (;;) {
    do {
      if (stop.stop_requested()) break;
      auto updated = hooks_.update ? hooks_.update(stop) : Result<void>(fail("no agent"));
      // A run stopped for the exit changed nothing worth announcing.
      if (stop.stop_requested()) break;
      if (!updated) {
        log::warn(kModelsLogTarget, "[pi models] catalog update failed: {}",
                  updated.error().chain());
      }
      invalidate();
      emit();
    } while (update_again_.exchange(false));
    finish(updating_);
    // A request that came between the last look and the release runs too.
    bool expected = false;
    if (stop.stop_requested() || !update_again_.load() ||
        !updating_.compare_exchange_strong(expected, true)) {
      break;
    }
    update_again_.store(false);
  }
}

bool ModelCatalogue::shut_down(std::chrono::milliseconds wait) {
  stop_.request_stop();
  bool ended = false;
  {
    std::unique_lock lock(idle_mutex_);
    ended = idle_.wait_for(lock, wait, [this] { return !busy(); });
  }
  if (!ended) {
    log::warn(kModelsLogTarget, "[pi models] background work still running at exit");
  }
  set_emitter({});
  return ended;
}

void ModelCatalogue::invalidate() {
  generation_.fetch_add(1);
  reload_.store(true, std::memory_order_release);
}

void ModelCatalogue::set_emitter(std::function<void()> emit) {
  // A fault inside an earlier emit leaves the emitter whole: poisoning
  // tells nothing here.
  *emitter_.lock() = std::move(emit);
}

void ModelCatalogue::emit() {
  // Called under the lock, so that `set_emitter` returns only once no emit
  // of the emitter it replaced is still running.
  auto emitter = emitter_.lock();
  if (*emitter) (*emitter)();
}

bool record_fast_refusal(ModelCatalogue& catalogue, std::string_view provider,
                         std::string_view model) {
  if (!settings::note_fast_refusal(provider, model)) return false;
  catalogue.announce_change();
  return true;
}

std::shared_ptr<ModelCatalogue> process_model_catalogue() {
  static const std::shared_ptr<ModelCatalogue> catalogue = [] {
    // Never destroyed: a probe still asking at exit must not hold the exit up.
    auto* runtime = new runtime::Runtime();
    auto env = std::make_shared<CatalogueEnvironment>();
    env->install_extension = [] { return install_pi_extension(); };
    env->providers = [] { return read_catalogue_providers(); };
    env->window_cap = [providers = env->providers]() -> std::optional<WindowCapInputs> {
      return one_off_window_cap(providers);
    };
    auto ready = [env]() -> bool {
      static std::once_flag once;
      static bool found = false;
      std::call_once(once, [&] {
        auto dir = app_data_dir();
        if (!dir) return;
        env->app_dir = *dir;
        env->found = ExecutableLocations::of_process();
        found = true;
      });
      return found;
    };
    CatalogueHooks hooks;
    hooks.load = [runtime, env, ready]() -> Result<std::vector<Model>> {
      if (!ready()) return fail("the application data directory is unavailable");
      return load_model_catalogue(*runtime, *env);
    };
    hooks.fingerprint = [env, ready]() -> std::optional<std::string> {
      if (!ready()) return std::nullopt;
      return catalogue_fingerprint(*env);
    };
    hooks.cache_path = []() -> Result<std::filesystem::path> {
      return QV_TRY(app_data_dir()) / kModelsCacheFile;
    };
    hooks.update = [env, ready](std::stop_token stop) -> Result<void> {
      if (!ready()) return fail("the application data directory is unavailable");
      return update_models_with_pi(*env, std::move(stop));
    };
    hooks.sleep = [](std::chrono::seconds delay, std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      woken.wait_for(lock, stop, delay, [] { return false; });
    };
    return ModelCatalogue::create(*runtime, std::move(hooks));
  }();
  return catalogue;
}

std::vector<Model> current_model_catalogue(const settings::ModelSources& sources) {
  auto first =
      settings::custom_provider_models(settings::load_default_models(std::nullopt, sources));
  return settings::build_catalogue_rows(std::move(first), process_model_catalogue()->cached());
}

settings::ModelSources with_process_catalogue(settings::ModelSources sources) {
  sources.cached_model_catalogue = [] {
    return std::optional(process_model_catalogue()->cached());
  };
  sources.refresh_model_catalogue = [] { return process_model_catalogue()->refresh(); };
  sources.request_catalogue_update = [] { process_model_catalogue()->request_update(); };
  return sources;
}

}  // namespace quorvel::harness

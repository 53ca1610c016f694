/*
 * Answers slash-command lookups per working folder from an in-memory map, seeded once from a saved
 * file and refreshed by asking a short-lived `pi` probe. `lookup` returns known rows at once and
 * leaves any refresh to a background task; only a folder without an entry makes the caller wait. A
 * refresh follows from age or from a changed resource stamp. `mutex_` guards the entries, the
 * running fetches and checks and the task count, and is released before stamps, probes or file
 * access. Spawned tasks finish through `done`, which `wait_idle` relies on.
 */
#include "harness/slash_command_cache.h"

#include <algorithm>
#include <limits>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/state_file_read.h"
#include "harness/log_targets.h"
#include "harness/model_catalogue.h"
#include "harness/probe.h"
#include "harness/resource_stamp.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Larger "at" values do not fit a time point; such records are skipped.
constexpr std::uint64_t kLatestAt = static_cast<std::uint64_t>(
    std::chrono::duration_cast<seconds>(Clock::WallTime::duration::max()).count());

// One answer row; "name" must be text, the rest may be absent or null.
struct PiCommand {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> source;
};

constexpr auto json_schema(json::For<PiCommand>) {
  using T = PiCommand;
  return json::record<T>("PiCommand", json::required("name", &T::name),
                         json::optional("description", &T::description),
                         json::optional("source", &T::source))
      .without_array_form();
}

struct CommandsData {
  std::vector<PiCommand> commands;
};

constexpr auto json_schema(json::For<CommandsData>) {
  return json::record<CommandsData>("CommandsData",
                                    json::required("commands", &CommandsData::commands))
      .without_array_form();
}

// `at` must not exceed `kLatestAt`, or the conversion to clock ticks overflows;
// `read_commands_cache` drops such records first.
Clock::WallTime epoch_plus(std::uint64_t at) {
  return Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
      seconds(static_cast<std::int64_t>(at))));
}

std::uint64_t seconds_since_epoch(Clock::WallTime time) {
  auto count = std::chrono::duration_cast<seconds>(time.time_since_epoch()).count();
  // A time before the epoch becomes 0. Cast directly, -1 would wrap to 18446744073709551615, which
  // the next read would discard as too late.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

// A missing, unreadable or malformed file gives an empty map, so the cache simply starts cold.
std::map<std::string, SavedCommands> read_commands_cache(const fs::path& file) {
  auto text = read_state_file_bytes(file);
  if (!text || !*text) return {};
  auto records = json::read<std::map<std::string, SavedCommands>>(**text);
  if (!records) return {};
  std::erase_if(*records, [](const auto& record) { return record.second.at > kLatestAt; });
  return std::move(*records);
}

void write_commands_cache(const fs::path& file,
                          const std::map<std::string, CachedCommands>& snapshot) {
  // Holds pointers into `snapshot`, which avoids copying the rows while sorting.
  std::vector<std::pair<std::string, const CachedCommands*>> newest;
  for (const auto& [folder, entry] : snapshot) newest.emplace_back(folder, &entry);
  std::ranges::stable_sort(newest, [](const auto& a, const auto& b) {
    return a.second->fetched_at > b.second->fetched_at;
  });
  // Drops the folders fetched longest ago. Only the file is bounded this way; the map in memory
  // keeps its entries.
  if (newest.size() > kCommandsCacheFolders) newest.resize(kCommandsCacheFolders);
  std::map<std::string, SavedCommands> records;
  for (const auto& [folder, entry] : newest) {
    records[folder] = SavedCommands{seconds_since_epoch(entry->fetched_at), entry->stamp,
                                    entry->rows ? *entry->rows : std::vector<SavedCommand>{}};
  }
  (void)write_file_atomic(file, json::write(records));
}

std::vector<SavedCommand> commands_from_pi(const pi::JsonValue& data) {
  auto read = json::read<CommandsData>(data.dump());
  if (!read) return {};
  std::vector<SavedCommand> rows;
  for (auto& command : read->commands) {
    // The answer's rows carry no hint or aliases, so these stay empty. A command without a source
    // compares unequal to "extension" and is not local only.
    rows.push_back(SavedCommand{.name = std::move(command.name),
                                .description = command.description.value_or(""),
                                .argument_hint = "",
                                .aliases = {},
                                .local_only = command.source == "extension"});
  }
  return rows;
}

Result<std::vector<SavedCommand>> fetch_pi_commands(
    runtime::Runtime& runtime, const fs::path& app_dir, const ExecutableLocations& found,
    const std::string& cwd, ExecutorRegistry* registry, std::optional<WindowCapInputs> window) {
  ProbeRequest request;
  request.what = "commands";
  request.working_dir = fs::path(cwd);
  request.window = std::move(window);
  auto probe = QV_TRY(start_probe_pi(runtime, app_dir, found, request, registry));
  auto answer = probe->request("get_commands", nullptr, kCommandsRequestLimit);
  // Stopped before the answer is examined, so a failed request does not leave the probe running.
  stop_probe_pi(*probe);
  if (!answer) return fail(answer.error());
  return commands_from_pi(*answer);
}

// The cache has to live in a shared pointer: its background tasks take `shared_from_this` to keep
// it alive until they end.
std::shared_ptr<SlashCommandCache> SlashCommandCache::create(runtime::Runtime& runtime,
                                                             SlashCommandHooks hooks) {
  return std::shared_ptr<SlashCommandCache>(new SlashCommandCache(runtime, std::move(hooks)));
}

void SlashCommandCache::load_file_once() {
  {
    std::lock_guard lock(mutex_);
    if (loaded_) return;
    // Set before the file is read, so the load is tried once even if it fails. A lookup arriving
    // meanwhile does not wait for the file and may start a fetch instead.
    loaded_ = true;
  }
  auto path = hooks_.cache_path ? hooks_.cache_path() : Result<fs::path>(fail("no data directory"));
  if (!path) return;
  auto records = read_commands_cache(*path);
  std::lock_guard lock(mutex_);
  for (auto& [folder, record] : records) {
    const auto at = epoch_plus(record.at);
    // `try_emplace` keeps an entry that a fetch stored while the file was being read, as that one
    // is newer than the saved record. The save time stands in for the last stamp check too.
    entries_.try_emplace(folder, CachedCommands{std::move(record.stamp), at, at,
                                                std::make_shared<const std::vector<SavedCommand>>(
                                                    std::move(record.commands))});
  }
}

std::vector<SavedCommand> SlashCommandCache::lookup(const std::string& cwd,
                                                    const CommandsFetch& fetch) {
  load_file_once();
  std::unique_lock lock(mutex_);
  auto found = entries_.find(cwd);
  if (found == entries_.end()) {
    Fetch pending = start_fetch(cwd, fetch);
    // `run_fetch` takes `mutex_`, so waiting with it held would deadlock.
    lock.unlock();
    auto rows = pending.get();
    // A failed fetch gives an empty list and stores no entry, so the next lookup asks again.
    return rows && *rows ? **rows : std::vector<SavedCommand>{};
  }
  // A copy, so the rest can run unlocked while a fetch replaces the entry; the rows themselves are
  // shared and constant.
  const CachedCommands entry = found->second;
  lock.unlock();

  const auto now = runtime_.clock().wall_now();
  // If the clock was set back, the age is negative and would stay under the limit. With a fetch at
  // 12:00 and now 11:00 it is -3600 seconds, so the entry is treated as expired.
  const bool future = now < entry.fetched_at;
  const auto age = std::chrono::duration_cast<seconds>(now - entry.fetched_at);
  const bool check_due = now < entry.checked_at || now - entry.checked_at >= kStampCheckSpacing;
  // With a stamp, changes can be detected, so age forces a fetch only at `kCommandsMaxAge` and
  // cheaper stamp checks run in between. Without one, age is the only signal and
  // `kUnstampedMaxAge` applies.
  if (entry.stamp) {
    if (future || age >= kCommandsMaxAge) {
      std::lock_guard relock(mutex_);
      (void)start_fetch(cwd, fetch);
    } else if (check_due) {
      std::lock_guard relock(mutex_);
      // The insert fails while a check of this folder is still running, which keeps it to one at a
      // time.
      if (checks_.insert(cwd).second) {
        // Counted before the spawn so `wait_idle` cannot miss the task; a refused spawn takes both
        // marks back.
        ++running_;
        auto stamp = *entry.stamp;
        if (!runtime_.spawn([self = shared_from_this(), cwd, stamp, fetch] {
              self->check_stamp(cwd, stamp, fetch);
            })) {
          checks_.erase(cwd);
          --running_;
        }
      }
    }
  } else if (future || age >= kUnstampedMaxAge) {
    std::lock_guard relock(mutex_);
    (void)start_fetch(cwd, fetch);
  }
  // Never null: the file load and `run_fetch` both store rows they have just allocated.
  return *entry.rows;
}

// The caller must hold `mutex_`. At most one fetch runs per folder: a second request shares the
// pending result and its own `fetch` goes unused.
SlashCommandCache::Fetch SlashCommandCache::start_fetch(const std::string& cwd,
                                                        const CommandsFetch& fetch) {
  if (auto running = fetches_.find(cwd); running != fetches_.end()) return running->second;
  auto promise = std::make_shared<std::promise<std::optional<CommandRows>>>();
  Fetch pending = promise->get_future().share();
  fetches_.emplace(cwd, pending);
  ++running_;
  if (!runtime_.spawn([self = shared_from_this(), cwd, fetch, promise] {
        // Waiters are released only after `run_fetch` has stored the entry and attempted the file
        // write.
        promise->set_value(self->run_fetch(cwd, fetch));
        self->done();
      })) {
    fetches_.erase(cwd);
    --running_;
    // Without a value here, a lookup waiting on the future would get no rows and an exception
    // instead of an empty answer.
    promise->set_value(std::nullopt);
  }
  return pending;
}

std::optional<CommandRows> SlashCommandCache::run_fetch(const std::string& cwd,
                                                        const CommandsFetch& fetch) {
  // Taken before asking `pi`. If resources change during the fetch, the stored stamp is already
  // outdated and the next check fetches again; a stamp taken afterwards would hide the change.
  auto stamp = stamp_of(cwd);
  auto rows = fetch ? fetch(cwd) : Result<std::vector<SavedCommand>>(fail("no agent to ask"));
  std::optional<CommandRows> result;
  if (!rows) {
    log::warn(kCommandsLogTarget, "[pi commands] {}", rows.error().chain());
  } else {
    result = std::make_shared<const std::vector<SavedCommand>>(std::move(*rows));
  }
  std::map<std::string, CachedCommands> snapshot;
  {
    std::lock_guard lock(mutex_);
    // Removed on failure too, so a later lookup can retry. The old entry then keeps its rows and
    // times.
    fetches_.erase(cwd);
    if (result) {
      const auto now = runtime_.clock().wall_now();
      entries_[cwd] = CachedCommands{stamp, now, now, *result};
      // Copied under the lock so the file can be written without it.
      snapshot = entries_;
    }
  }
  if (result && hooks_.cache_path) {
    if (auto path = hooks_.cache_path()) write_commands_cache(*path, snapshot);
  }
  return result;
}

void SlashCommandCache::check_stamp(const std::string& cwd, const std::string& stamp,
                                    const CommandsFetch& fetch) {
  auto current = stamp_of(cwd);
  {
    std::lock_guard lock(mutex_);
    checks_.erase(cwd);
    // A stamp that can no longer be computed counts as a change. The new fetch is counted before
    // this check's `done`, so `running_` goes 1, 2, 1 and does not touch 0 in between.
    if (!current || *current != stamp) {
      (void)start_fetch(cwd, fetch);
    } else if (auto found = entries_.find(cwd);
               found != entries_.end() && found->second.stamp == stamp) {
      // Reached only if the entry still has the stamp that was checked, not one a fetch has since
      // replaced. `fetched_at` stays, so unchanged resources do not postpone the age limit.
      found->second.checked_at = runtime_.clock().wall_now();
    }
  }
  done();
}

std::optional<std::string> SlashCommandCache::stamp_of(const std::string& cwd) const {
  return hooks_.stamp ? hooks_.stamp(cwd) : std::nullopt;
}

void SlashCommandCache::done() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  idle_.notify_all();
}

// Looks only in memory: it neither loads the saved file nor starts a refresh.
std::optional<CachedCommands> SlashCommandCache::entry(const std::string& cwd) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(cwd);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

// False when the limit passes first; the tasks keep running.
bool SlashCommandCache::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

// None when the agent or home folder is unknown, which leaves the entry on the shorter checks by
// age alone.
std::optional<std::string> compute_resource_stamp(const fs::path& app_dir,
                                                  const ExecutableLocations& found,
                                                  const std::string& cwd) {
  auto agent = pi_agent_dir(app_dir);
  if (!agent) return std::nullopt;
  auto home = user_home_dir();
  if (!home) return std::nullopt;
  return scan_agent_resources(found.pi, *agent, *home, cwd);
}

std::shared_ptr<SlashCommandCache> process_slash_commands() {
  static const std::shared_ptr<SlashCommandCache> cache = [] {
    // Never destroyed: a probe still asking at exit must not hold the exit up.
    auto* runtime = new runtime::Runtime();
    SlashCommandHooks hooks;
    hooks.stamp = [](const std::string& cwd) -> std::optional<std::string> {
      auto app_dir = app_data_dir();
      if (!app_dir) return std::nullopt;
      return compute_resource_stamp(*app_dir, ExecutableLocations::of_process(), cwd);
    };
    hooks.cache_path = []() -> Result<fs::path> {
      return QV_TRY(app_data_dir()) / kCommandsCacheFile;
    };
    return SlashCommandCache::create(*runtime, std::move(hooks));
  }();
  return cache;
}

settings::SlashCommandLoader saved_slash_commands_loader() {
  return [](const std::string& cwd) {
    // Probes get a runtime of their own, apart from the one whose tasks wait for their answers. It
    // is created on the first lookup and never destroyed.
    static runtime::Runtime* probes = new runtime::Runtime();
    return process_slash_commands()->lookup(
        cwd, [](const std::string& folder) -> Result<std::vector<SavedCommand>> {
          auto app_dir = QV_TRY(app_data_dir());
          return fetch_pi_commands(*probes, app_dir, ExecutableLocations::of_process(), folder,
                                   nullptr, one_off_window_cap());
        });
  };
}

}  // namespace quorvel::harness

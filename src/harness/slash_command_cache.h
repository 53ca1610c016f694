// The agent's slash commands per working folder: asked of a probe `pi`
// ("get_commands"), kept in memory and in "slash-commands.json" of the data
// directory (at most 64 folders there, the most recently fetched), and
// served at once. An entry with a resource stamp is checked against the
// folder's current stamp at most every 2 seconds and fetched again once 30
// minutes old; one without a stamp is fetched again after 2 minutes.
// Lookups of one folder share one fetch; at most one check per folder runs.
//
// Threads: every member may be called from any thread. A lookup blocks only
// when its folder has no entry yet (it waits for the fetch), and the first
// lookup of the process reads the file. Fetches and checks run on the given
// runtime and hold the cache alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/result.h"
#include "harness/child_environment.h"
#include "harness/executor_registry.h"
#include "harness/pi/rpc.h"
#include "harness/window_cap.h"
#include "platform/runtime/runtime.h"
#include "settings/slash_commands.h"

namespace quorvel::harness {

inline constexpr std::string_view kCommandsCacheFile = "slash-commands.json";
inline constexpr std::size_t kCommandsCacheFolders = 64;
inline constexpr std::chrono::seconds kStampCheckSpacing{2};
inline constexpr std::chrono::seconds kCommandsMaxAge{1800};
inline constexpr std::chrono::seconds kUnstampedMaxAge{120};
inline constexpr std::chrono::seconds kCommandsRequestLimit{45};

using SavedCommand = settings::SavedCommand;
using CommandRows = std::shared_ptr<const std::vector<SavedCommand>>;

// One folder's record in the file.
struct SavedCommands {
  std::uint64_t at = 0;  // seconds since the epoch
  std::optional<std::string> stamp;
  std::vector<SavedCommand> commands;
};

constexpr auto json_schema(json::For<SavedCommands>) {
  using T = SavedCommands;
  return json::record<T>("Saved", json::required("at", &T::at), json::optional("stamp", &T::stamp),
                         json::required("commands", &T::commands))
      .without_array_form();
}

struct CachedCommands {
  std::optional<std::string> stamp;
  Clock::WallTime fetched_at;
  Clock::WallTime checked_at;
  CommandRows rows;
};

// The file's records; empty when it is missing or unreadable in any part.
std::map<std::string, SavedCommands> read_commands_cache(const std::filesystem::path& file);
// Rewrites the file with the 64 most recently fetched entries, through a
// temporary sibling; failures are swallowed.
void write_commands_cache(const std::filesystem::path& file,
                          const std::map<std::string, CachedCommands>& snapshot);

// The rows of a "get_commands" answer's data; empty when it can't be read.
std::vector<SavedCommand> commands_from_pi(const pi::JsonValue& data);
// Starts a probe in `cwd` without the extension (with `window` applied to
// pi's model files first, when given), asks it, stops it.
Result<std::vector<SavedCommand>> fetch_pi_commands(
    runtime::Runtime& runtime, const std::filesystem::path& app_dir,
    const ExecutableLocations& found, const std::string& cwd, ExecutorRegistry* registry = nullptr,
    std::optional<WindowCapInputs> window = std::nullopt);

using CommandsFetch = std::function<Result<std::vector<SavedCommand>>(const std::string& cwd)>;

struct SlashCommandHooks {
  // The folder's resource stamp; none when it can't be had.
  std::function<std::optional<std::string>(const std::string& cwd)> stamp;
  // The file; an error means nothing is read or written.
  std::function<Result<std::filesystem::path>()> cache_path;
};

class SlashCommandCache : public std::enable_shared_from_this<SlashCommandCache> {
 public:
  static std::shared_ptr<SlashCommandCache> create(runtime::Runtime& runtime,
                                                   SlashCommandHooks hooks);

  // The folder's rows in the agent's order; never fails.
  std::vector<SavedCommand> lookup(const std::string& cwd, const CommandsFetch& fetch);
  // A copy of the folder's entry, for inspection.
  std::optional<CachedCommands> entry(const std::string& cwd);
  // Waits until no fetch or check is running (tests and shutdown).
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  using Fetch = std::shared_future<std::optional<CommandRows>>;

  SlashCommandCache(runtime::Runtime& runtime, SlashCommandHooks hooks)
      : runtime_(runtime), hooks_(std::move(hooks)) {}
  void load_file_once();
  Fetch start_fetch(const std::string& cwd, const CommandsFetch& fetch);  // mutex_ held
  std::optional<CommandRows> run_fetch(const std::string& cwd, const CommandsFetch& fetch);
  void check_stamp(const std::string& cwd, const std::string& stamp, const CommandsFetch& fetch);
  std::optional<std::string> stamp_of(const std::string& cwd) const;
  void done();

  runtime::Runtime& runtime_;
  SlashCommandHooks hooks_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, CachedCommands> entries_;  // guarded by mutex_
  std::map<std::string, Fetch> fetches_;           // guarded by mutex_
  std::set<std::string> checks_;                   // guarded by mutex_
  std::size_t running_ = 0;                        // guarded by mutex_
  bool loaded_ = false;                            // guarded by mutex_
};

// The process's cache over the data directory and the located `pi`, and its
// lookup with `fetch_pi_commands` as the loader of the settings' command.
std::shared_ptr<SlashCommandCache> process_slash_commands();
settings::SlashCommandLoader saved_slash_commands_loader();

}  // namespace quorvel::harness

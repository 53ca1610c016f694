// The application's own update flow: `check_update` asks the feed of the
// chosen channel, downloads a newer release at once, proves it, keeps it in
// "{cache}/update/pending-update.bundle" and records it in `PendingUpdate`,
// reporting "update_status" events; `install_update` checks the kept file
// against its digest, proves it again, installs it and relaunches.
//
// Threads: both run as command tasks; `PendingUpdate`'s lock is held only to
// swap its entry, never across the network or the disk.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/hash.h"
#include "base/poisonable.h"
#include "base/result.h"
#include "platform/shell/shell.h"
#include "updater/update_check.h"
#include "updater/updater_config.h"

namespace quorvel::updater {

inline constexpr std::string_view kUpdateStatusEvent = "update_status";
inline constexpr std::string_view kPendingUpdateFile = "pending-update.bundle";
inline constexpr std::string_view kPendingUpdateFolder = "update";
// The built-in release base of release builds; the "updateFeedUrl" setting
// replaces it.
inline constexpr std::string_view kReleaseBase = "https://updates.pelgra.com/releases/quorvel";
inline constexpr std::array<std::string_view, 2> kUpdateChannels = {"stable", "beta"};

struct DownloadedUpdate {
  Update update;
  std::filesystem::path path;
  hash::Digest sha256;
};

// What start-up and the tests give the install: where the running program
// lies, and how the application ends into the new one.
struct InstallHooks {
  std::function<Result<std::filesystem::path>()> executable_path;
  // Called once the new release is current; the application shuts down
  // normally and starts `executable` again in its place.
  std::function<void(shell::App& app, const std::filesystem::path& executable)> relaunch;
};

// The one downloaded update that waits for installation.
struct PendingUpdate {
  Poisonable<std::optional<DownloadedUpdate>> slot;
  InstallHooks hooks;
};

// The release base the settings name, else the built-in one; empty when
// neither gives one (a build without an update host).
std::string release_base();

// True when the feed was asked; false when the build has no update host.
Result<bool> check_update(shell::App& app, const UpdaterState& state, PendingUpdate& pending,
                          std::string_view channel);
// Ends the process on success (through `hooks.relaunch`).
Result<void> install_update(shell::App& app, PendingUpdate& pending);

// The real hooks: /proc/self/exe, and a relaunch process followed by the
// application's normal exit (its restart when the process cannot start).
InstallHooks system_install_hooks();

// Start-up: when the running release is the installed current one, the
// releases before it are removed.
void prune_after_start();

// At start and with each maintenance pass: the spool files of update
// downloads that a crash or a kill ended (up to an archive's size each) are
// removed from the cache's "update" folder; a running download's stays.
void remove_stale_update_downloads(const shell::App& app,
                                   std::chrono::system_clock::time_point now);

}  // namespace quorvel::updater

namespace quorvel::shell {
template <>
struct StateName<updater::PendingUpdate> {
  static constexpr std::string_view value = "qib_lib::updater::PendingUpdate";
};
}  // namespace quorvel::shell

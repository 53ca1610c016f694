/*
 * Carries an update from the feed to a relaunched program in two halves that meet in
 * `PendingUpdate`. `check_update` downloads into a spool file, renames it to the pending path,
 * then records path and digest in the slot. `install_update` takes that entry out of the slot,
 * lets `install_entry` test and unpack the file, and finishes through the relaunch hook. An
 * archive that cannot be read or fails its digest is dropped, while one that fails later goes back
 * for another try. The start-up functions clear old releases and abandoned spool files.
 */
#include "updater/app_update.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/log.h"
#include "config/app_config.h"
#include "platform/http/url.h"
#include "settings/app_settings.h"
#include "updater/archive_file.h"
#include "updater/linux_install.h"
#include "updater/update_download.h"
#include "updater/updater_error.h"

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kPoisonedText = "pending update lock poisoned";

#ifdef NDEBUG
constexpr std::string_view kBuiltInReleaseBase = kReleaseBase;
#else
// Development builds carry no update host: they ask only a feed the settings
// name, so that no test and no developer's run reaches the release feed.
constexpr std::string_view kBuiltInReleaseBase = "";
#endif

// A status that cannot be sent is logged and nothing more, so a broken event channel does not stop
// a download.
void emit_status(shell::App& app, const Json& payload) {
  if (auto sent = app.emit(kUpdateStatusEvent, payload); !sent)
    log::error(kUpdaterLogTarget, "[update status emit err] {}", sent.error().text());
}

// A null percent means the progress is not known, as in the first event, which goes out before a
// byte has arrived.
Json downloading(std::string_view version, std::optional<unsigned> percent) {
  Json payload = Json::object();
  payload["state"] = "downloading";
  payload["version"] = std::string(version);
  payload["percent"] = percent ? Json(*percent) : Json(nullptr);
  return payload;
}

Json ready(const Update& update) {
  Json payload = Json::object();
  payload["state"] = "ready";
  payload["version"] = update.version;
  payload["notes"] = update.body ? Json(*update.body) : Json(nullptr);
  return payload;
}

// The URL is parsed only to reject a malformed one, and its scheme is checked against the config
// before a builder exists.
Result<UpdaterBuilder> channel_builder(const UpdaterState& state, const std::string& url) {
  QV_TRY(http::parse_url(url));
  QV_TRY_VOID(check_endpoint_scheme(state.config, url));
  UpdaterBuilder builder;
  builder.current_version = config::package_info().version;
  builder.config = state.config;
  builder.endpoints = std::vector<std::string>{url};
  builder.trust_file = state.trust_file;
  if (state.config.allow_downgrades) builder.comparator = versions_differ;
  return builder;
}

// "could not keep the downloaded update: {}" with the innermost cause.
Error keep_error(const Error& error) {
  const Error* inner = &error;
  while (inner->cause()) inner = inner->cause();
  return Error::with_cause(fmt::format("could not keep the downloaded update: {}", inner->text()),
                           error);
}

void put_back(PendingUpdate& pending, DownloadedUpdate entry) {
  auto guard = pending.slot.lock();
  if (guard.poisoned()) return;
  *guard = std::move(entry);
}

// The caller has already taken `entry` out of the slot, so its fate is decided here. After a
// failure it is empty, either dropped or handed back to the slot; after success it still holds its
// value.
Result<fs::path> install_entry(PendingUpdate& pending, const InstallLayout& layout,
                               std::optional<DownloadedUpdate>& entry) {
  auto archive = MappedFile::open(entry->path);
  if (!archive) {
    entry.reset();
    return fail(fmt::format("could not read the downloaded update: {}", archive.error().text()));
  }
  std::string_view bytes = archive->bytes();
  // The digest was recorded in memory at download time, so this catches a file replaced or altered
  // since. Trying again could not help, hence the entry is dropped. The signature test and the
  // installer then read this same mapping.
  if (hash::sha256(bytes) != entry->sha256) {
    entry.reset();
    return fail(std::string("the downloaded update changed on disk; check for updates again"));
  }
  Result<fs::path> installed = fail(std::string());
  if (auto verified = verify_update_signature(entry->update, bytes); !verified)
    installed = fail(verified.error());
  else
    installed = install_linux_release(layout, bytes, entry->update.version);
  if (!installed) {
    // The archive itself still matches its digest, so a failure such as a full disk can be retried
    // without another download.
    put_back(pending, std::move(*entry));
    entry.reset();
  }
  return installed;
}

Result<void> logged(Result<void> result) {
  if (!result)
    log::warn(kUpdaterLogTarget, "[updater] the update could not be installed: {}",
              result.error().text());
  return result;
}

}  // namespace

// Trailing slashes go because the caller adds its own: a setting ending in `feed//` becomes
// `feed`. An empty setting falls back to the built-in base, but one made only of slashes ends up
// empty and counts as no host.
std::string release_base() {
  auto configured = settings::read_app_settings().update_feed_url;
  std::string base =
      configured && !configured->empty() ? *configured : std::string(kBuiltInReleaseBase);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Failures come back through the result alone; no status event announces them.
Result<bool> check_update(shell::App& app, const UpdaterState& state, PendingUpdate& pending,
                          std::string_view channel) {
  auto base = release_base();
  if (base.empty()) {
    log::info(kUpdaterLogTarget, "no update host in this build; skipping the check");
    return false;
  }
  auto builder = QV_TRY(channel_builder(state, fmt::format("{}/{}.json", base, channel)));
  auto updater = QV_TRY(build_updater(std::move(builder)));
  auto found = QV_TRY(check_for_update(updater));
  // The feed answered but offered nothing to install, which still counts as asked.
  if (!found) return true;
  const Update& update = *found;
  emit_status(app, downloading(update.version, std::nullopt));

  std::uint64_t received = 0;
  std::optional<unsigned> last_percent;
  DownloadCallbacks callbacks;
  callbacks.silence_limit = state.download_silence_limit;
  callbacks.on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> content_length) {
    received += chunk;
    // Without a usable length there is no percentage, and a zero would divide by zero below.
    if (!content_length || *content_length == 0) return;
    // With a length of 1000, 250 received bytes give 25. The cap matters when more arrives than
    // was announced: 1100 bytes would give 110 and are reported as 100.
    auto percent =
        static_cast<unsigned>(std::min<std::uint64_t>(received * 100 / *content_length, 100));
    // Many chunks fall within the same percent, so an event goes out only when the whole number
    // changes.
    if (percent == last_percent) return;
    last_percent = percent;
    emit_status(app, downloading(update.version, percent));
  };
  // The archive streams into a file of its own beside the pending file and
  // replaces it only once proved, so a failed download leaves that as it was.
  auto cache = app.paths().cache_dir();
  if (!cache)
    return fail(fmt::format("no cache directory for the update: {}", cache.error().text()));
  // The spool file is created in this file's own folder, which keeps the later rename within one
  // filesystem.
  fs::path file = *cache / kPendingUpdateFolder / kPendingUpdateFile;
  auto spool = ArchiveFile::create_in(file.parent_path());
  if (!spool) return fail(keep_error(spool.error()));
  // An early return here destroys `spool`, and its destructor removes the partial file.
  auto downloaded = QV_TRY(download_update_file(update, *spool, callbacks));
  // The rename comes before the slot is filled, so a new entry never points at a file not yet in
  // place. An older entry still in the slot no longer matches the file, and its digest test would
  // refuse it.
  if (auto kept = spool->keep_as(file); !kept) return fail(keep_error(kept.error()));
  {
    auto guard = pending.slot.lock();
    if (guard.poisoned()) return fail(std::string(kPoisonedText));
    *guard = DownloadedUpdate{update, file, downloaded.sha256};
  }
  // Sent after the slot is filled and its lock released, so an interface that answers with
  // `install_update` at once finds the entry.
  emit_status(app, ready(update));
  return true;
}

Result<void> install_update(shell::App& app, PendingUpdate& pending) {
  auto executable = pending.hooks.executable_path();
  if (!executable)
    return logged(fail(fmt::format("no path to this executable: {}", executable.error().text())));
  // The layout is settled before the slot is touched, so a program outside an installation fails
  // without losing its downloaded update.
  auto layout = find_install_layout(*executable);
  if (!layout) return logged(fail(layout.error()));
  std::optional<DownloadedUpdate> entry;
  {
    auto guard = pending.slot.lock();
    if (guard.poisoned()) return logged(fail(std::string(kPoisonedText)));
    entry = std::move(*guard);
    // Moving out of an optional leaves it engaged with a moved-from value. The reset makes the
    // slot truly empty, so a second install running at the same time finds no entry.
    guard->reset();
  }
  if (!entry) return logged(fail(std::string("no update has been downloaded")));
  fs::path file = entry->path;
  auto installed = install_entry(pending, *layout, entry);
  if (!installed) return logged(fail(installed.error()));
  // An empty file stays at the pending path.
  if (auto emptied = write_file_atomic(file, ""); !emptied)
    log::warn(kUpdaterLogTarget, "[updater] could not empty the spooled bundle: {}",
              emptied.error().text());
  pending.hooks.relaunch(app, *installed);
  return ok();
}

InstallHooks system_install_hooks() {
  InstallHooks hooks;
  hooks.executable_path = []() -> Result<fs::path> {
    std::error_code ec;
    // The link gives the real file inside its release folder, not the path through `current`, and
    // `find_install_layout` depends on that.
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    return path;
  };
  hooks.relaunch = [](shell::App& app, const fs::path& executable) {
    // The waiting process has to exist before this one asks to exit, since it watches this process
    // id and starts the program once the id is gone.
    auto started =
        start_relaunch_process(static_cast<int>(::getpid()), executable, own_arguments());
    if (started) {
      // The normal exit: the shutdown steps run, then the process ends and
      // the relaunch process starts the new release.
      app.request_exit(0);
      return;
    }
    log::warn(kUpdaterLogTarget, "[updater] could not arrange the relaunch: {}",
              started.error().text());
    app.request_restart();
  };
  return hooks;
}

void prune_after_start() {
  // A program run from outside an installed layout, such as a build folder, ends here or at the
  // next test and removes nothing.
  auto executable = system_install_hooks().executable_path();
  if (!executable) return;
  auto layout = find_install_layout(*executable);
  if (!layout) return;
  for (const auto& removed : prune_previous_releases(*layout))
    log::info(kUpdaterLogTarget, "[updater] removed the earlier release {}", removed.string());
}

void remove_stale_update_downloads(const shell::App& app,
                                   std::chrono::system_clock::time_point now) {
  auto cache = app.paths().cache_dir();
  if (!cache) return;
  if (const auto removed = remove_stale_spool_files(*cache / kPendingUpdateFolder, now))
    log::info(kUpdaterLogTarget, "[updater] removed {} unfinished update downloads", removed);
}

}  // namespace quorvel::updater

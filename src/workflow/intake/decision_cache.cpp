/*
 * Keeps one day's cached entries in memory and in an append-only ledger of JSON lines, inside a
 * folder that one handle at a time may own. Opening takes the owner lock first, then loads the
 * secret, drops an outdated or oversized ledger and replays the rest into the map. Entries are
 * stored sealed with a keyed proof, and lookups return them unchecked, so a body must pass through
 * open_entry before use. Ledger, map, model pin and key locks each have their own mutex, and no
 * method here holds two of them at once.
 */
#include "workflow/intake/decision_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/atomic_file.h"
#include "base/ids.h"

namespace quorvel::workflow::intake {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::milliseconds kLockPoll{25};

Result<void> make_private_dir(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error)
    return fail(Error::from_errno(error.value()).context("could not create " + dir.string()));
  // Applied to an existing folder too, and exact whatever the process umask is, which the mode of
  // a fresh folder would not be.
  if (::chmod(dir.c_str(), 0700) != 0) return fail_errno(errno);
  return ok();
}

Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream need not set errno when opening fails, so zero is reported as a missing file.
  if (!in) return fail_errno(errno ? errno : ENOENT);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Another process may hold the lock, and nothing tells us when it lets go,
// so this polls it.
Result<UniqueFd> lock_owner(const fs::path& path, std::chrono::milliseconds wait,
                            const Clock& clock) {
  // The lock belongs to the open descriptor: it lasts as long as the returned UniqueFd and goes
  // when the process dies, so a leftover lock file blocks nobody.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    return fail(Error::with_cause(std::string(kCouldNotLock), Error::from_errno(errno)));
  ::fchmod(fd.get(), 0600);
  const auto deadline = clock.monotonic_now() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return fail(Error::with_cause(std::string(kCouldNotLock), Error::from_errno(errno)));
    }
    // Tested after a failed try, so a wait of zero still makes one attempt before reporting busy.
    if (clock.monotonic_now() >= deadline) return fail(Error::busy(std::string(kContended)));
    sleep_through(clock, kLockPoll);
  }
  return fd;
}

// Staged whole in a hidden sibling and synchronised before link() publishes
// it, so the secret is either absent or complete; link() refuses to replace
// one, so racing creators agree on the first published.
Result<void> publish_new_secret(const fs::path& path) {
  // The temporary file must be in the same folder, because a hard link can't cross file systems.
  const fs::path temp =
      path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), uuid_v4());
  auto staged = write_all_and_sync(temp, uuid_v4() + uuid_v4());
  // EEXIST means another creator was first; that counts as success, and the caller then reads the
  // winner's secret.
  if (staged && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    staged = fail_errno(errno);
  }
  ::unlink(temp.c_str());
  if (!staged) return fail(staged.error());
  // The new name itself lives in the directory, so that is synchronised too, or a crash could lose
  // the link.
  return sync_parent_dir(path);
}

}  // namespace

Result<std::string> load_decision_cache_secret(const fs::path& path) {
  std::error_code error;
  // The link itself is examined, not its target, so a dangling symbolic link counts as present and
  // no secret is created over it.
  if (fs::symlink_status(path, error).type() == fs::file_type::not_found) {
    if (auto published = publish_new_secret(path); !published) return fail(published.error());
  }
  // Read back from disk even after publishing, so every process uses the stored secret and not the
  // one it proposed.
  auto secret = read_whole(path);
  if (!secret) return fail(secret.error());
  if (secret->size() < 32) return fail(std::string(kInvalidSecret));
  return secret;
}

std::uint64_t utc_day(std::chrono::system_clock::time_point now) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Whole days since 1970: 172,799,999 ms gives day 1 and 172,800,000 ms gives day 2. A clock at
  // or before the epoch gives 0.
  return millis <= 0 ? 0 : static_cast<std::uint64_t>(millis) / 86'400'000;
}

hash::Digest cache_mac(std::string_view secret, const Json& value) {
  return hash::hmac_sha256(secret, compact(value));
}

Json seal_entry(std::string_view secret, std::string_view key, const Json& body) {
  // The key is part of what is proved, so a sealed body copied under another key no longer opens.
  const auto proof = cache_mac(secret, Json::array({std::string(key), body}));
  Json bytes = Json::array();
  for (auto byte : proof) bytes.push_back(byte);
  return Json{{"body", body}, {"proof", bytes}};
}

std::optional<Json> open_entry(std::string_view secret, std::string_view key, const Json& entry) {
  const Json* proof = nullptr;
  if (entry.is_object()) {
    const auto found = entry.find("proof");
    if (found != entry.end()) proof = &*found;
  }
  if (!proof || !proof->is_array()) return std::nullopt;
  std::string given;
  for (const auto& element : *proof) {
    if (!element.is_number_integer()) return std::nullopt;
    const auto number = element.get<std::int64_t>();
    // Rejected before the narrowing cast, which would otherwise turn 256 into 0 and let a
    // different list of numbers stand for the same bytes.
    if (number < 0 || number > 255) return std::nullopt;
    given.push_back(static_cast<char>(number));
  }
  // A missing body is treated as null and must still match the proof.
  const Json body = entry.is_object() && entry.contains("body") ? entry.at("body") : Json();
  // The proof is recomputed over compact text, so the body has to serialise exactly as it did when
  // sealed.
  const auto expected = cache_mac(secret, Json::array({std::string(key), body}));
  if (given.size() != expected.size()) return std::nullopt;
  const std::string_view expected_text(reinterpret_cast<const char*>(expected.data()),
                                       expected.size());
  if (!hash::constant_time_equal(given, expected_text)) return std::nullopt;
  return body;
}

Result<std::shared_ptr<DecisionCacheHandle>> DecisionCacheHandle::open(
    const fs::path& dir, std::uint64_t day, std::chrono::milliseconds lock_wait,
    const Clock& clock) {
  if (auto made = make_private_dir(dir); !made) return fail(made.error());
  // Everything below reads or changes shared files and relies on this lock. On an early return the
  // local descriptor closes and frees it.
  auto lock = lock_owner(dir / "owner.lock", lock_wait, clock);
  if (!lock) return fail(lock.error());
  // Under the lock no writer of this folder runs: what a killed one left goes.
  remove_stale_temporary_files(dir);
  auto secret = load_decision_cache_secret(dir / "secret");
  if (!secret) return fail(secret.error());

  const fs::path ledger_dir = dir / "ledger";
  const fs::path ledger_path = ledger_dir / "ledger.log";
  const std::string day_text = std::to_string(day);
  std::error_code error;
  if (fs::is_directory(ledger_dir, error)) {
    const auto generation = read_whole(dir / "generation");
    const auto size = fs::file_size(ledger_path, error);
    const bool too_large = !error && size >= kLedgerLimit;
    // A missing or different day, or a ledger that has reached the limit, discards the whole
    // folder. This happens before the new day is written: the other way round, a crash in between
    // would leave old entries labelled with the new day.
    if (!generation || *generation != day_text || too_large) {
      // A cache, not the user's data: the old ledger is deleted.
      fs::remove_all(ledger_dir, error);
      if (error) return fail(Error::from_errno(error.value()));
    }
  }
  if (auto made = make_private_dir(ledger_dir); !made) return fail(made.error());
  // Replaced whole, so a crash part way through never leaves half a day.
  if (auto written = write_file_atomic(dir / "generation", day_text); !written) {
    return fail(written.error());
  }
  {
    // Opened without truncation, so an existing ledger of the same day keeps its lines.
    UniqueFd create(::open(ledger_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (create.get() < 0) return fail_errno(errno);
    ::fchmod(create.get(), 0600);
  }
  auto content = read_whole(ledger_path);
  if (!content) return fail(content.error());

  std::shared_ptr<DecisionCacheHandle> handle(new DecisionCacheHandle());
  handle->day_ = day;
  handle->secret_ = std::move(*secret);
  handle->owner_lock_ = std::move(*lock);
  std::optional<std::pair<std::string, Json>> last;
  std::size_t begin = 0;
  while (begin < content->size()) {
    std::size_t end = content->find('\n', begin);
    if (end == std::string::npos) end = content->size();
    const auto line = Json::parse(content->begin() + begin, content->begin() + end, nullptr, false);
    begin = end + 1;
    // A line cut short by a crash, or otherwise unreadable, is skipped and the rest still load.
    if (!line.is_object() || !line.contains("k") || !line["k"].is_string() || !line.contains("v"))
      continue;
    auto key = line["k"].get<std::string>();
    // The ledger only grows, so a key may occur several times; the latest line wins. Proofs aren't
    // checked here.
    handle->entries_.insert_or_assign(key, line["v"]);
    last.emplace(std::move(key), line["v"]);
  }
  handle->ledger_.open(ledger_path, std::ios::binary | std::ios::app);
  if (!handle->ledger_) return fail_errno(errno ? errno : EIO);
  // An unfinished last line is closed first, or the next entry would be glued to it and both would
  // be lost on the next load.
  if (!content->empty() && content->back() != '\n') {
    handle->ledger_ << '\n';
    handle->ledger_.flush();
    if (!handle->ledger_) return fail_errno(errno ? errno : EIO);
  }
  // Counts the newline just added: 120 bytes without a final newline become 121.
  handle->ledger_bytes_ = content->size() + (!content->empty() && content->back() != '\n');
  // The pin is restored from the last readable line alone, and only if its proof holds and it
  // names a model; otherwise it stays unset.
  if (last) {
    if (auto body = open_entry(handle->secret_, last->first, last->second);
        body && body->is_object() && body->contains("model") && (*body)["model"].is_string()) {
      handle->model_pin_ = (*body)["model"].get<std::string>();
    }
  }
  return handle;
}

std::uint64_t DecisionCacheHandle::ledger_bytes() const {
  std::lock_guard lock(ledger_mutex_);
  return ledger_bytes_;
}

std::optional<Json> DecisionCacheHandle::find(const std::string& key) const {
  std::lock_guard lock(entries_mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  // Returned as a copy, still sealed, so it stays valid after the mutex is released.
  return found->second;
}

Result<void> DecisionCacheHandle::append(const std::string& key, const Json& entry) {
  const std::string line = compact(Json{{"k", key}, {"v", entry}}) + "\n";
  {
    std::lock_guard lock(ledger_mutex_);
    // The ledger is written before the map, so a failed write leaves the entry out of memory as
    // well.
    ledger_.write(line.data(), static_cast<std::streamsize>(line.size()));
    ledger_.flush();
    if (!ledger_) {
      // A stream refuses all output after an error; clearing the state lets a later append try
      // again.
      ledger_.clear();
      return fail("could not write the decision-cache ledger");
    }
    ledger_bytes_ += line.size();
  }
  std::lock_guard lock(entries_mutex_);
  entries_.insert_or_assign(key, entry);
  return ok();
}

std::optional<std::string> DecisionCacheHandle::model_pin() const {
  std::lock_guard lock(pin_mutex_);
  return model_pin_;
}

void DecisionCacheHandle::set_model_pin(std::string model) {
  std::lock_guard lock(pin_mutex_);
  model_pin_ = std::move(model);
}

// Gives callers working on the same key one common mutex. The table holds only weak references, so
// the caller must keep the returned pointer for as long as the mutex is locked.
std::shared_ptr<std::mutex> DecisionCacheHandle::key_lock(const std::string& key) {
  std::lock_guard lock(key_locks_mutex_);
  // Entries that nobody holds any more are swept on each call, which keeps the table from growing
  // with every key ever seen.
  std::erase_if(key_locks_, [](const auto& item) { return item.second.expired(); });
  auto& slot = key_locks_[key];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

}  // namespace quorvel::workflow::intake

#include "store/session_index.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <utility>

#include "base/atomic_file.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/state_file_read.h"
#include "base/time.h"
#include "events/data_dir.h"
#include "events/session_log.h"
#include "platform/runtime/runtime.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFailedToWrite = "failed to write session index";

// The whole file, or none when it does not exist.
Result<std::optional<std::string>> read_index_file(const fs::path& path) {
  auto text = read_state_file_bytes(path);
  if (!text)
    return fail(Error::with_cause(std::string(events::kCouldNotOpenSessionFile), text.error()));
  return text;
}

// Written in full by the exit flush: a fresh sibling, synchronised, renamed
// over the index, then the folder synchronised. A failure leaves the
// temporary file where it is.
Result<void> write_at_exit(const fs::path& dir, std::string_view text) {
  const fs::path temp = dir / fmt::format(".{}.{}.tmp", kSessionIndexFileName, uuid_v4());
  const fs::path target = dir / kSessionIndexFileName;
  auto written = write_all_and_sync(temp, text);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = fail_errno(errno);
  if (!written) {
    // The copy holds the whole index; leave no stray one behind.
    ::unlink(temp.c_str());
    return written;
  }
  return sync_parent_dir(target);
}

}  // namespace

std::optional<IndexFileStamp> read_index_file_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return IndexFileStamp{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                        static_cast<std::uint32_t>(info.st_mtim.tv_nsec),
                        static_cast<std::uint64_t>(info.st_size)};
}

Result<SessionRows> parse_session_index(std::string_view text) {
  SessionRows read = QV_TRY(json::read<SessionRows>(text));
  SessionRows rows;
  rows.reserve(read.size());
  std::unordered_map<std::string, std::size_t> position_of;
  position_of.reserve(read.size());
  for (auto& row : read) {
    restore_effort_above(row);
    auto [at, inserted] = position_of.try_emplace(row.session_id, rows.size());
    if (inserted) {
      rows.push_back(std::move(row));
      continue;
    }
    // The most recently modified row survives, ties going to the later one.
    SessionIndexItem& kept = rows[at->second];
    if (row.modified < kept.modified) continue;
    kept = std::move(row);
  }
  return rows;
}

std::string serialize_session_index(const SessionRows& rows) {
  std::string out;
  out.reserve(rows.size() * 512 + 2);
  out.push_back('[');
  bool first = true;
  for (const auto& row : rows) {
    if (!first) out.push_back(',');
    first = false;
    SessionIndexItem copy = clone_session_item(row);
    encode_effort_above(copy);
    serialize_session_index_item_into(out, copy);
  }
  out.push_back(']');
  return out;
}

std::shared_ptr<SessionIndexStore> SessionIndexStore::create(SessionIndexOptions options) {
  return std::shared_ptr<SessionIndexStore>(new SessionIndexStore(std::move(options)));
}

SessionIndexStore::SessionIndexStore(SessionIndexOptions options) : options_(std::move(options)) {
  if (!options_.sessions_dir) options_.sessions_dir = [] { return events::sessions_dir(); };
  if (!options_.clock) options_.clock = SystemClock::instance();
}

void SessionIndexStore::attach_runtime(runtime::Runtime* runtime) {
  std::lock_guard lock(index_mutex_);
  runtime_ = runtime;
}

Result<fs::path> SessionIndexStore::sessions_dir() {
  auto dir = sessions_dir_.lock();
  if (!*dir) *dir = QV_TRY(options_.sessions_dir());
  return **dir;
}

Result<fs::path> SessionIndexStore::session_index_path() {
  return QV_TRY(sessions_dir()) / kSessionIndexFileName;
}

std::string SessionIndexStore::now_iso8601() const {
  return format_iso8601(options_.clock->wall_now());
}

SessionIndexStore::Locked SessionIndexStore::lock() { return Locked(*this); }

SessionIndexStore::Locked::Locked(SessionIndexStore& store)
    : store_(store), lock_(store.index_mutex_) {}

SessionIndexStore::Locked::~Locked() { unlock(); }

void SessionIndexStore::Locked::unlock() {
  if (!lock_.owns_lock()) return;
  if (!save_on_release_) {
    lock_.unlock();
    return;
  }
  save_on_release_ = false;
  Share owed = share();
  lock_.unlock();
  Result<fs::path> path = store_.session_index_path();
  Result<void> saved = path ? store_.save_session_index(*path, std::move(owed.rows), owed.counter)
                            : Result<void>(std::unexpected(path.error()));
  if (!saved) log::error(kStoreLogTarget, "[index flush err] {}", saved.error().chain());
}

Result<SharedSessionRows> SessionIndexStore::Locked::load_session_index(const fs::path& path) {
  SessionIndexStore& s = store_;
  // Unsaved changes make memory authoritative: the file is not even looked at.
  if (s.rows_ && s.dirty_counter_ > s.saved_counter_) return s.rows_;
  std::optional<IndexFileStamp> stamp = read_index_file_stamp(path);
  if (s.rows_ && stamp == s.stamp_) return s.rows_;
  std::optional<std::string> text = QV_TRY(read_index_file(path));
  SessionRows rows = text ? QV_TRY(parse_session_index(*text)) : SessionRows();
  s.rows_ = std::make_shared<SessionRows>(std::move(rows));
  s.stamp_ = stamp;
  return s.rows_;
}

Result<SessionRows*> SessionIndexStore::Locked::cached_session_index(const fs::path& path) {
  QV_TRY_VOID(load_session_index(path));
  SessionIndexStore& s = store_;
  // Snapshots and saves in progress keep the list they were given.
  if (s.rows_.use_count() > 1) s.rows_ = std::make_shared<SessionRows>(*s.rows_);
  return s.rows_.get();
}

std::uint64_t SessionIndexStore::Locked::mark_changed() { return ++store_.dirty_counter_; }

SessionIndexStore::Locked::Share SessionIndexStore::Locked::share() const {
  SharedSessionRows rows =
      store_.rows_ ? SharedSessionRows(store_.rows_) : std::make_shared<const SessionRows>();
  return Share{std::move(rows), store_.dirty_counter_};
}

void SessionIndexStore::Locked::schedule_write_back() {
  SessionIndexStore& s = store_;
  if (s.write_back_pending_) return;
  if (s.arm_write_back(kWriteBackDelay)) return;
  // No timer can run (no runtime, or it is shutting down): save when released.
  save_on_release_ = true;
}

bool SessionIndexStore::arm_write_back(std::chrono::milliseconds delay) {
  if (runtime_ == nullptr) return false;
  runtime::Timer timer = runtime_->after(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->write_back_logging_failure();
  });
  if (!timer.active()) return false;
  write_back_pending_ = true;
  timer.detach();
  return true;
}

std::uint64_t SessionIndexStore::Locked::dirty_counter() const { return store_.dirty_counter_; }
std::uint64_t SessionIndexStore::Locked::saved_counter() const { return store_.saved_counter_; }
bool SessionIndexStore::Locked::write_back_pending() const { return store_.write_back_pending_; }

Result<SharedSessionRows> SessionIndexStore::session_index_snapshot() {
  const fs::path path = QV_TRY(session_index_path());
  Locked locked = lock();
  return locked.load_session_index(path);
}

Result<std::optional<SessionIndexItem>> SessionIndexStore::find_session_item(
    std::string_view session_id) {
  const fs::path path = QV_TRY(session_index_path());
  Locked locked = lock();
  SharedSessionRows rows = QV_TRY(locked.load_session_index(path));
  for (const auto& row : *rows) {
    if (row.session_id == session_id) return clone_session_item(row);
  }
  return std::optional<SessionIndexItem>();
}

Result<void> SessionIndexStore::save_session_index(const fs::path& path, SharedSessionRows rows,
                                                   std::uint64_t counter) {
  std::lock_guard write_lock(write_mutex_);
  // A list at least as new is already in the file: an older one must not replace it.
  if (last_written_counter_ >= counter) return ok();
  const std::string text = serialize_session_index(rows ? *rows : SessionRows());
  // Never a file that the index's own reader would refuse.
  if (auto fits = check_state_file_size(path, text.size()); !fits) {
    return fail(Error::with_cause(std::string(kFailedToWrite), fits.error()));
  }
  if (auto written = write_file_atomic(path, text); !written) {
    return fail(Error::with_cause(std::string(kFailedToWrite), written.error()));
  }
  index_writes_.fetch_add(1);
  std::optional<IndexFileStamp> stamp = read_index_file_stamp(path);
  last_written_counter_ = counter;
  std::lock_guard index_lock(index_mutex_);
  saved_counter_ = std::max(saved_counter_, counter);
  // The next load must not read back the file just written.
  stamp_ = stamp;
  return ok();
}

Result<void> SessionIndexStore::write_back_session_index() {
  const fs::path path = QV_TRY(session_index_path());
  Locked::Share share;
  {
    std::lock_guard lock(index_mutex_);
    write_back_pending_ = false;
    if (saved_counter_ >= dirty_counter_) return ok();
    share.rows = rows_ ? SharedSessionRows(rows_) : std::make_shared<const SessionRows>();
    share.counter = dirty_counter_;
  }
  return save_session_index(path, std::move(share.rows), share.counter);
}

void SessionIndexStore::write_back_logging_failure() {
  auto written = write_back_session_index();
  std::lock_guard lock(index_mutex_);
  if (written) {
    write_back_failures_ = 0;
    return;
  }
  log::error(kStoreLogTarget, "[index flush err] {}", written.error().chain());
  // Unsaved rows would otherwise wait for the next change; try again later.
  if (write_back_pending_ || saved_counter_ >= dirty_counter_) return;
  auto step = std::min(write_back_failures_.load(), kWriteBackRetryDelays.size() - 1);
  arm_write_back(kWriteBackRetryDelays[step]);
  // Counted once the retry is armed, so whoever sees the count sees the timer.
  write_back_failures_.fetch_add(1);
}

void SessionIndexStore::flush_session_index_at_exit(std::chrono::milliseconds limit) {
  std::optional<fs::path> dir;
  {
    auto held = sessions_dir_.try_lock();
    if (!held || !**held) return;  // never used in this process
    dir = **held;
  }
  // Rows changed while a save runs (a turn that just ended) must not be lost,
  // but quitting must not hang on a stuck disk either. Real time: the
  // deadline bounds the locks' own timed waits.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock write_lock(write_mutex_, std::defer_lock);
  std::unique_lock index_lock(index_mutex_, std::defer_lock);
  if (!write_lock.try_lock_until(deadline) || !index_lock.try_lock_until(deadline)) {
    log::warn(kStoreLogTarget, "[index flush at exit] a save was still running; gave up waiting");
    return;
  }
  if (saved_counter_ >= dirty_counter_) return;
  const std::string text = serialize_session_index(rows_ ? *rows_ : SessionRows());
  if (auto written = write_at_exit(*dir, text); !written) {
    log::error(kStoreLogTarget, "[index flush at exit err] {}", written.error().text());
    return;
  }
  index_writes_.fetch_add(1);
  last_written_counter_ = dirty_counter_;
  saved_counter_ = dirty_counter_;
}

SessionIndexStore& session_index() {
  // Never destroyed: the exit flush and late tasks may still reach it.
  static auto* const store = new std::shared_ptr<SessionIndexStore>(SessionIndexStore::create());
  return **store;
}

}  // namespace quorvel::store

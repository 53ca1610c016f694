// The session index: the list of all sessions, one `SessionIndexItem` each,
// kept in "index.json" of the sessions folder and in memory. The store loads
// the file and notices when another writer changed it (by its modification
// time and length), hands out shared read-only snapshots and single rows,
// gives changers a private copy of the list (copy-on-write), writes the list
// back atomically, merges bursts of deferred changes into one write 150 ms
// after the first (on the runtime's timers, so an injected clock drives it),
// and makes a last synchronous write at exit.
//
// The file is one compact JSON array of rows, with `encode_effort_above`
// applied to each written copy and `restore_effort_above` to each row read.
// A file that cannot be read fails every operation that needs the index, and
// nothing overwrites it while it cannot be read.
//
// Threads: every member may be called from any thread; all but
// `flush_session_index_at_exit` may block on the file system, so call them
// from worker threads. Locks: the write lock (held by every writer of the
// file) is taken before the index lock (held for changes, loads, snapshots
// and lookups), never the other way round; the index lock is never held
// across a write of the file, except by the exit flush, which only tries
// both without waiting.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/poisonable.h"
#include "base/result.h"
#include "store/session_index_item.h"

namespace quorvel::runtime {
class Runtime;
}

namespace quorvel::store {

inline constexpr std::string_view kSessionIndexFileName = "index.json";
inline constexpr std::chrono::milliseconds kWriteBackDelay{150};
// A failed write-back is tried again after these pauses, the last repeated
// while the rows stay unsaved.
inline constexpr std::array<std::chrono::milliseconds, 3> kWriteBackRetryDelays = {
    std::chrono::seconds(1), std::chrono::seconds(5), std::chrono::seconds(30)};
// How long the exit flush waits for a running save or change to finish.
inline constexpr std::chrono::milliseconds kExitFlushLimit{2000};
using log::kStoreLogTarget;

using SessionRows = std::vector<SessionIndexItem>;
// A list that never changes while anyone holds it.
using SharedSessionRows = std::shared_ptr<const SessionRows>;

// The state of the index file when it was last read or written.
struct IndexFileStamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  std::uint64_t length = 0;
  bool operator==(const IndexFileStamp&) const = default;
};

// The stamp of `path`, or none when its metadata cannot be read.
std::optional<IndexFileStamp> read_index_file_stamp(const std::filesystem::path& path);

// Parses the file's text: one array of rows, efforts restored, rows that share
// a `sessionId` merged into the most recently modified one (ties to the later
// row) at the position where the id first occurs.
Result<SessionRows> parse_session_index(std::string_view text);
// The compact array of rows, each written as an `encode_effort_above` copy.
std::string serialize_session_index(const SessionRows& rows);

struct SessionIndexOptions {
  // Resolves (and creates) the sessions folder; by default "sessions" under
  // the application data directory. The first success is kept.
  std::function<Result<std::filesystem::path>()> sessions_dir = nullptr;
  // Times of `modified`; null means the system clock.
  std::shared_ptr<Clock> clock = nullptr;
};

class SessionIndexStore : public std::enable_shared_from_this<SessionIndexStore> {
 public:
  static std::shared_ptr<SessionIndexStore> create(SessionIndexOptions options = {});
  SessionIndexStore(const SessionIndexStore&) = delete;
  SessionIndexStore& operator=(const SessionIndexStore&) = delete;

  // The runtime whose timers run the delayed write-back; null detaches it.
  // Without one, a deferred change is saved at once instead. The caller
  // detaches a runtime before it is destroyed.
  void attach_runtime(runtime::Runtime* runtime);

  Result<std::filesystem::path> sessions_dir();
  Result<std::filesystem::path> session_index_path();

  // The current rows as a shared list that never changes afterwards.
  Result<SharedSessionRows> session_index_snapshot();
  // A copy of the first row with this id (compared byte for byte), or none.
  Result<std::optional<SessionIndexItem>> find_session_item(std::string_view session_id);

  // The index under its lock, for changers: `cached_session_index`, change
  // rows, `mark_changed`, then either `schedule_write_back`, or `share` and,
  // after `unlock`, `save_session_index` with what `share` gave. Used by one
  // thread; releasing it (or `unlock`) ends the lock.
  class Locked {
   public:
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked();

    // Present and current rows: the memory copy while it holds unsaved
    // changes, else read again when the file's stamp changed.
    Result<SharedSessionRows> load_session_index(const std::filesystem::path& path);
    // Loads, then makes the list private (copying it when a snapshot or a
    // save still shares it) and hands it out for change.
    Result<SessionRows*> cached_session_index(const std::filesystem::path& path);
    // Counts one change of the rows; gives the new dirty counter.
    std::uint64_t mark_changed();
    struct Share {
      SharedSessionRows rows;
      std::uint64_t counter = 0;
    };
    // The current list (empty when never loaded) and the counter it belongs to.
    Share share() const;
    // Starts the delayed write-back unless one is already waiting. Without a
    // working runtime the rows are saved instead when this guard is released.
    void schedule_write_back();
    void unlock();

    std::uint64_t dirty_counter() const;
    std::uint64_t saved_counter() const;
    bool write_back_pending() const;

   private:
    friend class SessionIndexStore;
    explicit Locked(SessionIndexStore& store);
    SessionIndexStore& store_;
    std::unique_lock<std::timed_mutex> lock_;
    bool save_on_release_ = false;
  };
  Locked lock();

  // Writes `rows`, which belong to dirty counter `counter`, unless a list at
  // least as new is already in the file. Call without the index lock held.
  Result<void> save_session_index(const std::filesystem::path& path, SharedSessionRows rows,
                                  std::uint64_t counter);
  // Writes the rows if they hold unsaved changes: the delayed task's body.
  Result<void> write_back_session_index();
  // Once, at exit: waits at most `limit` for a running save or change, then
  // writes the rows if they are still unsaved; gives up (logged) past it.
  void flush_session_index_at_exit(std::chrono::milliseconds limit = kExitFlushLimit);

  // The current time as a timestamp text, from the store's clock.
  std::string now_iso8601() const;
  // How many times this store has written the file (diagnostics and tests).
  std::uint64_t index_writes() const { return index_writes_.load(); }
  // How many delayed write-backs in a row have failed (diagnostics and tests).
  std::size_t write_back_failures() const { return write_back_failures_.load(); }

 private:
  explicit SessionIndexStore(SessionIndexOptions options);
  void write_back_logging_failure();
  // Arms the write-back timer after `delay`; call with the index lock held.
  // False when no timer can run.
  bool arm_write_back(std::chrono::milliseconds delay);

  SessionIndexOptions options_;

  // Set once by one assignment: a poisoned one is used as it stands.
  Poisonable<std::optional<std::filesystem::path>> sessions_dir_;

  // The index lock and what it guards.
  std::timed_mutex index_mutex_;
  std::optional<IndexFileStamp> stamp_;
  std::shared_ptr<SessionRows> rows_;  // none until the first load
  std::uint64_t dirty_counter_ = 0;
  std::uint64_t saved_counter_ = 0;
  bool write_back_pending_ = false;
  std::atomic<std::size_t> write_back_failures_ = 0;
  runtime::Runtime* runtime_ = nullptr;

  // The write lock and what it guards: the counter of the newest list in the file.
  std::timed_mutex write_mutex_;
  std::uint64_t last_written_counter_ = 0;

  std::atomic<std::uint64_t> index_writes_{0};
};

// The process-wide index of the application data directory's sessions
// folder, made on first use and never destroyed.
SessionIndexStore& session_index();

}  // namespace quorvel::store

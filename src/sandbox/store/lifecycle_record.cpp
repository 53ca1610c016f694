/*
 * Reads and changes the lifecycle file of a session. Changes go through modify_sandbox_lifecycle,
 * and the named updates merely hand it a small function that edits the record in memory. Loading
 * and changing share one path check and one reader, so a missing file means the same fresh record
 * to both. Only the changing path writes that record to disk.
 */
#include "sandbox/store/lifecycle_record.h"

#include <chrono>

#include "base/app_data_dir.h"
#include "sandbox/store/atomic_write.h"
#include "sandbox/store/record_file.h"
#include "sandbox/store/uuid_text.h"

namespace quorvel::sandbox {
namespace {

Record fresh_record(const Clock& clock) {
  Record record;
  record.last_activity = lifecycle_now(clock);
  return record;
}

// The flag tells a stored record from one made up for a missing file, which the record alone
// cannot show.
struct Loaded {
  Record record;
  bool file_exists = false;
};

Result<Loaded> read_record(const std::filesystem::path& path, const Clock& clock) {
  auto bytes = read_record_file(path);
  if (!bytes) {
    // Only a missing file yields a fresh record. Other read errors, and a failed parse below, end
    // the call, so a record that could not be read is not replaced by an empty one.
    if (is_not_found(bytes.error())) return Loaded{fresh_record(clock), false};
    return std::unexpected(bytes.error());
  }
  Record record = QV_TRY(json::read<Record>(*bytes));
  return Loaded{std::move(record), true};
}

}  // namespace

bool is_retiring_or_retired(const Record& record) {
  return record.retired_at.has_value() || record.retiring_at.has_value();
}

bool is_untouched_by_stop_and_retirement(const Record& record) {
  return !record.stopped_at && !record.retired_at && !record.retiring_at;
}

// The confirmation counts only for the key the task was last opened under: a confirmed unknown "a"
// with started_with "b" gives false, as does a record without started_with.
bool is_confirmed_unknown(const Record& record) {
  return record.unknown_to && record.unknown_to->confirmed && record.started_with &&
         *record.started_with == record.unknown_to->key;
}

std::uint64_t lifecycle_now(const Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  // Without this test a negative count would wrap in the unsigned cast: -1 ms would become 2^64 -
  // 1.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::mutex& sandbox_lifecycle_lock() {
  static std::mutex lock;
  return lock;
}

Result<std::filesystem::path> sandbox_lifecycle_path(std::string_view session_id) {
  // Run for its check alone, before the id becomes part of a file name; the parsed value is
  // dropped.
  QV_TRY(parse_uuid(session_id));
  const std::filesystem::path data = QV_TRY(app_data_dir());
  const std::filesystem::path folder = data / kLifecycleDirName;
  std::filesystem::path path = folder / (std::string(session_id) + ".json");
  // A path that does not exist yet is no link and passes, so a first write can go ahead.
  if (is_symbolic_link(folder) || is_symbolic_link(path))
    return fail(std::string(kLifecycleSymlink));
  return path;
}

Result<Record> load_sandbox_lifecycle(std::string_view session_id, const Clock& clock) {
  const std::filesystem::path path = QV_TRY(sandbox_lifecycle_path(session_id));
  // Nothing is saved here, so while the file is missing each call reports its own current time as
  // the last activity.
  Loaded loaded = QV_TRY(read_record(path, clock));
  return std::move(loaded.record);
}

Result<Record> modify_sandbox_lifecycle(std::string_view session_id,
                                        const std::function<void(Record&)>& change,
                                        const Clock& clock) {
  const std::lock_guard hold(sandbox_lifecycle_lock());
  const std::filesystem::path path = QV_TRY(sandbox_lifecycle_path(session_id));
  Loaded loaded = QV_TRY(read_record(path, clock));
  // The copy shows whether `change` altered anything. An unaltered stored record skips the write,
  // but a fresh one is written even then, so the file exists after any success.
  const Record before = loaded.record;
  change(loaded.record);
  if (loaded.record != before || !loaded.file_exists) {
    QV_TRY_VOID(write_file_atomically(path, json::write(loaded.record)));
  }
  return std::move(loaded.record);
}

Result<void> update_sandbox_lifecycle(std::string_view session_id, const Clock& clock) {
  // Read before waiting for the lock, so the stamp is the time of the call, not of the write.
  const std::uint64_t now = lifecycle_now(clock);
  QV_TRY(modify_sandbox_lifecycle(
      session_id, [now](Record& record) { record.last_activity = now; }, clock));
  return ok();
}

Result<Record> record_sandbox_stop(std::string_view session_id, const Clock& clock) {
  const std::uint64_t now = lifecycle_now(clock);
  return modify_sandbox_lifecycle(
      session_id,
      [now](Record& record) {
        // Stops at 500 and then 900 leave 500, and the second call writes nothing.
        if (!record.stopped_at) record.stopped_at = now;
      },
      clock);
}

Result<void> record_sandbox_export(std::string_view session_id, bool exported, const Clock& clock) {
  const std::uint64_t now = lifecycle_now(clock);
  QV_TRY(modify_sandbox_lifecycle(
      session_id,
      [exported, now](Record& record) {
        if (exported) {
          record.export_failed_at.reset();
        } else {
          record.export_failed_at = now;
        }
      },
      clock));
  return ok();
}

Result<bool> sandbox_is_retiring_or_retired(std::string_view session_id) {
  // A missing file loads as a fresh record with neither time set, so the answer is false, not an
  // error.
  const Record record = QV_TRY(load_sandbox_lifecycle(session_id));
  return is_retiring_or_retired(record);
}

}  // namespace quorvel::sandbox

// A sandbox's lifecycle record: when it was last used, stopped, marked for
// the Trash and retired, whether its last cloud export failed, and what the
// cloud service said of its task. One file per session,
// "<app data>/sandbox-lifecycle/<session id>.json", outside the sandbox
// directory so that it outlives the sandbox's files; nothing here deletes it.
//
// Times are wall-clock milliseconds since the Unix epoch (0 before it),
// read from the clock given.
//
// Threads: any; every function blocks on the file system (worker threads).
// Every change of any record runs under one process-wide lock
// (`sandbox_lifecycle_lock`, the innermost sandbox lock), held across the
// read, the change and the atomic write; reads take no lock and see the old
// record or the new one. The lock is not re-entrant: a change must not call
// back into this file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json_codec.h"
#include "base/json_record.h"
#include "base/result.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kLifecycleDirName = "sandbox-lifecycle";
inline constexpr std::string_view kLifecycleSymlink = "sandbox lifecycle cannot be a symlink";

// The cloud service answered that it has no task under `key`.
struct Unknown {
  std::string key;
  std::uint64_t since = 0;
  // The key stayed unknown long enough to be believed.
  bool confirmed = false;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

constexpr auto json_schema(json::For<Unknown>) {
  return json::record<Unknown>("Unknown", json::required("key", &Unknown::key),
                               json::required("since", &Unknown::since),
                               json::required("confirmed", &Unknown::confirmed))
      .without_array_form();
}

struct Record {
  std::uint64_t last_activity = 0;
  // First stop recorded since the sandbox was last opened in the cloud.
  std::optional<std::uint64_t> stopped_at;
  // Retiring finished; carries the time it began.
  std::optional<std::uint64_t> retired_at;
  // Marked for the Trash and not finished yet.
  std::optional<std::uint64_t> retiring_at;
  std::optional<std::uint64_t> export_failed_at;
  // The key the cloud task was last opened under.
  std::optional<std::string> started_with;
  std::optional<Unknown> unknown_to;
  friend bool operator==(const Record&, const Record&) = default;
};

// The four times are always written (null when none); the last two only when present.
constexpr auto json_schema(json::For<Record>) {
  return json::record<Record>(
             "Record", json::required("last_activity", &Record::last_activity),
             json::optional("stopped_at", &Record::stopped_at),
             json::optional("retired_at", &Record::retired_at),
             json::optional("retiring_at", &Record::retiring_at),
             json::optional("export_failed_at", &Record::export_failed_at),
             json::optional("started_with", &Record::started_with).omit_when_none(),
             json::optional("unknown_to", &Record::unknown_to).omit_when_none())
      .without_array_form();
}

// Readings other parts make of a record.
bool is_retiring_or_retired(const Record& record);
bool is_untouched_by_stop_and_retirement(const Record& record);
bool is_confirmed_unknown(const Record& record);

// Milliseconds since the epoch on `clock`'s wall time; 0 before the epoch.
std::uint64_t lifecycle_now(const Clock& clock);

// The lock every change holds. Exposed for the lock order only: take it
// last, and never around a call of this file.
std::mutex& sandbox_lifecycle_lock();

// The record's path; nothing is created. The id must be a UUID (the
// parser's error) and is used as given; a symbolic link at the folder or the
// file fails with "sandbox lifecycle cannot be a symlink".
Result<std::filesystem::path> sandbox_lifecycle_path(std::string_view session_id);

// The record, or a fresh one (last activity now, nothing else) when there is
// no file. Takes no lock and writes nothing.
Result<Record> load_sandbox_lifecycle(std::string_view session_id,
                                      const Clock& clock = *SystemClock::instance());

// Reads the record (fresh when missing), applies `change` under the lock and
// writes it back unless nothing changed and the file exists. Returns the
// record as changed. A damaged file fails the call and is left as it is.
Result<Record> modify_sandbox_lifecycle(std::string_view session_id,
                                        const std::function<void(Record&)>& change,
                                        const Clock& clock = *SystemClock::instance());

// Last activity = now.
Result<void> update_sandbox_lifecycle(std::string_view session_id,
                                      const Clock& clock = *SystemClock::instance());
// Stopped at = now, unless a stop is already recorded.
Result<Record> record_sandbox_stop(std::string_view session_id,
                                   const Clock& clock = *SystemClock::instance());
// Clears the export failure when `exported`, else stamps it now.
Result<void> record_sandbox_export(std::string_view session_id, bool exported,
                                   const Clock& clock = *SystemClock::instance());
// Whether the record says retired or retiring; no record is neither.
Result<bool> sandbox_is_retiring_or_retired(std::string_view session_id);

}  // namespace quorvel::sandbox

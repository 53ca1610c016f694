// `sandbox_storage`: the sandboxes this machine keeps on disk, one line per
// sandbox with its session's title, whether its task runs, how many files it
// changed and whether a window shows it now. A folder of "sandboxes" that is
// no sandbox (not a UUID, no valid state record) is left out silently.
//
// Threads: the command runs on the worker pool and changes nothing; the
// entries' run states are asked for on the fan-out pool, all at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "platform/command/command.h"

namespace quorvel::sandbox {

struct SandboxStorageEntry {
  std::string session_id;
  // The session's title, or its id when the index has no such session.
  std::string title;
  bool running = false;
  std::uint64_t changed_files = 0;
  bool open = false;
  friend bool operator==(const SandboxStorageEntry&, const SandboxStorageEntry&) = default;
};

constexpr auto json_schema(json::For<SandboxStorageEntry>) {
  using T = SandboxStorageEntry;
  return json::record<T>("SandboxStorageEntry", json::required("sessionId", &T::session_id),
                         json::required("title", &T::title), json::required("running", &T::running),
                         json::required("changedFiles", &T::changed_files),
                         json::required("open", &T::open));
}

struct SandboxStorage {
  std::vector<SandboxStorageEntry> sandboxes;
};

constexpr auto json_schema(json::For<SandboxStorage>) {
  return json::record<SandboxStorage>("SandboxStorage",
                                      json::required("sandboxes", &SandboxStorage::sandboxes));
}

// `running` (asked only when `created`: the record's run state, a failure
// counting as not running) and `open` filled in.
SandboxStorageEntry probe_sandbox_storage_entry(SandboxStorageEntry entry, bool created);

// Sorted by title, byte for byte; equal titles keep the folder's order.
Result<SandboxStorage> list_sandbox_storage();

void add_sandbox_storage_command(std::vector<command::Command>& commands);

}  // namespace quorvel::sandbox

/*
 * Lists the kept sandboxes in two passes. The first reads the folder and the state records on the
 * calling thread and fills in all but the live fields. The second asks for those fields in one
 * fan-out task per sandbox, then gathers and sorts the answers.
 */
#include "sandbox/management/storage_command.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/app_data_dir.h"
#include "platform/runtime/bounded_pool.h"
#include "sandbox/management/run_state.h"
#include "sandbox/store/state_record.h"
#include "sandbox/store/uuid_text.h"
#include "store/session_index.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;

// `created` travels beside the entry because the reply has no such field, yet the probe needs it.
struct Found {
  SandboxStorageEntry entry;
  bool created = false;
};

// The folder's sandboxes in the order the system lists them.
Result<std::vector<Found>> kept_sandboxes(const fs::path& folder, const store::SessionRows& rows) {
  std::vector<Found> found;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  // A folder that does not exist yet means no sandboxes, not a failure.
  if (error == std::errc::no_such_file_or_directory) return found;
  if (error) return fail(Error::from_errno(error.value()));
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const std::string name = entries->path().filename().string();
    if (!parse_uuid(name)) continue;
    auto record = load_sandbox_state(name);
    if (!record || !sandbox_dir(name)) continue;
    const auto row = std::ranges::find(rows, record->id, &store::SessionIndexItem::session_id);
    found.push_back({SandboxStorageEntry{.session_id = record->id,
                                         .title = row == rows.end() ? record->id : row->title,
                                         .running = false,
                                         .changed_files = record->changed_files,
                                         .open = false},
                     record->created});
  }
  // A failed increment turns the iterator into the end one, so the loop stops by itself and the
  // error is seen only here.
  if (error) return fail(Error::from_errno(error.value()));
  return found;
}

}  // namespace

// With `created` false, `running` keeps the value passed in, which is false for entries from
// `kept_sandboxes`.
SandboxStorageEntry probe_sandbox_storage_entry(SandboxStorageEntry entry, bool created) {
  if (created) {
    auto state = sandbox_run_state_from_record(entry.session_id);
    entry.running = state && *state == SandboxRunState::Running;
  }
  entry.open = is_sandbox_open(entry.session_id);
  return entry;
}

Result<SandboxStorage> list_sandbox_storage() {
  const store::SharedSessionRows rows = QV_TRY(store::session_index().session_index_snapshot());
  const fs::path data_dir = QV_TRY(app_data_dir());
  const std::vector<Found> found = QV_TRY(kept_sandboxes(data_dir / kSandboxesDirName, *rows));

  std::vector<runtime::JoinedFuture<SandboxStorageEntry>> probes;
  probes.reserve(found.size());
  for (const Found& sandbox : found) {
    // Each task borrows an element of `found`, so `found` must stay unchanged until the probes are
    // done. It is declared before `probes` and so outlives them.
    probes.push_back(runtime::in_fanout(
        [&sandbox] { return probe_sandbox_storage_entry(sandbox.entry, sandbox.created); }));
  }
  SandboxStorage storage;
  storage.sandboxes.reserve(probes.size());
  // Collected in the order of `found`, whichever probe ends first; the stable sort needs that
  // order to keep equal titles as the folder listed them.
  for (auto& probe : probes) storage.sandboxes.push_back(probe.get());
  std::ranges::stable_sort(storage.sandboxes, {}, &SandboxStorageEntry::title);
  return storage;
}

void add_sandbox_storage_command(std::vector<command::Command>& commands) {
  commands.push_back(command::make_command(
      "sandbox_storage", command::CommandStyle{command::CommandKind::kAsynchronous},
      list_sandbox_storage));
}

}  // namespace quorvel::sandbox

/*
 * Keeps a session's queued follow-ups as a JSON file, reads them back and finds the sessions that
 * have one. The writer and the reader take the path that queued_sends_path builds;
 * sessions_with_queued_sends spells out the same layout itself, so the two must change together.
 * Failures are returned, except in the folder scan, which gives what it found until then.
 */
#include "session/queued_sends.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/atomic_file.h"
#include "base/ids.h"
#include "base/state_file_read.h"

namespace quorvel::session {

namespace fs = std::filesystem;

// The id is checked before it becomes a folder name.
Result<fs::path> queued_sends_path(const fs::path& data_dir, std::string_view session_id) {
  QV_TRY_VOID(check_session_id(session_id));
  return data_dir / kContextFolder / std::string(session_id) / kQueuedSendsFileName;
}

Result<void> write_queued_sends(const fs::path& path, std::span<const QueuedSend> sends) {
  if (sends.empty()) {
    // Unlinking without looking first lets clearing an already empty queue succeed through ENOENT.
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) return ok();
      return fail(Error::with_cause(fmt::format("could not remove {}", path.string()),
                                    Error::from_errno(errno)));
    }
    // Without this sync a power loss could bring back the removed file and its follow-ups.
    return sync_parent_dir(path);
  }
  QV_TRY_VOID(create_private_dirs(path.parent_path()));
  std::vector<QueuedSend> list(sends.begin(), sends.end());
  return write_file_atomic(path, json::write(list));
}

Result<std::vector<QueuedSend>> read_queued_sends(const fs::path& path) {
  auto bytes = QV_TRY(read_state_file_bytes(path));
  if (!bytes) return std::vector<QueuedSend>();
  auto sends = json::read<std::vector<QueuedSend>>(*bytes);
  if (!sends) {
    return fail(Error::with_cause(fmt::format("{} does not read", path.string()), sends.error()));
  }
  return std::move(*sends);
}

std::vector<std::string> sessions_with_queued_sends(const fs::path& data_dir) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::directory_iterator it(data_dir / kContextFolder, error), end; !error && it != end;
       it.increment(error)) {
    auto name = it->path().filename().string();
    // Kept apart from `error`, so an entry that cannot be examined is skipped without ending the
    // scan.
    std::error_code kind;
    if (!is_valid_session_id(name) || !it->is_directory(kind)) continue;
    // What a killed writer left beside the file goes first.
    remove_stale_temporary_files(it->path());
    if (fs::exists(it->path() / kQueuedSendsFileName, kind)) found.push_back(std::move(name));
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string restored_follow_ups_notice(std::size_t count) {
  if (count == 1) return "1 follow-up queued before Quorvel stopped is waiting; send or remove it.";
  return fmt::format(
      "{} follow-ups queued before Quorvel stopped are waiting; send or remove them.", count);
}

}  // namespace quorvel::session

// Store maintenance: one pass removes finished runs that are 30 days old (or
// a day old when their session has left the session index), keeps the newest
// 50,000 judgements, deletes objects nothing refers to any more, and moves old
// upgrade backups (all but the two newest) and host lock files of ended
// instances to the Trash. Active and quarantined runs are never touched.
//
// Threads: blocking; call on the worker pool. One pass runs per process at a
// time; a pass started while another runs returns at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::store {

inline constexpr std::uint64_t kPruneAgeMs = 2'592'000'000;
inline constexpr std::uint64_t kOrphanAgeMs = 86'400'000;
inline constexpr std::int64_t kJudgementsKeptOffset = 49'999;
inline constexpr std::size_t kBackupsKept = 2;
inline constexpr std::chrono::seconds kHostLockMinimumAge{60};
inline constexpr std::chrono::seconds kMaintenancePeriod{21'600};

using SessionIds = std::set<std::string, std::less<>>;

// The sessions that still exist, or none when the index cannot be trusted to
// say so (see `trusted_session_ids`).
using SessionIdsReader = std::function<Result<std::optional<SessionIds>>()>;
using TrashMover = std::function<Result<void>(const std::filesystem::path&)>;

// The session ids for pruning: only an index read from an existing file with
// at least one row counts. An empty or missing index (a fresh profile after
// a failed migration) must not make every finished run a day-old orphan.
std::optional<SessionIds> trusted_session_ids(bool index_file_exists,
                                              const std::vector<std::string>& ids);

// The application's session index through `trusted_session_ids`.
Result<std::optional<SessionIds>> session_ids_from_index();

struct PruneCounts {
  std::size_t runs = 0;
  std::size_t judgements = 0;
  std::size_t objects = 0;
};
struct PruneResult {
  PruneCounts counts;
  std::vector<std::filesystem::path> trash;
};

Result<PruneResult> prune_workflow_store(const std::filesystem::path& database_path,
                                         std::string_view host_epoch,
                                         const std::optional<SessionIds>& sessions,
                                         std::uint64_t now_ms);

Result<std::set<std::string>> referenced_object_hashes(Connection& connection);

// One pass; every failure is logged. Returns whether a pass ran.
bool run_workflow_maintenance(const std::filesystem::path& database_path,
                              std::string_view host_epoch, const SessionIdsReader& sessions,
                              const TrashMover& move_to_trash);

}  // namespace quorvel::workflow::store

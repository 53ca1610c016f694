/*
 * Shrinks the workflow database and finds leftover files beside it. run_workflow_maintenance is
 * the way in: it admits one pass at a time in the process, gets the session ids from the caller's
 * reader, lets prune_workflow_store do the work and hands the resulting files to the caller's
 * mover. Old runs, surplus judgements and unreferenced objects go in one transaction. The files
 * are looked for after its commit, so a failure there does not bring rows back. Session ids only
 * add reasons to prune; without them kPruneAgeMs alone decides.
 */
#include "workflow/store/maintenance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "store/session_index.h"
#include "workflow/log_targets.h"
#include "workflow/store/host_locks.h"
#include "workflow/store/judgements.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow::store {
namespace fs = std::filesystem;
namespace {

// Fixed table names: the DELETE text is built only from these.
constexpr std::array<std::string_view, 5> kDeleteByRun = {
    "DELETE FROM events WHERE run_id=?", "DELETE FROM attempts WHERE run_id=?",
    "DELETE FROM traces WHERE run_id=?", "DELETE FROM changes WHERE run_id=?",
    "DELETE FROM owners WHERE run_id=?"};

// The columns scanned for direct object references. The raw text of quarantined records is among
// them, so the objects that preserved evidence points to are kept. A new column that stores
// references must be added here, or its objects would be deleted as unreferenced.
constexpr std::array<std::string_view, 4> kReferenceSources = {
    "SELECT state FROM runs", "SELECT state FROM attempts", "SELECT state FROM events",
    "SELECT raw FROM corrupt_records"};

// Matches compact JSON only: a space after the colon would hide a reference and let its object be
// deleted. Quotes inside a JSON string are escaped, so text that merely quotes this pattern does
// not match. The nested query in referenced_object_hashes spells out the same characters and must
// change with it.
constexpr std::string_view kReferenceOpening = "\"$object\":\"";

// One flag for the whole process, whatever database path a pass is given.
std::atomic<bool>& maintenance_running() {
  static std::atomic<bool> running{false};
  return running;
}

// updated_at stays empty when the state is not valid JSON or has no updatedAt, and should_prune
// then keeps the run.
struct Candidate {
  std::string id, session;
  std::optional<std::int64_t> updated_at;
};

bool should_prune(const Candidate& candidate, const std::optional<SessionIds>& sessions,
                  std::uint64_t now_ms) {
  if (!candidate.updated_at) return false;
  const std::uint64_t updated = *candidate.updated_at < 0 ? 0 : *candidate.updated_at;
  // The subtraction is unsigned, so a time ahead of the clock must be caught first: updated 5000
  // with now 3000 gives age 0, where a wrapped difference would look very old and prune the run.
  const std::uint64_t age = updated > now_ms ? 0 : now_ms - updated;
  if (age >= kPruneAgeMs) return true;
  if (!sessions) return false;
  const bool gone = sessions->empty() || !sessions->contains(candidate.session);
  return gone && age >= kOrphanAgeMs;
}

// Collects the whole list before prune_rows deletes anything, so the query is not stepping through
// runs while rows leave it. Quarantined runs are excluded and therefore outlive both age limits.
Result<std::vector<Candidate>> read_candidates(Connection& connection) {
  std::vector<Candidate> candidates;
  auto query = QV_TRY(connection.prepare(
      "SELECT id,session,CASE WHEN json_valid(state) THEN json_extract(state,'$.updatedAt') END "
      "FROM runs WHERE active=0 AND id NOT IN (SELECT key FROM corrupt_records WHERE "
      "source='runs')"));
  while (QV_TRY(query.step())) {
    Candidate candidate{query.column_text(0), query.column_text(1), std::nullopt};
    if (!query.column_is_null(2)) {
      // An updatedAt that is not an integer makes the candidate read fail.
      if (!query.column_is_integer(2)) return fail("Invalid updatedAt in a stored run");
      candidate.updated_at = query.column_int(2);
    }
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

Result<WorkflowRun> read_candidate_run(Connection& connection, const Candidate& candidate) {
  auto read = QV_TRY(connection.prepare("SELECT state,workspace,revision FROM runs WHERE id=?"));
  read.bind(1, candidate.id);
  if (!QV_TRY(read.step())) return fail(std::string(kNoRows));
  const Json stored = QV_TRY(decode_run_state(read.column_text(0), candidate.id, candidate.session,
                                              read.column_text(1), read.column_int(2)));
  return hydrate_workflow_run(connection, stored, ReadForm::light);
}

// A run's judgement outcomes are written before its record goes. Gives
// whether the run may be pruned: an unreadable record goes without them; a
// run whose outcomes could not be written stays for the next pass.
Result<bool> settle_before_pruning(Connection& connection, const Candidate& candidate) {
  auto run = read_candidate_run(connection, candidate);
  if (!run) {
    log::warn(kWorkflowStoreLogTarget, "[workflow] outcomes of {} before pruning it: {}",
              candidate.id, run.error().chain());
    return true;
  }
  auto settled = settle_judgement_outcomes(connection, *run, now_unix_ms());
  if (settled) return true;
  // SQLite can roll back the whole transaction by itself on some errors, such as a full disk.
  // Going on would then run the remaining deletes outside a transaction, each taking effect at
  // once, so the pass ends here.
  if (!connection.in_transaction()) {
    return fail(Error::with_cause(fmt::format("Could not keep the outcomes of {}", candidate.id),
                                  settled.error()));
  }
  log::warn(kWorkflowStoreLogTarget, "[workflow] kept {} until its outcomes are written: {}",
            candidate.id, settled.error().chain());
  return false;
}

// Relies on the caller's transaction to keep the deletes together. The run's objects are not
// touched, since other records may refer to them; collect_garbage_objects decides about those.
Result<void> delete_run(Connection& connection, const std::string& id) {
  for (const auto sql : kDeleteByRun) {
    auto statement = QV_TRY(connection.prepare(sql));
    statement.bind(1, id);
    QV_TRY_VOID(statement.run());
  }
  auto statement = QV_TRY(connection.prepare("DELETE FROM runs WHERE id=?"));
  statement.bind(1, id);
  return statement.execute();
}

Result<std::size_t> collect_garbage_objects(Connection& connection) {
  const auto referenced = QV_TRY(referenced_object_hashes(connection));
  // The hashes are gathered first and deleted afterwards, so the reading query is finished before
  // the table changes.
  std::vector<std::string> unreferenced;
  {
    auto query = QV_TRY(connection.prepare("SELECT hash FROM objects"));
    while (QV_TRY(query.step())) {
      std::string hash = query.column_text(0);
      if (!referenced.contains(hash)) unreferenced.push_back(std::move(hash));
    }
  }
  std::size_t removed = 0;
  auto remove = QV_TRY(connection.prepare("DELETE FROM objects WHERE hash=?"));
  for (const auto& hash : unreferenced) {
    remove.bind(1, hash);
    removed += QV_TRY(remove.run());
    // The statement is reused for the next hash, and SQLite refuses new bindings until a stepped
    // statement has been reset.
    QV_TRY_VOID(remove.reset());
  }
  return removed;
}

Result<PruneCounts> prune_rows(Connection& connection, const std::optional<SessionIds>& sessions,
                               std::uint64_t now_ms) {
  auto transaction = QV_TRY(Transaction::begin(connection));
  PruneCounts counts;
  for (const auto& candidate : QV_TRY(read_candidates(connection))) {
    if (!should_prune(candidate, sessions, now_ms)) continue;
    if (!QV_TRY(settle_before_pruning(connection, candidate))) continue;
    QV_TRY_VOID(delete_run(connection, candidate.id));
    ++counts.runs;
  }
  // The subquery finds the id at the given offset from the newest, and that row stays. With ids 1
  // to 5 and an offset of 2 it finds 3, so 1 and 2 go. With too few rows it yields null, the
  // comparison is never true and nothing is deleted.
  auto trim = QV_TRY(connection.prepare(
      "DELETE FROM judgements WHERE id < (SELECT id FROM judgements ORDER BY id DESC LIMIT 1 "
      "OFFSET ?)"));
  trim.bind(1, kJudgementsKeptOffset);
  counts.judgements = QV_TRY(trim.run());
  // Must follow the run deletions, whose references would otherwise still keep the objects. The
  // scan reads all stored states, so it is skipped when no run went.
  if (counts.runs > 0) counts.objects = QV_TRY(collect_garbage_objects(connection));
  QV_TRY_VOID(transaction.commit());
  return counts;
}

Result<fs::file_time_type> modified_at(const fs::path& path) {
  std::error_code error;
  const auto time = fs::last_write_time(path, error);
  if (error) return fail_errno(error.value());
  return time;
}

// Whether no running instance holds this host lock file.
Result<bool> host_lock_is_stale(const fs::path& path) {
  const int fd = QV_TRY(detail::open_lock_file(path, false));
  // The lock is tried without waiting: a refusal means that another open file holds it. A lock
  // granted here is released when the descriptor is closed, so the test leaves none behind.
  const bool granted = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return granted;
}

Result<std::vector<fs::path>> files_to_trash(const fs::path& database_path,
                                             std::string_view host_epoch) {
  const fs::path directory = database_path.parent_path();
  if (directory.empty()) return fail("Workflow database needs a directory");
  const std::string stem = database_path.stem().string();
  // The stem becomes the prefix for matching, so for flows.sqlite only names starting with
  // "flows.before-" or "flows.host-" are considered. An empty stem is refused.
  if (stem.empty() || !text::is_valid_utf8(stem)) return fail("Workflow database needs a filename");
  const std::string backup_prefix = stem + ".before-";
  const std::string lock_prefix = stem + ".host-";
  std::vector<std::pair<fs::file_time_type, fs::path>> backups;
  std::vector<fs::path> trash;
  const auto now = fs::file_time_type::clock::now();
  std::error_code error;
  for (fs::directory_iterator entry(directory, error), end; entry != end; entry.increment(error)) {
    if (error) return fail_errno(error.value());
    const std::string name = entry->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    const auto modified = QV_TRY(modified_at(entry->path()));
    if (name.starts_with(backup_prefix) && name.ends_with(".sqlite")) {
      backups.emplace_back(modified, entry->path());
      continue;
    }
    if (!name.starts_with(lock_prefix) || !name.ends_with(".lock")) continue;
    // Cuts out what lies between the prefix and the five characters of ".lock". For stem flows,
    // the prefix has 11 characters and a name with a 36-character uuid has 52, which leaves 52 -
    // 11 - 5 = 36.
    const std::string epoch = name.substr(lock_prefix.size(), name.size() - lock_prefix.size() - 5);
    // Names without a proper uuid are left alone, and so are the locks of the given epoch and of
    // this process's own, without their lock being tried.
    if (!is_uuid_text(epoch) || epoch == host_epoch || epoch == current_host_epoch()) {
      continue;
    }
    if (modified > now || now - modified < kHostLockMinimumAge) continue;
    if (QV_TRY(host_lock_is_stale(entry->path()))) trash.push_back(entry->path());
  }
  // A directory iterator that fails to open or to advance becomes the end iterator, so the loop
  // simply stops and the error is seen here.
  if (error) return fail_errno(error.value());
  std::sort(backups.begin(), backups.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  // Sorted newest first by modification time, so the first kBackupsKept entries stay. If that were
  // 2, five backups would send indexes 2, 3 and 4 to the trash.
  for (std::size_t i = kBackupsKept; i < backups.size(); ++i) trash.push_back(backups[i].second);
  return trash;
}

}  // namespace

// Gives none for a missing index file or an empty list, and not an empty set, because should_prune
// takes an empty set to mean that every session is gone. An index that was lost must not turn all
// runs into orphans.
std::optional<SessionIds> trusted_session_ids(bool index_file_exists,
                                              const std::vector<std::string>& ids) {
  if (!index_file_exists || ids.empty()) return std::nullopt;
  return SessionIds(ids.begin(), ids.end());
}

Result<std::optional<SessionIds>> session_ids_from_index() {
  auto& index = quorvel::store::session_index();
  const fs::path path = QV_TRY(index.session_index_path());
  std::error_code error;
  const bool exists = fs::is_regular_file(path, error);
  const auto rows = QV_TRY(index.session_index_snapshot());
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const auto& row : *rows) ids.push_back(row.session_id);
  return trusted_session_ids(exists, ids);
}

// Works in two stages: the stored states give the first hashes, then each newly found hash has its
// object searched for further references, until no new ones turn up.
Result<std::set<std::string>> referenced_object_hashes(Connection& connection) {
  std::set<std::string> hashes;
  std::vector<std::string> found;
  const auto scan = [&](const std::string& text) {
    std::size_t at = 0;
    while ((at = text.find(kReferenceOpening, at)) != std::string::npos) {
      const std::size_t start = at + kReferenceOpening.size();
      const std::size_t close = text.find('"', start);
      // A reference without its closing quote ends the scan of this text; what was found before it
      // still counts.
      if (close == std::string::npos) break;
      std::string hash = text.substr(start, close - start);
      // A hash is queued only the first time it is seen, so shared objects are read once and
      // objects that refer to each other cannot keep the loop running.
      if (hashes.insert(hash).second) found.push_back(std::move(hash));
      at = close + 1;
    }
  };
  for (const auto sql : kReferenceSources) {
    auto query = QV_TRY(connection.prepare(sql));
    while (QV_TRY(query.step())) scan(query.column_text(0));
  }
  // Checkpoints of earlier versions hold their attempts as objects that refer
  // to further objects (prompt, result, receipt), which stay while any
  // attempt object refers to them.
  auto nested = QV_TRY(
      connection.prepare("SELECT value FROM objects WHERE hash=? AND substr(value,1,1)='{' AND "
                         "instr(value,'\"$object\":\"')>0"));
  while (!found.empty()) {
    const std::string hash = std::move(found.back());
    found.pop_back();
    nested.bind(1, hash);
    // A hash without a matching row, or whose value is not a JSON object holding a reference, has
    // nothing to add but remains in the result.
    if (QV_TRY(nested.step())) scan(nested.column_text(0));
    QV_TRY_VOID(nested.reset());
  }
  return hashes;
}

Result<PruneResult> prune_workflow_store(const fs::path& database_path, std::string_view host_epoch,
                                         const std::optional<SessionIds>& sessions,
                                         std::uint64_t now_ms) {
  auto store = QV_TRY(open_workflow_store(database_path, host_epoch));
  PruneResult result;
  result.counts = QV_TRY(prune_rows(store.connection, sessions, now_ms));
  const auto& counts = result.counts;
  if (counts.runs != 0 || counts.judgements != 0 || counts.objects != 0) {
    log::info(kWorkflowStoreLogTarget, "[workflow] pruned runs={} judgements={} objects={} from {}",
              counts.runs, counts.judgements, counts.objects, database_path.string());
  }
  result.trash = QV_TRY(files_to_trash(database_path, host_epoch));
  return result;
}

bool run_workflow_maintenance(const fs::path& database_path, std::string_view host_epoch,
                              const SessionIdsReader& sessions, const TrashMover& move_to_trash) {
  // A second caller gets false at once and does not wait. Clear is created only after this check,
  // so a refused call cannot reset the flag of the pass under way.
  if (maintenance_running().exchange(true)) return false;
  struct Clear {
    ~Clear() { maintenance_running().store(false); }
  } clear;
  std::optional<SessionIds> ids;
  // An empty reader function counts as no session ids. A reader that fails is logged and has the
  // same effect, so the pass still runs on age alone.
  if (auto read = sessions ? sessions() : Result<std::optional<SessionIds>>(std::nullopt); read) {
    ids = std::move(*read);
  } else {
    log::warn(kWorkflowStoreLogTarget, "[workflow] maintenance could not read the task index: {}",
              read.error().chain());
  }
  auto pruned = prune_workflow_store(database_path, host_epoch, ids, now_unix_ms());
  if (!pruned) {
    log::warn(kWorkflowStoreLogTarget, "[workflow] maintenance: {}", pruned.error().chain());
    // True says that this call held the pass, not that it succeeded; failures appear only in the
    // log.
    return true;
  }
  for (const auto& path : pruned->trash) {
    // Each file is moved on its own, so one failure does not hold up the others. A file that stays
    // behind can be picked again by a later pass.
    if (auto moved = move_to_trash(path); !moved) {
      log::warn(kWorkflowStoreLogTarget, "[workflow] could not move {} to the Trash: {}",
                path.string(), moved.error().chain());
    }
  }
  return true;
}

}  // namespace quorvel::workflow::store

/*
 * Reads workflow runs and attempts back from the store, either as they stand now or as a numbered
 * checkpoint kept them, and lists a run's checkpoints in pages. Functions that take a database
 * path open a store of their own and check that the run belongs to the given task before returning
 * anything. Stored values can hold references in place of content, so they are resolved on that
 * same connection before decoding. In a listing, a record that cannot be decoded is quarantined
 * and becomes a warning, not a failure.
 */
#include "workflow/summaries/checkpoints.h"

#include <fmt/format.h>

#include "workflow/store/checkpoint_rows.h"
#include "workflow/store/codec.h"
#include "workflow/store/evidence_reads.h"
#include "workflow/store/run_rows.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow {
namespace {

using store::Json;

// Even a plain read goes through the full open, with its locks, schema check and recovery of ended
// hosts.
Result<store::WorkflowStore> open_store(const std::filesystem::path& database_path) {
  return store::open_workflow_store(database_path, store::current_host_epoch());
}

// Checkpoints hold two shapes of record; a top-level "kind" marks a trace update, which is not a
// run state.
bool is_trace_update_record(const Json& value) {
  return value.is_object() && value.contains("kind");
}

// The encoded attempt with `attempt_id` among a run value's entries: an id
// names the attempts row, a reference a checkpoint's attempt state, an
// object an attempt carried inline.
Result<std::optional<Json>> find_encoded_attempt(store::Connection& connection,
                                                 std::string_view run_id, const Json& entries,
                                                 std::string_view attempt_id) {
  for (const auto& entry : entries) {
    if (entry.is_string()) {
      // An id can be compared without touching the database, so only the matching attempt's row is
      // read.
      if (entry.get<std::string>() != attempt_id) continue;
      const auto state = QV_TRY(store::stored_attempt_state(connection, run_id, attempt_id));
      // The run lists this attempt but its row is gone, which is reported as an error and not as
      // an unknown attempt.
      if (!state) return fail("Workflow attempt is missing");
      return std::optional<Json>(QV_TRY(store::parse_stored_json(*state)));
    }
    if (!entry.is_object()) continue;
    Json attempt = entry;
    // Only an object whose single key is "$object" is a reference. It has to be loaded before its
    // id is known, so each reference ahead of the match costs a read.
    if (entry.size() == 1 && entry.contains("$object")) {
      attempt = QV_TRY(store::load_workflow_object(connection, entry));
    }
    // An attempt that is not an object, or has no text id, is passed over, so one odd entry does
    // not hide the others.
    const Json id = attempt.is_object() ? attempt.value("id", Json()) : Json();
    if (id.is_string() && id.get<std::string>() == attempt_id) {
      return std::optional<Json>(std::move(attempt));
    }
  }
  // An empty result means that no entry matched; `load_attempt_view` turns it into its own error.
  return std::optional<Json>();
}

// The run's row as stored, neither checked against its owner row nor
// refused when quarantined: an attempt of a set-aside record still opens.
Result<Json> current_run_state(store::Connection& connection, std::string_view run_id,
                               std::string_view task_id) {
  const auto row = QV_TRY(store::stored_run_row(connection, run_id, task_id));
  if (!row) return fail(std::string(kRunNotInTask));
  return store::parse_stored_json(row->state);
}

}  // namespace

Result<void> check_run_in_session(store::Connection& connection, std::string_view run_id,
                                  std::string_view task_id) {
  if (!QV_TRY(store::session_has_run(connection, run_id, task_id))) {
    return fail(std::string(kRunNotInTask));
  }
  return ok();
}

Result<void> require_task_run(const std::filesystem::path& database_path, std::string_view run_id,
                              std::string_view task_id) {
  auto store = QV_TRY(open_store(database_path));
  return check_run_in_session(store.connection, run_id, task_id);
}

Result<Json> load_checkpoint_state(store::Connection& connection, std::string_view run_id,
                                   std::string_view task_id, std::int64_t revision) {
  // Ownership is checked first, so a task that does not own the run gets the same answer for
  // whatever revision it asks.
  QV_TRY_VOID(check_run_in_session(connection, run_id, task_id));
  if (revision < 0) return fail(std::string(kInvalidCheckpointRevision));
  auto found = store::stored_checkpoint_state(connection, run_id, revision);
  // A failed read and an absent row carry the same leading text, but only the failed read has a
  // cause attached.
  if (!found) return fail(Error::with_cause(std::string(kCheckpointNotFound), found.error()));
  if (!*found) return fail(std::string(kCheckpointNotFound));
  auto parsed = store::parse_stored_json(**found);
  if (!parsed) return fail(Error::with_cause(std::string(kCheckpointUnreadable), parsed.error()));
  Json value = std::move(*parsed);
  // Callers go on to decode the value as a run, which a trace update cannot satisfy, so the
  // revision is refused by name here.
  if (is_trace_update_record(value)) return fail(std::string(kTraceUpdateRevision));
  return value;
}

Result<WorkflowRun> load_run_at_revision(const std::filesystem::path& database_path,
                                         std::string_view run_id, std::string_view task_id,
                                         std::int64_t revision) {
  auto store = QV_TRY(open_store(database_path));
  const Json value = QV_TRY(load_checkpoint_state(store.connection, run_id, task_id, revision));
  // References in the value are looked up through the connection, so the store must stay open
  // until this returns.
  return store::hydrate_workflow_run(store.connection, value, store::ReadForm::hydrated);
}

Result<WorkflowAttempt> load_attempt_view(const std::filesystem::path& database_path,
                                          std::string_view run_id, std::string_view task_id,
                                          std::optional<std::int64_t> revision,
                                          std::string_view attempt_id) {
  auto store = QV_TRY(open_store(database_path));
  auto& connection = store.connection;
  // With a revision the attempt comes from that checkpoint; without one it comes from the run's
  // present row, which also works for a quarantined run.
  const Json value = revision
                         ? QV_TRY(load_checkpoint_state(connection, run_id, task_id, *revision))
                         : QV_TRY(current_run_state(connection, run_id, task_id));
  // The presence test must come first: indexing a constant JSON value by a missing key is not
  // allowed.
  if (!value.contains("attempts") || !value["attempts"].is_array()) {
    return fail(std::string(kCheckpointWithoutAttempts));
  }
  const auto encoded =
      QV_TRY(find_encoded_attempt(connection, run_id, value["attempts"], attempt_id));
  if (!encoded) return fail(std::string(kExecutionNotFound));
  const Json attempt = QV_TRY(store::load_attempt_with_traces(connection, run_id, *encoded, true));
  return decode_workflow_attempt(attempt);
}

Result<CheckpointPage> list_run_checkpoints(const std::filesystem::path& database_path,
                                            std::string_view run_id, std::string_view task_id,
                                            std::optional<std::int64_t> before) {
  auto store = QV_TRY(open_store(database_path));
  auto& connection = store.connection;
  QV_TRY_VOID(check_run_in_session(connection, run_id, task_id));
  if (before && *before < 0) return fail(std::string(kInvalidCheckpointCursor));
  auto rows = QV_TRY(store::checkpoint_page_rows(connection, run_id, before));
  CheckpointPage page;
  // A surplus row only shows that another page exists. If a page held 3 rows, the cursor would be
  // the revision of rows[2], and rows[3] would be dropped and left for the next page.
  if (rows.size() > kCheckpointPage) {
    page.next_before = rows[kCheckpointPage - 1].first;
    rows.resize(kCheckpointPage);
  }
  for (const auto& [revision, text] : rows) {
    // The lambda catches the early returns of QV_TRY, so a bad record ends up in `summary` and
    // does not end the whole listing.
    Result<RunSummary> summary = [&]() -> Result<RunSummary> {
      const Json value = QV_TRY(store::parse_stored_json(text));
      return decode_listed_run(connection, value);
    }();
    if (summary) {
      page.checkpoints.push_back(std::move(*summary));
      continue;
    }
    const std::string error = summary.error().chain();
    // The record is stored under run and revision, such as "r1/7". If that fails the listing fails
    // too, so the warning below never claims a preservation that did not happen.
    QV_TRY_VOID(store::quarantine_record(connection, "events",
                                         fmt::format("{}/{}", run_id, revision), text, error));
    page.warnings.push_back(fmt::format(
        "Checkpoint {} is unreadable and has been preserved for diagnosis: {}", revision, error));
  }
  // Unreadable rows leave the page shorter than its limit, even empty. The cursor was set before
  // decoding, so paging still moves past them.
  return page;
}

}  // namespace quorvel::workflow

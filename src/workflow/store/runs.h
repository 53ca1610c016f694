// Run records in the workflow store: the routines every writer shares (the
// quarantine of unreadable records, the change counter, the attempts upsert,
// content-addressed objects, the row check), the one transaction frame of a
// run change, run creation, and the recovery of runs, leases and stops that
// ended instances left behind.
//
// Runs are handled as JSON values (`nlohmann::json`, whose objects keep their
// members in ascending byte order, so one value always gives one text) in
// the record form of workflow/records/workflow_run.h; the codec
// (workflow/store/codec.h) splits them into rows.
//
// Threads: as the store (blocking pool, one thread per handle).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "workflow/store/codec.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::store {

inline constexpr std::string_view kQuarantinedRefusal =
    "Workflow record is quarantined; stop its executor before releasing its workspace";
inline constexpr std::string_view kEvidenceUnreadable = "Workflow evidence is unreadable: ";
inline constexpr std::string_view kStopToRelease = ". Stop its executor to release the workspace";
inline constexpr std::string_view kRecordUnreadable = "Workflow record is unreadable";
inline constexpr std::string_view kIdentityMismatch =
    "Workflow identity or revision does not match its owner row";
inline constexpr std::string_view kNotThisSession = "Workflow does not belong to this session";
inline constexpr std::string_view kQuarantinedPreserved =
    "Workflow record is quarantined; its original evidence is preserved";
inline constexpr std::string_view kForeignExecutor =
    "This executor is running in another quorvel instance; stop it there before releasing its "
    "workspace";
inline constexpr std::string_view kCouldNotPersist = "Could not persist the workflow run: ";
inline constexpr std::string_view kRequestStopped = "This workflow request was stopped";

// Milliseconds since the Unix epoch in `clock`'s wall time; 0 before it.
std::uint64_t now_unix_ms(const Clock& clock = *SystemClock::instance());

// Whether `status` is running, paused, cancelling or needs_reconciliation.
bool is_active_status(std::string_view status);

Result<bool> run_is_quarantined(Connection& connection, std::string_view run_id);
// Keeps the raw text and error of a record that could not be read; a new run
// quarantine also raises its revision and records a change. Joins the open
// transaction, else makes its own.
Result<void> quarantine_record(Connection& connection, std::string_view source,
                               std::string_view key, std::string_view raw, std::string_view error);
// Gives the run the next value of the 'changes' counter. Joins the open
// transaction, else makes its own.
Result<void> record_run_change(Connection& connection, std::string_view run_id);
// Parses a row's state and checks it against the row's identity.
Result<Json> decode_run_state(std::string_view state, std::string_view run_id,
                              std::string_view session_id, std::string_view workspace,
                              std::int64_t revision);

// A change of a run, given the decoded run to change in place.
using RunOperation = std::function<Result<void>(Json& run)>;

inline constexpr std::string_view kSettlingManifests =
    "A settling transition cannot write a run's manifests";
inline constexpr std::string_view kSettlingRewrite =
    "A settling transition cannot rewrite an attempt it read as metadata";

// A full transition reads the run hydrated and may change anything; a
// settling one (winding a run down after its executor went) reads it in the
// settling form, may change only what it read in full, and keeps the stored
// manifests.
enum class TransitionKind { full, settling };

// The one frame of every run change: one "BEGIN IMMEDIATE" transaction that
// either writes nothing (the run did not change) or the next revision with
// its attempts, checkpoint (unless a trace update), owner, change sequence.
// A changed run that no longer reads as a record is refused and nothing is
// written.
Result<Json> transition_run(WorkflowStore& store, std::string_view run_id,
                            std::string_view session_id, const RunOperation& operation,
                            TransitionKind kind = TransitionKind::full);

// The guard of a settling transition, given the run as read and after.
Result<void> check_settling_transition(const Json& before, const Json& after);
// Carries the manifests of the stored value as read into both new forms.
void restore_stored_manifests(const Json& stored, StoredForms& forms);

// Creates a run in one transaction: refused for a retired session,
// workspace or executor scope, a stale fence generation, a taken id, or a
// workspace that already has an active writer.
struct NewRun {
  Json run;  // carries "id", "sessionId", "workspace", "status", "revision"
  std::optional<std::int64_t> fence_generation;
  std::optional<std::string> scope = std::nullopt;  // the starting executor's scope
  // Whether the starting executor's requests were stopped; asked before the
  // transaction and again inside it, so a start stopped while it inspected
  // stores no run.
  std::function<bool()> stopped = nullptr;
};
Result<Json> insert_new_run(WorkflowStore& store, const NewRun& request);

// The run operation for a run whose executor is gone.
Result<void> interrupt_run_for_lost_executor(Json& run);

// Reads one run of a session, hydrated (else light); a record that cannot
// be read is quarantined.
Result<Json> load_session_run(WorkflowStore& store, std::string_view run_id,
                              std::string_view session_id, bool hydrated);
Result<void> check_foreign_owners(WorkflowStore& store, std::string_view session_id);
Result<void> release_session_runs(WorkflowStore& store, std::string_view session_id);
// Takes over the leases, runs and stops of instances that have ended.
Result<void> recover_foreign_hosts(WorkflowStore& store);

}  // namespace quorvel::workflow::store

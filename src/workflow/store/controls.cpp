/*
 * Changes a stored run in answer to the host's steps, results and controls. Most functions pass a
 * callback to run_transition, which opens the store for that one call and hands the callback the
 * run's JSON to edit. The callbacks first compare a revision or driver read earlier with the
 * current one; depending on the function, a mismatch is either an error or a quiet success that
 * leaves the run's JSON alone. record_executor_stop differs in that it manages its own transaction
 * and writes session rows instead of the run.
 */
#include "workflow/store/controls.h"

#include "base/json_members.h"
#include "workflow/records/pause_clock.h"
#include "workflow/store/listings.h"

namespace quorvel::workflow::store {
namespace {

// The revision as stored; a value that is not a count reads as 0.
std::uint64_t revision_of(const Json& run) {
  // A negative number also reads as 0: -3 is raised to 0 before the cast, which would otherwise
  // make it a huge count.
  const auto found = run.find("revision");
  if (found == run.end() || !found->is_number_integer()) return 0;
  return found->is_number_unsigned()
             ? found->get<std::uint64_t>()
             : static_cast<std::uint64_t>(std::max<std::int64_t>(found->get<std::int64_t>(), 0));
}

}  // namespace

Result<Json> run_transition(const RunKey& key, const RunOperation& operation, TransitionKind kind) {
  auto store = QV_TRY(open_workflow_store(key.database_path, current_host_epoch()));
  return transition_run(store, key.run_id, key.session_id, operation, kind);
}

Result<Json> admit_next_step(const RunKey& key, const NextStepAdmission& admission) {
  const Json committed = QV_TRY(run_transition(key, [&](Json& run) -> Result<void> {
    // Cancelling comes before the revision check, so a stop request takes effect even if the run
    // has moved on. If the run is no longer running afterwards, the check below lets it through to
    // admit.
    if (admission.stop_requested && json::text_or_empty(run, "status") == "running") {
      QV_TRY_VOID(admission.cancel(run));
    }
    // A changed revision is refused only while the run is running; in any other status, admit
    // decides what happens.
    if (revision_of(run) != admission.expected_revision &&
        json::text_or_empty(run, "status") == "running") {
      return fail(std::string(kChangedBeforeAdmission));
    }
    return admission.admit(run);
  }));
  // This runs only once the transition has succeeded, so the callback is not told of a change that
  // failed. It is called when the status differs from the recorded one, with true just for
  // "completed".
  if (admission.issue) {
    const std::string status = json::text_or_empty(committed, "status");
    if (status != admission.issue->recorded_status && admission.issue->run_changed) {
      admission.issue->run_changed(status == "completed");
    }
  }
  return admission.ticket(committed);
}

Result<Json> fail_dispatch_inspection(const RunKey& key, std::uint64_t expected_revision,
                                      std::string_view reason, const CloseAttempt& close_attempt) {
  return run_transition(key, [&](Json& run) -> Result<void> {
    // The run has changed since the dispatch was inspected, so the outdated failure is dropped
    // without an error.
    if (revision_of(run) != expected_revision) return ok();
    return close_attempt(run, reason);
  });
}

Result<Json> fail_result_inspection(const RunKey& key, std::string_view driver_read,
                                    std::string_view reason, const CloseAttempt& close_attempt) {
  return run_transition(key, [&](Json& run) -> Result<void> {
    // Here the driver is compared instead of the revision, so a newer revision under the same
    // driver still closes the attempt.
    if (json::text_or_empty(run, "driver") != driver_read) return ok();
    return close_attempt(run, reason);
  });
}

Result<Json> record_step_result(const RunKey& key, std::string_view executor,
                                const RunOperation& validate) {
  return run_transition(key, [&](Json& run) -> Result<void> {
    // A result from an executor that no longer drives the run is an error, not a quiet success, so
    // the sender learns that it was not recorded.
    if (json::text_or_empty(run, "driver") != executor)
      return fail(std::string(kExecutorHasBeenReplaced));
    return validate(run);
  });
}

Result<Json> bounce_screened_contract(const RunKey& key, const ScreenedContract& screened) {
  return run_transition(key, [&](Json& run) -> Result<void> {
    if (revision_of(run) != screened.expected_revision) return ok();
    // Gate defects take precedence; the intake bounce is used only when there are none.
    if (!screened.gate_defects.empty())
      return screened.bounce(run, screened.gate_defects, "The gate");
    return screened.bounce_intake(run);
  });
}

Result<Json> pause_failed_adoption(const RunKey& key, std::uint64_t expected_revision,
                                   std::string_view preflight_error) {
  return run_transition(key, [&](Json& run) -> Result<void> {
    // Clearing adoptionPending below means a repeated call finds nothing left to pause.
    if (revision_of(run) != expected_revision || !run.value("adoptionPending", false)) return ok();
    run["status"] = "paused";
    run["adoptionPending"] = false;
    run["reason"] = std::string(preflight_error);
    update_pause_clock(run, now_unix_ms());
    return ok();
  });
}

Result<Json> apply_limit_choice(const RunKey& key, const RunOperation& apply_choice) {
  return run_transition(key, apply_choice);
}

Result<Json> detach_run_executor(const RunKey& key) {
  return run_transition(key, interrupt_run_for_lost_executor, TransitionKind::settling);
}

Result<Json> apply_control_transition(const RunKey& key, const RunOperation& apply_control) {
  return run_transition(key, apply_control);
}

Result<void> quarantine_unreadable_session_runs(WorkflowStore& store, std::string_view session_id) {
  // The list itself is discarded; only a failure to read it is passed on.
  QV_TRY_VOID(read_listed_runs(store, session_id, std::nullopt));
  return ok();
}

// Records a stop for the whole session, provided the run is active and already being cancelled.
// The three session writes share one transaction and take effect together at the commit.
Result<void> record_executor_stop(const RunKey& key, std::uint64_t expected_revision) {
  auto store = QV_TRY(open_workflow_store(key.database_path, current_host_epoch()));
  auto& connection = store.connection;
  QV_TRY_VOID(quarantine_unreadable_session_runs(store, key.session_id));
  QV_TRY_VOID(check_foreign_owners(store, key.session_id));
  auto transaction = QV_TRY(Transaction::begin(connection));
  std::string state;
  {
    auto read = QV_TRY(
        connection.prepare("SELECT active,revision,state FROM runs WHERE id=? AND session=?"));
    read.bind(1, key.run_id).bind(2, key.session_id);
    if (!QV_TRY(read.step())) return fail(std::string(kNoRows));
    const bool active = read.column_int(0) != 0;
    const std::int64_t stored = read.column_int(1);
    // Newer revisions are accepted: with 7 expected, a stored 9 passes and a 6 fails. The test for
    // a negative value must precede the cast, since -1 would become a very large number and pass.
    if (!active || stored < 0 || static_cast<std::uint64_t>(stored) < expected_revision) {
      return fail(std::string(kChangedBeforeStop));
    }
    state = read.column_text(2);
  }
  // A quarantined run skips the parse and the status check, so a record that cannot be read does
  // not block its stop.
  if (!QV_TRY(run_is_quarantined(connection, key.run_id))) {
    Json value = Json::parse(state, nullptr, false);
    if (value.is_discarded()) {
      return fail(Error::with_cause(std::string(kRecordUnreadable), unparsable_text(state)));
    }
    if (!value.is_object() || !value.contains("status") || value["status"] != "cancelling") {
      return fail(std::string(kCancelBeforeStop));
    }
  }
  auto stop = QV_TRY(connection.prepare(
      "INSERT INTO session_stops VALUES (?,1) ON CONFLICT(session) DO UPDATE SET active=1"));
  stop.bind(1, key.session_id);
  QV_TRY_VOID(stop.execute());
  auto epoch = QV_TRY(
      connection.prepare("INSERT INTO stop_epochs VALUES (?,?) ON CONFLICT(session) DO UPDATE SET "
                         "epoch=excluded.epoch"));
  epoch.bind(1, key.session_id).bind(2, store.host_epoch);
  QV_TRY_VOID(epoch.execute());
  // An existing fence has its generation raised by one with each recorded stop, so repeating the
  // call is not neutral even though the other two rows end up the same.
  auto fence = QV_TRY(connection.prepare(
      "INSERT INTO session_fences VALUES (?,1,0) ON CONFLICT(session) DO UPDATE SET "
      "generation=generation+1"));
  fence.bind(1, key.session_id);
  QV_TRY_VOID(fence.execute());
  return transaction.commit();
}

}  // namespace quorvel::workflow::store

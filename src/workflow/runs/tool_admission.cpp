/*
 * Decides whether a tool call may write to a workspace and records the calls in flight on the
 * workspace's tool lease. admit_or_release_tool is the entry: it refuses retired executors,
 * applies the mode and memory checks to a guard, answers read-only calls at once, and hands the
 * rest to admit_tool_lease or release_tool_lease. Those two share the lease row through
 * lease_owner and the JSON list of call ids, each inside one transaction. A release must carry the
 * same session, scope, execution and call id as its guard, or it finds nothing to remove.
 */
#include "workflow/runs/tool_admission.h"

#include <set>

#include "harness/extension_requests.h"
#include "permissions/tool_checks.h"
#include "workflow/runs/write_check.h"
#include "workflow/store/codec.h"
#include "workflow/store/listings.h"
#include "workflow/store/lookups.h"
#include "workflow/store/run_rows.h"
#include "workflow/store/runs.h"
#include "workflow/store/sqlite_connection.h"
#include "workflow/store/tool_leases.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow {
namespace {

using store::Connection;

Result<bool> executor_is_retired(Connection& connection, const ToolAdmission& admission) {
  return store::executor_is_retired(connection, admission.session_id, admission.workspace_key,
                                    admission.scope_id);
}

Result<store::WorkflowStore> open_store(const ToolAdmission& admission) {
  return store::open_workflow_store(admission.database_path, store::current_host_epoch());
}

// The session's own agent names no execution: it owns the lease as "root".
std::string lease_owner(const ToolAdmission& admission,
                        const std::optional<std::string>& execution_id) {
  // Session "s1" with scope "a" and no execution gives "s1/a/root"; execution "e7" gives
  // "s1/a/e7", a different owner that cannot share the lease with the first.
  return admission.session_id + "/" + admission.scope_id.value_or("") + "/" +
         execution_id.value_or("root");
}

// The owner's calls in flight: a set, so an id admitted twice is released by
// one release, stored as a JSON list in ascending order.
using CallSet = std::set<std::string, std::less<>>;

// Parsing does not throw: malformed text yields a discarded value, which fails the array test like
// any other non-list. One entry that is not text refuses the whole list, since dropping it would
// lose track of a call still in flight.
Result<CallSet> read_calls(const std::string& text) {
  const Json calls = Json::parse(text, nullptr, false);
  if (!calls.is_array()) return fail(std::string(kUnreadableLeaseCalls));
  CallSet set;
  for (const auto& call : calls) {
    if (!call.is_string()) return fail(std::string(kUnreadableLeaseCalls));
    set.insert(call.get<std::string>());
  }
  return set;
}

std::string calls_text(const CallSet& calls) {
  Json list = Json::array();
  for (const auto& call : calls) list.push_back(call);
  return list.dump();
}

// Context management operations count as read-only here, so they take no lease and need no call
// id.
bool is_read_only_call(std::string_view tool, const Json& input) {
  return permissions::is_read_only_seat_tool(tool, input) ||
         permissions::is_context_management_op(tool, input);
}

// Text that is not a JSON object and a run that fails to hydrate both give nullopt. The callers
// treat that differently: an unreadable writer refuses the call, an unreadable analysis is passed
// over.
std::optional<WorkflowRun> read_run(Connection& connection, const std::string& state) {
  const Json stored = Json::parse(state, nullptr, false);
  if (!stored.is_object()) return std::nullopt;
  auto run = store::hydrate_workflow_run(connection, stored, store::ReadForm::light);
  if (!run) return std::nullopt;
  return std::move(*run);
}

// The workspace's writing run decides through its write check (true: the
// run admitted the call); without one, an execution of an active analysis
// on the workspace may not write.
Result<bool> check_workspace_runs(Connection& connection, const ToolAdmission& admission,
                                  const std::optional<std::string>& execution_id,
                                  std::string_view tool, const Json& input) {
  const auto writer = QV_TRY(store::active_workspace_run(connection, admission.workspace_key,
                                                         store::WorkspaceRuns::kWriters));
  if (writer) {
    // Quarantine is checked before the state is parsed, so a quarantined writer blocks the
    // workspace even if its record still reads well.
    if (QV_TRY(store::run_is_quarantined(connection, writer->id))) {
      return fail(std::string(kQuarantinedWriter));
    }
    const auto run = read_run(connection, writer->state);
    if (!run) return fail(std::string(kUnreadableWriter));
    const WriteCall call{admission.session_id, execution_id, std::string(tool), &input};
    if (auto refused = check_run_write(*run, call)) return fail(std::move(*refused));
    return true;
  }
  // A call without an execution id comes from the session's own agent, so it cannot belong to an
  // analysis and goes on to the lease.
  if (!execution_id) return false;
  for (const auto& state :
       QV_TRY(store::active_analysis_states(connection, admission.workspace_key))) {
    const auto run = read_run(connection, state);
    if (!run) continue;
    for (const auto& attempt : run->attempts) {
      // An execution belongs to the analysis when its id is that of an attempt or of one of the
      // attempt's branches.
      bool own = attempt.id == *execution_id;
      for (const auto& branch : attempt.branches) own = own || branch.id == *execution_id;
      if (own) return fail(std::string(kAnalysisCannotWrite));
    }
  }
  return false;
}

// The session's active runs as the seat check sees them: every attempt a
// seat, writing only at the worker stage, its branches inner executions.
Result<std::vector<permissions::ActiveRun>> active_seats(const ToolAdmission& admission) {
  auto store = QV_TRY(open_store(admission));
  const auto runs = QV_TRY(store::load_active_runs(store, admission.session_id));
  std::vector<permissions::ActiveRun> seats;
  seats.reserve(runs.size());
  for (const auto& run : runs) {
    permissions::ActiveRun& active = seats.emplace_back();
    for (const auto& attempt : run.attempts) {
      permissions::SeatRecord seat{attempt.id, attempt.stage == WorkflowStage::worker, {}};
      for (const auto& branch : attempt.branches) seat.inner_execution_ids.push_back(branch.id);
      active.seats.push_back(std::move(seat));
    }
  }
  return seats;
}

bool is_memory_write(std::string_view tool, const Json& input) {
  if (tool != "workspace_memory") return false;
  const auto operation = request_text(input, "operation");
  return operation == "write" || operation == "append";
}

}  // namespace

// The order of the checks decides the outcome: retirement refuses even read-only calls, read-only
// calls then pass without a call id or a lease, and only the rest open a transaction. A refusal
// after that point returns without committing.
Result<void> admit_tool_lease(const ToolAdmission& admission,
                              const std::optional<std::string>& execution_id,
                              std::string_view call_id, std::string_view tool, const Json& input) {
  auto store = QV_TRY(open_store(admission));
  auto& connection = store.connection;
  if (QV_TRY(executor_is_retired(connection, admission)))
    return fail(std::string(kExecutorRetired));
  if (is_read_only_call(tool, input)) return ok();
  if (call_id.empty()) return fail(std::string(kWriteNeedsCallId));
  auto transaction = QV_TRY(store::Transaction::begin(connection));
  // Asked again inside the transaction, because the executor may have been retired between the
  // first check and the begin.
  if (QV_TRY(executor_is_retired(connection, admission)))
    return fail(std::string(kExecutorRetired));
  // A run holding the worktree is its one writer: no lease is taken for
  // its calls, so none can outlive them.
  if (QV_TRY(check_workspace_runs(connection, admission, execution_id, tool, input))) {
    return transaction.commit();
  }
  const std::string owner = lease_owner(admission, execution_id);
  CallSet calls;
  const auto current = QV_TRY(store::read_tool_lease(connection, admission.workspace_key));
  // An inactive lease blocks nobody, whoever owned it, and its old calls are not carried over. On
  // an active one, another owner is refused and the same owner's calls are kept so that the new id
  // joins them.
  if (current && current->active) {
    if (current->owner != owner) return fail(std::string(kAnotherWriter));
    calls = QV_TRY(read_calls(current->calls));
  }
  calls.emplace(call_id);
  // The full list is written back: with "c1" in flight, admitting "c2" stores ["c1","c2"], and
  // admitting "c1" again leaves ["c1"].
  QV_TRY_VOID(store::take_tool_lease(connection, admission.workspace_key, owner, calls_text(calls),
                                     store.host_epoch));
  return transaction.commit();
}

Result<void> release_tool_lease(const ToolAdmission& admission,
                                const std::optional<std::string>& execution_id,
                                std::string_view call_id) {
  auto store = QV_TRY(open_store(admission));
  auto& connection = store.connection;
  auto transaction = QV_TRY(store::Transaction::begin(connection));
  const std::string owner = lease_owner(admission, execution_id);
  const auto held =
      QV_TRY(store::held_tool_lease_calls(connection, admission.workspace_key, owner));
  // The owner holds no lease, as when a writing run admitted the call or the lease was freed
  // earlier. That counts as a successful release.
  if (!held) return transaction.commit();
  CallSet calls = QV_TRY(read_calls(*held));
  if (const auto found = calls.find(call_id); found != calls.end()) calls.erase(found);
  // The last argument keeps the lease active while calls remain. Releasing "c1" from ["c1","c2"]
  // leaves it held for "c2"; releasing "c2" as well stores an empty list and frees it. An unknown
  // id changes nothing in the list.
  QV_TRY_VOID(store::update_tool_lease_calls(connection, admission.workspace_key, owner,
                                             calls_text(calls), !calls.empty()));
  return transaction.commit();
}

Result<Reply> admit_or_release_tool(const ToolAdmission& admission, const Json& payload) {
  // Only "guard" is told apart; any other op takes the release path.
  const bool guard = request_text(payload, "op") == "guard";
  {
    auto store = QV_TRY(open_store(admission));
    // Applies to releases too, and runs before any answer is given. The block closes this store
    // before later steps open their own.
    if (QV_TRY(executor_is_retired(store.connection, admission))) {
      return fail(std::string(kExecutorRetired));
    }
  }
  const std::string tool = request_text(payload, "tool").value_or("");
  static const Json kNoInput = Json::object();
  const auto found = payload.is_object() ? payload.find("input") : payload.end();
  const Json& input = found != payload.end() ? *found : kNoInput;
  const auto execution_id = request_text(payload, "executionId");
  if (guard) {
    if (auto refusal = permissions::check_corpus_operation(admission.permission_mode, tool, input))
      return fail(*refusal);
    // Memory writes are read-only calls for the lease, so a read-only seat
    // is held back here.
    if (execution_id && is_memory_write(tool, input)) {
      const auto runs = QV_TRY(active_seats(admission));
      if (auto refusal = permissions::check_seat_memory_write(runs, *execution_id)) {
        return fail(std::move(*refusal));
      }
    }
    // Answered ahead of the scope checks, so a read-only call needs neither an executor scope nor
    // a call id.
    if (is_read_only_call(tool, input)) return Reply{{"allowed", true}, {"readOnly", true}};
  }
  if (!admission.scope_id) return fail(std::string(kMissingScope));
  if (!harness::reads_as_uuid(*admission.scope_id)) return fail(std::string(kInvalidScope));
  const std::string call_id = request_text(payload, "callId").value_or("");
  // Releases leave before the stop check below, so calls that are ending can still give up the
  // lease while the executor's requests are being stopped.
  if (!guard) {
    QV_TRY_VOID(release_tool_lease(admission, execution_id, call_id));
    return Reply{{"allowed", true}};
  }
  if (admission.requests_stopped) return fail(std::string(kRequestStopped));
  QV_TRY_VOID(admit_tool_lease(admission, execution_id, call_id, tool, input));
  return Reply{{"allowed", true}};
}

}  // namespace quorvel::workflow

#include "workflow/summaries/receipt_view.h"

#include "workflow/store/evidence_reads.h"
#include "workflow/store/run_rows.h"
#include "workflow/store/runs.h"
#include "workflow/summaries/checkpoints.h"

namespace quorvel::workflow {
namespace {

template <typename T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson();
}

std::string_view kind_word(CheckKind kind) {
  switch (kind) {
    case CheckKind::contract:
      return "contract";
    case CheckKind::project:
      return "project";
    case CheckKind::advisory:
      break;
  }
  return "advisory";
}

OrderedJson decided_by(const std::optional<DecidedBy>& by) {
  if (!by) return OrderedJson();
  switch (*by) {
    case DecidedBy::exit:
      return "exit";
    case DecidedBy::counts:
      return "counts";
    case DecidedBy::names:
      return "names";
    case DecidedBy::classifier:
      break;
  }
  return "classifier";
}

std::string_view verdict_word(CheckOutcome verdict) {
  static constexpr std::string_view kWords[] = {
      "passing", "fixed",       "passed",       "failing", "pre_existing", "regressed",
      "flaky",   "unconfirmed", "inconclusive", "not_run", "advisory"};
  return kWords[static_cast<int>(verdict)];
}

// Whether the run is its session's newest non-analysis run on its workspace.
Result<bool> is_latest(store::Connection& connection, const WorkflowRun& run) {
  const auto newest =
      QV_TRY(store::newest_writer_run_id(connection, run.session_id, run.workspace));
  return newest == run.id;
}

}  // namespace

Result<ReceiptRun> load_run_for_receipt(const std::filesystem::path& database_path,
                                        std::string_view run_id, std::string_view session_id,
                                        std::optional<std::uint64_t> revision) {
  auto store = QV_TRY(store::open_workflow_store(database_path, store::current_host_epoch()));
  auto& connection = store.connection;
  ReceiptRun loaded;
  if (revision) {
    const auto at = static_cast<std::int64_t>(std::min<std::uint64_t>(*revision, INT64_MAX));
    const store::Json value = QV_TRY(load_checkpoint_state(connection, run_id, session_id, at));
    loaded.run = QV_TRY(store::hydrate_workflow_run(connection, value, store::ReadForm::hydrated));
  } else {
    QV_TRY_VOID(check_run_in_session(connection, run_id, session_id));
    if (QV_TRY(store::run_is_quarantined(connection, run_id))) {
      return fail(
          "Workflow evidence is quarantined; stop the executor before releasing its workspace");
    }
    const store::Json stored = QV_TRY(store::read_task_run_row(connection, run_id, session_id));
    // Hydrated: the summary reads the receipts of gate attempts.
    loaded.run = QV_TRY(store::hydrate_workflow_run(connection, stored, store::ReadForm::hydrated));
  }
  loaded.latest = QV_TRY(is_latest(connection, loaded.run));
  return loaded;
}

OrderedJson check_list_json(const std::vector<CheckLine>& lines) {
  OrderedJson list = OrderedJson::array();
  for (const auto& line : lines) {
    list.push_back(OrderedJson{{"command", line.command},
                               {"kind", kind_word(line.kind)},
                               {"before", or_null(line.before)},
                               {"beforeFrom", or_null(line.before_from)},
                               {"exit", or_null(line.exit)},
                               {"rerunExit", or_null(line.rerun_exit)},
                               {"timedOut", line.timed_out},
                               {"permissionDenied", line.permission_denied},
                               {"durationMs", or_null(line.duration_ms)},
                               {"verdict", verdict_word(line.verdict)},
                               {"by", decided_by(line.by)},
                               {"survivors", or_null(line.survivors)}});
  }
  return list;
}

OrderedJson tier_reasons_json(const std::vector<TierReason>& reasons) {
  OrderedJson list = OrderedJson::array();
  for (const auto& reason : reasons) {
    list.push_back(
        OrderedJson{{"rule", reason.rule}, {"path", or_null(reason.path)}, {"text", reason.text}});
  }
  return list;
}

OrderedJson evidence_notes_json(const std::vector<EvidenceNote>& notes) {
  OrderedJson list = OrderedJson::array();
  for (const auto& note : notes) {
    list.push_back(OrderedJson{{"kind", note.kind}, {"source", note.source}, {"text", note.text}});
  }
  return list;
}

OrderedJson revert_json(const RevertInstructions& r) {
  OrderedJson out{{"base", or_null(r.base)}};
  if (r.route) out["route"] = *r.route;
  out["added"] = r.added;
  out["modified"] = r.modified;
  out["deleted"] = r.deleted;
  out["more"] = r.more;
  out["changedTotal"] = r.changed_total;
  out["addedTotal"] = r.added_total;
  out["modifiedTotal"] = r.modified_total;
  out["deletedTotal"] = r.deleted_total;
  out["restore"] = or_null(r.restore);
  if (r.restore_note) out["restoreNote"] = *r.restore_note;
  out["afterMerge"] = r.after_merge;
  out["caution"] = or_null(r.caution);
  return out;
}

OrderedJson policy_json(const std::optional<ReviewPolicy>& policy) {
  if (!policy) return OrderedJson();
  return OrderedJson{{"path", policy->path},        {"hash", or_null(policy->hash)},
                     {"failure", policy->failure},  {"sensitive", policy->sensitive},
                     {"low", policy->low},          {"skip", policy->skip},
                     {"warnings", policy->warnings}};
}

OrderedJson drift_json(const std::optional<CheckoutComparison>& comparison) {
  if (!comparison) return OrderedJson();
  return OrderedJson{{"compared", comparison->compared},
                     {"why", or_null(comparison->note)},
                     {"paths", comparison->changed},
                     {"more", comparison->changed_more},
                     {"preRun", comparison->carried},
                     {"uncompared", comparison->uncompared},
                     {"headMoved", comparison->head_moved},
                     {"earlierCommits", or_null(comparison->earlier_commits)}};
}

OrderedJson name_count_json(const std::vector<store::NamedCount>& counts) {
  OrderedJson list = OrderedJson::array();
  for (const auto& count : counts)
    list.push_back(OrderedJson{{"name", count.name}, {"count", count.count}});
  return list;
}

}  // namespace quorvel::workflow

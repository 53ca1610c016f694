/*
 * Picks one finished run from the store, compares its checkout with what its gate verified, and
 * turns the result into a draft. The choice yields the run and, if there is one, a later run that
 * was cancelled or blocked; the comparison and the commit count feed the evidence summary, from
 * which the body is rendered. Store errors during the choice are returned to the caller, while a
 * run that can't be loaded is passed over and a commit count that can't be made is left out. No
 * suitable run is an empty result, not an error.
 */
#include "workflow/summaries/pull_request_draft.h"

#include <charconv>

#include "base/text.h"
#include "git/queries.h"
#include "git/runner.h"
#include "workflow/stages/redaction.h"
#include "workflow/store/evidence_reads.h"
#include "workflow/store/run_rows.h"
#include "workflow/store/runs.h"
#include "workflow/summaries/pull_request_body.h"

namespace quorvel::workflow {
namespace {

struct Chosen {
  WorkflowRun run;
  std::optional<LaterRun> later;
};

bool has_passed_run_gate(const WorkflowRun& run) {
  for (const auto& gate : run.evidence.gates) {
    if (gate.scope == GateScope::run && gate.outcome == GateOutcome::passed) return true;
  }
  return false;
}

// The run read light, unless its record is quarantined or unreadable.
std::optional<WorkflowRun> load_unless_quarantined(store::Connection& connection,
                                                   const std::string& id,
                                                   const std::string& session) {
  auto quarantined = store::run_is_quarantined(connection, id);
  // A failed lookup counts as quarantined. The caller then moves on to the next row, so one bad
  // record doesn't fail the whole draft.
  if (!quarantined || *quarantined) return std::nullopt;
  auto stored = store::read_task_run_row(connection, id, session);
  if (!stored) return std::nullopt;
  auto run = store::hydrate_workflow_run(connection, *stored, store::ReadForm::hydrated);
  if (!run) return std::nullopt;
  return std::move(*run);
}

Result<std::optional<Chosen>> choose_run(const std::filesystem::path& database_path,
                                         const std::string& session, const std::string& key) {
  auto store = QV_TRY(store::open_workflow_store(database_path, store::current_host_epoch()));
  const auto rows = QV_TRY(store::run_status_rows(store.connection, session));
  // The first match wins, so this relies on the rows coming newest first. The cheap checks on the
  // row come before the run is loaded.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const store::RunStatusRow& row = rows[i];
    if (row.analysis || row.workspace != key || row.status != "completed") continue;
    auto run = load_unless_quarantined(store.connection, row.id, session);
    if (!run || !has_passed_run_gate(*run)) continue;
    Chosen chosen{std::move(*run), std::nullopt};
    // Rows before i are newer than the chosen run. The first cancelled or blocked one that loads
    // is reported; the workspace isn't compared here, so it may have run elsewhere in the session.
    for (std::size_t j = 0; j < i; ++j) {
      if (rows[j].analysis || (rows[j].status != "cancelled" && rows[j].status != "blocked"))
        continue;
      auto later = load_unless_quarantined(store.connection, rows[j].id, session);
      if (!later) continue;
      chosen.later = LaterRun{later->title, later->status};
      break;
    }
    return std::optional<Chosen>(std::move(chosen));
  }
  return std::optional<Chosen>();
}

// Accepts an unsigned decimal with surrounding space and one plus sign, which from_chars itself
// would refuse: "+12\n" gives 12. Text such as "-3" or "12a", an empty string and a number beyond
// 32 bits give nothing, not a partial value.
std::optional<std::uint32_t> parse_count(std::string_view text) {
  text = text::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> count_earlier_commits(const WorkflowRun& run) {
  const GateReceipt* gate = nullptr;
  for (const auto& receipt : run.evidence.gates) {
    // Each match replaces the one before, so the last passed run gate in the list supplies the
    // start commit.
    if (receipt.scope == GateScope::run && receipt.outcome == GateOutcome::passed) gate = &receipt;
  }
  if (gate == nullptr || !gate->base_head) return std::nullopt;
  const std::string& base = *gate->base_head;
  // Only a hexadecimal id of at least seven characters goes into the git range below, so a branch
  // name or an option can't take its place.
  if (base.size() < 7 || base.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return std::nullopt;
  }
  const std::filesystem::path dir = run.workspace;
  auto branch = git::default_base_branch(dir);
  if (!branch || !*branch) return std::nullopt;
  auto merge_base = git::run_git(dir, {"merge-base", "HEAD", **branch});
  if (!merge_base || !*merge_base) return std::nullopt;
  const std::string from(text::trim(**merge_base));
  if (from.empty()) return std::nullopt;
  // Counts the commits reachable from the gate's start but not from the merge base. If the branch
  // left the base at A and had B and C before the run, A..C gives 2; a run that began at the merge
  // base gives 0.
  auto count = git::run_git(dir, {"rev-list", "--count", from + ".." + base});
  if (!count || !*count) return std::nullopt;
  return parse_count(**count);
}

Result<std::optional<PullRequestDraft>> draft_workflow_pull_request(
    const std::filesystem::path& database_path, const std::string& session_id,
    const std::string& workspace_key, const std::vector<std::string>& paths,
    const CheckoutStatesReader& states) {
  auto chosen = QV_TRY(choose_run(database_path, session_id, workspace_key));
  if (!chosen) return std::optional<PullRequestDraft>();
  const WorkflowRun& run = chosen->run;
  // The run is passed as the latest even if a later one exists, so the comparison still takes
  // place; the later run is told in the body's own note.
  CheckoutComparison comparison =
      compare_receipt_checkout(database_path, run, strip_dot_slash_paths(paths), true, states);
  // Must be set before the summary is made, because the body reads it from there. A sandbox run
  // has no local checkout to ask git about.
  if (!run.sandbox) comparison.earlier_commits = count_earlier_commits(run);
  const GateEvidenceSummary summary = summarize_gate_evidence(run, comparison);
  PullRequestDraft draft;
  draft.run_id = run.id;
  // Redaction comes before the cut, since a credential cut in half might no longer be recognised.
  draft.run_title = stages::cut_text_with_ellipsis(stages::redact_credentials(run.title), 300);
  draft.body = render_pull_request_body(summary, chosen->later, run.sandbox);
  // False also when nothing was compared, as the changed list is then empty; it means "unchanged"
  // only together with the compared flag.
  draft.stale = !comparison.changed.empty();
  draft.compared = comparison.compared;
  draft.tier = summary.tier;
  return std::optional<PullRequestDraft>(std::move(draft));
}

nlohmann::ordered_json pull_request_draft_json(const PullRequestDraft& draft) {
  const char* tier = draft.tier == Tier::low      ? "low"
                     : draft.tier == Tier::medium ? "medium"
                                                  : "high";
  return {{"runId", draft.run_id}, {"runTitle", draft.run_title}, {"body", draft.body},
          {"stale", draft.stale},  {"compared", draft.compared},  {"tier", tier}};
}

}  // namespace quorvel::workflow

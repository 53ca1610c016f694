/*
 * Compares a checkout with the files a run's gate verified and sorts the paths into changed,
 * carried along unchanged, and not compared. Both sides are reduced to fingerprints of file
 * states: the verified ones come from the store, the current ones from a reader the caller
 * supplies, for which a local version is built here. Conditions that rule out a comparison are
 * tested first, and each returns a note with its reason instead of an error. The compared flag is
 * set only when the whole comparison has run.
 */
#include "workflow/summaries/receipt_comparison.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/log.h"
#include "workflow/log_targets.h"
#include "workflow/stages/artifact_inspection.h"
#include "workflow/stages/attempt_receipts.h"
#include "workflow/stages/redaction.h"
#include "workflow/store/evidence_reads.h"

namespace quorvel::workflow {

std::vector<std::string> strip_dot_slash_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    // Only one leading "./" is removed: "./src/a" becomes "src/a", and a bare "./" becomes empty
    // and is dropped. The paths are later matched as plain strings, so both spellings of a file
    // must end up the same.
    std::string stripped = path.rfind("./", 0) == 0 ? path.substr(2) : path;
    if (!stripped.empty()) out.push_back(std::move(stripped));
  }
  return out;
}

// Decides whether the verified files belong to the gate whose results are shown. An empty return
// means they do, or that there are no gates; otherwise the returned comparison holds only a note.
std::optional<CheckoutComparison> stale_verification_note(const std::vector<GateReceipt>& gates,
                                                          const store::Json& verified) {
  if (gates.empty()) return std::nullopt;
  // The reference is the last passed run gate, or simply the last gate if no run gate passed.
  const GateReceipt* reference = &gates.back();
  for (auto it = gates.rbegin(); it != gates.rend(); ++it) {
    if (it->outcome == GateOutcome::passed && it->scope == GateScope::run) {
      reference = &*it;
      break;
    }
  }
  const store::Json attempt =
      verified.is_object() ? verified.value("attempt", store::Json()) : store::Json();
  const store::Json tree =
      verified.is_object() ? verified.value("tree", store::Json()) : store::Json();
  if (attempt.is_string() && attempt.get<std::string>() == reference->attempt_id)
    return std::nullopt;
  // A different attempt is still good if it verified the same tree, since the content is then
  // identical.
  if (reference->tree && tree.is_string() && tree.get<std::string>() == *reference->tree) {
    return std::nullopt;
  }
  // This wording remains if the attempt is unknown or belongs to a run gate outside integration.
  // Routes count from zero, so route 0 is named "route 1's gate".
  std::string place = "an earlier gate";
  if (attempt.is_string()) {
    for (const auto& gate : gates) {
      if (gate.attempt_id != attempt.get<std::string>()) continue;
      if (gate.stage == WorkflowStage::integration_verify) {
        place = "the integration gate";
      } else if (gate.scope != GateScope::run) {
        place = fmt::format("route {}'s gate", gate.route + 1);
      }
      break;
    }
  }
  CheckoutComparison comparison;
  comparison.note = fmt::format(
      " The files were last verified at {}, not at the gate these results come from, so the "
      "checkout was not compared.",
      place);
  return comparison;
}

namespace {

CheckoutComparison not_compared(std::string note) {
  CheckoutComparison comparison;
  comparison.note = std::move(note);
  return comparison;
}

// Sorting before the cut makes the kept paths independent of the input order. Redaction comes
// last, so it neither affects the order nor runs on paths that are dropped.
std::vector<std::string> listed(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  if (paths.size() > kListedPaths) paths.resize(kListedPaths);
  for (auto& path : paths) path = stages::clip_redacted(path);
  return paths;
}

// A file state's digest as the attempt receipt takes it: its permission
// bits ("mode") left out.
std::string state_fingerprint(const store::Json& state) {
  return store::workflow_value_hash(stages::canonicalize_json(state));
}

// Returns a reference into the given value, which must outlive it, or to a shared null. A value
// that isn't an object, a missing key and a stored null all look the same to the caller.
const store::Json& member(const store::Json& value, const char* key) {
  static const store::Json null;
  if (!value.is_object()) return null;
  const auto found = value.find(key);
  return found == value.end() ? null : *found;
}

}  // namespace

CheckoutStatesReader local_checkout_states() {
  return [](const std::string& workspace,
            const std::vector<std::string>& paths) -> Result<store::Json> {
    stages::LocalGateRunner runner(workspace, QV_TRY(stages::gate_interpreter()));
    const std::vector<std::string> options = {"--paths-stdin"};
    const std::string text =
        QV_TRY(runner.run_gate("states", options, store::json_text(store::Json(paths))));
    // Parsing runs without exceptions, so malformed output shows up as a discarded value and
    // becomes an ordinary error.
    store::Json output = store::Json::parse(text, nullptr, false);
    if (output.is_discarded()) return fail("Invalid checkout states");
    return output;
  };
}

// Has three answers: nothing if the reader gave no state for the path, a JSON null if it gave a
// null state, and otherwise the fingerprint. Callers must keep the first two apart, because only
// the first means "not compared".
std::optional<store::Json> checkout_state_hash(const store::Json& output, const std::string& path) {
  const store::Json& states = member(output, "states");
  // The contains test has to come first: indexing a const JSON object with a missing key is
  // undefined.
  if (!states.is_object() || !states.contains(path)) return std::nullopt;
  const store::Json& state = states[path];
  if (state.is_null()) return store::Json();
  return store::Json(state_fingerprint(state));
}

CheckoutComparison compare_receipt_checkout(const std::filesystem::path& database_path,
                                            const WorkflowRun& run,
                                            const std::vector<std::string>& commit_paths,
                                            bool latest, const CheckoutStatesReader& states) {
  if (run.sandbox) {
    return not_compared(
        "The checks ran in the cloud task's workspace; this computer's files were not compared.");
  }
  // This test and the sandbox test need no stored evidence, so they come before the store and the
  // checkout are read.
  if (!latest) {
    return not_compared(
        "A later run in this task has started on the checkout since, so these checks are not "
        "compared with it.");
  }
  auto evidence = store::read_receipt_evidence(database_path, run.session_id, run.id);
  if (!evidence) {
    log::warn(kWorkflowLogTarget,
              "[workflow] receipt: the verified files of {} could not be read: {}", run.id,
              evidence.error().chain());
    return not_compared(
        "The files this run verified could not be read, so the checkout was not compared.");
  }
  const store::Json& files = member(evidence->verified, "files");
  if (!files.is_object()) {
    return not_compared(
        "No gate of this run passed, so nothing was verified to compare the checkout with.");
  }
  if (auto stale = stale_verification_note(run.evidence.gates, evidence->verified)) return *stale;

  std::vector<std::string> asked;
  std::set<std::string> verified;
  for (const auto& [path, fingerprint] : files.items()) {
    asked.push_back(path);
    verified.insert(path);
  }
  // Starts as a copy of the verified paths, so a commit path that is already asked for, or listed
  // twice, isn't asked again. The limit applies only to commit paths: every verified file is asked
  // for, however many there are.
  std::set<std::string> added(verified);
  for (const auto& path : commit_paths) {
    if (asked.size() >= kComparedPathLimit) break;
    if (added.insert(path).second) asked.push_back(path);
  }
  auto output = states(run.workspace, asked);
  // An answer of the wrong shape is turned into an error here so that it takes the same path as a
  // failed read.
  if (output && !member(*output, "states").is_object()) output = fail("Invalid checkout states");
  if (!output) {
    log::warn(kWorkflowLogTarget, "[workflow] receipt: the checkout of {} could not be read: {}",
              run.id, output.error().chain());
    return not_compared("The checkout could not be read, so it was not compared.");
  }
  CheckoutComparison result;
  std::vector<std::string> changed;
  std::vector<std::string> carried;
  // Covers the files the gate verified. A path without a state is counted, not called changed,
  // since nothing is known about it.
  for (const auto& [path, fingerprint] : files.items()) {
    const auto now = checkout_state_hash(*output, path);
    if (!now) {
      ++result.uncompared;
    } else if (*now != fingerprint) {
      changed.push_back(path);
    }
  }
  std::set<std::string> past;
  // Iterating a missing or null list simply does nothing, so evidence without this member needs no
  // special case.
  for (const auto& name : member(evidence->verified, "past")) {
    if (name.is_string()) past.insert(name.get<std::string>());
  }
  const store::Json& cut_value = member(evidence->verified, "cut");
  const std::uint64_t cut = cut_value.is_number_unsigned() ? cut_value.get<std::uint64_t>() : 0;
  const store::Json& baseline = evidence->baseline_files;
  std::set<std::string> handled;
  std::size_t possibly_cut = 0;
  for (const auto& path : commit_paths) {
    // Leaves out paths handled by the loop above and those known to be past the gate's limit; the
    // insert, tried last, drops repeats in the commit list.
    if (verified.contains(path) || past.contains(path) || !handled.insert(path).second) continue;
    // Fewer names than the count means some cut files are unnamed, so a path found nowhere may be
    // one of them and can't be judged. With a count of 5 and 3 names, every remaining commit path
    // is set aside; with all 5 named, each is compared with the baseline.
    if (past.size() < cut) {
      ++possibly_cut;
      continue;
    }
    const auto now = checkout_state_hash(*output, path);
    if (!now) {
      ++result.uncompared;
      continue;
    }
    // These files weren't verified, so they are measured against the run's start: the same
    // fingerprint as in the baseline means carried along, a different one means changed. A path
    // missing from the baseline counts as null and matches only a null state now.
    const store::Json& then = member(baseline, path.c_str());
    const store::Json then_hash =
        then.is_null() ? store::Json() : store::Json(state_fingerprint(then));
    (*now == then_hash ? carried : changed).push_back(path);
  }
  // Has to be worked out before the list is moved and cut below. Three paths over the limit give
  // 3, which lets the body still state the full number.
  result.changed_more =
      changed.size() > kListedPaths ? static_cast<std::uint32_t>(changed.size() - kListedPaths) : 0;
  result.changed = listed(std::move(changed));
  result.carried = listed(std::move(carried));
  if (cut > 0) {
    std::string note =
        fmt::format("{} the run changed were past the {} its gate kept, and were not compared.",
                    fmt::format("{} {}", cut, cut == 1 ? "file" : "files"), 500);
    if (possibly_cut == 1) {
      note += " Nor was 1 other file this commit carries, which may be one of them.";
    } else if (possibly_cut > 1) {
      note += fmt::format(" Nor were {} other files this commit carries, which may be among them.",
                          possibly_cut);
    }
    result.note = std::move(note);
  }
  // Two absent heads compare equal as nulls, so the head counts as moved only if the two sides
  // really differ.
  result.head_moved = member(*output, "head") != member(evidence->verified, "head");
  result.compared = true;
  return result;
}

}  // namespace quorvel::workflow

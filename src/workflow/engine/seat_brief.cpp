#include "workflow/engine/seat_brief.h"

#include <fmt/format.h>

#include "base/json_writer.h"
#include "workflow/engine/manifests.h"
#include "workflow/engine/project_checks.h"
#include "workflow/engine/step_result.h"
#include "workflow/stages/sensitive_paths.h"
#include "workflow/engine/vocabulary.h"

namespace quorvel::workflow::engine {
namespace {

std::string compact(const AnyJson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string user_words(const WorkflowRun& run) {
  if (run.user_turns.empty()) return {};
  std::string text =
      "\n\nUser's own words, verbatim, oldest first (the goal above is the root's summary of "
      "these; where the two differ, these win):\n";
  for (std::size_t i = 0; i < run.user_turns.size(); ++i) {
    text += fmt::format("{}. {}\n", i + 1, run.user_turns[i]);
  }
  return text;
}

std::string working_directory(const WorkflowRun& run) {
  return run.sandbox ? "/workspace" : run.workspace;
}

std::string built_app_note(const WorkflowRun& run) {
  if (!run.intake || run.intake->native_ui.value < 0.8) return {};
  return fmt::format(
      "\n\nIntake: this change can probably only be verified by a person looking at the built app "
      "({:.2f}). Put in `verification` only commands that can run here and prove what they can, "
      "and say in the contract's goal what the person checks and how; if nothing here can prove "
      "the change, return blocked and say so before a worker is paid for it.",
      run.intake->native_ui.value);
}

std::string judge_notes(const WorkflowRun& run) {
  if (run.stage != WorkflowStage::judge && run.stage != WorkflowStage::integration_judge) {
    return {};
  }
  std::string notes;
  if (run.intake && !run.intake->constraints.empty()) {
    notes += "\n\nChecklist from the user's own words (each must hold in the artifact):";
    for (const auto& item : run.intake->constraints) notes += "\n- " + item;
  }
  if (!run.accepted_paths.empty()) {
    std::string paths;
    for (const auto& path : run.accepted_paths) paths += (paths.empty() ? "" : ", ") + path;
    notes += "\n\nPaths changed outside this run and accepted by the reader on Resume, not the "
             "worker's work; judge the contract's paths and read past these: " +
             paths;
  }
  if (run.stage == WorkflowStage::judge && run.verify_reading) {
    if (run.verify_reading->overclaims.value >= 0.7) {
      notes += fmt::format(
          "\n\nIntake: the worker's summary claims a check that the verification log contradicts "
          "or never ran ({:.2f}). Read the log before the summary.",
          run.verify_reading->overclaims.value);
    }
    if (run.verify_reading->unfinished.value >= 0.7) {
      notes += fmt::format(
          "\n\nIntake: the worker's summary admits deferred, skipped or partial work ({:.2f}). "
          "Judge whether the goal is met without it.",
          run.verify_reading->unfinished.value);
    }
  }
  return notes;
}

std::size_t counted_worker_attempts(const WorkflowRun& run) {
  std::size_t count = 0;
  for (const auto& attempt : run.attempts) {
    if (attempt.stage == WorkflowStage::worker && attempt.route == run.route &&
        !contains(run.baseline_stops, attempt.id)) {
      ++count;
    }
  }
  return count;
}

bool route_has_retry_worker(const WorkflowRun& run) {
  for (const auto& attempt : run.attempts) {
    if (attempt.stage == WorkflowStage::worker && attempt.route == run.route &&
        !contains(run.baseline_stops, attempt.id) && !contains(run.reader_stops, attempt.id) &&
        !contains(run.solo_attempts, attempt.id)) {
      return true;
    }
  }
  return false;
}

std::string stage_notes(const WorkflowRun& run) {
  if (run.stage == WorkflowStage::plan && !run.solo_paths.empty()) {
    std::string paths;
    for (const auto& path : run.solo_paths) paths += (paths.empty() ? "" : ", ") + path;
    return "\n\nA solo attempt (one worker, no plan) ran first and was not enough; the acceptance "
           "gap below says why. Its changes are still in the tree (see the diff), at: " +
           paths +
           ". Plan the whole change from here: the first contract's allowed paths cover these, "
           "whether it keeps, fixes or undoes them.";
  }
  if (run.stage != WorkflowStage::worker) return {};
  if (run.solo) {
    return "\n\nSolo: there is no plan and no reviewer. Make the smallest change that satisfies "
           "the goal, in the one place it belongs, and run the repository's own tests, typecheck "
           "and lint before you finish. The project's checks, run before and after your change, "
           "are its proof; a check that passed before and fails after sends the change to the "
           "full workflow.";
  }
  if (route_has_retry_worker(run)) {
    return fmt::format(
        "\n\nThis is attempt {} on this contract. The previous attempt did not pass, and the "
        "acceptance gap below says why. Fix each point there first and keep what already works; "
        "its changes are still in the tree (see the diff).",
        counted_worker_attempts(run) + 1);
  }
  return {};
}

std::string recent_evidence(const WorkflowRun& run) {
  const bool skip_judges = (run.stage == WorkflowStage::judge ||
                            run.stage == WorkflowStage::integration_judge) &&
                           run.second_review_pending;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (auto attempt = run.attempts.rbegin(); attempt != run.attempts.rend(); ++attempt) {
    if (entries.size() == 4) break;
    if (skip_judges && (attempt->stage == WorkflowStage::judge ||
                        attempt->stage == WorkflowStage::integration_judge)) {
      continue;
    }
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (auto event = attempt->events.rbegin();
         event != attempt->events.rend() && events.size() < 8; ++event) {
      events.push_back(nlohmann::ordered_json::parse(event->dump()));
    }
    nlohmann::ordered_json entry;
    entry["stage"] = std::string(stage_word(attempt->stage));
    entry["status"] = attempt->status;
    entry["result"] = attempt->result ? nlohmann::ordered_json(*attempt->result) : nullptr;
    entry["lastEvents"] = std::move(events);
    entries.push_back(std::move(entry));
  }
  return json::write_compact(entries);
}

std::string contracts_text(const WorkflowRun& run) {
  std::string text = "[";
  for (std::size_t i = 0; i < run.contracts.size(); ++i) {
    text += (i ? "," : "") + compact_contract(run.contracts[i]);
  }
  return text + "]";
}

AnyJson baseline_value(const WorkflowRun& run, const char* key) {
  const auto* value = member(run.route_baseline, key);
  return value ? *value : AnyJson();
}

}  // namespace

std::string build_seat_brief(const WorkflowRun& run, const AnyJson& state, std::string_view diff) {
  (void)state;
  if (run.stage == WorkflowStage::analysis_plan || run.stage == WorkflowStage::research) {
    return fmt::format(
        "User goal and constraints:\n{}{}\n\nWorking directory: {}\nUse focused discovery; do not "
        "read the entire repository before assigning investigations.",
        run.goal, user_words(run), working_directory(run));
  }
  if (run.stage == WorkflowStage::synthesis) {
    AnyJson readers = AnyJson::array();
    for (const auto& attempt : run.attempts) {
      if (attempt.stage != WorkflowStage::research) continue;
      for (const auto& branch : attempt.branches) {
        readers.push_back({{"id", branch.id},
                           {"status", branch.status},
                           {"text", branch.report.value_or(branch.summary)},
                           {"title", branch.title}});
      }
    }
    return fmt::format(
        "User goal:\n{}{}\n\nInvestigation reports (partial and failed work must remain "
        "explicit):\n{}",
        run.goal, user_words(run), compact(readers));
  }
  return fmt::format(
      "User goal and constraints:\n{}{}{}{}{}\n\nContracts (active index {}):\n{}\n\nRecent "
      "evidence:\n{}\n\nCurrent acceptance gap: {}\nBaseline HEAD: {}\nDirty status: {}\nCurrent "
      "diff (untracked files may need reading):\n{}",
      run.goal, user_words(run), built_app_note(run), judge_notes(run),
      stage_notes(run) + run.evidence.brief_note, run.route, contracts_text(run),
      recent_evidence(run), run.reason.value_or("none"), compact(baseline_value(run, "head")),
      compact(baseline_value(run, "dirty_status")), diff);
}

std::string brief_note(const WorkflowRun& run, const AnyJson& state) {
  if (run.stage == WorkflowStage::critic) {
    std::optional<ReviewPolicy> reading = run.evidence.review;
    const bool worker_ran = std::any_of(run.attempts.begin(), run.attempts.end(), [&](const WorkflowAttempt& a) {
      return a.stage == WorkflowStage::worker && !contains(run.baseline_stops, a.id);
    });
    if (!reading && !worker_ran) reading = read_review_file(state);
    return reading ? stages::sensitive_paths_note(*reading, std::nullopt) : std::string();
  }
  const bool judge = run.stage == WorkflowStage::judge;
  if ((judge || run.stage == WorkflowStage::integration_judge) && run.evidence.review) {
    const auto changed = changed_inventory_paths(judge ? run.route_baseline : run.baseline, state);
    return stages::sensitive_paths_note(*run.evidence.review, changed);
  }
  return {};
}

}  // namespace quorvel::workflow::engine

/*
 * Connects the intake classifier to the permission layer, the session manager, staging and the
 * workflow host. Each of them receives a function that loads a classifier at the time of a
 * reading, through load_classifier_for, which binds it to the one decision cache. When no
 * classifier loads, the reading yields an empty optional and not an error. Background writes go
 * through a runner that install_intake_wiring sets and finish_intake_writes takes away.
 */
#include "app/intake_wiring.h"

#include "base/app_data_dir.h"
#include "harness/desk.h"
#include "projects/workspaces/workspace_registry.h"
#include "workflow/intake/card_outcomes.h"
#include "workflow/intake/classifier_config.h"
#include "workflow/intake/command_danger.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/intake/turn_outcome.h"
#include "workflow/runs/host_operations.h"

namespace quorvel::app {

std::shared_ptr<workflow::intake::DecisionCacheStatus> intake_decision_cache() {
  // The static's initialiser runs once even when several threads make the first call, so they all
  // share one cache object.
  static const auto cache = [] {
    // Without a resolvable data directory the open fails later and says so.
    auto home = app_data_dir();
    const auto dir = (home ? *home : app_data_path()) / "decision-cache";
    return std::make_shared<workflow::intake::DecisionCacheStatus>(dir);
  }();
  return cache;
}

std::optional<workflow::intake::ClassifierBackend> load_classifier_for(
    std::string_view project_path, bool allow_fallback) {
  return workflow::intake::load_intake_classifier(projects::default_workspace_env(), project_path,
                                                  allow_fallback, intake_decision_cache());
}

// Gives no reading in three cases: no classifier loads, the judgement fails, or its answer is not
// a JSON object. The caller therefore sees either an object or nothing.
decltype(permissions::DecisionServices::judge_command_danger) intake_command_judge() {
  return [](std::string_view hook, std::string_view subject, std::string_view command,
            std::string_view cwd) -> std::optional<permissions::Json> {
    const auto classifier = load_classifier_for(cwd, false);
    if (!classifier) return std::nullopt;
    auto answers = workflow::intake::judge_command_danger(*classifier, hook, subject, command, cwd);
    if (!answers || !answers->is_object()) return std::nullopt;
    // The answers pass into the permission layer's own JSON type by way of text.
    return permissions::Json::parse(answers->dump());
  };
}

session::ClassifyTurn intake_turn_classifier() {
  return [](const std::string& cwd, std::string_view session_id, std::string_view prompt,
            std::string_view reply) -> std::optional<session::TurnReading> {
    const auto classifier = load_classifier_for(cwd, true);
    if (!classifier) return std::nullopt;
    auto outcome = workflow::intake::classify_turn_outcome(*classifier, session_id, prompt, reply);
    if (!outcome) return std::nullopt;
    return session::TurnReading{outcome->outcome, outcome->confidence, outcome->calibrated};
  };
}

// Loading and judging are separate steps: the loader runs once for a directory, and the function
// it returns can then judge several batches with the same backend.
git::ClassifierLoader intake_staging_classifier() {
  return [](const std::string& cwd) -> std::optional<git::Classifier> {
    auto classifier = load_classifier_for(cwd, true);
    if (!classifier) return std::nullopt;
    // The backend is moved into the returned function, which owns it after the loader has
    // returned; for that move, classifier is not const.
    return [backend = std::move(*classifier)](const nlohmann::json& state,
                                              const nlohmann::json& questions,
                                              std::string_view hook, const std::string& subject) {
      return workflow::intake::run_judge(state, questions, hook, subject, backend);
    };
  };
}

namespace {

// Stands in for the cache without holding it: each call goes to intake_decision_cache, so the
// folder is resolved at the first snapshot or stop and not at construction. All instances reach
// the same cache.
class FirstUseCache final : public settings::IntakeDecisionCache {
 public:
  settings::DecisionCacheSnapshot snapshot() const override {
    return intake_decision_cache()->snapshot();
  }
  void stop() override { intake_decision_cache()->stop(); }
};

}  // namespace

std::shared_ptr<settings::IntakeDecisionCache> intake_settings_cache() {
  return std::make_shared<FirstUseCache>();
}

void install_intake_wiring(shell::App& app) {
  // The runner keeps a reference to the application, so the application must live until
  // finish_intake_writes replaces the runner.
  workflow::intake::set_background_runner([&app](std::move_only_function<void()> task) {
    return app.runtime().spawn(std::move(task));
  });
  harness::set_judged_card_hooks(workflow::intake::judged_card_hooks());
  // The workflow host's readings (a start's goal, the driver's judge sets)
  // may be answered by the fallback model; uncalibrated answers are marked.
  workflow::install_intake_classifier_loader(
      [](const std::string& directory) { return load_classifier_for(directory, true); });
}

// The order matters: the flush comes first, while the runner is still in place for writes already
// handed to it, and only then is the runner removed.
void finish_intake_writes() {
  workflow::intake::flush_judgement_writes_at_quit();
  // The runtime is going away: whatever is asked from now on writes in place.
  workflow::intake::set_background_runner({});
}

}  // namespace quorvel::app

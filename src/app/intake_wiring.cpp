#include "app/intake_wiring.h"

#include "base/app_data_dir.h"
#include "harness/desk.h"
#include "workflow/intake/card_outcomes.h"
#include "workflow/intake/judgement_log.h"

namespace quorvel::app {

std::shared_ptr<workflow::intake::DecisionCacheStatus> intake_decision_cache() {
  static const auto cache = [] {
    // Without a resolvable data directory the open fails later and says so.
    auto home = app_data_dir();
    const auto dir = (home ? *home : app_data_path()) / "decision-cache";
    return std::make_shared<workflow::intake::DecisionCacheStatus>(dir);
  }();
  return cache;
}

namespace {

class FirstUseCache final : public settings::IntakeDecisionCache {
 public:
  settings::DecisionCacheSnapshot snapshot() const override { return intake_decision_cache()->snapshot(); }
  void stop() override { intake_decision_cache()->stop(); }
};

}  // namespace

std::shared_ptr<settings::IntakeDecisionCache> intake_settings_cache() {
  return std::make_shared<FirstUseCache>();
}

void install_intake_wiring(shell::App& app) {
  workflow::intake::set_background_runner(
      [&app](std::move_only_function<void()> task) { return app.runtime().spawn(std::move(task)); });
  harness::set_judged_card_hooks(workflow::intake::judged_card_hooks());
}

void finish_intake_writes() {
  workflow::intake::flush_judgement_writes_at_quit();
  // The runtime is going away: whatever is asked from now on writes in place.
  workflow::intake::set_background_runner({});
}

}  // namespace quorvel::app

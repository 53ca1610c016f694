#include "session/send_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "harness/pi/rpc.h"
#include "session/turn_state.h"
#include "settings/session_model.h"

namespace quorvel::session {

std::optional<settings::Model> model_selection_from_ref(std::string_view reference) {
  if (reference.empty()) return std::nullopt;
  settings::Model model;
  model.id = std::string(reference);
  auto slash = reference.find('/');
  if (slash == std::string_view::npos) {
    model.arg = std::string(reference);
  } else {
    model.provider = std::string(reference.substr(0, slash));
    model.arg = std::string(reference.substr(slash + 1));
  }
  model.label = model.arg;
  model.fast = settings::fast_tier(model.provider, model.arg);
  if (model.fast) model.fast->unavailable = settings::is_fast_refused(model.provider, model.arg);
  return model;
}

Result<std::optional<store::Effort>> check_thinking_level(const settings::Model& model,
                                                          std::optional<store::Effort> requested) {
  auto level = requested ? requested : model.default_effort;
  if (!level) return std::optional<store::Effort>();
  bool listed = std::find(model.efforts.begin(), model.efforts.end(), *level) != model.efforts.end();
  if (*level == store::Effort::kUltra || !listed) {
    return fail(fmt::format(
        "{} does not support thinking {} in the current model catalog. Choose a supported level "
        "or Default.",
        model.id, store::effort_name(*level)));
  }
  return level;
}

namespace {

int strictness(store::PermissionMode mode) {
  switch (mode) {
    case store::PermissionMode::BypassPermissions: return 0;
    case store::PermissionMode::DontAsk: return 1;
    case store::PermissionMode::Auto: return 2;
    case store::PermissionMode::Manual: return 3;
    case store::PermissionMode::Plan: return 4;
  }
  return 2;
}

std::string refusal(std::string_view what) {
  return fmt::format(
      "Your model, effort, Fast or permission change cannot apply while {} runs in this session, "
      "so this prompt was not sent under the old settings. Wait for it to finish or stop it, then "
      "send again.",
      what);
}

}  // namespace

bool is_stricter(store::PermissionMode wanted, store::PermissionMode running) {
  return strictness(wanted) > strictness(running);
}

std::optional<std::string> settings_change_refusal(const AgentSettings& running,
                                                   const AgentSettings& wanted,
                                                   const AgentActivity& activity) {
  if (running == wanted || !activity.busy()) return std::nullopt;
  if (activity.subagent_busy) return refusal(kNamedSubagent);
  if (!activity.turn_open) return refusal(kBackgroundWork);
  if (is_stricter(wanted.permission_mode, running.permission_mode))
    return std::string(kStricterModeRefused);
  return std::nullopt;
}

std::string parse_workflow_command(std::string_view text) {
  if (!text.starts_with(pi::kWorkflowPromptPrefix)) return std::string(text);
  auto parsed = nlohmann::json::parse(text.substr(pi::kWorkflowPromptPrefix.size()), nullptr, false);
  if (parsed.is_discarded()) return std::string(text);
  if (parsed.is_object()) {
    auto goal = parsed.find("goal");
    if (goal != parsed.end() && goal->is_string()) return goal->get<std::string>();
  }
  return "Resume orchestration";
}

std::string session_title(std::string_view text) {
  std::string shown = parse_workflow_command(text);
  std::string title(text::trim(shown));
  std::replace(title.begin(), title.end(), '\n', ' ');
  return truncate_with_ellipsis(title, 60);
}

bool execution_environment_differs(const events::HarnessKind& a, const events::HarnessKind& b) {
  return a.text() != b.text();
}

}  // namespace quorvel::session

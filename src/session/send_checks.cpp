/*
 * Decides what a send may do before a prompt goes to an agent, and rewrites workflow commands into
 * one form. The settings checks compare the wanted model, effort and mode with what the model
 * lists or the running agent has, and answer with a refusal sentence where they do not fit. The
 * workflow functions work in two directions: one turns typed text into the command word plus JSON,
 * the other gets the readable goal back out of a prefixed prompt for display and titles. Nothing
 * here keeps state between calls.
 */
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
  // Only the first slash splits: "a/b/c" gives provider "a" and arg "b/c". Without a slash the
  // whole reference becomes the arg and the provider keeps its default.
  auto slash = reference.find('/');
  if (slash == std::string_view::npos) {
    model.arg = std::string(reference);
  } else {
    model.provider = std::string(reference.substr(0, slash));
    model.arg = std::string(reference.substr(slash + 1));
  }
  model.label = model.arg;
  // Looked up only after provider and arg are set, as both are the key. The refusal mark is added
  // only when the table has a fast tier for them.
  model.fast = settings::fast_tier(model.provider, model.arg);
  if (model.fast) model.fast->unavailable = settings::is_fast_refused(model.provider, model.arg);
  return model;
}

Result<std::optional<store::Effort>> check_thinking_level(const settings::Model& model,
                                                          std::optional<store::Effort> requested) {
  auto level = requested ? requested : model.default_effort;
  // With neither a requested level nor a default there is nothing to check, and the empty result
  // counts as success.
  if (!level) return std::optional<store::Effort>();
  bool listed =
      std::find(model.efforts.begin(), model.efforts.end(), *level) != model.efforts.end();
  // Ultra is refused even when the model lists it. A default goes through the same test as a
  // requested level, so a default missing from efforts fails too.
  if (*level == store::Effort::kUltra || !listed) {
    return fail(fmt::format(
        "{} does not support thinking {} in the current model catalog. Choose a supported level "
        "or Default.",
        model.id, store::effort_name(*level)));
  }
  return level;
}

namespace {

// The numbers serve only for comparison: going from kAuto (2) to kPlan (4) is stricter, from
// kManual (3) to kAuto (2) is not. The final return ranks a value outside the enum like kAuto.
int strictness(store::PermissionMode mode) {
  switch (mode) {
    case store::PermissionMode::kBypassPermissions:
      return 0;
    case store::PermissionMode::kDontAsk:
      return 1;
    case store::PermissionMode::kAuto:
      return 2;
    case store::PermissionMode::kManual:
      return 3;
    case store::PermissionMode::kPlan:
      return 4;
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
  // Equal settings or an idle agent need no refusal. The order below matters: a busy subagent
  // refuses even while a turn is open, and without an open turn only running jobs can be left as
  // the reason. Inside an open turn just a stricter mode is refused, so a changed model or a
  // looser mode passes.
  if (running == wanted || !activity.busy()) return std::nullopt;
  if (activity.subagent_busy) return refusal(kNamedSubagent);
  if (!activity.turn_open) return refusal(kBackgroundWork);
  if (is_stricter(wanted.permission_mode, running.permission_mode))
    return std::string(kStricterModeRefused);
  return std::nullopt;
}

namespace {

constexpr std::string_view kWorkflowWord = "/quorvel-workflow";
constexpr std::string_view kUseWorkflow = "Use /quorvel-workflow <workflow> <goal>";

// The byte offset of the first white-space character, or npos.
std::size_t first_space(std::string_view utf8) {
  for (std::size_t at = 0; at < utf8.size();) {
    char32_t c = 0;
    std::size_t length = text::decode(utf8, at, c);
    if (text::is_whitespace(c)) return at;
    // A decode length of zero still advances one byte, otherwise the loop would never end.
    at += length == 0 ? 1 : length;
  }
  return std::string_view::npos;
}

bool is_text(const nlohmann::json& value, std::string_view key) {
  auto found = value.find(key);
  return found != value.end() && found->is_string();
}

}  // namespace

Result<std::optional<std::string>> normalise_workflow_command(
    std::string_view prompt, const LaunchStartReader& read_launch_start) {
  if (!prompt.starts_with(kWorkflowWord) || !text::is_valid_utf8(prompt))
    return std::optional<std::string>();
  std::string_view after = prompt.substr(kWorkflowWord.size());
  // The command word must end the prompt or be followed by white space, so "/quorvel-workflows x"
  // stays an ordinary prompt.
  if (!after.empty() && first_space(after) != 0) return std::optional<std::string>();
  std::string_view rest = text::trim(after);
  if (rest.empty()) return fail(std::string(kUseWorkflow));
  nlohmann::json value;
  if (rest.starts_with('{')) {
    try {
      value = nlohmann::json::parse(rest);
    } catch (const nlohmann::json::parse_error& error) {
      return fail(Error::with_cause(
          "Workflow command needs valid JSON or a workflow name followed by a goal",
          Error::message(error.what())));
    }
  } else {
    auto split = first_space(rest);
    if (split == std::string_view::npos) return fail(std::string(kUseWorkflow));
    auto goal = text::trim(rest.substr(split));
    if (goal.empty()) return fail("A workflow command needs a goal");
    // "/quorvel-workflow build fix the tests" gives workflow "build" and goal "fix the tests".
    // Only the first white space splits, so the goal keeps its inner spacing.
    value = {{"workflow", std::string(rest.substr(0, split))}, {"goal", std::string(goal)}};
  }
  // The launch form as the engine reads it, else the resume form; the value
  // written stays the one given.
  std::optional<LaunchFields> launch;
  if (read_launch_start) {
    // A reader's failure is not reported here: the value may still be a resume object, which is
    // tried next.
    if (auto read = read_launch_start(value)) launch = std::move(*read);
  }
  const bool resume = !launch && value.is_object() && is_text(value, "runId");
  if (!launch && !resume)
    return fail(
        "A workflow command needs a goal and optionally a workflow name, or a runId to resume");
  // The launch form wins when an object reads as both, and its fields are checked after the reader
  // has applied its defaults.
  if (launch) {
    if (text::trim(launch->workflow).empty() || text::trim(launch->goal).empty())
      return fail("A workflow command needs a workflow name and a non-empty goal");
  } else if (text::trim(value["runId"].get<std::string>()).empty()) {
    return fail("A workflow resume needs a runId");
  }
  return std::optional<std::string>(std::string(kWorkflowWord) + " " + value.dump());
}

std::string parse_workflow_command(std::string_view text) {
  if (!text.starts_with(pi::kWorkflowPromptPrefix)) return std::string(text);
  // Parsing with exceptions off yields a discarded value on bad JSON, and the text is then shown
  // unchanged.
  auto parsed =
      nlohmann::json::parse(text.substr(pi::kWorkflowPromptPrefix.size()), nullptr, false);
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
  // Trimming comes first, so line feeds at the ends vanish and only inner ones become spaces.
  std::replace(title.begin(), title.end(), '\n', ' ');
  return truncate_with_ellipsis(title, 60);
}

bool execution_environment_differs(const events::HarnessKind& a, const events::HarnessKind& b) {
  return a.text() != b.text();
}

std::string harness_display_name(const events::HarnessKind& harness) {
  if (harness.is_pi()) return "pi";
  if (harness.is_pi_sandbox()) return "Sandbox";
  return std::string(harness.text());
}

}  // namespace quorvel::session

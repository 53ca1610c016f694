/*
 * Picks workflows out of the roster and words the refusal for one that cannot start. Names are
 * compared exactly, so a requested name has to go through start_workflow_name before it is looked
 * up. runnable_workflows tests the same two conditions that workflow_start_blocker turns into
 * sentences: enabled, and no provider without a sign-in. No state is kept, and results are copies
 * that do not depend on the roster's lifetime.
 */
#include "workflow/runs/start_blockers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"

namespace quorvel::workflow {

std::string start_workflow_name(std::optional<std::string_view> requested) {
  const std::string_view name = requested ? text::trim(*requested) : std::string_view();
  return name.empty() ? std::string("default") : std::string(name);
}

// Nullopt means either that the entry can start or that no entry has this name, so the caller must
// settle unknown names itself. The first entry with the name decides, and being turned off is
// reported ahead of a missing sign-in.
std::optional<std::string> workflow_start_blocker(const std::vector<RosterEntry>& roster,
                                                  std::string_view name) {
  for (const auto& entry : roster) {
    if (entry.spec.name != name) continue;
    if (!entry.enabled) {
      return fmt::format(
          "{} is turned off. Switch it on in the Workflows tab of the Workflows view "
          "(Ctrl+Shift+F), then start it again.",
          entry.spec.title);
    }
    if (entry.providers_lacking_sign_in.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& provider : entry.providers_lacking_sign_in) {
      names.push_back(provider_display_name(provider));
    }
    return fmt::format("{} needs a sign-in or API key for {} before it can start.",
                       entry.spec.title, fmt::join(names, ", "));
  }
  return std::nullopt;
}

std::vector<WorkflowSpec> runnable_workflows(const std::vector<RosterEntry>& roster) {
  std::vector<WorkflowSpec> kept;
  for (const auto& entry : roster) {
    if (entry.enabled && entry.providers_lacking_sign_in.empty()) kept.push_back(entry.spec);
  }
  return kept;
}

// Only the armed flag and the root seat are looked at, not enabled or sign-ins. An absent or empty
// session model matches nothing.
std::vector<WorkflowSpec> armed_workflows_for_model(const std::vector<RosterEntry>& roster,
                                                    const std::optional<std::string>& model) {
  std::vector<WorkflowSpec> kept;
  if (!model || model->empty()) return kept;
  for (const auto& entry : roster) {
    if (!entry.armed) continue;
    if (fmt::format("{}/{}", entry.spec.root.provider, entry.spec.root.model) == *model) {
      kept.push_back(entry.spec);
    }
  }
  return kept;
}

// An id outside the table is shown unchanged.
std::string provider_display_name(std::string_view provider) {
  struct Name {
    std::string_view id, shown;
  };
  static constexpr Name kNames[] = {
      {"anthropic", "Anthropic"}, {"openai", "OpenAI"}, {"openai-codex", "OpenAI"},
      {"google", "Gemini"},       {"xai", "xAI"},       {"openrouter", "OpenRouter"},
      {"meta", "Muse"},
  };
  for (const auto& name : kNames) {
    if (name.id == provider) return std::string(name.shown);
  }
  return std::string(provider);
}

}  // namespace quorvel::workflow

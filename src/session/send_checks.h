// The checks a send makes before it reaches an agent: the model a reference
// names when the catalogue has no row for it, the thinking level the model
// allows, whether a running agent may take a prompt under changed settings,
// and the title of a new session.
//
// Threads: pure functions (the fast tier table is read-only; the refusal list
// has its own lock).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "settings/agent_providers.h"
#include "store/effort.h"
#include "store/session_index_item.h"

namespace quorvel::session {

inline constexpr std::string_view kNamedSubagent = "a named subagent";
inline constexpr std::string_view kBackgroundWork = "background work";
inline constexpr std::string_view kStricterModeRefused =
    "Your stricter permission mode cannot apply while a turn runs in this session, so this "
    "prompt was not sent under the old mode. Wait for the turn to finish or stop it, then send "
    "again.";

// The model of a "provider/model" reference without a catalogue row: split
// at the first "/", no thinking levels, the fast tier of the table (marked
// unavailable when refused in this run). None for the empty reference.
std::optional<settings::Model> model_selection_from_ref(std::string_view reference);

// The requested level, else the model's default; ultra and levels the model
// does not list are refused.
Result<std::optional<store::Effort>> check_thinking_level(const settings::Model& model,
                                                          std::optional<store::Effort> requested);

// What a running agent was started with, or what a send asks for.
struct AgentSettings {
  std::string model;
  std::optional<store::Effort> thinking;
  store::PermissionMode permission_mode = store::PermissionMode::kAuto;
  bool fast = false;
  bool operator==(const AgentSettings&) const = default;
};

// The running agent's activity as the send saw it.
struct AgentActivity {
  bool turn_open = false;
  bool subagent_busy = false;
  bool jobs_running = false;
  bool busy() const { return turn_open || subagent_busy || jobs_running; }
};

// Whether `wanted` may go to an agent kept with `running`: the refusal
// sentence, or none. A prompt that joins an open turn runs under the old
// settings, so a stricter permission mode is refused rather than quietly
// not applied.
std::optional<std::string> settings_change_refusal(const AgentSettings& running,
                                                   const AgentSettings& wanted,
                                                   const AgentActivity& activity);

// plan is the strictest, bypassPermissions the least strict.
bool is_stricter(store::PermissionMode wanted, store::PermissionMode running);

// The launch form of a workflow launch input as the workflow engine reads
// it, its defaults applied: the workflow's name and the goal.
struct LaunchFields {
  std::string workflow;
  std::string goal;
};
// The engine's reader of the launch form; fails on a value that is none.
using LaunchStartReader = std::function<Result<LaunchFields>(const nlohmann::json& value)>;

// A prompt that starts or resumes a workflow ("/quorvel-workflow" and a
// workflow name and goal, or a JSON launch or resume object) in its one
// form: the command word, one space and the object as compact JSON with
// sorted keys. None for an ordinary prompt; a command that does not read
// fails with the sentence the user sees. The launch form is read with
// `read_launch_start`; without one only the resume form reads.
Result<std::optional<std::string>> normalise_workflow_command(
    std::string_view prompt, const LaunchStartReader& read_launch_start);

// What people see of a prompt: a workflow command's goal ("Resume
// orchestration" without one), any other text unchanged.
std::string parse_workflow_command(std::string_view text);

// The title of a new session: trimmed, line feeds as spaces, at most 60
// characters and "…".
std::string session_title(std::string_view text);

bool execution_environment_differs(const events::HarnessKind& a, const events::HarnessKind& b);

// "pi", "Sandbox", or the harness's own name.
std::string harness_display_name(const events::HarnessKind& harness);

}  // namespace quorvel::session

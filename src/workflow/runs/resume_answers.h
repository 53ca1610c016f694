// Sentences and rules of a start refused for a held checkout and of a
// resume: the holder of the checkout with its age, the limit choice a resume
// carries, whether the user's last message is exactly that choice, and
// whether a new executor may adopt a run.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "workflow/records/workflow_run.h"

namespace quorvel::workflow {

inline constexpr std::string_view kPausedForChoice =
    "quorvel did not resume the workflow: it is paused for the user's choice, because its readers "
    "spent their shared pool or run time. If the user has answered in chat, call workflow again "
    "with runId, limitChoice \"extend\" (more tokens or time; the unfinished readers resume where "
    "they stopped; \"resume\", \"continue\" or \"keep going\" mean this) or \"synthesize\" "
    "(answer now from what the readers found), and userChoice quoting the user's own words. If "
    "the user has not answered, ask them, or point them to \"Continue with … more\" or \"Write "
    "the answer now\" on the run in Workflows. Never choose for them.";
inline constexpr std::string_view kChoiceNotTheAnswer =
    "quorvel did not resume the workflow: userChoice must quote the user's answer to this pause, "
    "and their last message must be that answer alone: one choice, with no question, condition, "
    "refusal or other request in it. It is not. Ask the user which they want, or point them to "
    "\"Continue with … more\" or \"Write the answer now\" on the run in Workflows. Never choose "
    "for them.";
inline constexpr std::string_view kAdoptFirst =
    "Resume or reconcile this workflow before adopting an executor";

enum class HolderState { running, paused, cancelling };

// The active run that holds a checkout a start wanted.
struct WorktreeOwned {
  std::string run_id;
  std::string session_id;
  std::string title;
  std::string workflow;
  HolderState status = HolderState::running;
  std::uint64_t updated_at = 0;
};

std::string describe_checkout_holder(const WorktreeOwned& holder,
                                     const std::optional<std::string>& task_title,
                                     std::uint64_t now_ms);

struct LimitChoice {
  std::string choice;       // "extend" or "synthesize"
  std::string user_choice;  // trimmed
};
// None when the request carries no choice; the refusal sentence when it
// carries an unusable one.
std::variant<std::monostate, LimitChoice, std::string> parse_limit_choice(
    const nlohmann::json& request);

bool user_answer_is_choice(std::string_view user_choice, std::string_view last_message,
                           std::string_view choice);

std::optional<std::string> check_executor_adoption(const WorkflowRun& run);

// Milliseconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.fff…]Z" (day 1 to
// 31 in any month, seconds up to 60), or none.
std::optional<std::uint64_t> parse_event_time(std::string_view text);

}  // namespace quorvel::workflow

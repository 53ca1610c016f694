// Continuing a cloud task on this machine: the sandbox side of
// `cloud_handoff`. The session must be a cloud task whose agent is not
// working; its sandbox is refreshed, its branch prepared in the project
// (without the changes that must not be trusted), the prompt written from
// the conversation with every sandbox text marked as data, and a running
// task paused afterwards.
//
// Threads: blocks (worker threads); takes the session's lock only through
// the actions it runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "events/agent_event.h"
#include "git/change_lock.h"
#include "session/sandbox/actions/sandbox_actions.h"
#include "session/sandbox_session_commands.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kHandOffAgentWorking =
    "Wait for the cloud task to finish, or stop it, before continuing on this computer";
inline constexpr std::string_view kHandOffNoPrompt = "This task has no prompt to carry on";

// One turn of the cloud task's conversation.
struct HandOffTurn {
  std::string request;
  std::optional<std::string> answer;
  friend bool operator==(const HandOffTurn&, const HandOffTurn&) = default;
};

// The turns of the main agent's events: a typed user message opens one, a
// reply that is not blank becomes its answer.
std::vector<HandOffTurn> hand_off_turns(const std::vector<events::AgentEvent>& events);

// Trimmed; beyond `n` characters its first `n` and "…".
std::string clip_prompt_text(std::string_view text, std::size_t n);
// "&", "<" and ">" as "&amp;", "&lt;" and "&gt;".
std::string escape_prompt_text(std::string_view text);

// What the branch preparation gave.
struct PreparedHandOffBranch {
  std::optional<std::string> branch{};
  // Paths whose changes were left out.
  std::vector<std::string> left_out{};
};

struct HandOffPromptInputs {
  std::string title;
  // The summary's branch; written only when the preparation gave a branch.
  std::optional<std::string> summary_branch;
  PreparedHandOffBranch prepared;
  std::vector<HandOffTurn> turns;  // at least one
};
std::string hand_off_prompt(const HandOffPromptInputs& inputs);

struct HandOffServices {
  SandboxActionServices actions;
  std::function<std::shared_ptr<session::SessionManager>()> manager;
  // Prepares the task's branch in the project from its start commit and,
  // when given, the reviewed base and head.
  std::function<Result<PreparedHandOffBranch>(
      std::string_view session_id, std::string_view start_commit,
      const std::optional<std::pair<std::string, std::string>>& reviewed)>
      prepare_branch;
};

// The preparation that builds "{sandbox branch}-local" in the session's
// project (`build_handoff_branch`), holding `change_lock` when given.
std::function<Result<PreparedHandOffBranch>(
    std::string_view session_id, std::string_view start_commit,
    const std::optional<std::pair<std::string, std::string>>& reviewed)>
handoff_branch_preparation(git::ChangeLock* change_lock);

Result<session::CloudHandOff> hand_off_cloud_task(const HandOffServices& services,
                                                  std::string_view session_id,
                                                  const std::optional<std::string>& reviewed_base,
                                                  const std::optional<std::string>& reviewed_head);

// `inner` whose cloud turns' follow-ups (the checkpoint of a running task,
// the task's phase, an explicit checkpoint and the sandbox view) go to the
// installed cloud services, each checkpoint under the session's sandbox
// operations lock.
std::shared_ptr<session::CloudSandbox> with_turn_checkpoints(
    std::shared_ptr<session::CloudSandbox> inner);

// `inner` with its hand-off done here.
std::shared_ptr<session::CloudSandbox> with_cloud_hand_off(
    std::shared_ptr<session::CloudSandbox> inner, HandOffServices services);

}  // namespace quorvel::sandbox

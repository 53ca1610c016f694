// The event mapper: turns the `PiEvent`s of one stream (one `pi` child, or
// one cloud agent link) into the session's stored agent events. It sums up
// a turn (stop reason and usage of the latest answer, usage of all answers),
// gives each streamed answer a message id, pairs tool starts and ends,
// follows the agent tool's subagents and the workflow tool's synthesis
// (harness/pi/relays.h), recognises reads of workflow skill files, and turns
// a failed turn's error into a sign-in hint (harness/pi/sign_in.h).
//
//   PiEventMapper mapper(inputs);                  // when the stream starts
//   std::vector<events::AgentEvent> out;
//   for each line that is a PiEvent other than a response, an extension
//   request or Unknown:
//     out.clear();
//     map_pi_event(mapper, std::move(event), out); // in storing order
//
// Threads: a mapper belongs to one stream and is used by that stream's
// reader thread alone, one event at a time. The sequence counter and the
// context-window cell are shared with other threads and only read and
// incremented atomically; the stamps object must allow calls from the
// reader thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "events/agent_event.h"
#include "harness/pi/pi_event.h"

namespace quorvel::pi {

// Ids and times of new events: version-7 UUIDs and `now_iso8601`, or fixed
// ones in tests.
class EventStamps {
 public:
  virtual ~EventStamps() = default;
  virtual std::string new_id() = 0;
  virtual std::string now() = 0;
};
std::shared_ptr<EventStamps> real_event_stamps();

struct MapperInputs {
  std::string session_id;
  // The session's next event sequence number, shared with every other
  // producer of the session's events.
  std::shared_ptr<std::atomic<std::uint64_t>> sequence;
  // The current context window's size in tokens, 0 while unknown.
  std::shared_ptr<std::atomic<std::uint64_t>> context_window;
  // "provider/model" the child was started with.
  std::optional<std::string> started_model;
  // Workflow name -> "provider/model" of its root seat.
  std::map<std::string, std::string> workflow_root_models;
  // Null: the real ones.
  std::shared_ptr<EventStamps> stamps;
};

struct WorkflowArm {
  std::string workflow;
  std::string root_model;
  bool armed = false;
};

// The per-stream state. Members are public for the relays; nothing outside
// this folder should touch them.
struct PiEventMapper {
  explicit PiEventMapper(MapperInputs inputs);

  std::string session_id;
  std::shared_ptr<std::atomic<std::uint64_t>> sequence;
  std::shared_ptr<std::atomic<std::uint64_t>> context_window;
  std::shared_ptr<EventStamps> stamps;
  std::map<std::string, std::string> workflow_root_models;

  std::optional<events::Usage> latest_usage;
  std::optional<events::Usage> turn_usage;
  std::optional<std::string> current_message_id;
  std::optional<std::string> model;
  // The workflow synthesis message: (message id, text streamed so far).
  std::optional<std::pair<std::string, std::string>> synthesis_message;
  // The collapsed text of the last workflow answer shown, to hide its echo.
  std::optional<std::string> final_answer_text;
  // (stop reason, error message) of the latest answer.
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> last_stop;
  // Agent tool calls that started and have not ended, with their labels.
  std::unordered_map<std::string, std::optional<std::string>> subagent_labels;
  std::unordered_map<std::string, WorkflowArm> pending_workflow_arms;
  bool window_restarted = false;
  // pi set out to retry a request whose credentials the provider refused:
  // the retry is to be cancelled ("abort_retry"), since it cannot succeed.
  bool retry_refused = false;

  // A new event of the session's own agent: fresh id, the next sequence
  // number, the current time, harness "pi".
  events::AgentEvent new_event(events::AgentEventPayload payload);
  // The same, attributed to the subagent of an agent tool call.
  events::AgentEvent new_subagent_event(events::AgentEventPayload payload,
                                        const std::string& tool_call_id);
  std::string new_message_id() { return stamps->new_id(); }
};

// Appends the agent events `event` stands for to `out`, in storing order.
// Never fails: pieces it cannot use are skipped.
void map_pi_event(PiEventMapper& mapper, PiEvent event, std::vector<events::AgentEvent>& out);
std::vector<events::AgentEvent> map_pi_event(PiEventMapper& mapper, PiEvent event);

// The kind of a tool by its exact name.
events::ToolKind tool_kind_of(std::string_view tool_name);

// A read of "<dir ending in .agents/skills>/quorvel-<workflow>/SKILL.md":
// the workflow, its root model and whether the session runs on it.
std::optional<WorkflowArm> workflow_skill_read(const PiEventMapper& mapper, std::string_view path);

}  // namespace quorvel::pi

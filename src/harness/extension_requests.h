// The host's answer to every user-interface request of the extension inside
// a session's `pi`. The router tries, in order: a plain workspace-corpus
// query (a finding proposed to the workspace only when this session's
// permission decision allowed that very call, once), a signed control envelope (workflow, workspace
// memory and the notices: context breakdown, subagent registry, background jobs, fast-mode refusal,
// sign-in, subagent control results), a signed permission request (decided by the permission
// policy, or put to the user as a card), the answer to an envelope that could not be verified, a
// notice about MCP servers, a dialog put to the user as a question, and the cosmetic calls that
// need nothing. What none of them takes is left to the line handler, which records it as
// unsupported and answers it as cancelled.
//
// Every start of a session's agent gets a new key, given to the child
// through its launch (a 0600 file) and to this start's router:
//
//   std::string key = make_session_key();
//   launch_request.bridge_key = key;                    // spawn_local_pi
//   router_options.control_key = key;
//   router_options.permissions = *spawned.permission_context;
//   auto router = ExtensionRouter::create(runtime, std::move(router_options));
//   router->install(agent_options);                     // before LocalAgent::start
//   ... answer_question_dialog / respond_permission_card (harness/desk.h)
//
// Threads: `handle` runs on the connection's event-loop thread, one request
// at a time (the control state needs no lock). Permission decisions run as
// tasks on the runtime beside it; a card's reminder and refusal are timers
// on the runtime's clock. Lock order: the permission origins, then the
// desk's pending dialogs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "events/agent_event.h"
#include "harness/agent_lines.h"
#include "harness/control_envelope.h"
#include "harness/desk.h"
#include "harness/local_agent.h"
#include "harness/local_start.h"
#include "harness/workflow_hooks.h"
#include "permissions/decision.h"
#include "platform/runtime/runtime.h"

namespace quorvel::harness {

inline constexpr std::chrono::seconds kCardReminderDelay{14'400};
inline constexpr std::chrono::seconds kCardRefusalDelay{86'400};
inline constexpr std::string_view kCardReminderText =
    "A permission card has waited 4 hours for an answer. It is refused if nobody answers within "
    "24 hours of being asked.";
inline constexpr std::string_view kCardRefusalReason =
    "nobody answered its permission card for 24 hours, so it was refused. Say what you needed the "
    "call for and stop there";
inline constexpr std::string_view kCardRefusalLabel = "Refused after 24 hours unanswered";
inline constexpr std::string_view kFastRefusedNotice =
    "Fast isn't available on this account; running at standard speed";
inline constexpr std::string_view kCorpusTooLong =
    "quorvel refused this workspace_corpus call: its arguments run past 32 KB, more than the "
    "workspace index takes. Send a shorter call; a finding's statement is at most 2,000 "
    "characters.";
inline constexpr std::string_view kCorpusFindingUnapproved =
    "quorvel refused this workspace_corpus call: no approval in this session covers this finding. "
    "Each approval lets one finding through, with exactly the arguments that were approved.";
// Findings allowed and not yet proposed that a router keeps.
inline constexpr std::size_t kAllowedFindingsKept = 16;
inline constexpr std::string_view kCorpusUnavailable =
    "Workspace corpus unavailable: this session has no workspace index service.";
inline constexpr std::string_view kWorkflowUnavailable =
    "Workflow control is not available in this session.";
inline constexpr std::string_view kMemoryUnavailable =
    "Workspace memory is not available in this session.";
inline constexpr std::string_view kLinkServiceUnavailable =
    "This session has no agent link to serve.";
inline constexpr std::size_t kMcpNoticeChars = 500;

// A permission request of the extension: the policy's request and the id
// the answer must repeat.
struct ExtensionPermissionRequest {
  std::string request_id;
  permissions::PermissionRequest request;
};

// Readers of the verified notices: nothing means the notice is dropped.
std::optional<events::ContextBreakdown> read_context_breakdown(
    const pi::JsonValue& payload, const std::optional<std::string>& host_model);
std::optional<events::SubagentRegistryEntry> read_registry_notice(const pi::JsonValue& payload);
std::optional<events::BackgroundJobEntry> read_job_notice(const pi::JsonValue& payload);
std::optional<events::payload::SignInNotice> read_sign_in_notice(const pi::JsonValue& payload);
// The context features the extension supplies (a "context_features" notice,
// "v" 1): the well-formed host feature keys of the start state it names
// ("nativeContextWindows", "activeTools", "contextPolicyCount",
// "contextPolicyConfigurable", "contextWindowState"), nothing else.
std::optional<pi::JsonValue> read_context_features(const pi::JsonValue& payload);
std::optional<ExtensionPermissionRequest> read_permission_request(
    const pi::event::ExtensionUiRequest& request, const pi::JsonValue& payload);
// The pending dialog and the "questions_asked" payload of a dialog request;
// nothing for a method other than select, input, editor and confirm.
std::optional<std::pair<PendingDialog, events::payload::QuestionsAsked>> question_from_request(
    const pi::event::ExtensionUiRequest& request);
// The agent's answer to a blocked call: "Blocked: quorvel blocked {tool}:
// {reason}." (the reason trimmed; the prefix and the full stop only when
// missing).
std::string blocked_answer_text(std::string_view tool, std::string_view reason);
// 32 hexadecimal digits, the hyphenated form, in braces, or as a URN.
bool reads_as_uuid(std::string_view text);

// What the router asks of the areas above the harness. Each may be empty;
// the request is then answered as unavailable (or, for the fast refusal,
// only the notice is recorded). Tasks answer `pi` themselves through the
// connection they are given, from any thread.
struct ExtensionServices {
  std::function<void(pi::JsonValue query, std::string request_id,
                     std::shared_ptr<PiConnection> connection)>
      serve_workspace_corpus;
  // Only a verified envelope's payload reaches the workflow executor.
  std::function<void(VerifiedPayload payload, std::string request_id,
                     std::shared_ptr<PiConnection> connection)>
      serve_workflow;
  std::function<void(pi::JsonValue payload, std::string request_id,
                     std::shared_ptr<PiConnection> connection)>
      serve_workspace_memory;
  // Records the refusal, turns the session's Fast off (runs on the loop).
  std::function<void(std::string provider, std::string model)> fast_refused;
  // What a cloud session's agent link asks of this machine (a lent sign-in,
  // the current task token, a tool that reads this machine's files); only
  // the link signs with the session's key, never the cloud agent.
  std::function<void(VerifiedPayload payload, std::string request_id,
                     std::shared_ptr<PiConnection> connection)>
      serve_link_service;
};

struct ExtensionRouterOptions {
  std::string session_id;
  // This start's control key; the launch gives the same key to the child.
  std::string control_key;
  permissions::PermissionContext permissions;
  // The session runs in a sandbox: its cards offer once or deny only.
  bool sandboxed = false;
  // The agent runs in a cloud task, whose workflow drivers run there: they
  // are not recorded, so this connection's end disconnects none of them.
  bool remote = false;
  permissions::DecisionServices decision_services = permissions::default_decision_services();
  // The policy; `decide_tool_permission` with the services above when empty.
  std::function<permissions::PermissionVerdict(const permissions::PermissionContext&,
                                               const permissions::PermissionRequest&)>
      decide;
  ExtensionServices services;
  // The session's agent events and sequence counter; `install` shares them
  // with the agent's options when those have none. `record_event` (the
  // agent's `record_host_event` by default) takes the events of answers.
  AgentEventSink on_agent_event;
  std::function<Result<void>(events::AgentEvent event)> record_event;
  std::shared_ptr<std::atomic<std::uint64_t>> sequence;
  // What the end of the child lets go of; empty: the installed hooks.
  std::shared_ptr<const WorkflowHooks> workflow;
};

class ExtensionRouter : public std::enable_shared_from_this<ExtensionRouter> {
 public:
  static std::shared_ptr<ExtensionRouter> create(runtime::Runtime& runtime,
                                                 ExtensionRouterOptions options);
  ~ExtensionRouter();
  ExtensionRouter(const ExtensionRouter&) = delete;
  ExtensionRouter& operator=(const ExtensionRouter&) = delete;

  // Plugs the router into a local agent's options: the request handler, the
  // desk registration once the connection exists, and the desk's closing and
  // the release of the child's state at the end of the loop. Shares the event sink and sequence
  // counter, so call it once the options hold the session's.
  void install(LocalAgentOptions& options);

  // Registers the session's desk for this connection (done by `install`).
  void connect(std::shared_ptr<PiConnection> connection);
  // True when the request was taken (answered, recorded or started).
  bool handle(const pi::event::ExtensionUiRequest& request, const ExtensionRequestContext& context);
  // The end of the child's loop: the desk closes (under its lock, so no card
  // registers afterwards), its dialogs are retired, and the card timers stop.
  void close_dialogs();
  // Once the child is gone: every workflow scope it used is retired (errors
  // dropped), every driver's executor disconnected ("workflow recovery: {}"
  // on failure), "workflow_changed" told for the session, and the subagent
  // and background job lists it fed reset.
  void release_child_state();

  const std::shared_ptr<Desk>& desk() const { return desk_; }
  // The workflow scopes and drivers this connection used.
  std::set<std::string> workflow_scopes() const;
  std::set<std::string> workflow_drivers() const;

 private:
  struct Origins {
    std::map<std::pair<std::string, std::string>, std::string> by_call;
    std::set<std::string> deciding;
  };

  ExtensionRouter(runtime::Runtime& runtime, ExtensionRouterOptions options);
  bool route_corpus(const pi::event::ExtensionUiRequest& request);
  void route_payload(const pi::event::ExtensionUiRequest& request, VerifiedPayload payload,
                     const ExtensionRequestContext& context);
  bool route_permission(const pi::event::ExtensionUiRequest& request, const pi::JsonValue& payload);
  void withdraw_permission(const pi::JsonValue& payload);
  void decide(ExtensionPermissionRequest request);
  void schedule_card_check(const std::string& request_id, std::chrono::seconds delay,
                           bool reminder);
  void card_check(const std::string& request_id, bool reminder);
  void prune_origins();
  void answer(const std::string& request_id, std::string_view value);
  void allow_finding(std::string arguments);
  bool take_allowed_finding(const std::string& arguments);
  void send_event(events::AgentEventPayload payload);

  runtime::Runtime& runtime_;
  ExtensionRouterOptions options_;
  ControlState control_;  // the event loop's alone
  std::shared_ptr<Desk> desk_;
  std::uint64_t generation_ = 0;
  bool registry_seen_ = false;  // the event loop's alone
  bool jobs_seen_ = false;      // the event loop's alone
  std::shared_ptr<PiConnection> connection_;

  std::mutex origins_mutex_;
  Origins origins_;  // guarded by origins_mutex_

  mutable std::mutex state_mutex_;
  std::set<std::string> scopes_;                  // guarded by state_mutex_
  std::set<std::string> drivers_;                 // guarded by state_mutex_
  std::map<std::string, runtime::Timer> timers_;  // guarded by state_mutex_
  bool closed_ = false;                           // guarded by state_mutex_
  // The arguments of findings the permission decision allowed, oldest first.
  std::deque<std::string> allowed_findings_;  // guarded by state_mutex_
};

// A session's local agent started with its extension-request router: this
// start's control key goes to the launch (`bridge_key`) and to the router,
// which takes the launch's permission context unless `router_options`
// brings one, and is plugged into the agent's options before the child
// starts. The router lives as long as the agent's event loop.
struct RoutedLocalAgent {
  StartedLocalAgent started;
  std::shared_ptr<ExtensionRouter> router;
};
Result<RoutedLocalAgent> start_routed_local_agent(runtime::Runtime& runtime,
                                                  LocalLaunchRequest request,
                                                  LocalAgentOptions options, SessionStart start,
                                                  ExtensionRouterOptions router_options,
                                                  const LaunchSources& sources = {});

}  // namespace quorvel::harness

// The sessions of this process: which have a running agent, one lock per
// session that serialises its sends and stops, the send fences that let a
// stop or an interrupt refuse every send accepted before it, each live
// agent's turn state and its queue of follow-ups.
//
// A send creates the session's index row when it is new, starts its agent
// when it has none or when its settings no longer fit an idle agent (in the
// row's working directory), and delivers the prompt; a prompt that comes
// while a turn runs waits in the queue and is delivered when a tool call
// starts or ends or the turn ends. Every event the agent streams is handled
// in order: folded into the turn state, emitted as "agent_event" and, unless
// it is a live-only kind (deltas, usage, context breakdowns, dialogs),
// appended to the session's log; a turn's start and end set the row's
// status and emit "session_status".
//
// Fences: a send reads its session's fence generation G first; interrupts
// and stops advance it. The send checks G again after taking the session's
// lock and once more right before the prompt is written to the agent, so a
// send the user stopped in between never reaches the agent. Operations that
// shut a session while they work (worktree removal, deletion) take its fence
// lock (`session_fence_lock`), close the fence and reopen it at the
// generation they closed it with.
//
// Stops: a runtime taken out of the live map is registered as retiring until
// its agent has stopped and its last events were handled; a stop that failed
// stays registered, and every later stop of the session (the next send, a
// deletion) finishes it first.
//
// The workspace gate: sends and preparations hold it shared; removing a
// workspace or moving a project takes it exclusively without waiting, and
// is refused while any send is on its way.
//
// The prepared slot names the one session whose agent `prepare_session`
// started before its first prompt; preparing another session stops that
// agent when it was never used.
//
// No prompt is dropped silently: follow-ups still queued when the agent
// ends or is stopped each get "queued_settled" and an error event "This
// message could not be sent: the agent stopped." in the session's history.
// Every queued follow-up is on disk (session/queued_sends.h) before the
// send answers, until it is delivered, taken back or settled; those the
// application's exit (or a crash) left there come back restored: listed,
// announced in their session, and sent or removed only when the user says.
//
// Lock order: the workspace gate, a session's fence lock, its session lock,
// then the registry lock (`mutex_`), then a runtime's turn lock, then its
// queue lock, then the queue files' lock (`pending_mutex_`, held across
// their writes); the retiring registry and the prepared slot are leaves. The
// registry lock is never held while an agent is started, stopped or
// prompted; neither is a queue lock. Background work (preparing another
// session, taking sessions for a workspace change) only tries a session's
// lock.
//
// Threads: every member may be called from any thread; sends and stops
// block the calling worker while they wait on the agent. Agent events are
// handled on the agent's event-loop thread; queued follow-ups are delivered
// by tasks on the runtime given in the options, one drain at a time per
// session.
//
// The manager's files, one job each (the groups below name theirs):
//   session_manager.cpp    the registries: session locks, fences, live agents,
//                          and what the session commands reach through them
//   session_send.cpp       the send: its checks and settings, a new session
//   prompt_delivery.cpp    a started agent installed, a prompt recorded and sent
//   follow_up_queue.cpp    the queue of follow-ups and its files
//   agent_events.cpp       the agent's events: folded, stored, emitted
//   streamed_deltas.cpp    streamed deltas joined, the stream preview
//   session_status.cpp     the row's status and last stop, idle sessions
//   agent_lifecycle.cpp    starting, interrupting and stopping agents
//   prepared_agent.cpp     the agent started ahead of a first prompt
//   sandboxed_session.cpp  what a sandboxed session adds to a send
//   session_runtime.h      one live agent's record, shared by these files
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/scoped_flag.h"
#include "events/session_log.h"
#include "harness/local_agent.h"
#include "harness/pi/emission.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"
#include "session/queued_sends.h"
#include "session/send_checks.h"
#include "session/session_place.h"
#include "session/stream_preview.h"
#include "session/turn_outcome.h"
#include "session/turn_state.h"
#include "store/session_index.h"
#include "store/session_index_item.h"

namespace quorvel::session {

inline constexpr std::string_view kSessionStatusEvent = "session_status";
inline constexpr std::string_view kQueuedSettledEvent = "queued_settled";
inline constexpr std::string_view kProviderAuthChangedEvent = "provider_auth_changed";
inline constexpr std::string_view kSendStopped =
    "This send was stopped before it reached the agent";
inline constexpr std::string_view kTaskClosed = "This task was closed before the send reached it";
inline constexpr std::string_view kExitedBeforePrompt = "The child exited before its first prompt";
inline constexpr std::string_view kNoSuchSession = "session not found";
inline constexpr std::string_view kEmptyPrompt = "a prompt needs some text";
inline constexpr std::string_view kNotRunning = "This task is not running right now.";
inline constexpr std::string_view kAgentStopped = "the agent stopped.";
// A prompt whose "user_message" the log could not take is not sent.
inline constexpr std::string_view kHistoryNotWritten = "the session's history could not be written";
// A turn whose events could not all be stored ends with this stop text.
inline constexpr std::string_view kTurnHistoryIncomplete =
    "This turn's history is incomplete: some of its events could not be saved.";
inline constexpr std::string_view kEnvironmentFixed =
    "A session's execution environment cannot change. Start a new task";
inline constexpr std::string_view kCheckoutOnlyNew = "a checkout can only start a new task";
inline constexpr std::string_view kWorkflowHoldsChat =
    "Pause or cancel the workflow before sending another message";
inline constexpr std::string_view kWriterUnclean = "session event writer did not finish cleanly";
inline constexpr std::string_view kNoWorktreeStart =
    "this repository has no commit a worktree can start from";
inline constexpr std::string_view kWorkflowDuringTurn =
    "Wait for the active turn before starting a workflow";
inline constexpr std::string_view kNoSandboxHere =
    "Sandbox tasks need a quorvel build that packages its sandbox runtime.";
inline constexpr std::string_view kSandboxAutonomyOnly =
    "DUVI Zuzured requires its isolated autonomy mode";
// A cloud task's link dropped while its agent may still work there: the
// application re-attaches it (payload: the session id).
inline constexpr std::string_view kSandboxLinkDroppedEvent = "sandbox_link_dropped";
inline constexpr std::string_view kStartCommitSandboxOnly =
    "only a new sandbox task can start from a commit";
inline constexpr std::string_view kSandboxInTrash =
    "This inactive sandbox\u2019s files were moved to Trash. Start a new task to continue.";
inline constexpr std::string_view kSandboxOwnWorkspace =
    "Sandbox sessions already use a private workspace; disable the Git worktree option";
// A session recorded on an agent harness this build does not know.
inline constexpr std::string_view kUnknownHarness =
    "this session runs on {}, which this version of quorvel can't drive \u2014 update quorvel";
// The packaged install of the agent: the copy this application ships, or
// the pinned npm package. Never a downloaded script piped into a shell.
inline constexpr std::string_view kPiInstallHint = "npm install -g @earendil-works/pi-coding-agent";

// A session's fence: `generation` advances on every interrupt and stop;
// a closed fence refuses every send.
struct SendFence {
  std::uint64_t generation = 0;
  bool closed = false;
};

struct SendRequest {
  std::string session_id;
  std::string prompt;
  std::vector<std::string> attachment_paths;
  events::HarnessKind harness = events::HarnessKind::pi();
  std::string model;
  std::optional<store::Effort> effort;
  store::PermissionMode permission_mode = store::PermissionMode::kAuto;
  bool fast = false;
  std::string cwd;
  std::optional<std::string> branch;
  bool use_worktree = false;
  std::optional<std::string> worktree_name;
  bool is_new_session = false;
  std::optional<std::string> checkout;
  // The commit a new sandboxed session's copy starts from; the project's
  // HEAD when none.
  std::optional<std::string> start_commit;
};

// What the composer shows while the first prompt is being written.
struct PrepareRequest {
  std::string session_id;
  std::string model;
  std::optional<store::Effort> effort;
  store::PermissionMode permission_mode = store::PermissionMode::kAuto;
  bool fast = false;
  // A new session's draft, which has no row yet: the project folder its
  // first send opens it in (no worktree, no checkout, no sandbox).
  std::optional<std::string> draft_project;
};

// {"id", "sessionId", "text", "attachmentPaths"} (follow_up_queue.cpp)
nlohmann::ordered_json queued_send_json(const QueuedSend& queued);

struct SendOutcome {
  // A new session: its row and its stored events ("events").
  std::optional<nlohmann::ordered_json> snapshot;
  // The prompt waits in the follow-up queue.
  std::optional<QueuedSend> queued;
};
// {"snapshot": ... or null, "queued": ... or null} (session_send.cpp)
nlohmann::ordered_json send_outcome_json(const SendOutcome& outcome);

struct AgentStart {
  const store::SessionIndexItem& row;
  // The session has no earlier conversation.
  bool is_new_session = false;
  // Retires the agent of a start that failed after it was spawned, as every
  // other stop of the session's agents is: a stop that fails stays
  // registered and the session's next stop tries it again. The cloud task
  // itself is the start's to settle.
  std::function<Result<void>(std::shared_ptr<harness::LocalAgent>)> retire_failed_start;
};

// A live session as the session commands see it, copied under its locks.
struct LiveSession {
  events::HarnessKind harness;
  // What the agent was started with.
  AgentSettings settings;
  std::shared_ptr<harness::LocalAgent> agent;
  TurnState turn;
  std::size_t queued = 0;
  // The turn or queue lock was busy when only tried: `turn` and `queued`
  // are not filled.
  bool contended = false;
};

inline constexpr std::string_view kSessionContended = "the session is busy";

// What a live agent is doing, as a scan that never waits finds it.
enum class LiveWork {
  kIdle,
  kWorking,  // a turn open, a named subagent busy or a background job running
  kHeld,     // someone else held its turn state at that moment
};
// Tries `turn_mutex`, which guards `turn`, without waiting.
LiveWork try_live_work(std::mutex& turn_mutex, const TurnState& turn);

// Starts a session's agent for its row (working directory, model, thinking,
// permission mode and fast flag), with the manager's callbacks in
// `options`; the agent has passed its start-up conversation when given.
using AgentStarter = std::function<Result<std::shared_ptr<harness::LocalAgent>>(
    const AgentStart& start, harness::LocalAgentOptions options)>;

// What an interrupt reaches beyond the manager: the fence of the session's
// workflow runs (its failure is logged and the stop goes on) and the
// interface's "workflow_changed", sent after the fence either way. Null
// members do nothing.
struct InterruptHooks {
  std::function<Result<void>(std::string_view session_id)> fence_workflows;
  std::function<void(std::string_view session_id)> workflow_changed;
  // A sandboxed session whose agent did not take the abort: the stop of its
  // cloud task instead, whose result is the interrupt's. The abort's error
  // stands when null.
  std::function<Result<void>(std::string_view session_id, const Error& abort_error)>
      sandbox_abort_failed;
};

// A prompt's text as the agent gets it, and the notice its session is
// shown beside it (a skill loaded from this machine that needs access only
// this machine has).
struct PromptExpansion {
  std::string text;
  std::optional<std::string> host_notice;
};

struct SessionManagerOptions {
  AgentStarter start_agent;
  std::shared_ptr<store::SessionIndexStore> index;
  events::SessionLogs* logs = nullptr;  // the process's when null
  std::shared_ptr<pi::EventEmitter> emitter;
  // Where queued follow-ups are delivered from (agent events arrive on the
  // agent's own loop thread, which must not wait for the agent's answers).
  runtime::Runtime* runtime = nullptr;
  // The catalogue row a "provider/model" reference names; none when null.
  std::function<std::optional<settings::Model>(std::string_view reference)> resolve_model;
  // A digest of the model providers an agent started now is given (they
  // reach it only at its start); a local agent started under another is
  // replaced before its next prompt while idle. Never when null.
  std::function<std::string()> providers_stamp;
  // How new worktree names are checked against the repository's branches.
  store::WorktreeNameSources worktree_names;
  // Whether the agent of a harness can be found; every harness when null.
  std::function<bool(const events::HarnessKind& harness)> agent_available;
  // After every status change (the keep-awake assertion follows it).
  std::function<void()> status_changed;
  // Whether a running workflow holds the session's chat (sends other than
  // workflow commands are refused, preparations do nothing); never when null.
  std::function<bool(std::string_view session_id)> workflow_holds_chat;
  // The workflow engine's reader of a launch input's start form, for the
  // workflow commands of prompts; without it only resumes read.
  LaunchStartReader read_launch_start;
  // The git tree of a working tree as it is now (the baseline of a prompt,
  // the head of a finished turn); no snapshots when null.
  std::function<std::optional<std::string>(const std::string& dir)> snapshot_working_tree;
  // Makes a session's removed managed worktree again before its agent
  // starts (the project, the worktree's name); never when null.
  std::function<Result<void>(const std::string& project, const std::string& name)> rebuild_worktree;
  // Starts the title task of a new session (its row, the prompt); returns
  // at once. No title task when null.
  std::function<void(const store::SessionIndexItem& row, std::string_view text)> start_title;
  // The folder that keeps a session's archived pictures; the application
  // data directory's "attachments/<id>" when null.
  std::function<Result<std::filesystem::path>(std::string_view session_id)> attachments_dir;
  // Starts the thumbnail of a picture archived from an agent's events and
  // returns at once. `stop_thumbnails`, called when the manager stops every
  // agent, drops the thumbnails still waiting and waits for those being
  // made. No thumbnails when null.
  std::function<void(const std::string& path)> queue_thumbnail;
  std::function<void()> stop_thumbnails;
  // Marks a provider's sign-in expired (true) or clears the mark (false);
  // whether the list of expired sign-ins changed. Nothing is marked when null.
  std::function<bool(const std::string& provider, bool expired)> mark_sign_in;
  // Reads what a main-agent turn that ended well amounts to (the intake
  // classifier), recorded as "turn_outcome"; no readings when null.
  ClassifyTurn classify_turn;
  // After a cloud task's "turn_completed" is stored: starts its sandbox
  // checkpoint and returns at once. No checkpoints when null.
  std::function<void(std::string_view session_id)> cloud_turn_completed;
  // A sandboxed session's send passed its fence (its agent installed, or its
  // prompt on the way): the task is known again and the sandbox in use.
  // Failures are the callee's to log. Nothing is recorded when null.
  std::function<void(std::string_view session_id)> sandbox_send_passed;
  // Whether a workflow run of the session waits in its cloud task: a cloud
  // link lost with no turn open is re-attached only then. None when null.
  std::function<Result<bool>(std::string_view session_id)> cloud_workflow_waits;
  // A sandboxed session's turn ended: its sandbox's activity is recorded
  // before the turn is stored. Failures are the callee's to log.
  std::function<void(std::string_view session_id)> sandbox_turn_ended;
  // A cloud task's position in its agent link: the last entry this machine
  // has seen, read once per agent and saved as it moves forward, so a link
  // opened again resumes after it. No positions are kept when null.
  std::function<std::optional<std::uint64_t>(std::string_view session_id)> load_agent_cursor;
  std::function<Result<void>(std::string_view session_id, std::uint64_t entry_id)>
      save_agent_cursor;
  // Retiring a sandboxed session's agent (a settings change, a deletion, a
  // rewind) checkpoints its running cloud task and stops it, unless the
  // stop runs inside a `KeepCloudSandbox` scope; the checkpoint's failure
  // is the callee's to log, the stop's fails the retirement. Cloud tasks
  // are left as they are when null.
  std::function<Result<void>(std::string_view session_id)> retire_cloud_task;
  // A sandboxed session's send records its sandbox in use before anything
  // is asked of the agent; a failure ends the send. Nothing when null.
  std::function<Result<void>(std::string_view session_id)> sandbox_send_started;
  // Whether a sandboxed session's files went to the Trash (its sandbox is
  // retired or being retired); a send to it is refused. Never when null.
  std::function<Result<bool>(std::string_view session_id)> sandbox_in_trash;
  // Makes a new sandboxed session's private copy of its project (the
  // session, the project, the commit to start from) and answers the copy's
  // folder, where its agent works. Sandboxed sessions are refused when null.
  std::function<Result<std::string>(std::string_view session_id, const std::string& project,
                                    const std::optional<std::string>& start_commit)>
      prepare_sandbox;
  // Copies a sandboxed session's attached files and folders into its task
  // and answers each one's lines for the message; they are named by their
  // paths on this computer when null.
  std::function<std::vector<std::vector<std::string>>(
      std::string_view session_id, const std::vector<std::filesystem::path>& paths)>
      sandbox_attachments;
  // How long a stop waits for the agent's last events to be handled.
  std::chrono::milliseconds writer_wait = std::chrono::seconds(10);
  // When each session's agent was last heard from and its status changed,
  // as the idle watch reads them.
  std::shared_ptr<const Clock> clock = SystemClock::instance();
  // Called right before a prompt is written to the agent (tests).
  std::function<void(std::string_view session_id)> before_delivery;
  // The text the agent is sent for a prompt in place of the one typed (a
  // "/skill:" prompt with its skill put in); none: as typed.
  std::function<std::optional<PromptExpansion>(
      std::string_view session_id, const events::HarnessKind& harness, std::string_view text)>
      expand_prompt;
};

// While one lives, stops of sandboxed sessions' agents made on this thread
// leave their cloud tasks running (an interrupt in the sandbox, a re-attach,
// the sweep closing an idle link, a reconciliation with a stopped task, the
// exit).
class KeepCloudSandbox : ScopedFlag {
 public:
  KeepCloudSandbox();
};
bool keep_cloud_sandbox();

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  // ---- session_manager.cpp
  static std::shared_ptr<SessionManager> create(SessionManagerOptions options);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // ---- session_send.cpp
  // Opens or continues a session and delivers or queues the prompt.
  Result<SendOutcome> send_msg(const SendRequest& request);

  // ---- prepared_agent.cpp
  // Starts a session's agent ahead of its first prompt: true when one was
  // started and installed, false when anything made it doubtful. A draft's
  // agent takes the send that opens the session when that send wants it
  // where and as it was started; otherwise that send replaces it.
  Result<bool> prepare_session(const PrepareRequest& request);
  std::optional<std::string> prepared_session();

  // ---- agent_lifecycle.cpp
  // Advances the fence (sends accepted before fail), fences the session's
  // workflow runs and aborts the running turn. Fails with `kNotRunning`
  // when the session has neither an agent nor open dialogs.
  Result<void> interrupt_session(std::string_view session_id, const InterruptHooks& hooks = {});
  // Closes the fence, stops the session's agent and its shell groups, then
  // reopens the fence for later sends.
  Result<void> stop_session(std::string_view session_id);
  // Stops every agent (the application's exit): the fences stay closed, and
  // the cloud tasks of sandboxed sessions keep running.
  void stop_agent_shells();

  // ---- follow_up_queue.cpp
  // Delivers one queued follow-up now; a failed delivery is in the history.
  // A restored one goes as a send of its own when the session has no agent;
  // when that send fails it stays restored and the failure is returned.
  Result<void> flush_queued_now(std::string_view session_id, std::string_view queued_id);
  // Takes a queued follow-up back (the newest without an id: the live
  // queue's, else the newest restored one); none when nothing matched.
  std::optional<QueuedSend> cancel_queued(std::string_view session_id,
                                          const std::optional<std::string>& queued_id);
  // Every follow-up waiting in the session, oldest first: the restored ones,
  // then the live queue's.
  std::vector<QueuedSend> list_queued(std::string_view session_id);
  // At start: each session whose queue file holds follow-ups from before a
  // stop gets the notice of `restored_follow_ups_notice` in its history
  // (unless its history already ends with it). Gives how many sessions.
  std::size_t announce_restored_follow_ups();

  // ---- streamed_deltas.cpp
  // The block the session's agent is streaming, with its text so far; none
  // while it streams nothing or the session has no agent.
  std::optional<StreamPreview> stream_preview(std::string_view session_id);

  // ---- For the session commands of history, worktrees, subagents and the
  // idle watch, which live in their own files.

  // session_manager.cpp: the registries.
  // The session's own lock, made on first use; `forget_session_lock` drops
  // the entry of a deleted session, so a later request makes a new one.
  std::shared_ptr<std::mutex> session_lock_handle(std::string_view session_id);
  void forget_session_lock(std::string_view session_id);
  // Closes the fence (every later send is refused) and gives it;
  // `reopen_send_fence` opens it again unless it moved on since.
  SendFence close_send_fence(std::string_view session_id);
  void reopen_send_fence(std::string_view session_id, std::uint64_t generation);
  SendFence check_send_fence(std::string_view session_id);
  // Advances the fence (and closes it when `close`); the new generation.
  std::uint64_t close_send_fence(std::string_view session_id, bool close);
  // None when the session has no agent. With `try_locks`, a busy turn or
  // queue lock gives `contended` instead of waiting.
  std::optional<LiveSession> live_session(std::string_view session_id, bool try_locks = false);
  // Under one hold of the registry: when the session is live, `check` sees
  // its turn (which it may change) and queue length under their locks; when
  // it passes, the entry is removed and the action given stops the agent,
  // settling its turn and queue. None when the session is not live. A busy
  // lock with `try_locks` fails with `kSessionContended`.
  using StopTakenAgent = std::function<Result<void>()>;
  using LiveCheck = std::function<Result<void>(TurnState& turn, std::size_t queued)>;
  Result<std::optional<StopTakenAgent>> take_live_session(std::string_view session_id,
                                                          const LiveCheck& check,
                                                          bool try_locks = false);
  std::size_t retiring_count(std::string_view session_id);
  // The workspace gate taken exclusively without waiting, held while the
  // returned value lives; null while any send or preparation holds it.
  std::shared_ptr<void> try_hold_task_activity();
  // The live agents of `session_ids`, taken out of the map in that order;
  // none, with nothing taken, when one of them is busy.
  std::optional<std::vector<std::pair<std::string, std::shared_ptr<void>>>> take_idle_sessions(
      const std::vector<std::string>& session_ids);
  // Stops an agent that `take_idle_sessions` took out.
  Result<void> retire_taken(const std::shared_ptr<void>& taken);
  bool has_agent(std::string_view session_id);
  // Runs `use` with the session's runtime's own id while the registry is
  // held, so the runtime cannot be taken out meanwhile; `kNotRunning`
  // without a runtime. `use` must not reach the registry.
  Result<void> with_live_runtime(std::string_view session_id,
                                 const std::function<Result<void>(const std::string&)>& use);
  // Sessions with a live agent.
  std::vector<std::string> live_session_ids();

  // agent_lifecycle.cpp
  // Finishes every stop of the session still registered, in their order.
  Result<void> stop_session_agent(std::string_view session_id);
  // Starts the agent of an existing session as `row` says (its model and
  // thinking level as the caller checked them) and installs it under the
  // fence `generation` (an older agent of the session is stopped); the
  // caller holds the session's lock. `start_failed` hears a failure of the start itself
  // (not of the installation) before it is returned.
  Result<void> start_session_agent(const store::SessionIndexItem& row, std::uint64_t generation,
                                   const std::function<void(const Error&)>& start_failed = {});

  // session_status.cpp
  // A live session announced "completed" becomes "idle" (its row too, under
  // the registry lock): true; false for any other status; none without an
  // agent.
  Result<std::optional<bool>> settle_completed_as_idle(std::string_view session_id);
  // What each live local agent is doing, under the registry lock; a turn
  // state is only tried, never waited for. A cloud task's agent works in its
  // sandbox and is left out.
  std::vector<LiveWork> local_agent_work();

 private:
  // Defined in session_runtime.h.
  struct Runtime;
  struct Retiring;
  explicit SessionManager(SessionManagerOptions options);

  // ---- session_manager.cpp: the registries
  std::shared_ptr<std::mutex> session_lock(std::string_view session_id);
  std::optional<std::string_view> fence_failure(std::string_view session_id,
                                                std::uint64_t generation);
  std::shared_ptr<Runtime> find_runtime(std::string_view session_id);
  std::shared_ptr<Runtime> take_runtime(std::string_view session_id);

  // ---- prepared_agent.cpp
  void clear_prepared_slot(std::string_view session_id);
  void stop_unused_prepared(const std::string& session_id);
  Result<std::shared_ptr<Runtime>> take_prepared_draft(const SendRequest& request,
                                                       const AgentSettings& wanted,
                                                       const SessionPlace& place);

  // ---- agent_lifecycle.cpp
  Result<std::shared_ptr<Runtime>> start_runtime(const store::SessionIndexItem& row,
                                                 bool is_new_session);
  // The agent of a started runtime ended: out of the live map, then settled.
  void agent_ended(const std::shared_ptr<Runtime>& runtime, const harness::ProcessEnded& ended);
  Result<void> stop_runtime(Runtime& runtime);
  // Stops a runtime already taken out of the live map.
  Result<void> retire_session(const std::shared_ptr<Runtime>& runtime);
  void reap_exited_runtime(const std::shared_ptr<Runtime>& runtime);
  // `link_lost`: a cloud task's link closed under it, and the cloud agent
  // may still be working.
  void settle_runtime(Runtime& runtime, bool stop_requested, std::optional<std::string> detail,
                      bool link_lost = false);
  // Keeps a cloud task's position in its agent link, moving forward only.
  void keep_agent_cursor(Runtime& runtime, std::uint64_t entry_id);

  // ---- session_send.cpp
  Result<AgentSettings> settings_for(const std::string& reference,
                                     std::optional<store::Effort> effort,
                                     store::PermissionMode permission_mode, bool fast);
  Result<SendOutcome> send_prompt(const SendRequest& request);
  Result<SendOutcome> send_to_new_session(const SendRequest& request, const AgentSettings& wanted,
                                          std::uint64_t generation);
  Result<store::SessionIndexItem> create_session(const SendRequest& request,
                                                 const AgentSettings& settings,
                                                 const SessionPlace& place);
  void record_failed_start(const store::SessionIndexItem& row, std::string_view text,
                           const Error& error);
  Result<nlohmann::ordered_json> snapshot_of(std::string_view session_id);
  Result<void> rebuild_removed_worktree(const store::SessionIndexItem& row);

  // ---- sandboxed_session.cpp
  Result<void> refuse_sandboxed_request(const SendRequest& request);
  Result<void> place_in_sandbox(const SendRequest& request, SessionPlace& place);
  void note_sandbox_send(const Runtime& runtime);

  // ---- prompt_delivery.cpp
  std::optional<std::string> snapshot(const std::string& dir);
  Result<void> deliver_send(const std::shared_ptr<Runtime>& runtime, std::uint64_t generation);
  Result<void> deliver_prompt(const std::shared_ptr<Runtime>& runtime, std::uint64_t generation,
                              std::optional<std::string> baseline, const std::string& text,
                              const std::vector<std::string>& attachment_paths);
  // Gives the count of the agent's ended turns from before the prompt.
  // A prompt whose attachments cannot be prepared is neither recorded nor sent.
  Result<std::uint64_t> prompt_agent(Runtime& runtime, std::optional<std::string> baseline,
                                     const std::string& text,
                                     const std::vector<std::string>& attachment_paths, bool queued,
                                     bool steer);

  // ---- session_status.cpp
  void mark_turn_busy(Runtime& runtime, std::uint64_t completed_before);
  void emit_session_status(std::string_view session_id, store::SessionStatus status);

  // ---- follow_up_queue.cpp
  // Fails, queuing nothing, past the limits or when the queue file cannot
  // take it.
  Result<QueuedSend> queue_send(Runtime& runtime, const std::string& text,
                                const std::vector<std::string>& attachment_paths);
  // Gives the failure of the item `watched`, when it was among those
  // delivered and failed.
  std::optional<Error> drain_queued_sends(const std::shared_ptr<Runtime>& runtime,
                                          std::string_view watched = {});
  void spawn_drain(const std::shared_ptr<Runtime>& runtime);
  Result<void> deliver_queued(Runtime& runtime, const QueuedSend& item, std::string_view log_label,
                              std::optional<std::uint64_t>& delivered);
  void record_unsent_queued(Runtime& runtime, std::string_view error);
  void emit_queued_settled(std::string_view session_id, std::string_view queued_id);
  Result<void> send_parked(std::string_view session_id, const QueuedSend& item);
  // The queue files, under `pending_mutex_`.
  struct PendingSend {
    QueuedSend send;
    // Restored from before a stop: waits for the user, never drained.
    bool parked = false;
    // A restored one whose send is on its way.
    bool taken = false;
  };
  using PendingSends = std::vector<PendingSend>;
  Result<std::filesystem::path> queue_file(std::string_view session_id);
  // The session's list, read from its file on first use.
  PendingSends& pending_locked(std::string_view session_id);
  Result<void> write_pending_locked(std::string_view session_id, const PendingSends& list);
  // Drops a follow-up that left the queue from its file.
  void forget_pending(std::string_view session_id, std::string_view queued_id);
  // A restored follow-up marked taken (the newest without an id); none
  // when nothing matched.
  std::optional<QueuedSend> take_parked(std::string_view session_id,
                                        std::optional<std::string_view> queued_id);
  void untake_parked(std::string_view session_id, std::string_view queued_id);
  void drop_if_empty_locked(std::string_view session_id);

  // ---- agent_events.cpp
  // Fails when the event could not be stored or emitted; it is handled all
  // the same, and the agent's own events ignore the failure (it is logged).
  Result<void> on_agent_event(const std::shared_ptr<Runtime>& runtime, events::AgentEvent event);
  // Whether an event the log could not take still reaches the interface.
  enum class Unsaved { kDropped, kShown };
  // With `runtime`, its stream preview takes the event before the page does.
  // A failed emit is logged, and given in `not_emitted` when there is one.
  Result<events::AgentEvent> store_and_emit(std::string_view session_id, events::AgentEvent event,
                                            bool stored, Unsaved unsaved = Unsaved::kDropped,
                                            Runtime* runtime = nullptr,
                                            std::optional<Error>* not_emitted = nullptr);
  // An event of the turn was not kept: the session hears why, once a turn.
  void note_unsaved_history(Runtime& runtime, const Error& error);
  void spawn_turn_outcome(const Runtime& runtime);
  // A sign-in notice updates the expired sign-ins; false when it repeats
  // the last cause seen for its provider and is dropped.
  bool take_sign_in_notice(std::string_view session_id,
                           const events::payload::SignInNotice& notice);
  void mark_sign_in(const std::string& provider, bool expired);
  // A web prompt whose client message id the log holds already.
  bool is_duplicate_web_prompt(std::string_view session_id, const events::AgentEvent& event);
  // Copies the pictures of a tool result or a reply into the session's
  // attachments folder and points the event at the copies.
  void archive_pictures(const Runtime& runtime, events::AgentEvent& event);
  Result<std::filesystem::path> attachments_dir(std::string_view session_id);

  // ---- streamed_deltas.cpp
  // True when the delta is pending for a later, joined emission.
  bool hold_delta(const std::shared_ptr<Runtime>& runtime, events::AgentEvent& event);
  void flush_delta(Runtime& runtime, std::optional<std::uint64_t> only_generation = std::nullopt);

  // ---- the manager's state
  SessionManagerOptions options_;
  events::SessionLogs& logs_;

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;  // guarded by mutex_
  std::map<std::string, SendFence, std::less<>> fences_;                   // guarded by mutex_
  std::map<std::string, std::shared_ptr<Runtime>, std::less<>> runtimes_;  // guarded by mutex_

  std::shared_mutex workspace_gate_;

  std::mutex retiring_mutex_;
  std::map<std::string, std::vector<std::shared_ptr<Retiring>>, std::less<>>
      retiring_;  // guarded by retiring_mutex_

  std::mutex sign_in_mutex_;
  // The last sign-in cause seen for each (session, provider).
  std::map<std::pair<std::string, std::string>, events::SignInCause>
      sign_in_causes_;  // guarded by sign_in_mutex_

  std::mutex prepared_mutex_;
  std::optional<std::string> prepared_;  // guarded by prepared_mutex_

  std::mutex pending_mutex_;
  // Each session's queue file as it is on disk.
  std::map<std::string, PendingSends, std::less<>> pending_;  // guarded by pending_mutex_
  // Set when every agent is stopped for the exit: what is still queued
  // stays on disk, for the next start.
  std::atomic<bool> exiting_ = false;
};

// ---- streamed_deltas.cpp
// Streamed text and tool input are shown, never stored: the deltas of one
// block that come within 16 ms of the first are emitted as one.
inline constexpr std::chrono::milliseconds kDeltaFlushDelay{16};
// Appends `next` to `pending` when both are text deltas, or both input
// deltas, of the same block of the same agent; false when they stay apart.
bool join_delta(events::AgentEvent& pending, const events::AgentEvent& next);

// ---- session_manager.cpp
// The session's row as the interface reads it, followed by "events": its
// stored events in log order as the page is shown them
// (`store::keep_event_for_view`); none when the index has no row for it.
Result<std::optional<nlohmann::ordered_json>> session_with_events(store::SessionIndexStore& index,
                                                                  events::SessionLogs& logs,
                                                                  std::string_view session_id);

// ---- agent_events.cpp
// Whether an agent event is kept in the session's log: the live-only kinds
// (deltas, usage, context breakdowns, dialogs, request starts, streaming
// text traces) are shown, never stored.
bool is_stored_event(const events::AgentEvent& event);
// A web prompt whose client message id the session's log holds already;
// false (and a warning) when the log cannot be read.
bool is_duplicate_web_prompt(events::SessionLogs& logs, std::string_view session_id,
                             const events::AgentEvent& event);

// ---- session_manager.cpp
// The manager the application runs on, for the areas that only ask which
// sessions are live (git, the shutdown): held weakly, null until the
// application registers it and after it is gone.
void set_application_manager(const std::shared_ptr<SessionManager>& manager);
std::shared_ptr<SessionManager> application_manager();

}  // namespace quorvel::session

namespace quorvel::shell {
template <>
struct StateName<session::SessionManager> {
  static constexpr std::string_view value = "qib_lib::session::SessionManager";
};
}  // namespace quorvel::shell

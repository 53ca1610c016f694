// The send: a prompt's checks and settings, a new session's row and place,
// and whether the prompt goes to the live agent, waits in its queue or
// starts an agent first.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/time.h"
#include "harness/pi/rpc.h"
#include "session/idle_watch.h"
#include "session/log_targets.h"
#include "session/session_manager.h"
#include "session/session_runtime.h"
#include "session/session_title.h"
#include "store/session_index_updates.h"

namespace quorvel::session {

namespace payload = events::payload;
using nlohmann::ordered_json;

namespace {

// The change always returns true, so each call refreshes `modified` and schedules a write, even
// when the settings are the same. An id without a row changes nothing and still succeeds.
Result<void> update_row_settings(store::SessionIndexStore& index, std::string_view session_id,
                                 const AgentSettings& settings) {
  return change_row(index, session_id, [&](store::SessionIndexItem& row) {
    row.modified = index.now_iso8601();
    row.model = settings.model;
    row.effort = settings.thinking;
    row.permission_mode = settings.permission_mode;
    row.fast = settings.fast;
    return true;
  });
}

}  // namespace

// Both keys are present in every reply. A prompt handed straight to the agent of an existing
// session has null for both.
ordered_json send_outcome_json(const SendOutcome& outcome) {
  ordered_json reply = ordered_json::object();
  reply["snapshot"] = outcome.snapshot ? *outcome.snapshot : ordered_json(nullptr);
  reply["queued"] = outcome.queued ? queued_send_json(*outcome.queued) : ordered_json(nullptr);
  return reply;
}

// The agent's directory becomes `cwd` and the directory of the request becomes `project_path`;
// they differ when the session works in a worktree or a checkout. A failed insert goes back to the
// caller, which then has a worktree to undo.
Result<store::SessionIndexItem> SessionManager::create_session(const SendRequest& request,
                                                               const AgentSettings& settings,
                                                               const SessionPlace& place) {
  store::SessionIndexItem item;
  item.session_id = request.session_id;
  item.harness = request.harness;
  item.cwd = place.agent_dir;
  item.project_path = request.cwd;
  item.branch = place.branch;
  item.worktree_name = place.worktree_name;
  item.title = session_title(request.prompt);
  item.model = settings.model;
  item.effort = settings.thinking;
  item.permission_mode = settings.permission_mode;
  item.fast = settings.fast;
  // One clock reading serves both fields, so a new row has equal times.
  item.created = item.modified = now_iso8601();
  QV_TRY_VOID(store::insert_session_item(*options_.index, item));
  return item;
}

// Puts the prompt and a fatal error into the log of a session whose row is already stored, so that
// opening the session shows what was asked and why nothing ran.
void SessionManager::record_failed_start(const store::SessionIndexItem& row, std::string_view text,
                                         const Error& error) {
  log::error(kSessionLogTarget, "task {}: could not start: {}", row.session_id, error.chain());
  payload::UserMessage message;
  message.text = parse_workflow_command(text);
  auto prompt = events::make_agent_event(row.session_id, row.harness, std::move(message));
  auto failure = events::make_agent_event(
      row.session_id, row.harness,
      payload::Error{
          .source = events::ErrorSource::Process, .message = error.chain(), .fatal = true});
  // The prompt goes first, and the loop stops at the first failure, so the error is not recorded
  // without the prompt it answers.
  for (auto* event : {&prompt, &failure}) {
    if (auto kept = logs_.append_numbered_event(row.session_id, std::move(*event)); !kept) {
      log::warn(kSessionLogTarget, "task {}: could not record the failed start: {}", row.session_id,
                kept.error().chain());
      break;
    }
  }
  // No agent writes to this log now.
  logs_.close_session_writer(row.session_id);
}

Result<ordered_json> SessionManager::snapshot_of(std::string_view session_id) {
  auto snapshot = QV_TRY(session_with_events(*options_.index, logs_, session_id));
  if (!snapshot) return fail(std::string(kNoSuchSession));
  return std::move(*snapshot);
}

// The settings an agent runs with for a request: the catalogue's row of
// the model (else the model a bare reference names) and the thinking level
// it allows; fast only when the model has a fast tier.
Result<AgentSettings> SessionManager::settings_for(const std::string& reference,
                                                   std::optional<store::Effort> effort,
                                                   store::PermissionMode permission_mode,
                                                   bool fast) {
  std::optional<settings::Model> model;
  if (options_.resolve_model) model = options_.resolve_model(reference);
  std::optional<store::Effort> level = effort;
  if (model) {
    // The catalogue's row decides about the level and may refuse it. For a model the catalogue
    // does not know, the requested level passes unchecked.
    level = QV_TRY(check_thinking_level(*model, effort));
  } else {
    model = model_selection_from_ref(reference);
  }
  // Asking for fast on a model without a fast tier is no error: the flag just becomes false.
  // `model` can still be empty here, hence the test.
  return AgentSettings{reference, level, permission_mode, fast && model && model->fast.has_value()};
}

Result<SendOutcome> SessionManager::send_msg(const SendRequest& request) {
  if (request.prompt.find_first_not_of(" \t\r\n") == std::string::npos)
    return fail(std::string(kEmptyPrompt));
  // A workflow command travels in its one normalised form.
  auto normalised = QV_TRY(normalise_workflow_command(request.prompt, options_.read_launch_start));
  // An empty result means the prompt is not a workflow command and goes on unchanged. Otherwise a
  // copy of the request carries the normalised text, which the prefix test in send_prompt relies
  // on.
  if (!normalised) return send_prompt(request);
  SendRequest command = request;
  command.prompt = std::move(*normalised);
  return send_prompt(command);
}

// Runs the checks shared by all sends, then takes one of three ways: a new session, a live agent,
// or an existing session whose agent must be started. The session's lock is held to the end, so
// two sends to one session run one after the other.
Result<SendOutcome> SessionManager::send_prompt(const SendRequest& request) {
  const std::string& text = request.prompt;
  const bool workflow = text.starts_with(pi::kWorkflowPromptPrefix);

  // Sends share this gate with each other, so different sessions can proceed together; a holder
  // that takes it exclusively shuts them all out until it is done.
  std::shared_lock gate(workspace_gate_);
  auto lock_handle = session_lock(request.session_id);
  // The generation is read before waiting for the session's lock and compared again once the lock
  // is held. A send that was overtaken while it waited is thus refused, and the same number goes
  // along to the delivery steps.
  auto first = check_send_fence(request.session_id);
  if (first.closed) return fail(std::string(kTaskClosed));
  const auto generation = first.generation;
  if (!workflow && options_.workflow_holds_chat && options_.workflow_holds_chat(request.session_id))
    return fail(std::string(kWorkflowHoldsChat));
  std::lock_guard session(*lock_handle);
  if (auto failure = fence_failure(request.session_id, generation))
    return fail(std::string(*failure));
  // Stops left unfinished by earlier retirements end before a new agent.
  QV_TRY_VOID(stop_session_agent(request.session_id));
  // A prompt makes the session busy: it is quiet again only from its end.
  application_idle_watch().forget_quiet_clock(request.session_id);
  clear_prepared_slot(request.session_id);
  if (request.harness.is_pi_sandbox() && options_.sandbox_in_trash &&
      QV_TRY(options_.sandbox_in_trash(request.session_id)))
    return fail(std::string(kSandboxInTrash));
  if (request.harness.is_pi_sandbox() && options_.sandbox_send_started)
    QV_TRY_VOID(options_.sandbox_send_started(request.session_id));

  // Only the two pi harnesses accept a named model; any other must leave it empty. The message
  // shows the catalogue's id when the reference resolves, else the reference itself.
  if (!request.model.empty() && !request.harness.is_pi() && !request.harness.is_pi_sandbox()) {
    auto resolved = options_.resolve_model ? options_.resolve_model(request.model) : std::nullopt;
    return fail(fmt::format("{} is not a {} model", resolved ? resolved->id : request.model,
                            request.harness.text()));
  }
  const AgentSettings wanted =
      QV_TRY(settings_for(request.model, request.effort, request.permission_mode, request.fast));
  std::optional<store::SessionIndexItem> row;
  // Left empty for a new session, so the autonomy check below refuses every mode but the bypass
  // one there, while an existing row may also keep its own mode.
  if (!request.is_new_session) row = QV_TRY(options_.index->find_session_item(request.session_id));
  // A cloud task runs in its isolated autonomy mode: a send never moves it
  // to another (a row kept in another mode keeps that one). Said before
  // anything about the session or its agent.
  if (request.harness.is_pi_sandbox() &&
      request.permission_mode != store::PermissionMode::kBypassPermissions &&
      (!row || request.permission_mode != row->permission_mode))
    return fail(std::string(kSandboxAutonomyOnly));
  if (request.start_commit && (!request.is_new_session || !request.harness.is_pi_sandbox()))
    return fail(std::string(kStartCommitSandboxOnly));

  if (request.is_new_session) return send_to_new_session(request, wanted, generation);

  if (!row) return fail(std::string(kNoSuchSession));
  if (execution_environment_differs(row->harness, request.harness))
    return fail(std::string(kEnvironmentFixed));
  if (request.checkout) return fail(std::string(kCheckoutOnlyNew));

  auto runtime = find_runtime(request.session_id);
  AgentActivity activity;
  bool tools_running = false;
  if (runtime) {
    // The turn state is copied under its lock and the decisions below use the copy. The agent can
    // end its turn in the meantime, which is why the queueing path looks again.
    std::lock_guard turn(runtime->turn_mutex);
    activity.turn_open = runtime->turn.turn_open;
    activity.subagent_busy = !runtime->turn.busy_subagents.empty();
    activity.jobs_running = !runtime->turn.running_jobs.empty();
    tools_running = runtime->turn.tools_running > 0;
  }
  // An agent keeps the providers it was started with, so a new stamp calls for a new agent.
  // Sandbox agents are exempt.
  const bool providers_changed = runtime && options_.providers_stamp &&
                                 !runtime->harness.is_pi_sandbox() &&
                                 runtime->providers_stamp != options_.providers_stamp();
  // A busy agent is not replaced. It goes on to settings_change_refusal, which decides whether the
  // wanted settings can apply while it works.
  if (runtime && (runtime->settings != wanted || providers_changed) && !activity.busy()) {
    // Idle under other settings or providers: replaced by an agent started
    // with these.
    QV_TRY_VOID(retire_session(take_runtime(request.session_id)));
    // With no runtime left, control falls through to the start of a fresh agent at the end.
    runtime = nullptr;
  }

  if (runtime) {
    if (workflow && activity.turn_open) return fail(std::string(kWorkflowDuringTurn));
    // Asked before the row is written, so a refused change leaves the stored settings alone.
    if (auto refusal = settings_change_refusal(runtime->settings, wanted, activity))
      return fail(std::move(*refusal));
    QV_TRY_VOID(update_row_settings(*options_.index, request.session_id, wanted));
    if (activity.turn_open) {
      // Even a prompt that is delivered at once goes through the queue, which keeps it behind
      // follow-ups that were already waiting.
      auto queued = QV_TRY(queue_send(*runtime, text, request.attachment_paths));
      // Delivered by this send: its failure is the send's.
      if (tools_running) {
        if (auto failed = drain_queued_sends(runtime, queued.id)) return fail(std::move(*failed));
        return SendOutcome{};
      }
      // The turn may have ended after the copy was taken and before the prompt was queued. The
      // end's own drain could then have missed it, so the state is read again and a closed turn is
      // drained here. The lock covers the read alone and is free again before the drain.
      bool still_open;
      {
        std::lock_guard turn(runtime->turn_mutex);
        still_open = runtime->turn.turn_open;
      }
      if (!still_open) {
        if (auto failed = drain_queued_sends(runtime, queued.id)) return fail(std::move(*failed));
      }
      return SendOutcome{std::nullopt, std::move(queued)};
    }
    // The snapshot is an argument, so it is taken before the prompt reaches the agent and shows
    // the files as they were before the turn.
    QV_TRY_VOID(deliver_prompt(runtime, generation, snapshot(runtime->cwd), text,
                               request.attachment_paths));
    return SendOutcome{};
  }

  // No agent is live. The settings are stored first because the agent starts from the row read
  // back on the next line; the earlier row stands in if that read finds none.
  QV_TRY_VOID(update_row_settings(*options_.index, request.session_id, wanted));
  auto current = QV_TRY(options_.index->find_session_item(request.session_id));
  const store::SessionIndexItem& start_row = current ? *current : *row;
  const bool rebuilt = start_row.worktree_removed;
  // The worktree has to be back before the snapshot reads the directory and the agent starts in
  // it.
  if (rebuilt) QV_TRY_VOID(rebuild_removed_worktree(start_row));
  auto baseline = snapshot(start_row.cwd);
  runtime = QV_TRY(start_runtime(start_row, false));
  QV_TRY_VOID(deliver_send(runtime, generation));
  // Cleared only after the agent has started and deliver_send succeeded. A failure before this
  // keeps the mark, and the next send tries the rebuild again, which ends early if the directory
  // is already there.
  if (rebuilt) QV_TRY_VOID(store::clear_worktree_removed(*options_.index, request.session_id));
  QV_TRY_VOID(
      deliver_prompt(runtime, generation, std::move(baseline), text, request.attachment_paths));
  return SendOutcome{};
}

// Called by send_prompt with the gate and the session's lock held. The order matters: checks and
// the plan come before anything is made, the worktree before the row that names it, and the row
// before an agent is started from it.
Result<SendOutcome> SessionManager::send_to_new_session(const SendRequest& request,
                                                        const AgentSettings& wanted,
                                                        std::uint64_t generation) {
  const std::string& text = request.prompt;
  if (options_.agent_available && !options_.agent_available(request.harness)) {
    auto hint = request.harness.is_pi()           ? kPiInstallHint
                : request.harness.is_pi_sandbox() ? kNoSandboxHere
                                                  : std::string_view();
    return fail(fmt::format("{} isn't installed. Install it with `{}`, then send again.",
                            harness_display_name(request.harness), hint));
  }
  const bool sandboxed = request.harness.is_pi_sandbox();
  if (sandboxed) QV_TRY_VOID(refuse_sandboxed_request(request));
  // A duplicate id is refused here, before a worktree is made for it.
  auto existing = QV_TRY(options_.index->find_session_item(request.session_id));
  if (existing) return fail("a session with this id exists already");
  auto place =
      QV_TRY(plan_session_place(PlaceRequest{request.cwd, request.branch, request.use_worktree,
                                             request.worktree_name, request.checkout},
                                *options_.index, options_.worktree_names));
  if (sandboxed) QV_TRY_VOID(place_in_sandbox(request, place));
  // Null when no prepared agent can be used; one is then started below, once the row exists.
  auto runtime = QV_TRY(take_prepared_draft(request, wanted, place));
  QV_TRY_VOID(make_session_worktree(request.cwd, place));
  auto created = create_session(request, wanted, place);
  if (!created) {
    // This is the one failure that takes the worktree away again. Once the row is stored it refers
    // to the worktree, so later failures leave both in place.
    roll_back_session_worktree(request.cwd, place);
    return fail(std::move(created.error()));
  }
  auto row = std::move(*created);
  // The session has its row now, so the prepared agent stops counting as a draft.
  if (runtime) runtime->draft = false;
  if (options_.start_title && !sandboxed) options_.start_title(row, parse_workflow_command(text));
  // Taken before the prompt is delivered, so the agent's work on it does not end up in the
  // baseline.
  auto baseline = snapshot(row.cwd);
  if (!runtime) {
    auto started = start_runtime(row, true);
    if (!started) {
      // The row stays, and with the failure in its log the session can still be opened and sent to
      // again.
      record_failed_start(row, text, started.error());
      return fail(std::move(started.error()));
    }
    runtime = *started;
    QV_TRY_VOID(deliver_send(runtime, generation));
  }
  QV_TRY_VOID(
      deliver_prompt(runtime, generation, std::move(baseline), text, request.attachment_paths));
  auto reply = QV_TRY(snapshot_of(request.session_id));
  // A short turn may already be folded while its status is still being
  // written: the reply says what the session announced, never a stale "idle".
  {
    std::lock_guard turn(runtime->turn_mutex);
    // An announced Idle leaves the snapshot's own status; any other announced status replaces it.
    if (runtime->turn.announced != store::SessionStatus::Idle)
      reply["status"] = std::string(store::session_status_name(runtime->turn.announced));
  }
  return SendOutcome{std::move(reply), std::nullopt};
}

// A managed worktree removed by the user is made again from the default
// start when the agent's directory is gone.
Result<void> SessionManager::rebuild_removed_worktree(const store::SessionIndexItem& row) {
  // Sessions without a managed worktree have nothing to rebuild, and without the callback the step
  // counts as done.
  if (!row.worktree_name || !options_.rebuild_worktree) return ok();
  std::error_code error;
  // An existing directory is kept as it is, with whatever it holds. If it cannot be examined, the
  // rebuild is tried.
  if (std::filesystem::exists(row.cwd, error) && !error) return ok();
  return options_.rebuild_worktree(row.project_path, *row.worktree_name);
}

}  // namespace quorvel::session

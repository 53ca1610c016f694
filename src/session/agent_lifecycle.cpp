// Starting and stopping a session's agent: the runtime around a started
// agent, the registered stops and their retries, the stop of every agent at
// the exit, interrupts, and what is settled when an agent ends.
#include <fmt/format.h>

#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "harness/turn_interrupt.h"
#include "session/log_targets.h"
#include "session/session_manager.h"
#include "session/session_runtime.h"

namespace quorvel::session {

namespace payload = events::payload;

namespace {

// The runtime whose agent's event thread is running here. That thread may
// end the last owner of the manager, whose stops then must not wait for the
// thread to end.
thread_local const void* handling_runtime = nullptr;

thread_local bool keeping_cloud_sandbox = false;

template <typename Runtime>
class HandlingAgentOf {
 public:
  explicit HandlingAgentOf(const std::weak_ptr<Runtime>& runtime)
      : previous_(std::exchange(handling_runtime, runtime.lock().get())) {}
  ~HandlingAgentOf() { handling_runtime = previous_; }
  HandlingAgentOf(const HandlingAgentOf&) = delete;
  HandlingAgentOf& operator=(const HandlingAgentOf&) = delete;

 private:
  const void* previous_;
};

AgentSettings settings_of(const store::SessionIndexItem& row) {
  return AgentSettings{row.model, row.effort, row.permission_mode, row.fast};
}

}  // namespace

KeepCloudSandbox::KeepCloudSandbox() : ScopedFlag(keeping_cloud_sandbox) {}
bool keep_cloud_sandbox() { return keeping_cloud_sandbox; }

// The agent ended (stopped on purpose, or not): its turn is closed and every
// follow-up still queued is settled with an error in the history.
void SessionManager::settle_runtime(Runtime& runtime, bool stop_requested,
                                    std::optional<std::string> detail, bool link_lost) {
  if (runtime.settled.exchange(true)) return;
  flush_delta(runtime);
  bool turn_open;
  {
    std::lock_guard turn(runtime.turn_mutex);
    turn_open = runtime.turn.turn_open;
  }
  // A cloud link that dropped during a turn, or while a workflow run waits
  // in the task, is no failed turn: the agent may still be working there,
  // and the re-attach links to it again. An idle task's lost link stays
  // closed until the next send.
  const bool lost_unasked = runtime.harness.is_pi_sandbox() && link_lost && !stop_requested;
  bool workflow_waits = false;
  if (lost_unasked && !turn_open && options_.cloud_workflow_waits) {
    auto waits = options_.cloud_workflow_waits(runtime.session_id);
    if (!waits)
      log::warn(kSessionLogTarget,
                "sandbox {}: could not check for a waiting cloud workflow after its link closed: "
                "{}",
                runtime.session_id, waits.error().chain());
    workflow_waits = waits.value_or(false);
  }
  if (lost_unasked && (turn_open || workflow_waits)) {
    // Closed here only: nothing is announced or written back.
    {
      std::lock_guard turn(runtime.turn_mutex);
      (void)close_turn_state(runtime.turn, TurnClose::kAborted);
      runtime.turn.pending_stop.reset();
    }
    if (options_.emitter)
      if (auto sent = options_.emitter->emit(kSandboxLinkDroppedEvent,
                                             nlohmann::json(runtime.session_id).dump());
          !sent)
        log::warn(kSessionLogTarget, "[emit err] {}", sent.error().chain());
  } else {
    const bool failed = !stop_requested && (turn_open || !link_lost);
    if (failed) {
      auto failure = events::make_agent_event(
          runtime.session_id, runtime.harness,
          payload::Error{.source = events::ErrorSource::Process,
                         .message = fmt::format("The agent process exited unexpectedly ({}).",
                                                detail.value_or("exit status unknown")),
                         .fatal = true});
      if (auto kept = store_and_emit(runtime.session_id, std::move(failure), true, Unsaved::kShown);
          !kept)
        log::error(kSessionLogTarget, "[write err] {}", kept.error().chain());
    }
    std::optional<store::SessionStatus> announce;
    std::optional<store::TurnStop> stop;
    {
      std::lock_guard turn(runtime.turn_mutex);
      announce = close_turn_state(runtime.turn, failed ? TurnClose::kExited : TurnClose::kAborted);
      stop = std::exchange(runtime.turn.pending_stop, std::nullopt);
    }
    if (stop) write_turn_stop(*options_.index, runtime.session_id, std::move(*stop));
    if (announce) emit_session_status(runtime.session_id, *announce);
  }

  std::deque<QueuedSend> unsent;
  {
    std::lock_guard queue(runtime.queue_mutex);
    unsent.swap(runtime.queue);
  }
  // At the exit they stay in their file and come back at the next start.
  if (exiting_) return;
  // The failure is in the history before the interface drops the item.
  for (auto& item : unsent) {
    record_unsent_queued(runtime, kAgentStopped);
    emit_queued_settled(item.session_id, item.id);
    forget_pending(item.session_id, item.id);
  }
}

void SessionManager::keep_agent_cursor(Runtime& runtime, std::uint64_t entry_id) {
  if (!options_.save_agent_cursor) return;
  if (!runtime.cursor_loaded) {
    runtime.cursor_loaded = true;
    if (options_.load_agent_cursor)
      runtime.stored_cursor = options_.load_agent_cursor(runtime.session_id).value_or(0);
  }
  if (runtime.stored_cursor >= entry_id) return;
  if (auto saved = options_.save_agent_cursor(runtime.session_id, entry_id); !saved) {
    // Tried again with the next entry.
    log::warn(kSessionLogTarget, "sandbox {}: could not keep the agent cursor: {}",
              runtime.session_id, saved.error().chain());
    return;
  }
  runtime.stored_cursor = entry_id;
}

Result<std::shared_ptr<SessionManager::Runtime>> SessionManager::start_runtime(
    const store::SessionIndexItem& row, bool is_new_session) {
  // Nothing of the session is read or started for a harness this build cannot drive.
  if (!row.harness.is_pi() && !row.harness.is_pi_sandbox())
    return fail(fmt::format(fmt::runtime(kUnknownHarness), row.harness.text()));
  auto runtime = std::make_shared<Runtime>();
  runtime->session_id = row.session_id;
  runtime->harness = row.harness;
  runtime->settings = settings_of(row);
  runtime->cwd = row.cwd;
  // A cloud task may still be working on the turn its log left open.
  bool start_busy = false;
  if (row.harness.is_pi_sandbox() && !is_new_session) {
    const auto summary = logs_.scan_session_log(row.session_id);
    start_busy = summary && summary->turn_open;
  }
  if (start_busy) {
    runtime->turn.turn_open = true;
    runtime->turn.last_heard = options_.clock->monotonic_now();
    runtime->skip_next_turn_start = true;
  }
  if (options_.providers_stamp) runtime->providers_stamp = options_.providers_stamp();
  auto next = logs_.next_event_seq(row.session_id);
  harness::LocalAgentOptions options;
  options.session_id = row.session_id;
  options.sequence = std::make_shared<std::atomic<std::uint64_t>>(next ? *next : 0);
  if (!row.model.empty()) options.started_model = row.model;
  std::weak_ptr<SessionManager> weak_manager = weak_from_this();
  std::weak_ptr<Runtime> weak = runtime;
  options.on_agent_event = [weak_manager, weak](events::AgentEvent event) {
    HandlingAgentOf<Runtime> handling(weak);
    auto manager = weak_manager.lock();
    auto held = weak.lock();
    // Logged where it failed; the agent's stream goes on.
    if (manager && held) (void)manager->on_agent_event(held, std::move(event));
  };
  options.record_host_event = [weak_manager, weak](events::AgentEvent event) -> Result<void> {
    HandlingAgentOf<Runtime> handling(weak);
    auto manager = weak_manager.lock();
    auto held = weak.lock();
    if (!manager || !held) return fail(std::string(kNotRunning));
    return manager->on_agent_event(held, std::move(event));
  };
  options.on_entry_committed = [weak_manager, weak](std::uint64_t entry_id) {
    auto manager = weak_manager.lock();
    auto held = weak.lock();
    if (manager && held) manager->keep_agent_cursor(*held, entry_id);
  };
  options.on_ended = [weak_manager, weak](const harness::ProcessEnded& ended) {
    HandlingAgentOf<Runtime> handling(weak);
    auto manager = weak_manager.lock();
    auto held = weak.lock();
    if (!manager || !held) return;
    {
      std::lock_guard start(held->start_mutex);
      if (held->starting) {
        held->ended_while_starting = ended;
        return;
      }
    }
    manager->agent_ended(held, ended);
  };
  AgentStart start{row, is_new_session, {}};
  start.retire_failed_start = [weak_manager, row](std::shared_ptr<harness::LocalAgent> agent) {
    auto manager = weak_manager.lock();
    if (!manager) return agent->stop();
    auto failed = std::make_shared<Runtime>();
    failed->session_id = row.session_id;
    failed->harness = row.harness;
    failed->cwd = row.cwd;
    failed->agent = std::move(agent);
    KeepCloudSandbox start_settles_the_task;
    return manager->retire_session(failed);
  };
  auto agent = options_.start_agent(start, std::move(options));
  // Set before the start is over, so an end reported from here on finds it.
  if (agent) runtime->agent = std::move(*agent);
  std::optional<harness::ProcessEnded> missed;
  {
    std::lock_guard start(runtime->start_mutex);
    runtime->starting = false;
    missed = std::exchange(runtime->ended_while_starting, std::nullopt);
  }
  // A failed start is reported by its caller; the end of its agent is no
  // failure of a turn of its own. What it recorded leaves the log closed.
  if (!agent) {
    logs_.close_session_writer(row.session_id);
    return fail(std::move(agent.error()));
  }
  if (missed) agent_ended(runtime, *missed);
  return runtime;
}

void SessionManager::agent_ended(const std::shared_ptr<Runtime>& runtime,
                                 const harness::ProcessEnded& ended) {
  {
    std::lock_guard lock(mutex_);
    auto found = runtimes_.find(runtime->session_id);
    if (found != runtimes_.end() && found->second == runtime) runtimes_.erase(found);
  }
  settle_runtime(*runtime, ended.expected, ended.exit_text, ended.link_lost);
  // The agent's writer is done with the log: its file is not held open for
  // the rest of the process (a later producer opens it again).
  logs_.close_session_writer(runtime->session_id);
  // The log's retirement: whatever the session still runs is stopped, and
  // its writer drained, while the user has not sent again yet.
  if (!options_.runtime) return;
  std::weak_ptr<SessionManager> weak = weak_from_this();
  (void)options_.runtime->spawn([weak, id = runtime->session_id] {
    auto manager = weak.lock();
    if (!manager) return;
    if (auto stopped = manager->stop_session_agent(id); !stopped)
      log::warn(harness::kPiLogTarget, "pi log retirement is incomplete: {}",
                stopped.error().chain());
  });
}

// Stops one runtime; the caller holds its retiring lock. A runtime is
// stopped once: a second stop succeeds at once.
Result<void> SessionManager::stop_runtime(Runtime& runtime) {
  runtime.stop_requested = true;
  if (runtime.stopped) return ok();
  QV_TRY_VOID(runtime.agent->stop());
  // The loop reports the end too; whichever comes first settles.
  settle_runtime(runtime, true, std::nullopt);
  if (runtime.harness.is_pi_sandbox() && !keep_cloud_sandbox() && options_.retire_cloud_task)
    QV_TRY_VOID(options_.retire_cloud_task(runtime.session_id));
  runtime.stopped = true;
  return ok();
}

Result<void> SessionManager::stop_session_agent(std::string_view session_id) {
  std::vector<std::shared_ptr<Retiring>> handles;
  {
    std::lock_guard lock(retiring_mutex_);
    if (auto found = retiring_.find(session_id); found != retiring_.end()) handles = found->second;
  }
  for (auto& handle : handles) {
    {
      std::lock_guard held(handle->mutex);
      QV_TRY_VOID(stop_runtime(*handle->runtime));
      // The agent's last events are handled before the stop counts as done;
      // on the agent's own event thread they are, once this returns.
      if (handle->runtime.get() != handling_runtime &&
          !handle->runtime->agent->wait_ended(options_.writer_wait))
        return fail(std::string(kWriterUnclean));
    }
    std::lock_guard lock(retiring_mutex_);
    auto found = retiring_.find(session_id);
    if (found == retiring_.end()) continue;
    std::erase(found->second, handle);
    if (found->second.empty()) retiring_.erase(found);
  }
  return ok();
}

Result<void> SessionManager::retire_session(const std::shared_ptr<Runtime>& runtime) {
  if (!runtime) return ok();
  log::info(kSessionLogTarget, "task {}: retiring its session", runtime->session_id);
  runtime->stop_requested = true;
  auto handle = std::make_shared<Retiring>();
  handle->runtime = runtime;
  {
    std::lock_guard lock(retiring_mutex_);
    retiring_[runtime->session_id].push_back(handle);
  }
  return stop_session_agent(runtime->session_id);
}

// After a failed prompt: a runtime whose agent died leaves the live map (a
// newer runtime of the session stays); a living one stays installed.
void SessionManager::reap_exited_runtime(const std::shared_ptr<Runtime>& runtime) {
  std::shared_ptr<Runtime> taken;
  {
    std::lock_guard lock(mutex_);
    auto found = runtimes_.find(runtime->session_id);
    if (found != runtimes_.end() && found->second == runtime && runtime->agent->exited()) {
      taken = std::move(found->second);
      runtimes_.erase(found);
    }
  }
  if (!taken) return;
  if (auto retired = retire_session(taken); !retired)
    log::warn(kSessionLogTarget, "pi termination needs a retry: {}", retired.error().chain());
}

Result<void> SessionManager::stop_session(std::string_view session_id) {
  auto generation = close_send_fence(session_id, true);
  auto lock_handle = session_lock(session_id);
  std::lock_guard session(*lock_handle);
  auto stopped = retire_session(take_runtime(session_id));
  if (stopped) stopped = stop_session_agent(session_id);
  reopen_send_fence(session_id, generation);
  return stopped;
}

void SessionManager::stop_agent_shells() {
  exiting_ = true;
  std::map<std::string, std::shared_ptr<Runtime>, std::less<>> all;
  std::vector<std::string> retiring;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, fence] : fences_) {
      ++fence.generation;
      fence.closed = true;
    }
    for (auto& [id, runtime] : runtimes_) {
      auto& fence = fences_[id];
      ++fence.generation;
      fence.closed = true;
    }
    all.swap(runtimes_);
  }
  // Each stop may wait for its agent's exit and last events: they run side
  // by side, so the whole takes about as long as the slowest one. Called on
  // an agent's own event thread, the stop of that agent must not wait for
  // the thread, which waits here: the stopping threads know it too. A cloud
  // task outlives the exit: its agent works on, and the next launch
  // attaches to it again.
  auto side_by_side = [here = handling_runtime](const std::vector<std::function<void()>>& stops) {
    std::vector<std::jthread> threads;
    for (const auto& stop : stops)
      threads.emplace_back([here, &stop] {
        handling_runtime = here;
        const KeepCloudSandbox keep;
        stop();
      });
  };
  std::vector<std::function<void()>> stops;
  for (auto& [id, runtime] : all) {
    stops.push_back([this, id = id, runtime = runtime] {
      if (auto stopped = retire_session(runtime); !stopped)
        log::warn(kSessionLogTarget, "could not stop the agent of session {}: {}", id,
                  stopped.error().chain());
    });
  }
  side_by_side(stops);
  {
    std::lock_guard lock(retiring_mutex_);
    for (auto& [id, handles] : retiring_) retiring.push_back(id);
  }
  stops.clear();
  for (auto& id : retiring) {
    stops.push_back([this, id] {
      if (auto stopped = stop_session_agent(id); !stopped)
        log::warn(kSessionLogTarget, "could not stop the agent of session {}: {}", id,
                  stopped.error().chain());
    });
  }
  side_by_side(stops);
  // No agent is left to archive pictures.
  if (options_.stop_thumbnails) options_.stop_thumbnails();
}

Result<void> SessionManager::interrupt_session(std::string_view session_id,
                                               const InterruptHooks& hooks) {
  close_send_fence(session_id, false);
  if (hooks.fence_workflows) {
    if (auto fenced = hooks.fence_workflows(session_id); !fenced)
      log::warn(kSessionLogTarget, "could not persist workflow stop for {}: {}", session_id,
                fenced.error().chain());
  }
  if (hooks.workflow_changed) hooks.workflow_changed(session_id);
  auto desk = harness::lookup_desk(session_id);
  auto runtime = find_runtime(session_id);
  if (!desk && !runtime) return fail(std::string(kNotRunning));
  const auto row = QV_TRY(options_.index->find_session_item(session_id));
  const bool sandboxed = row && row->harness.is_pi_sandbox();
  // Clears the agent's queue, aborts the turn and stops its open dialogs.
  auto aborted = harness::interrupt_pi_turn(desk, runtime ? runtime->agent->connection() : nullptr);
  if (!aborted && sandboxed && hooks.sandbox_abort_failed)
    return hooks.sandbox_abort_failed(session_id, aborted.error());
  return aborted;
}

Result<void> SessionManager::start_session_agent(
    const store::SessionIndexItem& row, std::uint64_t generation,
    const std::function<void(const Error&)>& start_failed) {
  auto runtime = start_runtime(row, false);
  if (!runtime) {
    if (start_failed) start_failed(runtime.error());
    return fail(runtime.error());
  }
  return deliver_send(*runtime, generation);
}

}  // namespace quorvel::session

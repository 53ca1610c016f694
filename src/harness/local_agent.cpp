/*
 * Spawns a `pi` child, ties its pipes to a connection, a line handler and an event loop, and takes
 * it all down again. A deliberate stop and the loop's own stop both run through `stop_process`;
 * they differ only in `stop_requested_`, which the loop shares. The loop's callbacks hold the
 * agent weakly, so the owner decides how long it lives. The end is reported back through `finish`,
 * which wakes the waiters and then tells the owner.
 */
#include "harness/local_agent.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <system_error>

#include "base/log.h"
#include "events/parse_failure_log.h"
#include "harness/context_window_reread.h"
#include "harness/log_targets.h"

namespace quorvel::harness {

Result<std::shared_ptr<LocalAgent>> LocalAgent::start(runtime::Runtime& runtime,
                                                      LocalAgentOptions options) {
  std::shared_ptr<LocalAgent> agent(new LocalAgent());
  // The launch folder is recorded before anything can fail, so that each early return below has
  // the destructor remove it.
  agent->session_id_ = options.session_id;
  agent->launch_dir_ = options.launch_dir;
  agent->on_ended_ = std::move(options.on_ended);
  agent->exit_wait_ = options.exit_wait;
  agent->remote_ = options.remote;
  agent->shell_limits_ = options.shell_limits;
  agent->registry_ = options.registry ? options.registry : &executor_registry();

  auto child = process::spawn(options.command);
  if (!child) return fail(Error::with_cause(options.start_failure, child.error()));
  auto input = child->take_stdin();
  if (!input) return fail("failed to take stdin");
  auto output = child->take_stdout();
  if (!output) return fail("failed to take stdout");
  // Standard error is optional: without it the agent still runs, just with no log. Missing input
  // or output fails the start.
  auto errors = child->take_stderr();
  // The pipe ends are taken out before the child moves into the handle that the agent and the
  // event loop share.
  agent->child_ = std::make_shared<process::Child>(std::move(*child));

  agent->connection_ =
      QV_TRY(PiConnection::start(std::move(*input), runtime, std::move(options.on_written)));
  // Dropping the child handle on a failure below kills its group.
  QV_TRY_VOID(agent->registry_->register_process(agent->connection_->binding(), agent->pid()));
  if (options.on_connected) options.on_connected(agent->connection_);

  ParseFailureRecorder record = options.record_failure;
  if (!record) {
    record = [session = options.session_id](std::string_view stage, std::string_view detail,
                                            std::string_view raw) {
      events::parse_failure_log().record_parse_failure(session, stage, detail, raw);
    };
  }
  // One cell is shared by the mapper, the re-read after a model change and `context_window()`, so
  // a new value reaches them all.
  agent->context_window_ = options.context_window ? options.context_window
                                                  : std::make_shared<std::atomic<std::uint64_t>>(0);
  pi::MapperInputs mapper;
  mapper.session_id = options.session_id;
  mapper.sequence =
      options.sequence ? options.sequence : std::make_shared<std::atomic<std::uint64_t>>(0);
  mapper.context_window = agent->context_window_;
  mapper.started_model = options.started_model;
  mapper.workflow_root_models = std::move(options.workflow_root_models);
  // A model change makes the window unknown until `pi` tells the new one.
  std::weak_ptr<PiConnection> weak_connection = agent->connection_;
  auto on_model_changed = [&runtime, weak_connection, cell = agent->context_window_,
                           also = std::move(options.on_model_changed)] {
    // The re-read is a task of its own, so the caller does not wait for it. It holds the
    // connection weakly and does nothing once that is gone.
    runtime.spawn([weak_connection, cell] {
      if (auto connection = weak_connection.lock()) reread_context_window(connection->rpc(), *cell);
    });
    if (also) also();
  };
  auto handler = std::make_shared<AgentLineHandler>(
      AgentLineInputs{agent->connection_, record, std::move(options.on_agent_event),
                      std::move(options.on_extension_request), std::move(on_model_changed),
                      options.remote, std::move(options.on_entry_committed)},
      std::move(mapper));

  EventLoopInputs loop;
  loop.session_id = options.session_id;
  loop.connection = agent->connection_;
  loop.output = std::move(*output);
  loop.child = agent->child_;
  loop.handler = handler;
  loop.record_failure = record;
  loop.stop_requested = agent->stop_requested_;
  loop.close_dialogs = std::move(options.close_dialogs);
  loop.release_child_state = std::move(options.release_child_state);
  loop.exit_wait = options.exit_wait;
  // The variable's presence counts, not its value: set to "0" it still turns tracing on, unless
  // `options.trace` decides.
  loop.trace = options.trace.value_or(std::getenv(std::string(kTraceVariable).c_str()) != nullptr);
  std::weak_ptr<LocalAgent> weak = agent;
  // Calls `stop_process` and not `stop`, so `stop_requested_` stays false and the end is not taken
  // for one that was asked for. No status comes back when the agent is gone or the stop failed.
  loop.stop_runtime = [weak]() -> std::optional<process::ExitStatus> {
    auto live = weak.lock();
    if (!live) return std::nullopt;
    if (auto stopped = live->stop_process(); !stopped) {
      log::warn(kPiLogTarget, "pi termination is unconfirmed; its lease is retained: {}",
                stopped.error().chain());
      return std::nullopt;
    }
    return live->exited();
  };
  loop.ended = [weak](const ProcessEnded& ended) {
    if (auto live = weak.lock()) live->finish(ended);
  };
  if (!start_pi_event_loop(runtime, std::move(loop))) {
    return fail("the app is shutting down; pi's output cannot be read");
  }
  if (errors) start_pi_stderr_log(runtime, std::move(*errors), options.session_id);
  return agent;
}

LocalAgent::~LocalAgent() {
  // Covers the ways out that did not reach the end of `stop_process`, such as a failed start.
  // After a full stop the folder is already gone and removing it again does nothing.
  if (launch_dir_) {
    std::error_code ignored;
    std::filesystem::remove_all(*launch_dir_, ignored);
  }
}

std::optional<process::ExitStatus> LocalAgent::exited() {
  auto status = child_->try_wait();
  // A failed check and a child that still runs both give nothing here.
  if (status && *status) return **status;
  return std::nullopt;
}

Result<pi::JsonValue> LocalAgent::request(std::string_view type, const pi::JsonValue& params,
                                          std::chrono::milliseconds limit) {
  return pi::pi_rpc_request(connection_->rpc(), type, params, limit);
}

std::expected<pi::JsonValue, pi::RpcFailure> LocalAgent::request_detailed(
    std::string_view type, const pi::JsonValue& params, std::chrono::milliseconds limit) {
  return pi::pi_rpc_request_detailed(connection_->rpc(), type, params, limit);
}

Result<void> LocalAgent::stop() {
  // Set before the input closes: the child may end at once, and the loop must already find the
  // flag when it sees the output end.
  stop_requested_->store(true);
  return stop_process();
}

Result<void> LocalAgent::stop_process() {
  // A second caller waits here and then goes through the steps again, which also retries what the
  // first could not finish.
  std::lock_guard stopping(stop_mutex_);
  auto& binding = *connection_->binding();
  mark_binding_closing(binding);
  connection_->close_input();

  // The result has two layers: an error means the wait itself failed, an empty status means the
  // limit passed with the child still running.
  auto status = child_->wait_for(exit_wait_);
  if (!status) return fail(Error::with_cause(std::string(kExitUnconfirmed), status.error()));
  // A link program asked to end runs its end steps (the reason logged, the
  // open asks withdrawn) before the kill that follows.
  if (!*status && remote_ && child_->kill_group(SIGTERM)) {
    // If the signal could not be sent, this wait is skipped and the status stays empty, so the
    // kill below still follows.
    status = child_->wait_for(kLinkEndWait);
    if (!status) return fail(Error::with_cause(std::string(kExitUnconfirmed), status.error()));
  }
  if (!*status) {
    log::warn(kPiLogTarget,
              "task {}: pi did not exit within {} ms of its input closing; killing it", session_id_,
              exit_wait_.count());
    // The signal goes to the child's whole process group, and the wait after it reaps the child.
    if (auto killed = child_->kill_group(SIGKILL); !killed) {
      return fail(Error::with_cause(std::string(kStopPastDeadline), killed.error()));
    }
    if (auto reaped = child_->wait(); !reaped) {
      return fail(Error::with_cause(std::string(kStopPastDeadline), reaped.error()));
    }
  }

  // The ids are copied out so that the cleanup, which can wait, runs outside `with` and not while
  // the map is being walked.
  std::vector<pid_t> groups = binding.with([](ExecutorBinding::State& state) {
    std::vector<pid_t> ids;
    for (const auto& [pgid, group] : state.shell_groups) ids.push_back(pgid);
    return ids;
  });
  // One group's failure does not keep the others from being ended. Any failure returns before the
  // registration is released.
  std::vector<std::string> failures;
  for (pid_t pgid : groups) {
    if (auto done = terminate_shell_descendants(binding, pgid, shell_limits_); !done) {
      failures.push_back(done.error().text());
    }
  }
  if (!failures.empty()) return fail(fmt::format("{}", fmt::join(failures, "; ")));

  auto process = binding.with([](ExecutorBinding::State& state) { return state.process; });
  bool gone = true;
  if (process) {
    // The start time is compared along with the pid because the system reuses pids: a newer
    // process under the same number does not count as this child.
    auto alive = QV_TRY(is_alive_as(process->pid, process->started_sec, process->started_usec));
    gone = !alive;
  }
  if (gone) registry_->remove(connection_->binding());
  if (launch_dir_) {
    std::error_code ignored;
    std::filesystem::remove_all(*launch_dir_, ignored);
  }
  return ok();
}

void LocalAgent::finish(const ProcessEnded& ended) {
  {
    std::lock_guard lock(mutex_);
    ended_ = ended;
  }
  // The lock is released by now, so a woken waiter can take it at once and `on_ended_` may call
  // `ended()` without a deadlock.
  ended_signal_.notify_all();
  if (on_ended_) on_ended_(ended);
}

bool LocalAgent::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate makes an end reported before the call return true at once, and keeps a spurious
  // wake-up from passing for one.
  return ended_signal_.wait_for(lock, limit, [&] { return ended_.has_value(); });
}

std::optional<ProcessEnded> LocalAgent::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace quorvel::harness

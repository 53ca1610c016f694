/*
 * Reads a `pi` child's output line by line, hands the usable lines to the handler, and sees the
 * child out once that output ends. The reading loop has two ways out, the end of the stream and a
 * read error, and both lead to the same teardown, which gathers the exit status and reports it. A
 * second, simpler loop copies the child's standard error to the log. Each loop blocks its thread,
 * and a start function runs it on a runtime thread of its own.
 */
#include "harness/event_loop.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "base/log.h"
#include "base/text.h"
#include "harness/log_targets.h"

namespace quorvel::harness {
namespace {

void trace_line(std::string_view session_id, std::string_view line) {
  std::string echo =
      fmt::format("[pi {} <<] {}\n", session_id, text::take_chars(line, kTraceChars));
  // A failing write to our own standard error is of no consequence.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, echo.data(), echo.size());
}

std::optional<process::ExitStatus> wait_for_child(process::Child& child,
                                                  std::chrono::milliseconds limit,
                                                  std::string_view session_id) {
  // The outer result says whether the wait worked, the inner optional whether the child exited in
  // time. Either one missing leads on to the kill.
  auto status = child.wait_for(limit);
  if (status && *status) return **status;
  log::warn(kPiLogTarget, "task {}: pi did not exit within {} ms of closing its output; killing it",
            session_id, limit.count());
  if (auto killed = child.kill_group(SIGKILL); !killed) {
    log::warn(kPiLogTarget, "task {}: pi could not be killed: {}", session_id,
              killed.error().chain());
  }
  // Waits again after the kill, so the caller still gets a status, such as the signal that ended
  // the child.
  auto reaped = child.wait();
  if (!reaped) {
    log::warn(kPiLogTarget, "task {}: pi's exit could not be confirmed: {}", session_id,
              reaped.error().chain());
    return std::nullopt;
  }
  return *reaped;
}

void tear_down(EventLoopInputs& in) {
  in.connection->close_input();
  if (in.handler) in.handler->output_ended();
  if (in.close_dialogs) in.close_dialogs();

  std::optional<process::ExitStatus> status;
  // Read once, so the choice to call `stop_runtime` and the `expected` flag below rest on the same
  // value, even if a stop is requested while the teardown waits.
  bool stop_was_requested = in.stop_requested->load();
  if (!stop_was_requested && in.stop_runtime) status = in.stop_runtime();
  if (in.child) {
    auto waited = wait_for_child(*in.child, in.exit_wait, in.session_id);
    // A status from `stop_runtime` wins; the child is waited for in any case.
    if (!status) status = waited;
  }
  ProcessEnded ended;
  if (status) {
    ended.exit_text = status->describe();
    ended.succeeded = status->success();
    ended.exit_code = status->code;
  }
  // The registry is asked only after the wait, so an app exit that began meanwhile also counts as
  // expected.
  ended.expected = stop_was_requested || executor_registry().exiting();
  if (in.release_child_state) in.release_child_state();
  if (in.ended) in.ended(ended);
}

}  // namespace

std::string oversize_detail(std::size_t length, std::size_t cap) {
  return fmt::format("line of {} bytes is over the {}-byte limit; skipped", length, cap);
}

void run_pi_event_loop(EventLoopInputs in) {
  PiLineReader reader(std::move(in.output), in.max_line, kPiStreamReadPause);
  auto record = [&](std::string_view stage, std::string_view detail, std::string_view raw) {
    if (in.record_failure) in.record_failure(stage, detail, raw);
  };
  while (true) {
    auto line = reader.next();
    if (!line) {
      log::warn(kPiLogTarget, "task {}: reading pi's output failed: {}", in.session_id,
                line.error().chain());
      // Leaves the loop, not the function: the teardown must run after a failed read too, or
      // waiting requests would stay open.
      break;
    }
    if (!*line) break;
    PiLine& current = **line;
    if (current.fault == LineFault::too_long) {
      record("parse", oversize_detail(current.length, in.max_line), current.text);
      continue;
    }
    // The reader has checked the UTF-8; a line with bad bytes is never blank,
    // as each of them stands for a replacement character.
    if (current.fault == LineFault::none && text::trim(current.text).empty()) continue;
    if (in.trace) trace_line(in.session_id, current.text);
    if (current.fault == LineFault::not_utf8) {
      // The recorder gets a repaired copy, in which the bad bytes are replaced.
      record("parse", kNotUtf8Detail, text::to_valid_utf8(current.text));
      continue;
    }
    if (in.handler) in.handler->handle_line(current.text);
  }
  tear_down(in);
}

bool start_pi_event_loop(runtime::Runtime& runtime, EventLoopInputs inputs) {
  // `mutable` lets the inputs be moved out of the closure. The stop token is ignored: the loop
  // ends with the child's output.
  return runtime.start_thread("pi-events", [inputs = std::move(inputs)](std::stop_token) mutable {
    run_pi_event_loop(std::move(inputs));
  });
}

void run_pi_stderr_log(process::PipeReader errors, [[maybe_unused]] std::string session_id) {
  PiLineReader reader(std::move(errors));
  while (true) {
    auto line = reader.next();
    if (!line) {
      log::error(kPiLogTarget, "Failed to read pi stderr: {}", line.error().chain());
      return;
    }
    if (!*line) return;
    // Bad bytes are replaced here and the line is still logged, as nothing has to parse it.
    std::string text = text::to_valid_utf8((**line).text);
    if (text::trim(text).empty()) continue;
    log::warn(kPiLogTarget, "[pi stderr] {}", text);
  }
}

bool start_pi_stderr_log(runtime::Runtime& runtime, process::PipeReader errors,
                         std::string session_id) {
  return runtime.start_thread(
      "pi-stderr",
      [errors = std::move(errors), session_id = std::move(session_id)](std::stop_token) mutable {
        run_pi_stderr_log(std::move(errors), session_id);
      });
}

}  // namespace quorvel::harness

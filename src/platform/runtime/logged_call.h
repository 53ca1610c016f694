// Calls a task body so that an exception escaping it is logged instead of
// ending the thread that runs it ("[runtime] {what} failed: {reason}"), and
// recorded as a panic.
// Callable from any thread.
#pragma once

#include <exception>
#include <string_view>

#include "base/panic_log.h"

namespace quorvel::runtime {

void log_task_failure(std::string_view what, std::string_view reason);

template <typename Body>
void call_logging_failure(std::string_view what, Body& body) noexcept {
  try {
    body();
  } catch (const std::exception& error) {
    log_task_failure(what, error.what());
    record_fault(std::current_exception());
  } catch (...) {
    log_task_failure(what, "unknown exception");
    record_fault(std::current_exception());
  }
}

}  // namespace quorvel::runtime

/*
 * Logs a failure for the template `call_logging_failure`, whose header thus needs no logging
 * include.
 */
#include "platform/runtime/logged_call.h"

#include "base/log.h"
#include "platform/runtime/log_targets.h"

namespace quorvel::runtime {

void log_task_failure(std::string_view what, std::string_view reason) {
  log::error(kRuntimeLogTarget, "[runtime] {} failed: {}", what, reason);
}

}  // namespace quorvel::runtime

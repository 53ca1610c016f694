#include "platform/runtime/logged_call.h"

#include "base/log.h"

namespace quorvel::runtime {

void log_task_failure(std::string_view what, std::string_view reason) {
  log::error("qib_lib::runtime", "[runtime] {} failed: {}", what, reason);
}

}  // namespace quorvel::runtime

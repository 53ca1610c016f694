/*
 * Ends calls whose body did not succeed: one function for errors a body returned, one for faults.
 * Both log before they answer.
 */
#include "platform/command/command.h"

#include <atomic>

#include "base/log.h"
#include "base/log_targets.h"
#include "base/panic_log.h"

namespace quorvel::command {
namespace detail {

void reply_error(shell::Reply& reply, std::string_view command, ErrorText error_text,
                 const Error& error) {
  std::string chain = error.chain();
  log::warn(log::kAppLogTarget, "[dispatch] {} failed: {}", command, chain);
  reply.error(error_text == ErrorText::kWithCauses ? std::move(chain) : error.text());
}

void reply_fault(shell::Reply& reply, std::string_view command, std::string_view what) {
  log::error(log::kAppLogTarget, "[dispatch] {} stopped by an internal fault: {}", command, what);
  // There is no current exception when `make_command` reports a call without an application, so
  // this pointer can be null.
  record_fault(std::current_exception());
  reply.error(shell::internal_error_text(command));
}

}  // namespace detail
}  // namespace quorvel::command

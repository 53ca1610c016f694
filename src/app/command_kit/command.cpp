/*
 * Answers a command call with its result as JSON text or its error's text; after an internal fault
 * the detail goes to the log, and the reply is made from the command's name alone.
 */
#include "app/command_kit/command.h"

#include "base/log.h"

namespace quorvel::app::detail {

void reply_with(shell::Reply& reply, Result<Json> result) {
  if (!result) {
    reply.error(result.error().text());
    return;
  }
  reply.ok_json_text(shell::to_json_text(*result));
}

void reply_fault(shell::Reply& reply, std::string_view command, std::string_view what) {
  log::error("qib_lib", "[dispatch] {} stopped by an internal fault: {}", command, what);
  reply.error(shell::internal_error_text(command));
}

}  // namespace quorvel::app::detail

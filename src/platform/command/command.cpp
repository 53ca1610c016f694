#include "platform/command/command.h"

#include <atomic>

#include "base/log.h"

namespace quorvel::command {
namespace {
std::atomic<FaultRecorder> g_fault_recorder{nullptr};
}  // namespace

void set_fault_recorder(FaultRecorder recorder) { g_fault_recorder.store(recorder); }

namespace detail {

void reply_with(shell::Reply& reply, Result<Json> result) {
  if (!result) {
    reply.error(result.error().text());
    return;
  }
  reply.ok_json_text(shell::to_json_text(*result));
}

void reply_fault(shell::Reply& reply, std::string_view command, std::string_view what) {
  log::error("qib_lib", "[dispatch] {} stopped by an internal fault: {}", command, what);
  if (auto recorder = g_fault_recorder.load(); recorder && std::current_exception())
    recorder(std::current_exception());
  reply.error(shell::internal_error_text(command));
}

}  // namespace detail
}  // namespace quorvel::command

#include "harness/turn_interrupt.h"

#include "base/log.h"
#include "harness/log_targets.h"

namespace quorvel::harness {
namespace {

// The cancelled answers go out first, then the retire events, so the
// interface never shows a dialog settled that the agent still waits on.
void stop_open_dialogs(Desk& desk) {
  desk.request_stop();
  auto open = desk.drain_open_dialogs();
  for (const auto& [id, record] : open) {
    auto line = build_question_response(record.method, id, std::nullopt);
    if (auto sent = pi::send_pi_line(desk.connection()->rpc(), line); !sent) {
      log::warn(kDeskLogTarget, "[pi] could not cancel dialog {}: {}", id, sent.error().text());
    }
  }
  for (const auto& [id, record] : open) desk.retire_dialog(id, record, kDialogStopped);
}

}  // namespace

Result<void> interrupt_pi_turn(const std::shared_ptr<Desk>& desk,
                               const std::shared_ptr<PiConnection>& connection,
                               std::chrono::milliseconds limit) {
  const std::shared_ptr<PiConnection> link = desk ? desk->connection() : connection;
  if (!link) return ok();
  if (auto cleared = pi::pi_rpc_request(link->rpc(), "clear_queue", nullptr, limit); !cleared) {
    log::warn(kPiLogTarget, "[pi] could not clear the queue: {}", cleared.error().chain());
  }
  std::function<void()> after_abort_queued;
  if (desk) after_abort_queued = [&desk] { stop_open_dialogs(*desk); };
  auto aborted =
      pi::pi_rpc_request_detailed(link->rpc(), "abort", nullptr, limit, after_abort_queued);
  if (!aborted) {
    pi::RpcFailure failure = std::move(aborted.error());
    // A child that went away while the abort waited never answered it.
    if (failure.kind == pi::RpcFailure::Kind::kClosed) failure.kind = pi::RpcFailure::Kind::kExited;
    return fail(failure.text());
  }
  return ok();
}

}  // namespace quorvel::harness

/*
 * Brings a newly started cloud agent up to date with what was saved on this machine. Saved prompt
 * edits are read from the session log, those with a receipt file are left out, and the rest are
 * sent in log order, each followed by its receipt. The agent's state is then read again, since the
 * edits may have changed it. Workflow recovery is separate: it hands the drivers named in the
 * agent's state to a callback and does not fail the start.
 */
#include "harness/cloud_start.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/state_file_read.h"
#include "harness/log_targets.h"
#include "store/delete_session.h"
#include "store/session_events.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;

// An edit counts as applied only if its receipt holds exactly the request id. An absent file or
// other content means not applied, while a read failure is an error, so that an edit is not sent
// again on a guess.
Result<bool> applied_already(const fs::path& receipts, const std::string& request_id) {
  auto bytes = read_state_file_bytes(receipts / (request_id + ".json"));
  if (!bytes) return fail(Error::with_cause(std::string(kReceiptUnreadable), bytes.error()));
  return *bytes && **bytes == request_id;
}

// Writes to a uniquely named pending file, syncs it and renames it into place, so the receipt's
// name appears only with its full content. Syncing the parent directory afterwards makes the
// rename itself durable.
Result<void> write_receipt(const fs::path& app_dir, std::string_view session_id,
                           const std::string& request_id) {
  QV_TRY_VOID(check_session_id(session_id));
  // The request id becomes part of a file name, so it must pass the same check as a session id.
  QV_TRY_VOID(check_session_id(request_id));
  auto receipts = QV_TRY(prompt_edit_receipts_dir(app_dir, session_id));
  std::error_code error;
  fs::create_directories(receipts, error);
  if (error) return fail_errno(error.value());
  auto pending = receipts / (uuid_v7() + ".pending");
  int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno);
  std::string_view rest = request_id;
  while (!rest.empty()) {
    ssize_t wrote = ::write(fd, rest.data(), rest.size());
    // A write interrupted by a signal is retried; a short write continues with the remaining
    // bytes.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      // errno is saved first because close may overwrite it.
      int failure = errno;
      ::close(fd);
      return fail_errno(failure);
    }
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::fsync(fd) != 0) {
    int failure = errno;
    ::close(fd);
    return fail_errno(failure);
  }
  ::close(fd);
  auto receipt = receipts / (request_id + ".json");
  if (std::rename(pending.c_str(), receipt.c_str()) != 0) return fail_errno(errno);
  return sync_parent_dir(receipt);
}

Result<std::optional<pi::JsonValue>> replay(std::string_view session_id, const pi::JsonValue& state,
                                            events::SessionLogs& logs, const fs::path& app_dir,
                                            const StartRequester& request,
                                            std::chrono::milliseconds limit) {
  QV_TRY_VOID(check_session_id(session_id));
  auto receipts = QV_TRY(prompt_edit_receipts_dir(app_dir, session_id));
  // The edits are collected first and sent only after the log has been walked, so no agent command
  // runs inside the log callback.
  std::vector<events::payload::SandboxRewindRequested> edits;
  QV_TRY_VOID(store::for_each_session_event(
      logs, session_id, [&](events::AgentEvent& event, const events::LogLine&) {
        auto* edit = std::get_if<events::payload::SandboxRewindRequested>(&event.payload);
        if (edit) edits.push_back(std::move(*edit));
      }));
  std::vector<events::payload::SandboxRewindRequested> pending;
  for (auto& edit : edits) {
    QV_TRY_VOID(check_session_id(edit.request_id));
    if (!QV_TRY(applied_already(receipts, edit.request_id))) pending.push_back(std::move(edit));
  }
  // Returning here, before the capability check, lets an agent without rewind support start when
  // nothing is pending.
  if (pending.empty()) return std::optional<pi::JsonValue>();
  auto rewinds = state.is_object() ? state.find("rewindUserTurns") : state.end();
  // Only a literal true counts as support; an absent or different value fails before any edit is
  // sent.
  if (!state.is_object() || rewinds == state.end() || *rewinds != true) {
    return fail(std::string(kNoRewindRuntime));
  }
  for (const auto& edit : pending) {
    pi::JsonValue params = {{"requestId", edit.request_id}};
    if (edit.client_message_id) params["clientMessageId"] = *edit.client_message_id;
    if (edit.text) params["text"] = *edit.text;
    params["occurrence"] = edit.occurrence;
    // The receipt follows the agent's successful answer. If the second of three edits fails, the
    // first keeps its receipt and the next start resumes with the second.
    QV_TRY_VOID(request("rewind_user_turn", params, limit));
    QV_TRY_VOID(write_receipt(app_dir, session_id, edit.request_id));
  }
  return std::optional<pi::JsonValue>(QV_TRY(request("get_state", nullptr, limit)));
}

}  // namespace

Result<fs::path> prompt_edit_receipts_dir(const fs::path& app_dir, std::string_view session_id) {
  QV_TRY_VOID(check_session_id(session_id));
  return store::resolve_inside_root(app_dir, fmt::format("context/{}/rewinds/applied", session_id));
}

Result<std::optional<pi::JsonValue>> replay_saved_prompt_edits(
    std::string_view session_id, const pi::JsonValue& state, events::SessionLogs& logs,
    const fs::path& app_dir, const StartRequester& request, std::chrono::milliseconds limit) {
  auto replayed = replay(session_id, state, logs, app_dir, request, limit);
  if (!replayed) return fail(Error::with_cause(std::string(kPromptEditFailed), replayed.error()));
  return replayed;
}

// A null pointer or a non-array gives an empty list, so an agent that reports no drivers is
// treated as having none.
std::vector<std::string> collect_variant_texts(const pi::JsonValue* array) {
  std::vector<std::string> texts;
  if (!array || !array->is_array()) return texts;
  for (const auto& item : *array) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

void recover_workflow_runs(
    std::string_view session_id, const pi::JsonValue& state,
    const std::function<Result<void>(std::string_view, const std::vector<std::string>&)>& recover,
    const std::function<void(std::string_view)>& workflow_changed) {
  const pi::JsonValue* drivers = nullptr;
  if (state.is_object()) {
    if (auto found = state.find("workflowDrivers"); found != state.end()) drivers = &*found;
  }
  if (recover) {
    // A failed recovery is only logged, so the change notice below still goes out.
    if (auto recovered = recover(session_id, collect_variant_texts(drivers)); !recovered) {
      log::warn(kPiLogTarget, "workflow recovery: {}", recovered.error().chain());
    }
  }
  if (workflow_changed) workflow_changed(session_id);
}

}  // namespace quorvel::harness

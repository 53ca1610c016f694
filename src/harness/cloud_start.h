// The start-up phases only the agent of a cloud task runs, right after its
// handshake: the replay of the prompt edits the user saved while it was
// away (each sent once as "rewind_user_turn" and then recorded by a receipt
// file, so that no edit is applied twice across restarts and crashes), and
// the recovery of the session's workflow runs whose driver the new agent
// no longer reports.
//
// Threads: both block the calling worker on the agent's answers and the
// file system.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "events/session_log.h"
#include "harness/pi/rpc.h"

namespace quorvel::harness {

inline constexpr std::string_view kPromptEditFailed =
    "could not apply the saved sandbox prompt edit";
inline constexpr std::string_view kReceiptUnreadable =
    "could not read the saved prompt-edit receipt";
inline constexpr std::string_view kNoRewindRuntime =
    "This sandbox runtime cannot apply the saved prompt edit. Update its bundled runtime before "
    "continuing; no prompt was sent.";
inline constexpr std::chrono::seconds kCloudStartCommandLimit{45};

// Sends one command to the agent and gives its answer's data.
using StartRequester = std::function<Result<pi::JsonValue>(
    std::string_view type, const pi::JsonValue& params, std::chrono::milliseconds limit)>;

// "context/<session>/rewinds/applied" inside `app_dir`.
Result<std::filesystem::path> prompt_edit_receipts_dir(const std::filesystem::path& app_dir,
                                                       std::string_view session_id);

// Sends the saved edits that have no receipt, writes their receipts, and
// gives the agent's state read again afterwards; none when nothing was
// pending. Errors come under "could not apply the saved sandbox prompt edit".
Result<std::optional<pi::JsonValue>> replay_saved_prompt_edits(
    std::string_view session_id, const pi::JsonValue& state, events::SessionLogs& logs,
    const std::filesystem::path& app_dir, const StartRequester& request,
    std::chrono::milliseconds limit = kCloudStartCommandLimit);

// The string items of a JSON array; others are skipped.
std::vector<std::string> collect_variant_texts(const pi::JsonValue* array);

// Settles the session's runs against the drivers the agent reports
// ("workflowDrivers"), then says that the session's workflows may have
// changed, whatever happened. Failures are logged ("workflow recovery: ...").
void recover_workflow_runs(
    std::string_view session_id, const pi::JsonValue& state,
    const std::function<Result<void>(std::string_view session_id,
                                     const std::vector<std::string>& drivers)>& recover,
    const std::function<void(std::string_view session_id)>& workflow_changed);

}  // namespace quorvel::harness

// Deleting a session's stored data. Nothing is erased: the session's files
// (event log, the agent's own conversation, context, attachments, sandbox
// folder and sandbox lifecycle record) are gathered into one retirement
// bundle "retirements/task-{id}-{uuid}" under the data directory, with a
// "manifest.json" saying where each came from and what the index row held;
// the bundle goes to the Trash in one move, and only then is the session's
// row dropped from the index. A failure before the bundle has left the data
// directory moves the items back and keeps the row; the error names the
// bundle so the user can recover by hand.
//
// Threads: call from a worker thread; it blocks on the file system and the
// Trash. The caller holds the session's own lock and has stopped its agent,
// so nothing else writes the session's files meanwhile. The index lock is
// held only while the row is removed, never across a file operation.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/session_index.h"
#include "store/session_index_item.h"

namespace quorvel::store {

inline constexpr std::string_view kRetirementsFolder = "retirements";
inline constexpr std::string_view kRetirementManifestName = "manifest.json";
inline constexpr std::string_view kInspectBeforeTrashFailed =
    "failed to inspect task data before Trash";
inline constexpr std::string_view kBundleStillThere = "Retirement did not move the task bundle";

// One kind of per-session data: where it lies under the data directory (the
// session id between prefix and suffix) and its name inside the bundle.
struct SessionDataItem {
  std::string_view prefix;
  std::string_view suffix;
  std::string_view stored_as;
};

// In the order they are gathered and listed in the manifest.
inline constexpr std::array<SessionDataItem, 6> kSessionDataItems = {{
    {"sessions/", ".jsonl", "events.jsonl"},
    {"pi_sessions/", ".jsonl", "native.jsonl"},
    {"context/", "", "context"},
    {"attachments/", "", "attachments"},
    {"sandboxes/", "", "sandbox"},
    {"sandbox-lifecycle/", ".json", "sandbox-lifecycle.json"},
}};

// "Task retirement failed; ..." naming the bundle folder.
std::string retirement_failed_message(const std::filesystem::path& bundle);

// `relative` joined under `root`, refusing an unsafe relative path ("unsafe
// workspace path: {}") and any existing component that is a symbolic link
// ("refusing a link at {}"); components that do not exist are accepted.
// Touches nothing.
Result<std::filesystem::path> resolve_inside_root(const std::filesystem::path& root,
                                                  std::string_view relative);

struct RetiredFile {
  std::string original;
  std::string stored_as;
};

// The manifest text: keys in byte order, two-space indentation, no final
// line feed; `row` as it is in memory (an "ultra" effort stays "ultra").
std::string retirement_manifest_json(std::string_view session_id,
                                     const std::optional<SessionIndexItem>& row,
                                     const std::vector<RetiredFile>& files);

// What the retirement reaches outside the index; empty members take the
// process-wide defaults.
struct RetirementServices {
  std::function<Result<std::filesystem::path>()> data_dir = nullptr;
  // Drops the session's append lock and cached log summary and raises its
  // log generation.
  std::function<void(std::string_view session_id)> forget_session_log_state = nullptr;
  std::function<Result<void>(const std::filesystem::path&)> move_to_trash = nullptr;
};

// True when the index held the session's row, which is now removed and the
// index saved; false when there was no row (its files, if any, were still
// retired).
Result<bool> retire_session_bundle(SessionIndexStore& index, std::string_view session_id,
                                   const RetirementServices& services = {});

}  // namespace quorvel::store

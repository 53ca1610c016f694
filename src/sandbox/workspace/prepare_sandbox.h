// The first send of a session that runs in a sandbox makes its private copy
// of the project: the project's files (or one commit's) collected within the
// transfer limits, written into "workspace" in the session's sandbox
// directory, committed there as one snapshot commit of a fresh repository on
// the branch "quorvel-snapshot", and recorded as the sandbox's first
// snapshots and "state.json" (written last).
//
// Threads: blocks (a worker thread) under the session's sandbox operations
// lock for its whole length.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/shell/shell.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kWorkspaceDirName = "workspace";
inline constexpr std::string_view kSnapshotBranch = "quorvel-snapshot";
inline constexpr std::string_view kSnapshotAuthorName = "quorvel";
inline constexpr std::string_view kSnapshotAuthorEmail = "snapshot@quorvel.invalid";
inline constexpr std::string_view kSnapshotCommitMessage = "Workspace snapshot";
inline constexpr std::string_view kCloudTemplate = "cloudflare";
inline constexpr std::string_view kSandboxSessionExists = "sandbox session already exists";
inline constexpr std::string_view kFileParentMissing = "file parent missing";

// "Snapshot paths alias or overwrite existing data: {}".
std::string snapshot_overwrite_text(std::string_view path);

// Makes the copy for `session_id` (a UUID) from `project_dir`, or from the
// commit `start_from` of it, telling `app` that it is being prepared, and
// answers the copy's path as text. A failure leaves what was written so far
// (never "state.json"), so a second try stops at the first file already
// there.
Result<std::string> prepare_session_sandbox(std::string_view session_id,
                                            const std::filesystem::path& project_dir,
                                            shell::App& app,
                                            const std::optional<std::string>& start_from);

}  // namespace quorvel::sandbox

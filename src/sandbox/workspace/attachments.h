// A message's attachments copied into its cloud task's workspace, below
// ".quorvel/attachments/{sandbox id}/", a folder the task's git ignores.
// For every attachment, in order, the answer holds the line or lines that
// tell the agent where it went or why it was not attached; nothing fails as
// a whole. One message takes files up to 8 MiB, 64 MiB and 10,000 files in
// all; a file is refused from its size before it is read, and at most eight
// files (each held once in memory) are written at a time.
//
// The task's file interface comes from the cloud client: each call is given
// the instant by which it must answer and is taken as unanswered when the
// clock has passed it on return, whatever it answered.
//
// Threads: `attach_files_to_sandbox` blocks (worker threads); the task file
// calls it makes run on up to eight threads at once and must allow that.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "sandbox/store/state_record.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kAttachmentsFolder = ".quorvel/attachments";
inline constexpr std::string_view kTaskWorkspaceRoot = "/workspace";
inline constexpr std::string_view kRecordUnreadable =
    "this task's sandbox record could not be read";
inline constexpr std::string_view kSandboxNotRunning = "this task's sandbox is no longer running";
inline constexpr std::string_view kInvalidTaskIdentity = "Invalid task identity";

inline constexpr std::uint64_t kMaxAttachmentFileBytes = 8ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxAttachmentBytes = 64ULL * 1024 * 1024;
inline constexpr std::size_t kMaxAttachmentFiles = 10'000;
inline constexpr std::size_t kMaxFolderEntries = 40'000;
inline constexpr std::size_t kAttachmentWritesAtOnce = 8;
inline constexpr std::chrono::seconds kTaskOpenTimeLimit{30};
inline constexpr std::chrono::seconds kIgnoreFileTimeLimit{30};
inline constexpr std::chrono::seconds kNameCheckTimeLimit{30};

// Sends `body` to the task's file endpoint for `operation` ("write",
// "stat") and answers the reply's JSON; it must answer by `deadline`.
using TaskFileCall = std::function<Result<nlohmann::json>(
    std::string_view operation, const nlohmann::json& body, Clock::MonotonicTime deadline)>;

struct AttachmentServices {
  // The cloud client's file call for the task `task_id` of `project`; a
  // build without a client refuses with `kNoCloudSandboxClient`.
  std::function<Result<TaskFileCall>(const std::string& project, const std::string& task_id,
                                     Clock::MonotonicTime deadline)>
      open_task_files;
  // The sandbox's record; `load_sandbox_state` when empty.
  std::function<Result<Metadata>(std::string_view sandbox_id)> load_record;
  // The system clock when null.
  std::shared_ptr<Clock> clock;
};

// The time one file's write may take: 60 s, and 40 s for every started MiB.
std::chrono::seconds attachment_write_time_limit(std::uint64_t size);

// "no answer in {} s" (whole seconds), or "no answer in {} ms" under a second.
std::string no_answer_text(std::chrono::milliseconds limit);

// "12 MiB" for a whole number of mebibytes, else one decimal ("8.0 MiB").
std::string mebibytes_text(std::uint64_t bytes);

// The workspace name candidate `number` (2 and up) of `name`: "report-2.pdf",
// "archive.tar-2.gz", ".bashrc-2", and "docs-2" for a folder.
std::string attachment_name_candidate(std::string_view name, bool folder, std::uint64_t number);

// One list of lines per attachment, in the order given.
std::vector<std::vector<std::string>> attach_files_to_sandbox(
    std::string_view sandbox_id, const std::vector<std::filesystem::path>& attachments,
    const AttachmentServices& services);

}  // namespace quorvel::sandbox

// A session's queued follow-ups as they are kept on disk, so that a crash,
// a kill or the application's exit loses none that the user saw accepted:
// "queued.json" (0600) in the session's folder "context/<id>" of the data
// directory, a JSON array of `QueuedSend` records, oldest first, replaced
// atomically on every change and removed when the queue is empty. The
// limits below bound it.
//
// Threads: pure functions and blocking file I/O; call from worker threads.
// Callers serialise the writers of one session's file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace quorvel::session {

// A prompt waiting for the running turn.
struct QueuedSend {
  std::string id;
  std::string session_id;
  std::string text;
  std::vector<std::string> attachment_paths;
  bool operator==(const QueuedSend&) const = default;
};

constexpr auto json_schema(json::For<QueuedSend>) {
  return json::record<QueuedSend>("QueuedSend", json::required("id", &QueuedSend::id),
                                  json::required("sessionId", &QueuedSend::session_id),
                                  json::required("text", &QueuedSend::text),
                                  json::required("attachmentPaths", &QueuedSend::attachment_paths))
      .without_array_form();
}

inline constexpr std::string_view kContextFolder = "context";
inline constexpr std::string_view kQueuedSendsFileName = "queued.json";
// At most this many follow-ups wait in one session, each at most this many
// bytes in its stored form (text and attachment paths), so a file stays
// under 16 MiB.
inline constexpr std::size_t kQueuedSendsLimit = 64;
inline constexpr std::size_t kQueuedSendBytesLimit = 256 * 1024;
inline constexpr std::string_view kQueueFull =
    "This session already has 64 queued follow-ups; wait for the turn to end or remove some.";
inline constexpr std::string_view kQueuedSendTooLarge =
    "A queued follow-up can hold at most 256 KB of text; shorten it or wait for the turn to end.";
inline constexpr std::string_view kQueueNotKept =
    "Quorvel could not keep this follow-up on disk, so it was not queued";

// "context/<id>/queued.json" under `data_dir`, after the identifier check.
Result<std::filesystem::path> queued_sends_path(const std::filesystem::path& data_dir,
                                                std::string_view session_id);

// Replaces the file with `sends` (creating its folder, 0700), or removes it
// when `sends` is empty.
Result<void> write_queued_sends(const std::filesystem::path& path,
                                std::span<const QueuedSend> sends);
// The file's follow-ups; none when there is no file. A file that does not
// read fails with the reader's position, and is left as it is.
Result<std::vector<QueuedSend>> read_queued_sends(const std::filesystem::path& path);

// The sessions of `data_dir` that have a queue file, in name order.
std::vector<std::string> sessions_with_queued_sends(const std::filesystem::path& data_dir);

// The notice a session gets when follow-ups from before a stop wait in it.
std::string restored_follow_ups_notice(std::size_t count);

}  // namespace quorvel::session

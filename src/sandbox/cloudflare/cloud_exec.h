// Commands and file calls inside a cloud task. A command goes to the
// service as one shell command line and its output comes back as an event
// stream ("stdout" and "stderr" pieces in base64, then "exit" or "error"),
// read piece by piece with a limit on every silence; `run_cloud_command`
// keeps each stream's output within its byte limit. File calls ("stat",
// "write") are small JSON requests that wait while no sandbox is free.
//
// Threads: any; every call blocks for its exchange. The waits end at
// shutdown (cloud_waits.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sandbox/cloudflare/cloud_client.h"
#include "sandbox/output/captured_command.h"
#include "sandbox/workspace/attachments.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kStoppedAnswering = "The cloud sandbox stopped answering";
inline constexpr std::string_view kCouldNotRunCommand =
    "The cloud sandbox could not run that command";
inline constexpr std::chrono::seconds kDefaultSilenceLimit{1920};
// A pending event longer than this ends the stream (memory stays bounded).
inline constexpr std::size_t kLongestEvent = 16 << 20;
inline constexpr std::string_view kEventTooLong = "The cloud sandbox sent an event over 16 MiB";

struct OutputChunk {
  enum class Stream { kStdout, kStderr } stream = Stream::kStdout;
  std::string bytes;
};
// Takes each chunk in order; false when it wants no more (the command then
// ends without an exit code).
using OutputSink = std::function<bool(OutputChunk)>;

// Each argument in single quotes ("'" as "'\''"), joined by spaces.
std::string shell_command_line(const std::vector<std::string>& arguments);

// POST "/v1/tasks/{id}/exec" {"command", "cwd", "env", "timeoutMs"} as an
// event stream; the exit code of the last "exit" event, or the text of the
// last "error" event as the error.
Result<std::optional<std::int32_t>> stream_cloud_exec(
    const CloudSandboxClient& client, std::string_view task_id, std::string_view command,
    std::string_view cwd, const nlohmann::ordered_json& env,
    std::optional<std::chrono::milliseconds> time_limit, const OutputSink& sink);

// The command's standard output when it exits with 0, each stream kept
// within the limits (`output_limit` for standard output,
// `diagnostics_limit` for standard error); otherwise "{failed}: {stderr}".
Result<std::string> run_cloud_command(const CloudSandboxClient& client, std::string_view task_id,
                                      const std::vector<std::string>& arguments,
                                      std::string_view cwd, const nlohmann::ordered_json& env,
                                      const CaptureLimits& limits);

struct ServerEvent {
  std::string name;
  std::string data;
  friend bool operator==(const ServerEvent&, const ServerEvent&) = default;
};
// One event-stream block: its last "event:" name and its "data:" lines
// joined by "\n"; none without a name.
std::optional<ServerEvent> read_event_block(std::string_view block);

// "The cloud sandbox sent nothing for {minutes, rounded up} minutes, so
// quorvel stopped waiting."
Error silence_error(std::uint64_t seconds);

// POST "/v1/tasks/{id}/fs/{operation}" with `body`, waiting while no
// sandbox is free.
Result<nlohmann::ordered_json> cloud_task_fs_call(const CloudSandboxClient& client,
                                                  std::string_view task_id,
                                                  std::string_view operation,
                                                  const nlohmann::ordered_json& body);
// The same within one `limit` over every send and every wait; none when the
// limit ended it.
Result<std::optional<nlohmann::ordered_json>> cloud_task_fs_call_within(
    std::chrono::milliseconds limit, const CloudSandboxClient& client, std::string_view task_id,
    std::string_view operation, const nlohmann::ordered_json& body);

// The task's file call for attachments: each call's request has the time
// left until the deadline it is given as its own limit, not the client's.
TaskFileCall cloud_task_file_call(CloudTaskClient task);

}  // namespace quorvel::sandbox

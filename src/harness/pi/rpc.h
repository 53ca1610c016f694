// The request layer of one `pi` child: everything the host writes to `pi`'s
// standard input is one JSON line on the connection's stdin queue; commands
// that want an answer carry an id "d<n>" (counting from 1 per connection)
// and wait for the "response" line that repeats it.
//
//   PiConnection connection;                          // one per child
//   std::jthread writer([&] { pump_pi_lines(connection.stdin_queue(), std::move(stdin_pipe)); });
//   // reader thread, for every line pi prints:
//   LineRoute route = resolve_pi_response(connection, line);
//   // any thread:
//   Result<JsonValue> state = pi_rpc_call(connection, "get_state", nullptr);
//   // when pi's output ends (or the child is stopped):
//   fail_pending_requests(connection);
//
// A refusal ("success" not literally true) fails the request with "{command}
// failed: {pi's error}"; `pi` refuses a command it does not know at once
// with "Unknown command: ...", which `RpcFailure::unknown_command` tells
// apart so that callers can degrade the feature instead of failing.
//
// Threads: `PiConnection` is a cheap handle; every copy refers to the same
// state, which lives while any copy does. Every function here may be called
// from any thread at the same time; the reader thread calls
// `resolve_pi_response`, the writer thread runs `pump_pi_lines`. Locks are
// held only for short sections, never across a wait; where both are taken
// the stdin flag comes before the pending-request map.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "events/json_value.h"
#include "harness/pi/wire_summary.h"
#include "platform/process/child.h"
#include "platform/runtime/channel.h"

namespace quorvel::pi {

using JsonValue = events::JsonValue;

inline constexpr std::chrono::seconds kDefaultRequestLimit{30};

inline constexpr std::string_view kStdinClosed = "pi's stdin is closed";
inline constexpr std::string_view kStdinWriterStopped = "pi's stdin writer has stopped";
inline constexpr std::string_view kConnectionClosed = "pi connection closed";
inline constexpr std::string_view kSilentRefusal =
    "pi refused the command and said nothing about why";
// How `pi` begins its answer to a command it does not know.
inline constexpr std::string_view kUnknownCommandPrefix = "Unknown command";

// One item of the stdin queue: a line (without its line end) or the close
// marker, on which the writer stops and closes pi's standard input.
struct StdinItem {
  std::string line;
  bool close = false;
};
using StdinQueue = runtime::Channel<StdinItem>;

class PiConnection {
 public:
  // `clock` times the requests' limits (the real clock by default).
  explicit PiConnection(std::shared_ptr<Clock> clock = nullptr);

  // The queue that `pump_pi_lines` drains.
  StdinQueue& stdin_queue() const;
  // True once `fail_pending_requests` ran.
  bool stdin_closed() const;
  // Requests waiting for their answer.
  std::size_t pending_requests() const;

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Queues one line: the value's compact JSON text with every object's members
// in ascending key order. Never waits for pi. Errors: kStdinClosed,
// kStdinWriterStopped.
Result<void> send_pi_line(const PiConnection& connection, const JsonValue& line);
// The same for a line already written as one JSON text without a line end.
Result<void> send_pi_text(const PiConnection& connection, std::string line);

// Sends a command without waiting for its answer, which is dropped when it
// comes (it is never taken for a stray response). Errors: those of
// `send_pi_line`.
Result<void> post_pi_request(const PiConnection& connection, std::string_view command);

// Why a request failed; `text()` is the sentence callers show or log.
struct RpcFailure {
  enum class Kind {
    kSendFailed,  // the line could not be queued (stdin closed, writer stopped)
    kTimedOut,    // "{} went unanswered for {}s"
    kExited,      // "{} was never answered — pi exited"
    kRefused,     // pi answered with a refusal: "{} failed: {refusal}"
    kClosed,      // the child went away while waiting: "{} failed: pi connection closed"
  };
  Kind kind = Kind::kRefused;
  std::string command;
  // pi's refusal text (kRefused), or the send error (kSendFailed).
  std::string detail;
  std::chrono::seconds limit{0};

  std::string text() const;
  Error error() const { return Error::message(text()); }
  // pi answered at once that it has no such command.
  bool unknown_command() const;
};

// Sends `command` with the members of `payload` (when it is an object; the
// generated "id" and the command's "type" replace payload members of those
// names) and waits until the answer
// arrives, `limit` passes (counted from the moment the line was queued) or
// the child goes away. Gives the answer's "data" (null when absent).
// `on_queued`, when given, runs once the line is queued and before the wait
// (not when queuing failed), for work that must follow the request's line.
std::expected<JsonValue, RpcFailure> pi_rpc_request_detailed(
    const PiConnection& connection, std::string_view command, const JsonValue& payload,
    std::chrono::milliseconds limit, const std::function<void()>& on_queued = nullptr);
Result<JsonValue> pi_rpc_request(const PiConnection& connection, std::string_view command,
                                 const JsonValue& payload, std::chrono::milliseconds limit);
// With the default limit of 30 seconds.
Result<JsonValue> pi_rpc_call(const PiConnection& connection, std::string_view command,
                              const JsonValue& payload);

// The "prompt" command's payload: "message", "images" ({"data", "mimeType",
// "type":"image"} each) when there are pictures, "clientMessageId" and
// "streamingBehavior" when given. A prompt sent while a turn runs either
// steers it or waits for it as a follow-up.
enum class StreamingBehavior { kSteer, kFollowUp };
// "steer" or "followUp", the words pi reads.
std::string_view streaming_behavior_word(StreamingBehavior behavior);
struct PromptPicture {
  std::string data;  // base64
  std::string mime_type;
};
JsonValue build_prompt_message(std::string_view text, std::span<const PromptPicture> pictures = {},
                               const std::optional<std::string>& client_message_id = std::nullopt,
                               std::optional<StreamingBehavior> behavior = std::nullopt);

// A prompt waits 30 seconds for pi's acknowledgement, a workflow prompt
// 3,700.
inline constexpr std::string_view kWorkflowPromptPrefix = "/quorvel-workflow ";
inline constexpr std::chrono::seconds kWorkflowPromptLimit{3700};
std::chrono::seconds prompt_time_limit(std::string_view text);

// What one output line is to the request layer.
struct LineRoute {
  enum class Kind {
    kHeaded,     // the summary was read and its type is not "response": `header` holds it
    kHeadless,   // no summary, but the line is JSON and no usable response
    kDelivered,  // a response handed to its waiter
    kStray,      // a response whose "id" is missing, not text, or waited for by nobody
    kNotJson,    // not JSON at all
  };
  Kind kind = Kind::kNotJson;
  std::optional<WireSummary> header;
};

// Called by the reader for every non-blank line before any other read.
LineRoute resolve_pi_response(const PiConnection& connection, std::string_view line);

// Marks stdin closed, queues the close marker, and fails every waiting
// request with kConnectionClosed. Later sends fail with kStdinClosed.
void fail_pending_requests(const PiConnection& connection);

// The writer of pi's standard input: writes each queued line and a line feed
// until the close marker, the queue's close, or a write error, then closes
// the queue (later sends fail with kStdinWriterStopped) and the writer.
// `write` must write all bytes or fail. Runs on its own thread.
void pump_pi_lines(StdinQueue& queue, const std::function<bool(std::string_view)>& write);
void pump_pi_lines(StdinQueue& queue, process::PipeWriter writer);

}  // namespace quorvel::pi

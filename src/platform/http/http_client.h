// A small HTTPS client on libcurl: one request at a time per call, answers
// read whole into memory up to a limit the caller sets, a total time limit
// per request (from the start until the body has been read), and the
// system's certificate store. Connections are shared between calls of one
// client, so repeated requests to one service reuse them.
//
// Threads: a client may be used from any number of threads at once; each
// call blocks the calling one until the answer is in or the limit passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quorvel::http {

inline constexpr std::string_view kResponseTooLarge =
    "The server response exceeded the allowed size.";

// Whether a failed request never reached a server: the name did not
// resolve or nothing accepted the connection (curl's sentences for these),
// so the caller can say what could not be reached instead.
bool never_reached(const Error& failure);
// Whether the exchange, or a cause of `failure`, ran out of its time limit.
bool timed_out(const Error& failure);
// Whether `failure` itself (not its causes) is one of the client's transfer
// errors: libcurl's words for what went wrong on the wire, which are transport
// detail rather than a sentence for the user.
bool is_transfer_error(const Error& failure);
// Whether it ran out of its time while its connection was being made (the
// connect limit, or the whole limit passing first), so it never reached a
// server. Such a failure is curl's time-out with this text as its cause.
inline constexpr std::string_view kNotConnectedInTime = "no connection was made in time";
bool connect_timed_out(const Error& failure);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Replaces the client's own limit for this request.
  std::optional<std::chrono::milliseconds> time_limit;
  // A body longer than this fails the request with `kResponseTooLarge`, the
  // client's one error of kind refused.
  std::size_t body_limit = 1 << 20;
  // A body that cannot be read whole (over `body_limit`, or cut off after
  // the head arrived) does not fail the request: the answer keeps its status
  // and headers, with no body and `Response::body_failure` set, so that the
  // status decides. A time-out stays a failure.
  bool keep_status_of_unread_body = false;
  // PEM certificates to trust in place of the system's store.
  std::optional<std::string> trust_file;
  // Every request through this proxy, plain and secure alike.
  std::optional<std::string> proxy;
};

struct Response {
  long status = 0;
  std::string body;
  // The final answer's header lines as sent, names as the server wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
  // Why the body could not be read whole, for a request that keeps the
  // status of an unread body: `kResponseTooLarge` (of kind refused) or
  // curl's description of the broken transfer. `body` is then empty.
  std::optional<Error> body_failure;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// How a streamed exchange ended.
enum class StreamEnd {
  kComplete,   // the whole body was read
  kStopped,    // the piece handler asked to stop
  kSilent,     // nothing arrived within the silence limit
  kCancelled,  // the cancel check said so
  kFailed,     // a transport failure or the overall time limit
};

struct StreamControl {
  // Longest wait for the head, and then for each next piece.
  std::chrono::milliseconds silence_limit{std::chrono::seconds(60)};
  // Asked about once a second while the exchange runs; true ends it.
  std::function<bool()> cancelled;
  // Each piece of the body as it arrives, with the final answer's status
  // and headers in `head`; false ends the exchange.
  std::function<bool(const Response& head, std::string_view piece)> on_piece;
};

struct StreamOutcome {
  StreamEnd end = StreamEnd::kFailed;
  // The final answer's head arrived whole (status and every header).
  bool head_received = false;
  Response head;        // without a body
  std::string failure;  // curl's description, for kFailed
};

class Client {
 public:
  // `connect_time_limit`, when given, bounds the connection's set-up alone.
  explicit Client(std::chrono::milliseconds default_time_limit,
                  std::optional<std::chrono::milliseconds> connect_time_limit = std::nullopt);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fails on a transport error (with curl's description), a time-out or an
  // over-long body; any HTTP status is an answer.
  Result<Response> send(const Request& request) const;
  // The answer's body piece by piece, never held whole; `body_limit` is not
  // applied. A zero time limit means none.
  StreamOutcome stream(const Request& request, const StreamControl& control) const;

 private:
  struct Shared;
  std::chrono::milliseconds default_time_limit_;
  std::optional<std::chrono::milliseconds> connect_time_limit_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace quorvel::http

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

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Replaces the client's own limit for this request.
  std::optional<std::chrono::milliseconds> time_limit;
  // A body longer than this fails the request with `kResponseTooLarge`.
  std::size_t body_limit = 1 << 20;
};

struct Response {
  long status = 0;
  std::string body;
  // The final answer's header lines as sent, names as the server wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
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

 private:
  struct Shared;
  std::chrono::milliseconds default_time_limit_;
  std::optional<std::chrono::milliseconds> connect_time_limit_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace quorvel::http

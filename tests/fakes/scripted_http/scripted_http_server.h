// An in-process HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: each
// path answers from its own script of responses (status, headers, body,
// delay), one per request in turn, the last repeated; every request is
// recorded with its method, path, headers and raw body. One connection per
// request ("Connection: close").
//
// Threads: scripts may be set and requests read from any thread; the server
// answers on its own thread, stopped by the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::testing {

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  // More of the body, each part sent after its pause (counted in the
  // Content-Length), for clients that read a body as it comes.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> later{};
  // Bytes the Content-Length promises beyond those sent: the connection then
  // closes, so the body arrives cut off.
  std::size_t missing = 0;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point at;

  std::optional<std::string> header(const std::string& lower_name) const;
};

class ScriptedHttpServer {
 public:
  ScriptedHttpServer();
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  void script(const std::string& path, std::vector<ScriptedResponse> responses);
  std::vector<RecordedRequest> requests() const;

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<ScriptedResponse>> scripts_;
  std::map<std::string, std::size_t> served_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// A loopback port on which nothing listens (connections are refused).
int closed_loopback_port();

}  // namespace quorvel::testing

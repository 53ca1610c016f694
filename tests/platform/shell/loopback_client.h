// A minimal HTTP/1.1 and WebSocket client over raw loopback sockets, so that
// tests control every header (Host included) the way an attacker could.
// Every read has a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quorvel::testing {

struct HttpResult {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names lower-case
  std::string body;
};

// A raw connection (-1 when none could be made); the caller closes it.
int connect_loopback(std::uint16_t port);
void send_all(int fd, const std::string& data);
// The text of a request; `host` empty: "127.0.0.1:<port>".
std::string request_text(std::uint16_t port, const std::string& method, const std::string& path,
                         const std::map<std::string, std::string>& headers, const std::string& body,
                         const std::string& host = {});
// Reads until the server closes the connection (or the deadline) and parses the answer.
HttpResult read_answer(int fd, std::chrono::milliseconds deadline = std::chrono::seconds(20));
// Whether the server ended the connection (end of stream or reset) before the deadline.
bool ended_by_server(int fd, std::chrono::milliseconds deadline);

// Sends one request with "Connection: close" and reads the whole answer.
// `host` empty: "127.0.0.1:<port>".
HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& path,
                        const std::map<std::string, std::string>& headers = {},
                        const std::string& body = {}, const std::string& host = {});

// Sends one keep-alive request and closes the socket without reading the
// answer, as a client that gives up would.
void send_request_and_close(std::uint16_t port, const std::string& method, const std::string& path,
                            const std::map<std::string, std::string>& headers = {},
                            const std::string& body = {});

class WebSocketClient {
 public:
  WebSocketClient() = default;
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // The handshake's status: 101 when the socket is open.
  int connect(std::uint16_t port, const std::string& path, const std::string& host = {},
              std::map<std::string, std::string> headers = {});
  // The next text frame, or empty when none came before the deadline.
  std::optional<std::string> next_text(
      std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // One masked text frame, as a browser sends it.
  void send_text(const std::string& text);
  // Ends the sending side (the server reads the end of the stream); reading goes on.
  void shutdown_sending();
  // Bytes the server has sent that wait unread in this socket.
  std::size_t unread_bytes() const;
  int descriptor() const { return fd_; }
  void close();

 private:
  bool read_exact(std::size_t count, std::string& out, std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace quorvel::testing

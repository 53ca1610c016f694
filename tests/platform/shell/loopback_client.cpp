#include "loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what is there; false at the end of the stream, an error, or the deadline.
bool read_some(int fd, std::string& out, Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  // poll takes a negative timeout as no limit, so an expired deadline has to stop here. A
  // remainder under one millisecond is cut to 0 and counts as expired.
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  out.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Splits "HTTP/1.1 200 OK\r\nName: value\r\n\r\n" into status and headers.
int parse_head(const std::string& head, std::map<std::string, std::string>& headers) {
  auto line_end = head.find("\r\n");
  // "HTTP/1.1 " takes nine characters, so the three digits of the code start at index 9.
  int status = std::stoi(head.substr(9, 3));
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    // Callers cut the head just after the last header's line break, so the loop normally ends when
    // at reaches the size of head.
    if (end == std::string::npos || end == at) break;
    std::string line = head.substr(at, end - at);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header keeps only its last value.
    headers[name] = value;
    at = end + 2;
  }
  return status;
}

}  // namespace

int connect_loopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string request_text(std::uint16_t port, const std::string& method, const std::string& path,
                         const std::map<std::string, std::string>& headers, const std::string& body,
                         const std::string& host) {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: " +
                     (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // A POST with an empty body still announces length 0, which tells the server that no body
  // follows.
  if (!body.empty() || method == "POST")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

void send_request_and_close(std::uint16_t port, const std::string& method, const std::string& path,
                            const std::map<std::string, std::string>& headers,
                            const std::string& body) {
  int fd = connect_loopback(port);
  if (fd < 0) return;
  send_all(fd, request_text(port, method, path, headers, body, {}));
  ::close(fd);
}

HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& path,
                        const std::map<std::string, std::string>& headers, const std::string& body,
                        const std::string& host) {
  HttpResult result;
  int fd = connect_loopback(port);
  if (fd < 0) return result;
  auto all_headers = headers;
  // read_answer stops at the end of the stream, so on a connection kept alive it would wait out
  // its whole deadline.
  all_headers["Connection"] = "close";
  send_all(fd, request_text(port, method, path, all_headers, body, host));
  result = read_answer(fd);
  ::close(fd);
  return result;
}

HttpResult read_answer(int fd, std::chrono::milliseconds deadline) {
  HttpResult result;
  std::string data;
  auto until = Clock::now() + deadline;
  while (read_some(fd, data, until)) {
  }
  auto split = data.find("\r\n\r\n");
  // Twelve characters reach just past the status code, which parse_head cuts out unchecked.
  // Anything shorter, or without the blank line, leaves status at 0.
  if (data.size() < 12 || split == std::string::npos) return result;
  result.status = parse_head(data.substr(0, split + 2), result.headers);
  result.body = data.substr(split + 4);
  return result;
}

bool ended_by_server(int fd, std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // Time passes between the loop's check and this call, so left can be 0 or less. The minimum of
    // 1 keeps poll from waiting without limit.
    if (poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
    char chunk[16384];
    // Data that arrives first is read and dropped, so no answer can be read from this socket
    // afterwards.
    if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return true;
  }
  return false;
}

WebSocketClient::~WebSocketClient() { close(); }

void WebSocketClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int WebSocketClient::connect(std::uint16_t port, const std::string& path, const std::string& host,
                             std::map<std::string, std::string> extra) {
  fd_ = connect_loopback(port);
  if (fd_ < 0) return 0;
  // insert leaves existing keys alone, so a header passed by the caller replaces the default of
  // the same spelling.
  extra.insert({{"Upgrade", "websocket"},
                {"Connection", "Upgrade"},
                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                {"Sec-WebSocket-Version", "13"}});
  send_all(fd_, request_text(port, "GET", path, extra, {}, host));
  auto until = Clock::now() + std::chrono::seconds(10);
  while (buffer_.find("\r\n\r\n") == std::string::npos) {
    if (!read_some(fd_, buffer_, until)) return 0;
  }
  auto split = buffer_.find("\r\n\r\n");
  std::map<std::string, std::string> headers;
  int status = parse_head(buffer_.substr(0, split + 2), headers);
  // The server's first frames may arrive together with the handshake answer. Only the head is
  // removed, and read_exact finds the rest here.
  buffer_.erase(0, split + 4);
  if (status != 101) close();
  return status;
}

bool WebSocketClient::read_exact(std::size_t count, std::string& out, Clock::time_point until) {
  while (buffer_.size() < count) {
    if (fd_ < 0 || !read_some(fd_, buffer_, until)) return false;
  }
  out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return true;
}

void WebSocketClient::send_text(const std::string& text) {
  // Client frames are masked; a zero mask keeps the payload as it is.
  std::string frame(1, '\x81');
  // Lengths up to 125 fit in the second byte. The marker 126 says that two length bytes follow,
  // high byte first: 300 is sent as 126, 1, 44.
  if (text.size() < 126) {
    frame += static_cast<char>(0x80 | text.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((text.size() >> 8) & 0xff);
    frame += static_cast<char>(text.size() & 0xff);
  }
  frame.append(4, '\0');
  send_all(fd_, frame + text);
}

void WebSocketClient::shutdown_sending() { ::shutdown(fd_, SHUT_WR); }

std::size_t WebSocketClient::unread_bytes() const {
  // Counts what the kernel holds for the socket, without the bytes already moved into buffer_.
  int count = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &count) != 0) return 0;
  return static_cast<std::size_t>(count);
}

std::optional<std::string> WebSocketClient::next_text(std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  while (true) {
    std::string head;
    if (!read_exact(2, head, until)) return std::nullopt;
    auto opcode = static_cast<unsigned char>(head[0]) & 0x0f;
    std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7f;
    std::string extra;
    if (length == 126 || length == 127) {
      if (!read_exact(length == 126 ? 2 : 8, extra, until)) return std::nullopt;
      length = 0;
      // Length bytes arrive high byte first: 1 and 44 give 1 * 256 + 44 = 300.
      for (unsigned char c : extra) length = (length << 8) | c;
    }
    std::string payload;
    if (!read_exact(length, payload, until)) return std::nullopt;
    // Frames with other opcodes, such as pings, are read whole and skipped without a reply, and
    // the wait goes on under the same deadline.
    if (opcode == 1) return payload;
    if (opcode == 8) return std::nullopt;  // closed
  }
}

}  // namespace quorvel::testing

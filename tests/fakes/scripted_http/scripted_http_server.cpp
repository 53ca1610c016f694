/*
 * Accepts loopback connections on one thread and gives each to a worker thread, which reads one
 * request, records it, chooses the response for its path and writes that out. The mutex covers the
 * scripts, the per-path counters and the recorded requests. Workers hold it only to record and
 * choose, so a delayed reply does not hold up other connections. The destructor sets a flag that
 * ends the accept loop and cuts scripted pauses short, then joins the threads.
 */
#include "scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quorvel::testing {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into the
// caller's variable, so parallel tests do not compete for a fixed number.
int bound_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("bind");
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// Compares exactly and returns the first match, so the name must be given in lower case.
std::optional<std::string> RecordedRequest::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

ScriptedHttpServer::ScriptedHttpServer() {
  listen_fd_ = bound_socket(port_);
  ::listen(listen_fd_, 64);
  // Starts after listen, so a client may connect as soon as the constructor returns; the backlog
  // holds it until the loop accepts.
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stopping_ = true;
  // The accept thread is joined first because it alone appends to workers_; after that the list
  // can no longer grow while it is walked.
  thread_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
}

std::string ScriptedHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void ScriptedHttpServer::script(const std::string& path, std::vector<ScriptedResponse> responses) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(responses);
  // Setting a script again restarts the path at its first response.
  served_[path] = 0;
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedHttpServer::serve() {
  while (!stopping_) {
    pollfd poll_fd{listen_fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop notice stopping_ even when no client connects.
    if (::poll(&poll_fd, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] { answer(fd); });
  }
}

void ScriptedHttpServer::answer(int fd) {
  std::string data;
  char buffer[8192];
  std::size_t header_end = std::string::npos;
  std::size_t content_length = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // The 4 is the blank-line marker. With header_end at 60 and a content length of 10, the
    // request is complete at 74 bytes.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, 50) <= 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
    // Searches all the data read so far, since the marker may be split between two reads.
    if (header_end == std::string::npos &&
        (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = lower(data.substr(0, header_end));
      // The leading line break ties the match to the start of a header line; 17 is the length of
      // the whole search text.
      if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        content_length = std::stoul(head.substr(at + 17));
    }
  }
  // Also reached when the peer closes early or the deadline passes. Without complete headers the
  // request is still recorded, with empty method and path.
  RecordedRequest request;
  request.at = std::chrono::steady_clock::now();
  if (header_end != std::string::npos) {
    const std::string head = data.substr(0, header_end);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto space1 = request_line.find(' ');
    const auto space2 = request_line.find(' ', space1 + 1);
    request.method = request_line.substr(0, space1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving two characters from 4, "/a". A query
    // string stays part of the path, so scripts must include it.
    request.path = request_line.substr(space1 + 1, space2 - space1 - 1);
    while (line_end != std::string::npos && line_end < head.size()) {
      const auto next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(
          line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      if (const auto colon = line.find(':'); colon != std::string::npos) {
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(lower(line.substr(0, colon)), value);
      }
      line_end = next;
    }
    request.body = data.substr(header_end + 4, content_length);
  }
  ScriptedResponse response{404, {}, "{\"error\":\"no script\"}", {}};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (auto found = scripts_.find(request.path);
        found != scripts_.end() && !found->second.empty()) {
      auto& index = served_[request.path];
      // With three responses, the fourth request has index 3, capped to 2, the last one. The check
      // for an empty script keeps size() - 1 from wrapping.
      response = found->second[std::min(index, found->second.size() - 1)];
      ++index;
    }
  }
  const auto wake = std::chrono::steady_clock::now() + response.delay;
  // Sleeps in short steps, outside the lock, so that destruction can interrupt a long delay.
  while (!stopping_ && std::chrono::steady_clock::now() < wake)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      reason(response.status) +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  for (const auto& [name, value] : response.headers) reply += name + ": " + value + "\r\n";
  std::size_t length = response.body.size();
  for (const auto& part : response.later) length += part.second.size();
  // A body of 10, later parts of 5 and 5, and 3 missing announce 23 bytes while 20 are sent.
  length += response.missing;
  reply += "Content-Length: " + std::to_string(length) + "\r\n\r\n" + response.body;
  auto send_all = [fd](const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
      // could end the test process. The loop is needed because send may take only part of the
      // data.
      const ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) return false;
      sent += static_cast<std::size_t>(wrote);
    }
    return true;
  };
  bool open = send_all(reply);
  for (const auto& [pause, part] : response.later) {
    // Each pause counts from the end of the previous part. Once a send fails or the server is
    // stopping, the remaining parts are skipped.
    const auto when = std::chrono::steady_clock::now() + pause;
    while (open && !stopping_ && std::chrono::steady_clock::now() < when)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    open = open && !stopping_ && send_all(part);
  }
  ::close(fd);
}

int closed_loopback_port() {
  int port = 0;
  const int fd = bound_socket(port);
  ::close(fd);  // bound, never listened, closed: connections are refused
  return port;
}

}  // namespace quorvel::testing

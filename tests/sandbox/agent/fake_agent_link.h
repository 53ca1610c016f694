// A cloud task's agent link on loopback for tests: a WebSocket server on an
// ephemeral 127.0.0.1 port that takes one connection, records its request
// and every frame the client sends, plays a script of frames back, and then
// waits for the client to close.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

struct AgentLinkFrame {
  enum Kind { kText, kBinary, kPing, kClose, kSilence };
  Kind kind = kText;
  std::string data;
};

// What the server saw of the one connection it took.
struct AgentLinkVisit {
  bool connected = false;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::string> texts;              // text frames the client sent
  bool client_closed = false;                  // a close frame came
};

class FakeAgentLink {
 public:
  // Once the client's first text frame came, plays `script` in order. A
  // kClose frame closes the socket from this side; kSilence sends nothing
  // more; after the script the server reads until the client goes.
  explicit FakeAgentLink(std::vector<AgentLinkFrame> script);
  ~FakeAgentLink();
  FakeAgentLink(const FakeAgentLink&) = delete;
  FakeAgentLink& operator=(const FakeAgentLink&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  // Waits for the connection to end and gives what was seen.
  AgentLinkVisit visit();

 private:
  struct Impl;
  Impl* impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  AgentLinkVisit visit_;
};

// A text frame holding `json`.
AgentLinkFrame text_frame(std::string json);

}  // namespace quorvel::testing

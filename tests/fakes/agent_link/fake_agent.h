// A fake of the cloud task's agent behind its agent link, on 127.0.0.1: it
// takes the WebSocket handshake (checking the bearer token, offering the
// capabilities it is given, or refusing with a status, or never answering),
// records every text frame it receives, and plays what a test scripts:
// lines sent at once when a link opens (a replay), answers to frames (such
// as get_state, or a tool result that it waits for), a tool request, a
// lease request, a close frame with a code and reason, an abrupt drop of
// the connection, or silence.
//
// Threads: the server runs on its own thread; every member may be called
// from the test's thread. It stops when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

class FakeAgent {
 public:
  struct Options {
    std::string token = "task-token";
    // The value of "x-quorvel-agent" in the handshake's answer.
    std::optional<std::string> capabilities{};
    // Answer the handshake with this HTTP status instead (401, 404…).
    int refuse_status = 0;
    // The status that answers each handshake in turn (0 takes it); those
    // past the list are taken.
    std::vector<int> handshake_statuses{};
    // Take the connection and never answer the handshake.
    bool stall_handshake = false;
    // Sent as soon as a link is open.
    std::vector<std::string> on_open{};
    // Lines sent in answer to a received frame (parsed; null when not JSON).
    std::function<std::vector<std::string>(const nlohmann::json& frame)> answer{};
  };

  static std::unique_ptr<FakeAgent> start(Options options);
  ~FakeAgent();

  // "http://127.0.0.1:{port}", the service's base address.
  std::string base_url() const;

  // On the open link (the latest one).
  void send(std::string text);
  void close(std::uint16_t code, std::string reason);
  void drop();

  std::vector<std::string> received() const;
  // Waits until a received frame satisfies `match`; gives it.
  std::optional<nlohmann::json> wait_for(
      const std::function<bool(const nlohmann::json&)>& match,
      std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
  std::string last_target() const;
  std::string last_authorization() const;
  int opened() const;      // links accepted
  int handshakes() const;  // handshakes answered, refused ones too
  int pings() const;       // pings received
  bool wait_closed_by_peer(std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

  struct State;

 private:
  explicit FakeAgent(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The "response" a pi agent gives to `frame` (its id and command echoed).
std::string agent_response(const nlohmann::json& frame, const nlohmann::json& data = nullptr);

}  // namespace quorvel::testing

// The running agent link, inside the link program: the one WebSocket to the
// cloud task's agent and the two line streams of the session (the program's
// standard input and output). Every text frame of the agent reaches the
// session as one line, and every line of the session the agent, except the
// link's own messages: answers to the link's own requests, fast-mode
// refusals (a signed notice to the session), requests for a lent sign-in,
// tool requests for this machine (asks to the session, then one result
// frame), their cancellation, and the session's answers to the link's asks.
// What only the application knows (sign-ins, the task token, this machine's
// files and settings) the link asks of the session as signed
// "link_service" requests. A ping goes out every 30 s; when the agent
// offers "reauth", the current task token is asked for every 60 s and sent
// on when it changed.
//
// Both line queues have a byte budget: a peer that floods while the other
// side does not read ends the link instead of filling memory. The handshake
// has a time limit.
//
// Threads: `run_agent_link` runs everything on the calling thread and
// returns when the link has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/agent/agent_link_launch.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kReauthCapability = "reauth";
inline constexpr std::string_view kAgentCapabilitiesHeader = "x-quorvel-agent";

struct LinkLimits {
  std::chrono::milliseconds handshake = std::chrono::seconds(30);
  std::chrono::milliseconds ping_period = std::chrono::seconds(30);
  std::chrono::milliseconds reauth_period = std::chrono::seconds(60);
  std::chrono::milliseconds close_wait = std::chrono::seconds(2);
  // The most bytes waiting in each direction before the link ends.
  std::size_t queue_budget = 64 * 1024 * 1024;
  // The largest frame taken from the agent, and the largest session line.
  std::size_t message_max = 64 * 1024 * 1024;
  // A loan is renewed this long before it expires, and never sooner than
  // `renewal_floor` after it was made.
  std::chrono::milliseconds renewal_margin = std::chrono::minutes(10);
  std::chrono::milliseconds renewal_floor = std::chrono::seconds(60);
  // The waits after a failed loan that was neither missing nor expired, by
  // attempt; the last one repeats.
  std::vector<std::chrono::milliseconds> lend_retries = {
      std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30),
      std::chrono::seconds(60), std::chrono::seconds(120)};
};

// Runs the link until it ends; the result is the `LinkEnd` of its end.
LinkEnd run_agent_link(const AgentLinkConfig& config, int input_fd, int output_fd,
                       const LinkLimits& limits = {});

// The capability words the agent offered, exactly as listed.
bool offers_capability(std::string_view header_value, std::string_view word);

// "the agent closed the socket ({code}: {reason})" and its shorter forms.
std::string agent_closed_text(std::optional<std::uint16_t> code, std::string_view reason);

}  // namespace quorvel::sandbox

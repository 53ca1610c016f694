// Where a cloud task's agent link is and how it is reached: the WebSocket
// base derived from the service's base address, the replay address of a
// task, the check of the values sent as request headers, and the client TLS
// configuration, which trusts the public roots carried in the program (the
// Mozilla root program's, as Debian ships them) and the system's own.
//
// Threads: any; all functions are pure except `agent_link_tls_config`,
// which reads the system's certificate bundle.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sandbox/store/sandbox_locks.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kAgentLinkLogTarget = kSandboxLogTarget;
inline constexpr std::string_view kCloudUrlNeitherHttpNorHttps =
    "The cloud sandbox URL is neither http nor https";
inline constexpr std::string_view kAgentAddressUnusable = "the cloud agent's address is not usable";

// "https://" becomes "wss://", "http://" becomes "ws://", the rest of the
// base untouched; only those lowercase prefixes are recognised.
Result<std::string> agent_link_url(std::string_view base);

// The base's link followed by "/v1/tasks/{id}/agent", with "?after={cursor}"
// when a cursor is given.
Result<std::string> agent_replay_address(std::string_view base, std::string_view session_id,
                                         std::optional<std::uint64_t> cursor);

// A WebSocket address taken apart for the request.
struct AgentLinkTarget {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
  std::string host_header;  // as the address writes it, port included when given
  std::string target;       // the path and query, "/" at least
};

// Fails with `kAgentAddressUnusable` for anything but a "ws://" or "wss://"
// address with a plain host, an optional numeric port and a target without
// white space, control bytes or a fragment.
Result<AgentLinkTarget> agent_link_target(std::string_view address);

// Whether a header may carry `value`: no byte below 32 except the tab, and
// no 127.
bool is_header_value(std::string_view value);

// "the {} header is not a header value"
std::string not_a_header_value_error(std::string_view header);

// A TLS client context that verifies peers against the carried roots and
// the system's; a system root that cannot be loaded is skipped and logged.
boost::asio::ssl::context agent_link_tls_config();

}  // namespace quorvel::sandbox

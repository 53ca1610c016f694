// One replay exchange with the agent of a stopped cloud task: connect to the
// task's agent link with the session's cloud credentials, ask the agent its
// state, keep every agent line it sends before it answers, and close. Only
// the state request and the closing frame are ever sent: a stopped task's
// requests are not answered from a replay.
//
// The whole exchange runs under one time limit (connecting, asking and
// collecting together); the close then waits a little more for its frame to
// go out, and the connection is dropped either way. A failure returns no
// lines.
//
// Threads: any; `replay_agent_link` blocks the calling worker for at most
// the time limit and the close wait. Calls share nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sandbox/store/cloud_services.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kAuthorizationHeader = "authorization";
inline constexpr std::string_view kVaultHeader = "x-quorvel-vault";
inline constexpr std::string_view kReplayStateRequest =
    R"({"id":"replay:get_state","type":"get_state"})";

inline constexpr std::string_view kAgentUnreachable = "couldn't reach the cloud task's agent";
inline constexpr std::string_view kStateRequestFailed = "couldn't ask the cloud agent its state";
inline constexpr std::string_view kAgentClosedEarly =
    "the cloud agent closed its socket before it finished the replay";
inline constexpr std::string_view kAgentSocketFailed = "the cloud agent's socket failed mid-replay";

struct FastRefusal {
  std::string provider;
  std::string model;
  bool operator==(const FastRefusal&) const = default;
};

struct ReplayOutcome {
  // The raw JSON texts of the kept agent messages, in arrival order.
  std::vector<std::string> lines;
  std::vector<FastRefusal> fast_refusals;
  // The state answer's "data"."isStreaming" was the JSON value true.
  bool streaming = false;
};

struct ReplayLimits {
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
  std::chrono::milliseconds close_wait = std::chrono::seconds(2);
  // The most bytes of lines kept, and of one frame, before the replay fails.
  std::size_t kept_budget = 64 * 1024 * 1024;
};

inline constexpr std::string_view kReplayOverBudget =
    "the cloud agent's replay was larger than this computer keeps";

// "the cloud agent did not finish its replay in {}s"
Error replay_time_limit_error(std::uint64_t seconds);

// The replay of the lines after `cursor` (all of them without one), with the
// client of the installed cloud services.
Result<ReplayOutcome> replay_agent_link(std::string_view session_id,
                                        std::optional<std::uint64_t> cursor);
Result<ReplayOutcome> replay_agent_link(SandboxCloudServices& cloud, std::string_view session_id,
                                        std::optional<std::uint64_t> cursor,
                                        const ReplayLimits& limits = {});

// How one message of the agent is treated; exposed for tests. The outcome
// collects kept lines and fast refusals; a final answer is returned as
// success (the exchange is over) or as the refusal's error.
enum class ReplayStep { kGoOn, kAnswered };
Result<ReplayStep> take_replay_message(std::string_view text, ReplayOutcome& outcome);

}  // namespace quorvel::sandbox

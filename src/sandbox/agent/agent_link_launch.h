// Opening a cloud task's agent link. The link runs as a program of its own
// ("quorvel-agent-link"), which the session's harness starts and stops like
// a local agent: its standard input and output carry the agent's lines, and
// it owns the WebSocket to the task's agent. `connect_agent_link` checks the
// address and the token and writes what the program needs into a private
// file (0600 in a 0700 folder of the data directory: the task token and the
// link's control key, which never leave this machine); the program reads it
// and removes it once read. A renewed task token reaches a running
// link through the session, which the link asks for it (link_run.h).
//
// The program's exit status says why the link ended (`LinkEnd`), so that
// the session can tell a dropped link from one it closed itself.
//
// Threads: any worker; the functions block on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process/command.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kAgentLinkProgramName = "quorvel-agent-link";
inline constexpr std::string_view kAgentLinksFolder = "agent-links";
inline constexpr std::string_view kTokenNotHeaderValue = "the task's token is not a header value";
inline constexpr std::string_view kLinkConfigUnreadable =
    "the agent link's settings could not be read";

struct AgentLinkOptions {
  std::string label;  // the session id
  std::string control_key;
  std::optional<std::string> lend_at_start;
  bool close_turn_on_replay = false;
};

struct AgentLinkConnect {
  std::string base;  // the cloud service's base address ("https://…")
  std::string task_id;
  std::string task_token;
  std::uint64_t token_stamp = 0;
  std::optional<std::uint64_t> after;
  AgentLinkOptions options;
  // Where the settings file goes; the data directory's "agent-links" when unset.
  std::optional<std::filesystem::path> folder;
  // The link program; `agent_link_program()` when unset.
  std::optional<std::filesystem::path> program;
};

// What the link program reads.
struct AgentLinkConfig {
  std::string address;  // "ws(s)://…/v1/tasks/{id}/agent[?after=n]"
  std::string token;
  std::uint64_t token_stamp = 0;
  std::string label;
  std::string control_key;
  bool close_turn_on_replay = false;
  std::optional<std::string> lend_at_start;
};

struct AgentLinkLaunch {
  process::Command command;
  std::filesystem::path config_file;
};

Result<AgentLinkLaunch> connect_agent_link(const AgentLinkConnect& request);

// The program beside the running executable, else the one the build made.
std::filesystem::path agent_link_program();

Result<void> write_agent_link_config(const std::filesystem::path& file,
                                     const AgentLinkConfig& config);
Result<AgentLinkConfig> read_agent_link_config(const std::filesystem::path& file);

// Removes the settings files a link program left behind (one killed before
// it could remove its own), so no task token stays on disk; called at start,
// before any link runs. Gives how many were removed.
std::size_t remove_agent_link_settings(const std::filesystem::path& folder);

// Why a link ended, as the program's exit status carries it.
enum class LinkEnd : int {
  kMacClosed = 0,     // "this computer closed the link" (or the client went)
  kAgentClosed = 10,  // the agent sent a close frame
  kSocketFailed = 11,
  kStreamEnded = 12,  // the socket ended without a close frame
  kReaderWent = 13,   // the session stopped reading
  kUnreachable = 14,  // the handshake failed
  kUnusable = 15,     // the settings could not be read
  kOverBudget = 16,   // lines queued past their byte budget
};

// Whether an exit status means the link dropped under the session (the
// agent or the network ended it), as opposed to a stop from this machine.
bool agent_link_dropped(int exit_code);

}  // namespace quorvel::sandbox

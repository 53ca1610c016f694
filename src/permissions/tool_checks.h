// Tools decided by their operation rather than by the general rules:
// starting an MCP server on this machine, workspace memory, the workspace
// code index, and the calls that only manage the agent's own context. Also
// the admission checks the workflow engine asks of a seat's tool calls.
//
// Pure functions of their arguments: they read no file and hold no state.
// Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/request.h"

namespace quorvel::permissions {

PermissionVerdict check_mcp_server_start(PermissionMode mode, const PermissionRequest& request);
// None: the memory operation may run; else the refusal text.
std::optional<std::string> check_memory_operation(PermissionMode mode, const Json& input);
PermissionVerdict decide_corpus_call(PermissionMode mode, const PermissionRequest& request);
bool is_context_management_op(std::string_view tool, const Json& input);
// A workflow seat's call: none, or the refusal text.
std::optional<std::string> check_corpus_operation(PermissionMode mode, std::string_view tool,
                                                  const Json& input);

// A seat of an active workflow run, as the workflow engine describes it.
struct SeatRecord {
  std::string executor_id;
  bool writes = false;  // a writing seat; read-only seats are false
  std::vector<std::string> inner_execution_ids;
};
struct ActiveRun {
  std::vector<SeatRecord> seats;
};

// "A read-only workflow seat reads memory but does not save or append to
// it." when the executor is a read-only seat, or an inner execution of any
// seat, of one of the runs.
std::optional<std::string> check_seat_memory_write(const std::vector<ActiveRun>& runs,
                                                   std::string_view executor_id);

// A seat tool that only reads: ls, read, grep, find, glob, judge,
// workspace_corpus, workspace_memory, and bash with a read-only command.
bool is_read_only_seat_tool(std::string_view tool, const Json& input);

// The input's member as text, when the input is an object and the member a string.
std::optional<std::string_view> string_member(const Json& input, std::string_view key);

}  // namespace quorvel::permissions

// The rows of `tool_leases`: one per workspace, naming the owner whose
// writing tool calls are in flight there (a JSON list of call ids) and the
// host epoch that took it. The admission of a tool call reads and writes
// them inside its own transaction.
//
// Threads: blocking; call on the worker pool with a connection the caller
// owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "workflow/store/sqlite_connection.h"

namespace quorvel::workflow::store {

struct ToolLeaseRow {
  std::string owner;
  std::string calls;  // the call ids' JSON list as stored
  bool active = false;
};
// The workspace's lease row, held or let go; none without one.
Result<std::optional<ToolLeaseRow>> read_tool_lease(Connection& connection,
                                                    std::string_view workspace);
// Takes the workspace's lease for `owner` with `calls`, replacing any row.
Result<void> take_tool_lease(Connection& connection, std::string_view workspace,
                             std::string_view owner, std::string_view calls,
                             std::string_view host_epoch);
// The calls of the workspace's lease while `owner` holds it; none otherwise.
Result<std::optional<std::string>> held_tool_lease_calls(Connection& connection,
                                                         std::string_view workspace,
                                                         std::string_view owner);
// Writes the owner's remaining calls; the lease stays held while any remain.
Result<void> update_tool_lease_calls(Connection& connection, std::string_view workspace,
                                     std::string_view owner, std::string_view calls, bool held);

}  // namespace quorvel::workflow::store

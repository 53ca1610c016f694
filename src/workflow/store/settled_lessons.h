// The rows of `lessons_settled`: a proposed lesson of a workspace that was
// added to its guide file or dismissed, so the lesson listing stops
// offering it.
//
// Threads: blocking; call on the worker pool with a connection the caller
// owns.
#pragma once

#include <string_view>

#include "base/result.h"
#include "workflow/store/sqlite_connection.h"

namespace quorvel::workflow::store {

// "INSERT OR REPLACE" of (workspace, id, how, now in Unix milliseconds).
Result<void> record_settled_lesson(Connection& connection, std::string_view workspace,
                                   std::string_view id, std::string_view how);

}  // namespace quorvel::workflow::store

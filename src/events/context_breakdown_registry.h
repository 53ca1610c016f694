// The latest context breakdown of each session, as the session's event
// handling last reported it: one process-wide map from session id to
// `ContextBreakdown` (a `KeyedRegistry`), created empty on first use. The
// interface reads it with `get_context_breakdown`.
//
// Threads: any; the lock is held only for a lookup, a copy or an update.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "events/context_events.h"

namespace quorvel::events {

void set_context_breakdown(const std::string& session_id, ContextBreakdown breakdown);
void remove_context_breakdown(std::string_view session_id);
// A copy of the session's entry; none when there is none.
std::optional<ContextBreakdown> context_breakdown_of(std::string_view session_id);

}  // namespace quorvel::events

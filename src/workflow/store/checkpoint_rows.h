// The stored texts behind a run's checkpoints: its `events` rows (one per
// revision of the run's record, beside the trace updates) and the `attempts`
// rows an entry of a record names. Nothing here decodes a record; the
// summaries decode what they show.
//
// Threads: blocking; call on the worker pool with a connection the caller
// owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "workflow/store/sqlite_connection.h"

namespace quorvel::workflow::store {

// The state of the run's attempt `attempt_id`; none without that row.
Result<std::optional<std::string>> stored_attempt_state(Connection& connection,
                                                        std::string_view run_id,
                                                        std::string_view attempt_id);
// The run's record as stored at `revision`; none without that row.
Result<std::optional<std::string>> stored_checkpoint_state(Connection& connection,
                                                           std::string_view run_id,
                                                           std::int64_t revision);
// Up to 101 of the run's checkpoints (trace updates left out) before
// `before`, or the newest without one: (revision, state), newest first.
Result<std::vector<std::pair<std::int64_t, std::string>>> checkpoint_page_rows(
    Connection& connection, std::string_view run_id, std::optional<std::int64_t> before);

}  // namespace quorvel::workflow::store

// Internal to the store: the lock files beside the database and the
// process-wide registry of the ones this process holds.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace quorvel::workflow::store::detail {

// The canonical directory of the database joined with its file name.
Result<std::filesystem::path> canonical_database_path(const std::filesystem::path& database_path);

// A file opened read-write, created 0600 when missing (owner only, so no other
// user can take the lock and keep every instance out).
Result<int> open_lock_file(const std::filesystem::path& path, bool create);

// flock without waiting: ok, or the lock failure's text.
Result<void> try_flock(int fd, int operation);

// Holds the host-lock registry, releases this process's shared reader lock,
// runs `upgrade` with the reader lock's descriptor, then takes the shared
// lock back (waiting).
Result<void> with_reader_lock_released(const std::filesystem::path& database_path,
                                       const std::function<Result<void>(int reader_fd)>& upgrade);

}  // namespace quorvel::workflow::store::detail

// What the session event log and the parse-failure log share (internal to
// this area): the store's log target, and the owned descriptor and
// whole-buffer write of base/unique_fd.h.
#pragma once

#include "base/log.h"
#include "base/unique_fd.h"

namespace quorvel::events {

// The log target of the store's warnings about stored lines.
using log::kStoreLogTarget;

}  // namespace quorvel::events

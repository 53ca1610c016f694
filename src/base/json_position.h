// The position that the strict JSON reader appends to its messages
// ("{message} at line {line} column {column}", base/json_reader.h), and its
// removal where a reader's sentence is shown alone.
//
// Pure functions; any thread.
#pragma once

#include "base/result.h"

namespace quorvel::json {

// The error's message without the position the reader appended; an error
// without one is returned as it is.
Error without_position(const Error& error);

}  // namespace quorvel::json

// The free-form JSON value of the event model (a tool call's input, a raw
// value carried along, a workflow trace). The reader gives it with the
// members of every object in ascending byte order of keys, the last of
// repeated keys kept, and the writer writes it in that order whatever order
// a producer built it in. Plain value: use from any thread.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvel::events {

using JsonValue = nlohmann::ordered_json;

}  // namespace quorvel::events

/*
 * Maps tool kinds to names and back through the one table, `kToolKindNames`.
 */
#include "events/tool_events.h"

namespace quorvel::events {

std::string_view tool_kind_name(ToolKind kind) {
  // A negative value wraps to a huge index, so the single upper bound catches it.
  auto index = static_cast<std::size_t>(kind);
  return index < kToolKindNames.size() ? kToolKindNames[index] : kToolKindNames.back();
}

Result<ToolKind> tool_kind_variant(std::string_view name) {
  return schema::enum_variant<ToolKind>(kToolKindNames, name);
}

}  // namespace quorvel::events

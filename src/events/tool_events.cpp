#include "events/tool_events.h"

namespace quorvel::events {

std::string_view tool_kind_name(ToolKind kind) {
  auto index = static_cast<std::size_t>(kind);
  return index < kToolKindNames.size() ? kToolKindNames[index] : kToolKindNames.back();
}

Result<ToolKind> tool_kind_variant(std::string_view name) {
  for (std::size_t i = 0; i < kToolKindNames.size(); ++i) {
    if (kToolKindNames[i] == name) return static_cast<ToolKind>(i);
  }
  return fail(schema::unknown_name_message(name, kToolKindNames));
}

}  // namespace quorvel::events

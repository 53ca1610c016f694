/*
 * Stores, drops and looks up breakdowns by session id, each call going through the same map.
 */
#include "events/context_breakdown_registry.h"

#include "base/keyed_registry.h"

namespace quorvel::events {
namespace {

// Built on the first call, which C++ makes thread-safe, so static initialization order cannot
// matter.
KeyedRegistry<ContextBreakdown>& registry() {
  static KeyedRegistry<ContextBreakdown> instance;
  return instance;
}

}  // namespace

void set_context_breakdown(const std::string& session_id, ContextBreakdown breakdown) {
  registry().set(session_id, std::move(breakdown));
}

void remove_context_breakdown(std::string_view session_id) { registry().remove(session_id); }

std::optional<ContextBreakdown> context_breakdown_of(std::string_view session_id) {
  return registry().get(session_id);
}

}  // namespace quorvel::events

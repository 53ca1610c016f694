#include "events/context_breakdown_registry.h"

#include <map>
#include <mutex>

namespace quorvel::events {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, ContextBreakdown, std::less<>> entries;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void set_context_breakdown(const std::string& session_id, ContextBreakdown breakdown) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.entries.insert_or_assign(session_id, std::move(breakdown));
}

void remove_context_breakdown(std::string_view session_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto found = r.entries.find(session_id); found != r.entries.end()) r.entries.erase(found);
}

std::optional<ContextBreakdown> context_breakdown_of(std::string_view session_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.entries.find(session_id);
  if (found == r.entries.end()) return std::nullopt;
  return found->second;
}

}  // namespace quorvel::events

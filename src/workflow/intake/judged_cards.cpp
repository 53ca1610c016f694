/*
 * Keeps a mutex-guarded map from request id to judged subject. record_judged_card adds an entry,
 * and take_judged_card or forget_judged_card removes it, whichever comes first.
 */
#include "workflow/intake/judged_cards.h"

#include <mutex>
#include <unordered_map>

namespace quorvel::workflow::intake {
namespace {

struct JudgedCards {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> subjects;
};

JudgedCards& cards() {
  static JudgedCards instance;
  return instance;
}

}  // namespace

Result<void> record_judged_card(const std::string& request_id, const std::string& subject) {
  auto& map = cards();
  std::lock_guard lock(map.mutex);
  map.subjects.insert_or_assign(request_id, subject);
  return ok();
}

Result<std::optional<std::string>> take_judged_card(const std::string& request_id) {
  auto& map = cards();
  std::lock_guard lock(map.mutex);
  // Lookup and removal are one step under the lock, so of two callers with the same id only one
  // gets the subject; the other gets an empty optional, not an error.
  auto node = map.subjects.extract(request_id);
  if (node.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(node.mapped()));
}

void forget_judged_card(const std::string& request_id) {
  auto& map = cards();
  std::lock_guard lock(map.mutex);
  map.subjects.erase(request_id);
}

// The prefix test is case-sensitive: "Deny once" denies, "deny" and an empty value do not.
bool card_answer_denies(std::string_view value) { return value.starts_with("Deny"); }

std::size_t judged_card_count() {
  auto& map = cards();
  std::lock_guard lock(map.mutex);
  return map.subjects.size();
}

}  // namespace quorvel::workflow::intake

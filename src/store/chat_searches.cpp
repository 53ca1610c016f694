#include "store/chat_searches.h"

#include "base/keyed_registry.h"

namespace quorvel::store {
namespace {

KeyedRegistry<AutofixWatch>& watches() {
  static KeyedRegistry<AutofixWatch> instance;
  return instance;
}

}  // namespace

std::atomic<std::uint64_t>& chat_search_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

void set_autofix_watch(const std::string& session_id, AutofixWatch watch) {
  watches().set(session_id, std::move(watch));
}

void remove_autofix_watch(std::string_view session_id) { watches().remove(session_id); }

std::optional<AutofixWatch> autofix_watch_of(std::string_view session_id) {
  return watches().get(session_id);
}

}  // namespace quorvel::store

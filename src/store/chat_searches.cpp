#include "store/chat_searches.h"

#include <map>
#include <mutex>

namespace quorvel::store {
namespace {

struct Watches {
  std::mutex mutex;
  std::map<std::string, AutofixWatch, std::less<>> entries;
};

Watches& watches() {
  static Watches instance;
  return instance;
}

}  // namespace

std::atomic<std::uint64_t>& chat_search_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

void set_autofix_watch(const std::string& session_id, AutofixWatch watch) {
  auto& w = watches();
  std::lock_guard lock(w.mutex);
  w.entries.insert_or_assign(session_id, std::move(watch));
}

void remove_autofix_watch(std::string_view session_id) {
  auto& w = watches();
  std::lock_guard lock(w.mutex);
  if (auto found = w.entries.find(session_id); found != w.entries.end()) w.entries.erase(found);
}

std::optional<AutofixWatch> autofix_watch_of(std::string_view session_id) {
  auto& w = watches();
  std::lock_guard lock(w.mutex);
  auto found = w.entries.find(session_id);
  if (found == w.entries.end()) return std::nullopt;
  return found->second;
}

}  // namespace quorvel::store

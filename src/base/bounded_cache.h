// `BoundedCache<Value>`: a process-wide table of looked-up values by key
// text, with a size. A full table starts over rather than grow, and a table
// whose lock was poisoned (a holder's update stopped half-way) is emptied
// before use, since every entry can be looked up again.
//
// Threads: any; the lock is held only for one lookup or update.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/poisonable.h"

namespace quorvel {

template <typename Value>
class BoundedCache {
 public:
  explicit BoundedCache(std::size_t max_entries = 512) : max_entries_(max_entries) {}

  std::optional<Value> get(std::string_view key) {
    auto entries = lock();
    auto found = entries->find(key);
    if (found == entries->end()) return std::nullopt;
    return found->second;
  }

  void put(const std::string& key, Value value) {
    auto entries = lock();
    if (entries->size() >= max_entries_ && !entries->contains(key)) entries->clear();
    entries->insert_or_assign(key, std::move(value));
  }

  void erase(std::string_view key) {
    auto entries = lock();
    if (auto found = entries->find(key); found != entries->end()) entries->erase(found);
  }

  void clear() { lock()->clear(); }
  std::size_t size() { return lock()->size(); }

 private:
  using Map = std::map<std::string, Value, std::less<>>;
  typename Poisonable<Map>::Guard lock() {
    auto entries = entries_.lock();
    if (entries.poisoned()) {
      entries->clear();
      entries.repaired();
    }
    return entries;
  }

  const std::size_t max_entries_;
  Poisonable<Map> entries_;
};

}  // namespace quorvel

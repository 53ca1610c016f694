// `KeyedRegistry<Value>`: the latest value reported for each key (a session
// id), in one map behind one lock. Used for the process-wide tables that a
// service fills and empties and the commands answered at once read.
//
// Threads: any; the lock is held only for a lookup, a copy or an update.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/poisonable.h"

namespace quorvel {

template <typename Value>
class KeyedRegistry {
 public:
  void set(const std::string& key, Value value) {
    auto entries = entries_.lock();
    entries->insert_or_assign(key, std::move(value));
  }

  void remove(std::string_view key) {
    auto entries = entries_.lock();
    if (auto found = entries->find(key); found != entries->end()) entries->erase(found);
  }

  // A copy of the key's entry; none when there is none.
  std::optional<Value> get(std::string_view key) {
    auto entries = entries_.lock();
    auto found = entries->find(key);
    if (found == entries->end()) return std::nullopt;
    return found->second;
  }

 private:
  // Each update is one map operation with the strong guarantee, so a
  // poisoned lock still guards a whole map.
  Poisonable<std::map<std::string, Value, std::less<>>> entries_;
};

}  // namespace quorvel

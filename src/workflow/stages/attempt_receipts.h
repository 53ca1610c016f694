// What one worker attempt left in the checkout: the paths whose inventory
// entries differ from a baseline, each with the digest of its state as the
// gate saw it (the "mode" bits never count), and the rule by which long
// receipt lists keep their most telling items. Pure; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/records/evidence.h"

namespace quorvel::workflow::stages {

inline constexpr std::size_t kReceiptDigestedPaths = 500;
inline constexpr std::size_t kCheckLineLimit = 30;
inline constexpr std::size_t kGateFactLimit = 20;

// Objects lose every "mode" member and get their members in byte order, at
// every depth reached through objects; arrays are copied as they are.
nlohmann::json canonicalize_json(const nlohmann::json& value);

// Lower-hex SHA-256 of the value's compact text.
std::string state_digest(const nlohmann::json& value);

// Paths present in one "files" map only or with unequal entries, sorted,
// each once; empty when either side has no "files" object.
std::vector<std::string> changed_inventory_paths(const nlohmann::json& before,
                                                 const nlohmann::json& after);

// {"attempt", "cut", "files", "head", "past", "tree"}.
nlohmann::json attempt_receipt(const nlohmann::json& baseline, const nlohmann::json& artifact,
                               std::string_view attempt_id);

std::size_t check_line_rank(const CheckLine& line);
std::size_t gate_fact_rank(const GateFact& fact);

// The `limit` best-ranked items (earlier first among equals), in list order.
template <typename T>
std::vector<T> keep_most_important(const std::vector<T>& items, std::size_t limit,
                                   const std::function<std::size_t(const T&)>& rank) {
  if (items.size() <= limit) return items;
  std::vector<std::size_t> order(items.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rank(items[a]) < rank(items[b]); });
  order.resize(limit);
  std::sort(order.begin(), order.end());
  std::vector<T> kept;
  kept.reserve(limit);
  for (std::size_t k : order) kept.push_back(items[k]);
  return kept;
}

}  // namespace quorvel::workflow::stages

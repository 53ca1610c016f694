// Mutation run records: the advisory coverage and mutation commands a
// verification step ran, each kept as a small JSON record with the surviving
// mutants read from its output (Stryker's clear-text blocks, cargo-mutants'
// MISSED lines, PIT's CSV rows). Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::workflow::stages {

inline constexpr std::size_t kMaxSurvivors = 20;
inline constexpr std::size_t kMutationTailChars = 1500;

// A mutant no test noticed (or reached): where it sits and what it changed.
struct Survivor {
  std::string at;
  std::string change;
  friend bool operator==(const Survivor&, const Survivor&) = default;
};

nlohmann::json serialize_survivor(const Survivor& survivor);

// At most 20, in order of appearance.
std::vector<Survivor> parse_mutation_survivors(std::string_view text);

// One record per entry of a step result's "advisory" array, in order:
// {"command", "exit", "survivors", "tail", "timedOut"}.
std::vector<nlohmann::json> mutation_run_record(const std::vector<nlohmann::json>& entries);

}  // namespace quorvel::workflow::stages

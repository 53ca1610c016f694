// Artifact inventories and the path rules of contracts: which paths changed
// between two inventories, what a change broke of the contracts' allowed
// and frozen paths and the run's locked states, and the one pattern test
// of a path against a contract pattern.
//
// An inventory is the gate script's JSON object ("head", "index", "hash",
// "files": path to entry); a malformed one is reported in the messages,
// never as an error. Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/records/attempt.h"
#include "workflow/records/contract.h"

namespace quorvel::workflow::engine {

inline constexpr std::string_view kOutsideAllowedPaths = "Outside allowed paths: ";

std::vector<std::string> changed_inventory_paths(const AnyJson& before, const AnyJson& after);

std::vector<std::string> check_run_manifests(const AnyJson& before, const AnyJson& after,
                                             const std::vector<const Contract*>& contracts,
                                             const std::map<std::string, AnyJson>& locked);

// Whether `pattern` is a glob this matcher compiles; plain paths always are.
bool contract_glob_compiles(std::string_view pattern);
// A plain pattern matches itself and everything below it; a glob ("*" and
// "?" stay inside one component, "**" spans them, [classes], {a,b},
// backslash escapes) matches the whole path. An invalid glob matches nothing.
bool contract_path_matches(std::string_view path, std::string_view pattern);

}  // namespace quorvel::workflow::engine

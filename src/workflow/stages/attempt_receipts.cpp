/*
 * Compares two inventory snapshots and condenses the difference into a receipt. Changed paths come
 * out sorted, and the state of each, up to a limit, is canonicalized and then hashed, so equal
 * states give equal digests. The two rank functions order check lines and gate facts by
 * importance, the lowest number first, in the form keep_most_important expects.
 */
#include "workflow/stages/attempt_receipts.h"

#include <algorithm>
#include <set>

#include "base/hash.h"

namespace quorvel::workflow::stages {
namespace {

// The result points into `inventory`, which must outlive it. Null means that there is no usable
// "files" object.
const nlohmann::json* files_of(const nlohmann::json& inventory) {
  if (!inventory.is_object()) return nullptr;
  const auto files = inventory.find("files");
  return files != inventory.end() && files->is_object() ? &*files : nullptr;
}

nlohmann::json member_or_null(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nlohmann::json(nullptr) : *found;
}

}  // namespace

nlohmann::json canonicalize_json(const nlohmann::json& value) {
  if (!value.is_object()) return value;
  // nlohmann's default object keeps its members in byte order of the names.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, member] : value.items()) {
    // Without this, a change of permission bits alone would give the same content a different
    // digest.
    if (name == "mode") continue;
    out[name] = canonicalize_json(member);
  }
  return out;
}

std::string state_digest(const nlohmann::json& value) {
  // The replace handler matters: by default dump() throws on a string that is not valid UTF-8,
  // which a file name can be.
  return hash::sha256_hex(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::vector<std::string> changed_inventory_paths(const nlohmann::json& before,
                                                 const nlohmann::json& after) {
  const nlohmann::json* old_files = files_of(before);
  const nlohmann::json* new_files = files_of(after);
  if (old_files == nullptr || new_files == nullptr) return {};
  // The set sorts the paths, so receipts do not depend on which pass found a path.
  std::set<std::string> paths;
  for (const auto& [path, entry] : old_files->items()) {
    const auto other = new_files->find(path);
    // Entries are compared whole, "mode" included, so a path can be listed for its mode alone
    // although its digest leaves that out.
    if (other == new_files->end() || *other != entry) paths.insert(path);
  }
  for (const auto& [path, entry] : new_files->items()) {
    if (!old_files->contains(path)) paths.insert(path);
  }
  return {paths.begin(), paths.end()};
}

nlohmann::json attempt_receipt(const nlohmann::json& baseline, const nlohmann::json& artifact,
                               std::string_view attempt_id) {
  const std::vector<std::string> paths = changed_inventory_paths(baseline, artifact);
  const nlohmann::json* files = files_of(artifact);
  nlohmann::json digests = nlohmann::json::object();
  nlohmann::json past = nlohmann::json::array();
  for (std::size_t k = 0; k < paths.size(); ++k) {
    // Paths beyond the limit are named but not digested: with 503 changes, "files" holds the first
    // 500, "past" the other three, and "cut" is 3.
    if (k >= kReceiptDigestedPaths) {
      past.push_back(paths[k]);
      continue;
    }
    const auto state = files != nullptr ? files->find(paths[k]) : nlohmann::json::const_iterator();
    if (files == nullptr || state == files->end() || state->is_null()) {
      // A null digest marks a path that is gone from the artifact, or whose state there is null.
      digests[paths[k]] = nullptr;
    } else {
      digests[paths[k]] = state_digest(canonicalize_json(*state));
    }
  }
  const std::size_t cut =
      paths.size() > kReceiptDigestedPaths ? paths.size() - kReceiptDigestedPaths : 0;
  return {{"attempt", attempt_id},       {"cut", cut},
          {"files", std::move(digests)}, {"head", member_or_null(artifact, "head")},
          {"past", std::move(past)},     {"tree", member_or_null(artifact, "hash")}};
}

// Lower ranks are kept first: failures outlast unsettled results, then fixed checks, then passing
// ones, with advisories last.
std::size_t check_line_rank(const CheckLine& line) {
  switch (line.verdict) {
    case CheckOutcome::failing:
    case CheckOutcome::regressed:
      return 0;
    case CheckOutcome::pre_existing:
    case CheckOutcome::flaky:
    case CheckOutcome::unconfirmed:
    case CheckOutcome::inconclusive:
    case CheckOutcome::not_run:
      return 1;
    case CheckOutcome::fixed:
      return 2;
    case CheckOutcome::passing:
    case CheckOutcome::passed:
      return 3;
    case CheckOutcome::advisory:
      return 4;
  }
  return 4;
}

// Each kind has its own rank except `scope`, which shares the last one with any value outside the
// cases.
std::size_t gate_fact_rank(const GateFact& fact) {
  switch (fact.kind) {
    case FactKind::secret:
      return 0;
    case FactKind::rewritten_check:
      return 1;
    case FactKind::weakened_script:
      return 2;
    case FactKind::weak_test:
      return 3;
    case FactKind::wrote_tree:
      return 4;
    case FactKind::scope:
      return 5;
  }
  return 5;
}

}  // namespace quorvel::workflow::stages

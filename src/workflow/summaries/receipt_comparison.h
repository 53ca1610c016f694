// How a receipt's verified files compare with the checkout now: the result
// the evidence summary and the pull-request body read, the preparation of a
// commit's paths, and the note for a verification made at another gate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "workflow/records/workflow_run.h"
#include "workflow/store/codec.h"

namespace quorvel::workflow {

struct CheckoutComparison {
  std::vector<std::string> changed;
  std::uint32_t changed_more = 0;
  std::vector<std::string> carried;
  std::optional<std::string> note;
  std::optional<std::uint32_t> earlier_commits;
  std::uint32_t uncompared = 0;
  bool compared = false;
  bool head_moved = false;
};

// A leading "./" removed once; empty results dropped; order kept.
std::vector<std::string> strip_dot_slash_paths(const std::vector<std::string>& paths);

// Not compared, when the verified files come from another gate than the
// one these results come from.
std::optional<CheckoutComparison> stale_verification_note(const std::vector<GateReceipt>& gates,
                                                          const store::Json& verified);

// The state fingerprint of `path` in the gate script's "states" output, taken
// as an attempt receipt takes it (permission bits left out):
// none when not reported, null for a path that does not exist.
std::optional<store::Json> checkout_state_hash(const store::Json& output, const std::string& path);

// Runs the gate script's "states" command in the run's checkout for the
// paths and gives its parsed output.
using CheckoutStatesReader = std::function<Result<store::Json>(
    const std::string& workspace, const std::vector<std::string>& paths)>;

// The gate script's "states" run on this machine in the checkout.
CheckoutStatesReader local_checkout_states();

inline constexpr std::size_t kComparedPathLimit = 2000;
inline constexpr std::size_t kListedPaths = 20;

// Whether the files the run's gate verified are still what the checkout
// holds, and which files the commit carries that no gate verified. Always
// gives a result; a problem ends in one with its note.
CheckoutComparison compare_receipt_checkout(const std::filesystem::path& database_path,
                                            const WorkflowRun& run,
                                            const std::vector<std::string>& commit_paths,
                                            bool latest, const CheckoutStatesReader& states);

}  // namespace quorvel::workflow

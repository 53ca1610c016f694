// States of a real checkout from the gate script, for tests of the
// receipt comparison: the fingerprints a gate would have recorded, and a
// reader that counts its calls.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "workflow/summaries/receipt_comparison.h"

namespace quorvel::workflow::testing_support {

// The fingerprint of each path as the checkout holds it now (null for a
// missing one).
inline store::Json state_fingerprints(const std::filesystem::path& checkout,
                                      const std::vector<std::string>& paths) {
  auto output = local_checkout_states()(checkout.string(), paths);
  EXPECT_TRUE(output) << output.error().chain();
  store::Json files = store::Json::object();
  for (const auto& path : paths) {
    const auto fingerprint = output ? checkout_state_hash(*output, path) : std::nullopt;
    files[path] = fingerprint.value_or(store::Json());
  }
  return files;
}

// The state record of one path now.
inline store::Json path_state(const std::filesystem::path& checkout, const std::string& path) {
  auto output = local_checkout_states()(checkout.string(), {path});
  EXPECT_TRUE(output) << output.error().chain();
  return output ? (*output)["states"][path] : store::Json();
}

inline CheckoutStatesReader checkout_reader(int* calls = nullptr) {
  return [calls](const std::string& workspace, const std::vector<std::string>& paths) {
    if (calls != nullptr) ++*calls;
    return local_checkout_states()(workspace, paths);
  };
}

}  // namespace quorvel::workflow::testing_support

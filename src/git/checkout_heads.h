// The branch each of a few checkouts is on now, for views that follow a
// branch switched outside them (the agent's `git checkout -b` in a turn, a
// terminal): they ask again every second or so while they are seen, so an
// answer is one small in-process read of HEAD per checkout, with git asked
// only where the library would read the checkout otherwise than git does.
//
// Threads: any thread; may block on git (call from a worker).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel::git {

// More paths than this in one question are refused.
inline constexpr std::size_t kMaxCheckoutHeads = 64;
inline constexpr std::string_view kTooManyCheckouts =
    "Too many checkouts were asked about at once.";

struct CheckoutHead {
  std::string path;
  // The short name of HEAD's branch, as the working status names it; none
  // when HEAD is detached (or names no local branch).
  std::optional<std::string> branch;
  bool operator==(const CheckoutHead&) const = default;
};

// One entry per path that is in a checkout, in the order given; a path in
// no checkout (or gone) is left out.
Result<std::vector<CheckoutHead>> checkout_heads(const std::vector<std::string>& paths);

// [{"path", "branch": text or null}]
nlohmann::ordered_json to_json(const std::vector<CheckoutHead>& heads);

}  // namespace quorvel::git

// How the git commands answer the interface: the result as JSON, or the
// outermost sentence of the error only (its causes stay in the log).
#pragma once

#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quorvel::git {

template <typename T>
Result<nlohmann::ordered_json> outermost_reply(const Result<T>& result) {
  if (!result) return fail(result.error().text());
  if constexpr (std::is_void_v<T>) {
    return nlohmann::ordered_json(nullptr);
  } else {
    return to_json(*result);
  }
}

}  // namespace quorvel::git

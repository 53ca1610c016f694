// Lending a sign-in to a cloud task: what the task may spend for a while (an
// OAuth access token with its expiry, or an API key for twelve hours), never
// the refresh token, asked of pi through one sign-in run ("lend"). pi
// refreshes an OAuth sign-in that would expire within 30 minutes first, so
// this computer keeps the rotated token. Nothing of a loan is stored or logged.
//
// Threads: any; `lend_sign_in` blocks on a pi run (call from a worker).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"

namespace quorvel::login {

struct Lease {
  std::string provider;
  nlohmann::ordered_json credential;  // passed on untouched
  std::uint64_t expires = 0;          // milliseconds since the Unix epoch
};

constexpr auto json_schema(json::For<Lease>) {
  return json::record<Lease>("Lease", json::required("provider", &Lease::provider),
                             json::required("credential", &Lease::credential),
                             json::required("expires", &Lease::expires));
}

// Fails with "{provider} could not be lent to the cloud task" over the run's
// error (a provider without a sign-in keeps its not-found kind beneath), or
// "pi's loan was not the shape expected" over the reading error.
Result<Lease> lend_sign_in(std::string_view provider);

// The loan as JSON, keys "credential", "expires", "provider".
nlohmann::json serialize_lease(const Lease& lease);

// The six fixed providers with every provider of the stored list.
std::set<std::string> lendable_provider_sign_ins();

// What a failure to use or lend a sign-in means.
enum class SignInFailure { kMissing, kExpired, kUnreachable };
SignInFailure is_sign_in_failure(const Error& error);

}  // namespace quorvel::login

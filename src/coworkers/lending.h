// Lending this user's provider sign-in to a coworker, so it can think on the
// model chosen for it: a lease from the sign-in lender, posted to the
// service for that coworker, and renewed when it has less than 10 minutes
// left. A provider whose sign-in is missing or expired is not lent again
// for 30 minutes.
//
// A coworker may be made or changed by someone else in the workspace, so a
// sign-in is lent, and the coworker's tasks started here by the background
// poll, only for coworkers this user consented to on this computer: choosing a
// coworker's model here gives that consent, and the Coworkers view can give
// or take it back. The consents live in "lending.json" in the folder
// "coworkers" of the data directory, a compact JSON array of coworker ids.
//
// Threads: any. The lend state's lock is held only to read or change its
// maps, never across the lend or the request.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "coworkers/coworker_records.h"
#include "sandbox/cloudflare/cloud_client.h"

namespace quorvel::coworkers {

inline constexpr std::int64_t kLeaseRenewMarginMs = 600'000;
inline constexpr std::int64_t kSignInBackoffMs = 1'800'000;
inline constexpr std::string_view kIncludedModel = "zuf";

enum class SignInFailure { kMissing, kExpired, kUnreachable };

// The account sign-in side: a lease of the user's sign-in for a provider
// ({"provider", "credential", "expires"}), and what kind of failure a
// refused lend was.
struct SignInLender {
  std::function<Result<nlohmann::ordered_json>(std::string_view provider)> lend;
  std::function<SignInFailure(const Error& error)> failure_kind;
};

// Lends when a lease is due; success when one was lent or none was due.
Result<void> lend_model_to_coworker(const sandbox::CloudSandboxClient& client,
                                    const Coworker& coworker, const SignInLender& lender);
// Forgets every lease and back-off (tests).
void forget_coworker_leases();

// The consents of this user on this computer.
std::set<std::string> load_lend_consents();
Result<void> set_lend_consent(std::string_view coworker_id, bool lend);

}  // namespace quorvel::coworkers

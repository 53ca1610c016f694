/*
 * Borrows a credential from pi through one `run_login_helper` call and turns the answer into a
 * `Lease`, or the failure into an error whose cause chain `is_sign_in_failure` can sort later.
 */
#include "login/lend.h"

#include <fmt/format.h>

#include "base/json_codec.h"
#include "harness/pi/sign_in.h"
#include "login/login_run.h"
#include "login/provider_auth.h"

namespace quorvel::login {

Result<Lease> lend_sign_in(std::string_view provider) {
  auto outcome = run_login_helper({"lend", std::string(provider), std::nullopt}, "lend a sign-in");
  if (!outcome) {
    return fail(
        outcome.error().context(fmt::format("{} could not be lent to the cloud task", provider)));
  }
  // Read from pi's own text, so a key given twice is refused; the text also
  // holds the notification's own keys, which the reading skips.
  json::QuietInput quiet;
  auto lease = json::read<Lease>(outcome->text);
  if (!lease) return fail(lease.error().context("pi's loan was not the shape expected"));
  return std::move(*lease);
}

nlohmann::json serialize_lease(const Lease& lease) {
  // Dumping and parsing again turns the ordered JSON into the sorted kind, so keys inside the
  // credential come out alphabetically.
  return {{"provider", lease.provider},
          {"credential", nlohmann::json::parse(lease.credential.dump())},
          {"expires", lease.expires}};
}

std::set<std::string> lendable_provider_sign_ins() {
  std::set<std::string> providers = {"anthropic", "google", "meta", "openai", "openrouter", "xai"};
  // If the stored list can't be loaded, the fixed names alone are the answer.
  if (auto stored = load_provider_auth()) {
    for (const auto& view : *stored) providers.insert(view.id);
  }
  return providers;
}

// The kind is sought down the whole chain because context is wrapped over it: a "sign_in_required"
// error under the runner's and the lender's sentences still gives kMissing. This test comes before
// the expiry one and wins over it.
SignInFailure is_sign_in_failure(const Error& error) {
  for (const Error* at = &error; at != nullptr; at = at->cause()) {
    if (at->kind() == ErrorKind::kNotFound) return SignInFailure::kMissing;
  }
  return pi::is_expired_oauth_error(error.chain()) == pi::OAuthFailure::kExpired
             ? SignInFailure::kExpired
             : SignInFailure::kUnreachable;
}

}  // namespace quorvel::login

// Sign-in hints: reading `pi`'s error texts for a provider whose sign-in has
// expired, could not be renewed or was never made (`sign_in_hint`), turning
// a failed turn's error into one plain sentence that names the provider and
// the remedy (`auth_failure_hint`), and naming providers to the user
// (`provider_label`: built-in display names first, then the labels `pi`
// reports, kept in a process-wide registry).
//
// Threads: everything here may be called from any thread. The registry has
// its own lock, held only to store or copy one label.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "events/turn_events.h"

namespace quorvel::pi {

// A provider sign-in found in an error text.
std::optional<events::TurnSignIn> sign_in_hint(std::string_view text);

// pi's error text without its "\n\nUse /login" advice, trimmed: the advice
// itself reads like an expired sign-in, so the sign-in is judged without it.
std::string_view without_login_advice(std::string_view text);

// The error text of a failed turn with pi's "\n\nUse /login" advice cut off
// and trimmed, or, when it is about a sign-in or a refused key, one sentence
// in its place that names Settings → Model providers.
std::string auth_failure_hint(std::string_view text);

// The failed turn's sentence, and the retry notice's reason, when the
// provider's address could not be reached at all (no such host, a refused
// or bad port): the transport's own words go to the log, not to the user.
inline constexpr std::string_view kProviderUnreachable =
    "The model provider's address could not be reached. Check its Base URL in Settings \u2192 "
    "Model providers, then send your message again.";
inline constexpr std::string_view kProviderUnreachableReason =
    "the model provider's address could not be reached";

// Whether pi's error text says the request never reached the provider: the
// providers' clients' "Connection error." with the transport's cause after it.
bool is_unreachable_provider(std::string_view text);

// 401 or 403 when pi's error text is a provider's refusal of the request's
// credentials ("401: {...}", "403 Forbidden"); such a refusal is not retried.
std::optional<int> auth_refusal_status(std::string_view text);

// The name shown for a provider id.
std::string provider_label(std::string_view provider);

// Built-in display names ("anthropic" -> "Anthropic", ...); any other id is
// returned unchanged. Exact, case-sensitive.
std::string provider_display_name(std::string_view provider);

enum class OAuthFailure {
  kNone,         // not an OAuth refresh failure
  kExpired,      // the sign-in is spent: sign in again
  kUnreachable,  // the renewal failed for another reason: try again later
};
// Whether a text reports an OAuth refresh failure, and which kind.
OAuthFailure is_expired_oauth_error(std::string_view text);

// Stores the labels pi reports for its providers (id, label); blank labels
// are skipped, others kept untrimmed, replacing older ones.
void record_provider_labels(std::span<const std::pair<std::string, std::string>> providers);

}  // namespace quorvel::pi

/*
 * Reads the error texts of model providers and turns them into a structured sign-in hint or a
 * sentence for the user. `auth_failure_hint` cuts off the login advice, then tries the causes in
 * order: a failed OAuth refresh, a missing API key, a lost connection, and a leading 401 or 403; a
 * text that matches none comes back trimmed. Labels come from a fixed table first and then from a
 * process-wide registry under a mutex, so `record_provider_labels` must run before a hint is built
 * for its label to appear in it.
 */
#include "harness/pi/sign_in.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/json_reader.h"
#include "base/text.h"
#include "base/text_fold.h"

namespace quorvel::pi {
namespace {

// Goes by whole characters and not bytes, so blanks outside ASCII are found too.
bool holds_whitespace(std::string_view utf8) {
  for (std::size_t pos = 0; pos < utf8.size();) {
    char32_t c;
    pos += text::decode(utf8, pos, c);
    if (text::is_whitespace(c)) return true;
  }
  return false;
}

// Plain ASCII range, independent of the locale and defined for negative `char` values, which
// `std::isdigit` is not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first "{marker}" followed by three digits, as a number.
std::optional<int> status_after(std::string_view text, std::string_view marker) {
  // A marker without three digits after it does not end the search: "status=x status=401" gives
  // 401.
  for (std::size_t at = text.find(marker); at != std::string_view::npos;
       at = text.find(marker, at + 1)) {
    const std::size_t digits = at + marker.size();
    if (digits + 3 <= text.size() && is_digit(text[digits]) && is_digit(text[digits + 1]) &&
        is_digit(text[digits + 2])) {
      return (text[digits] - '0') * 100 + (text[digits + 1] - '0') * 10 + (text[digits + 2] - '0');
    }
  }
  return std::nullopt;
}

// "OAuth refresh failed for openai-codex: 400" gives "openai-codex". The phrase is matched in any
// case, but the name keeps its own.
std::optional<std::string> oauth_provider(std::string_view text) {
  static constexpr std::string_view kPhrase = "oauth refresh failed for ";
  const std::size_t at = text::lower_case(text).find(kPhrase);
  if (at == std::string::npos) return std::nullopt;
  // The same byte position in the text as it was; lower case may have moved
  // it off a character's start, or past the end.
  const std::size_t after = at + kPhrase.size();
  if (after > text.size() ||
      (after < text.size() && (static_cast<unsigned char>(text[after]) & 0xC0) == 0x80))
    return std::nullopt;
  std::string_view rest = text.substr(after);
  // Without a colon the whole rest is taken, and the whitespace check below then rejects it if it
  // is a sentence and not a name.
  rest = rest.substr(0, rest.find(':'));
  const std::string_view provider = text::trim(rest);
  if (provider.empty() || holds_whitespace(provider)) return std::nullopt;
  return std::string(provider);
}

// "No API key found for openai." gives "openai", and "No API key for provider: xai/some-model"
// gives "xai". The match is case-sensitive, and "found " and "provider: " may each be absent.
std::optional<std::string> missing_key_provider(std::string_view text) {
  static constexpr std::string_view kPhrase = "No API key ";
  const std::size_t at = text.find(kPhrase);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kPhrase.size());
  if (rest.starts_with("found ")) rest.remove_prefix(6);
  if (!rest.starts_with("for ")) return std::nullopt;
  rest.remove_prefix(4);
  if (rest.starts_with("provider: ")) rest.remove_prefix(10);
  std::size_t end = 0;
  while (end < rest.size()) {
    char32_t c;
    const std::size_t length = text::decode(rest, end, c);
    // A slash separates the provider from a model name, so both it and whitespace end the name.
    if (c == '/' || text::is_whitespace(c)) break;
    end += length;
  }
  std::string_view provider = rest.substr(0, end);
  // Strips the punctuation of the surrounding sentence; dots and commas inside the name stay.
  while (!provider.empty() && (provider.back() == '.' || provider.back() == ',')) {
    provider.remove_suffix(1);
  }
  if (provider.empty()) return std::nullopt;
  return std::string(provider);
}

struct LabelRegistry {
  std::mutex mutex;
  // `std::less<>` allows a lookup by `string_view` without building a string.
  std::map<std::string, std::string, std::less<>> labels;
};

LabelRegistry& registry() {
  // Built on first use, which the language makes safe between threads.
  static LabelRegistry instance;
  return instance;
}

events::TurnSignIn make_sign_in(std::string provider, events::SignInCause cause) {
  events::TurnSignIn sign_in;
  // The label must be looked up before the next line moves `provider` away.
  sign_in.label = provider_label(provider);
  sign_in.provider = std::move(provider);
  sign_in.cause = cause;
  return sign_in;
}

// The provider's own words after "401: " or "403: ": the "message" of a JSON
// error body, else the text as it stands.
std::string refusal_words(std::string_view rest) {
  rest = text::trim(rest);
  json::Document document;
  if (document.parse(rest) && document.root().is_object()) {
    // A top-level "message" wins over one inside "error"; a blank one counts as absent.
    // {"error":{"message":"Bad key"}} gives "Bad key".
    json::Value found = document.root();
    if (document.root().find("message", found) && found.is_string() &&
        !text::trim(found.string()).empty())
      return std::string(text::trim(found.string()));
    json::Value error = document.root();
    if (document.root().find("error", error) && error.is_object()) {
      json::Value inner = error;
      if (error.find("message", inner) && inner.is_string() && !text::trim(inner.string()).empty())
        return std::string(text::trim(inner.string()));
    }
  }
  return std::string(rest);
}

}  // namespace

// The status must open the text, after an optional "Error: ". "Error: 401: no" gives 401, while
// "got 401" gives nothing.
std::optional<int> auth_refusal_status(std::string_view text) {
  std::string_view rest = text::trim(text);
  if (rest.starts_with("Error: ")) rest.remove_prefix(7);
  if (rest.size() < 3 || !is_digit(rest[0]) || !is_digit(rest[1]) || !is_digit(rest[2]))
    return std::nullopt;
  // A fourth digit means a longer number: "4010" is not a 401.
  if (rest.size() > 3 && is_digit(rest[3])) return std::nullopt;
  const int status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  if (status != 401 && status != 403) return std::nullopt;
  return status;
}

OAuthFailure is_expired_oauth_error(std::string_view text) {
  static constexpr std::string_view kPhrase = "oauth refresh failed";
  const std::string lowered = text::lower_case(text);
  const std::size_t at = lowered.find(kPhrase);
  if (at == std::string::npos) return OAuthFailure::kNone;
  // From the phrase on: "failed (400)" right after it carries the status.
  const std::string_view after = std::string_view(lowered).substr(at);
  // These words decide before any status is read, so a text with "invalid_grant" counts as expired
  // even beside "status=503".
  for (std::string_view spent : {"invalid_grant", "refresh token not found", "refresh_token_reused",
                                 "try signing in again"}) {
    if (after.find(spent) != std::string_view::npos) return OAuthFailure::kExpired;
  }
  // "status=" is preferred over "failed (". "OAuth refresh failed (400)" gives expired; a 503, or
  // no status at all, falls through to unreachable, which asks for a retry and not a new sign-in.
  std::optional<int> status = status_after(after, "status=");
  if (!status) status = status_after(after, "failed (");
  if (status == 400 || status == 401) return OAuthFailure::kExpired;
  return OAuthFailure::kUnreachable;
}

std::optional<events::TurnSignIn> sign_in_hint(std::string_view text) {
  if (auto provider = oauth_provider(text)) {
    // The phrase that named the provider contains the one searched here, so `kNone` is not
    // expected in this place.
    switch (is_expired_oauth_error(text)) {
      case OAuthFailure::kExpired:
        return make_sign_in(std::move(*provider), events::SignInCause::Expired);
      case OAuthFailure::kUnreachable:
        return make_sign_in(std::move(*provider), events::SignInCause::Unreachable);
      case OAuthFailure::kNone:
        return std::nullopt;
    }
  }
  if (auto provider = missing_key_provider(text)) {
    return make_sign_in(std::move(*provider), events::SignInCause::Missing);
  }
  return std::nullopt;
}

bool is_unreachable_provider(std::string_view text) {
  std::string_view rest = text::trim(text);
  if (rest.starts_with("Error: ")) rest.remove_prefix(7);
  // Only the start counts; the same words later in a text do not make it a connection failure.
  return rest.starts_with("Connection error.");
}

std::string_view without_login_advice(std::string_view text) {
  // Without the advice `find` gives `npos` and the whole text is kept. The result is a view into
  // the caller's text and must not outlive it.
  return text::trim(text.substr(0, text.find("\n\nUse /login")));
}

std::string auth_failure_hint(std::string_view text) {
  const std::string_view base = without_login_advice(text);
  const auto sign_in = sign_in_hint(base);
  if (!sign_in) {
    if (is_unreachable_provider(base)) return std::string(kProviderUnreachable);
    const auto status = auth_refusal_status(base);
    if (!status) return std::string(base);
    // The status opens the text after at most "Error: ", so the first hit is the right one.
    // "Error: 403: Forbidden" leaves ": Forbidden", then "Forbidden" once the colon and blank are
    // gone, and the sentence shows "(403: Forbidden)"; with no words left it shows "(403)".
    std::string_view rest = base.substr(base.find(std::to_string(*status)) + 3);
    if (rest.starts_with(':')) rest.remove_prefix(1);
    const std::string words = refusal_words(rest);
    return fmt::format(
        "The model provider refused the request ({}{}{}). Check its API key or sign-in in "
        "Settings \u2192 Model providers, then send your message again.",
        *status, words.empty() ? "" : ": ", words);
  }
  switch (sign_in->cause) {
    case events::SignInCause::Expired:
      return fmt::format(
          "Your {} sign-in on this computer has expired. Sign in again, then send your message "
          "again.",
          sign_in->label);
    case events::SignInCause::Unreachable:
      return fmt::format("quorvel could not reach {} to renew your sign-in. Try again in a moment.",
                         sign_in->label);
    // `sign_in_hint` gives `Missing` as its one other cause.
    default:
      return fmt::format(
          "You're not signed in to {}. Sign in or add an API key in Settings → Model providers, "
          "then try again.",
          sign_in->label);
  }
}

// Ids match exactly, and an unlisted one comes back unchanged, which `provider_label` relies on.
std::string provider_display_name(std::string_view provider) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"anthropic", "Anthropic"}, {"openai", "OpenAI"}, {"openai-codex", "OpenAI"},
      {"google", "Gemini"},       {"xai", "xAI"},       {"openrouter", "OpenRouter"},
      {"meta", "Muse"},
  };
  for (const auto& [id, name] : kNames) {
    if (id == provider) return std::string(name);
  }
  return std::string(provider);
}

std::string provider_label(std::string_view provider) {
  std::string name = provider_display_name(provider);
  // No table entry names an id by itself, so a difference means the table knew it. A recorded
  // label therefore does not override a table name.
  if (name != provider) return name;
  auto& labels = registry();
  std::lock_guard lock(labels.mutex);
  // The label is copied out while the lock is held, since a later record may replace it.
  if (auto it = labels.labels.find(provider); it != labels.labels.end()) return it->second;
  return name;
}

void record_provider_labels(std::span<const std::pair<std::string, std::string>> providers) {
  auto& labels = registry();
  std::lock_guard lock(labels.mutex);
  for (const auto& [id, label] : providers) {
    // A blank label is skipped, so an earlier label or the bare id stays in use.
    if (text::trim(label).empty()) continue;
    labels.labels.insert_or_assign(id, label);
  }
}

}  // namespace quorvel::pi

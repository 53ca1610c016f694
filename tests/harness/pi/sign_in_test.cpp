/*
 * Runs error texts through the functions that recognise sign-in trouble and compares the provider,
 * the cause and the final sentence with tables of expected results. sign_in_hint finds a provider
 * and cause, is_expired_oauth_error judges the cause alone, and auth_failure_hint turns an error
 * into the text to show. Provider labels are recorded by a free function and kept between calls,
 * so the order of recording and reading matters in the last test.
 */
#include "harness/pi/sign_in.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::pi {
namespace {

using events::SignInCause;

// An empty provider means that no hint is expected, and the cause is then not compared, so such
// rows leave it out.
struct HintCase {
  std::string text;
  std::optional<std::string> provider;
  SignInCause cause = SignInCause::Missing;
};

TEST(SignInHint, FindsTheProviderAndTheCause) {
  // The OAuth phrase matches in any case, the API key phrase does not. An OAuth provider runs up
  // to the colon and is trimmed; one with a space inside or nothing left is unusable. An API key
  // provider ends before a slash or comma and loses its final dot. "status=503" wins over a later
  // "(400)", so that row is Unreachable.
  const HintCase cases[] = {
      {"OAuth refresh failed for anthropic: invalid_grant", "anthropic", SignInCause::Expired},
      {"Error: OAUTH REFRESH FAILED FOR openai-codex: status=401 Unauthorized", "openai-codex",
       SignInCause::Expired},
      {"oauth refresh failed for google: request failed (400) bad", "google", SignInCause::Expired},
      {"oauth refresh failed for google: status=503 then failed (400)", "google",
       SignInCause::Unreachable},
      {"oauth refresh failed for xai: connection reset", "xai", SignInCause::Unreachable},
      {"oauth refresh failed for  xai : Try signing in again", "xai", SignInCause::Expired},
      {"oauth refresh failed for my provider: invalid_grant", {}},
      {"oauth refresh failed for : invalid_grant", {}},
      {"No API key found for provider: openrouter.", "openrouter", SignInCause::Missing},
      {"No API key for anthropic/claude-sonnet", "anthropic", SignInCause::Missing},
      {"No API key found for mistral, set one", "mistral", SignInCause::Missing},
      {"no api key found for anthropic", {}},
      {"No API key found", {}},
      {"No API key found for ", {}},
      {"The model rejected the request.", {}},
      // The OAuth shape is tried first; a faulty provider part lets the second shape try.
      {"oauth refresh failed for a b: x. No API key for zeta", "zeta", SignInCause::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto hint = sign_in_hint(c.text);
    // Stops the test on a mismatch, so the provider of the case can be read below without another
    // check.
    ASSERT_EQ(hint.has_value(), c.provider.has_value());
    if (!hint) continue;
    EXPECT_EQ(hint->provider, *c.provider);
    EXPECT_EQ(hint->cause, c.cause);
    EXPECT_EQ(hint->label, provider_label(*c.provider));
  }
}

// Only the text from the phrase on is searched, lower-cased as Unicode does.
TEST(ExpiredOAuthError, ReadsTheCauseFromTheTextAfterThePhrase) {
  // Codes 400 and 401 mean expired, while 503 or an unknown reason means unreachable. "status=40x"
  // is no number, so the later "(401)" decides, but a readable "status=503" is final. Bytes that
  // are not valid UTF-8 do not prevent a match.
  const std::pair<std::string, OAuthFailure> cases[] = {
      {"OAuth refresh failed (400)", OAuthFailure::kExpired},
      {"OAuth refresh failed (401): unauthorized", OAuthFailure::kExpired},
      {"oauth refresh failed (503)", OAuthFailure::kUnreachable},
      {"OAUTH REFRESH FAILED: status=401", OAuthFailure::kExpired},
      {"oauth refresh failed: status=40x, request failed (401)", OAuthFailure::kExpired},
      {"oauth refresh failed: status=503, request failed (400)", OAuthFailure::kUnreachable},
      {"oauth refresh failed: INVALID_GRANT", OAuthFailure::kExpired},
      // The Kelvin sign lower-cases to "k".
      {"oauth refresh failed: refresh to\u212Aen not found", OAuthFailure::kExpired},
      {"invalid_grant, then oauth refresh failed: socket hang up", OAuthFailure::kUnreachable},
      {"status=401, then oauth refresh failed", OAuthFailure::kUnreachable},
      {"\xff OAuth Refresh Failed \xfe failed (401)", OAuthFailure::kExpired},
      {"the refresh failed (400)", OAuthFailure::kNone},
  };
  for (const auto& [text, outcome] : cases) {
    EXPECT_EQ(is_expired_oauth_error(text), outcome) << text;
  }
}

TEST(SignInHint, RewritesAFailedTurnsErrorIntoOneSentence) {
  // Recognised errors are replaced by a sentence naming the provider's label, or its id when it
  // has none. Other text is trimmed and loses a closing "Use /login" paragraph, and the JSON error
  // passes unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"OAuth refresh failed for anthropic: invalid_grant\n\nUse /login to sign in again.",
       "Your Anthropic sign-in on this computer has expired. Sign in again, then send your message "
       "again."},
      {"oauth refresh failed for openai: socket hang up",
       "quorvel could not reach OpenAI to renew your sign-in. Try again in a moment."},
      {"No API key found for unlabelled-provider.",
       "You're not signed in to unlabelled-provider. Sign in or add an API key in Settings → "
       "Model providers, then try again."},
      {"  Overloaded, try later \n\nUse /login and more", "Overloaded, try later"},
      {"\t plain failure \n", "plain failure"},
      {"400: {\"message\":\"bad\"}", "400: {\"message\":\"bad\"}"},
  };
  for (const auto& [text, sentence] : cases) {
    EXPECT_EQ(auth_failure_hint(text), sentence) << text;
  }
}

TEST(ProviderLabel, BuiltInNamesWinOverThoseThatPiReports) {
  // One label competes with a built-in name, one is new, and one is blank, which counts as no
  // label and leaves the id showing.
  const std::vector<std::pair<std::string, std::string>> reported = {
      {"anthropic", "Claude by someone"}, {"acme-llm", "Acme Models"}, {"blank", "  "}};
  record_provider_labels(reported);
  EXPECT_EQ(provider_label("anthropic"), "Anthropic");
  EXPECT_EQ(provider_label("meta"), "Muse");
  EXPECT_EQ(provider_label("acme-llm"), "Acme Models");
  EXPECT_EQ(provider_label("blank"), "blank");
  EXPECT_EQ(provider_label("Anthropic"), "Anthropic");
  EXPECT_EQ(provider_label("unknown-one"), "unknown-one");
  // Recording an id again replaces its earlier label.
  record_provider_labels(std::vector<std::pair<std::string, std::string>>{{"acme-llm", "Acme 2"}});
  EXPECT_EQ(provider_label("acme-llm"), "Acme 2");
}

}  // namespace
}  // namespace quorvel::pi

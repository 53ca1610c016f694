// Credential redaction: every token form at and around its length bounds,
// PEM blocks whole and cut, assignments by length, digits and entropy, and
// the clipping helpers that must redact before they cut.
#include "workflow/stages/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::workflow::stages {
namespace {

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(redact_credentials(c.input), c.expected) << c.name;
  }
}

TEST(RedactCredentials, VendorTokenFormsAtTheirBounds) {
  const std::string body36 = "A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8";  // 36
  ASSERT_EQ(body36.size(), 36u);
  const std::string body32 = body36.substr(0, 32);
  expect_cases({
      {"aws long-term", "id AKIAIOSFODNN7EXAMPLE end", "id [REDACTED:AWS access key] end"},
      {"aws temporary", "ASIAIOSFODNN7EXAMPLE", "[REDACTED:AWS access key]"},
      {"aws 19", "AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPL"},
      {"aws 21", "AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"},
      {"aws lower-case body", "AKIAIOSFODNN7EXAMPLe", "AKIAIOSFODNN7EXAMPLe"},
      {"github 36", "ghp_" + body36, "[REDACTED:GitHub token]"},
      {"github 35", "ghp_" + body36.substr(0, 35), "ghp_" + body36.substr(0, 35)},
      {"github oauth", "gho_" + body36, "[REDACTED:GitHub token]"},
      {"github user", "ghu_" + body36, "[REDACTED:GitHub token]"},
      {"github server", "ghs_" + body36, "[REDACTED:GitHub token]"},
      {"github refresh", "ghr_" + body36, "[REDACTED:GitHub token]"},
      {"github unknown prefix", "ghx_" + body36, "ghx_" + body36},
      {"github fine-grained", "github_pat_" + repeat('a', 25) + "_" + repeat('B', 24),
       "[REDACTED:GitHub token]"},
      {"github fine-grained short", "github_pat_" + repeat('a', 49),
       "github_pat_" + repeat('a', 49)},
      {"slack bot", "xoxb-1234567890", "[REDACTED:Slack token]"},
      {"slack user short", "xoxp-123456789", "xoxp-123456789"},
      {"slack app", "xoxa-2-abcdefghij", "[REDACTED:Slack token]"},
      {"slack refresh", "xoxr-abcdefghij", "[REDACTED:Slack token]"},
      {"slack session", "xoxs-abcdefghij", "[REDACTED:Slack token]"},
      {"stripe secret", "sk_live_" + repeat('x', 20), "[REDACTED:Stripe live key]"},
      {"stripe restricted", "rk_live_" + repeat('x', 20), "[REDACTED:Stripe live key]"},
      {"stripe test key", "sk_test_" + repeat('x', 20), "sk_test_" + repeat('x', 20)},
      {"anthropic", "sk-ant-" + body32, "[REDACTED:Anthropic API key]"},
      // Too short for its own row, still long enough for the generic one.
      {"anthropic short body", "sk-ant-" + body32.substr(0, 30), "[REDACTED:API key]"},
      {"openai project", "sk-proj-" + body32, "[REDACTED:API key]"},
      {"openai", "sk-" + body32, "[REDACTED:API key]"},
      {"openai 31", "sk-" + body32.substr(0, 31), "sk-" + body32.substr(0, 31)},
      {"google", "AIza" + repeat('k', 35), "[REDACTED:Google API key]"},
      {"google 34", "AIza" + repeat('k', 34), "AIza" + repeat('k', 34)},
      {"case-sensitive prefix", "GHP_" + body36, "GHP_" + body36},
      {"body with a plus", "ghp_" + body36 + "+x", "[REDACTED:GitHub token]+x"},
  });
}

TEST(RedactCredentials, WordsSegmentsAndWebTokens) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_"
      "XgL0n3I9PlFUP0THsR8U";
  const std::string github = "ghp_" + repeat('a', 36);
  expect_cases({
      {"empty", "", ""},
      {"plain text", "make test -j4 && echo ok: 12 == 12", "make test -j4 && echo ok: 12 == 12"},
      {"jwt", "token " + jwt, "token [REDACTED:JWT]"},
      {"jwt then full stop", "it was " + jwt + ".", "it was [REDACTED:JWT]."},
      {"jwt one-character signature", "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxMjM0In0.x",
       "[REDACTED:JWT]"},
      {"jwt-like with two parts", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0",
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0"},
      {"jwt-like with a short part", "eyJhbGciOi.eyJzdWI.abc", "eyJhbGciOi.eyJzdWI.abc"},
      {"token ends a sentence", "use " + github + "...", "use [REDACTED:GitHub token]..."},
      {"dotted host segment", "host." + github + ".example.com",
       "host.[REDACTED:GitHub token].example.com"},
      {"quoted and separated", "\"" + github + "\"," + github,
       "\"[REDACTED:GitHub token]\",[REDACTED:GitHub token]"},
      {"unicode around", "clé→" + github + "←", "clé→[REDACTED:GitHub token]←"},
  });
}

TEST(RedactCredentials, PrivateKeyBlocks) {
  const std::string rsa =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nabc\n-----END RSA PRIVATE KEY-----";
  const std::string certificate =
      "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----";
  const std::string marker(kClipMarker);
  expect_cases({
      {"rsa block", "before\n" + rsa + "\nafter", "before\n[REDACTED:private key]\nafter"},
      {"openssh block",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE "
       "KEY-----",
       "[REDACTED:private key]"},
      {"encrypted block",
       "x -----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIF\n-----END ENCRYPTED PRIVATE KEY----- y",
       "x [REDACTED:private key] y"},
      {"certificate unchanged", certificate, certificate},
      {"public key unchanged", "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----"},
      {"certificate then key", certificate + "\n" + rsa, certificate + "\n[REDACTED:private key]"},
      {"end cut away, marker stays", "a\n-----BEGIN PRIVATE KEY-----\nMIIE" + marker + "tail",
       "a\n[REDACTED:private key]" + marker + "tail"},
      {"end cut away, no marker", "a\n-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\nmore",
       "a\n[REDACTED:private key]"},
      {"beginning cut away, back to the marker",
       "head" + marker + "MIIEow\n-----END RSA PRIVATE KEY-----\nrest",
       "head" + marker + "[REDACTED:private key]\nrest"},
      {"beginning cut away, no marker", "MIIEow\nxyz\n-----END PRIVATE KEY----- rest",
       "[REDACTED:private key] rest"},
      {"label of 61 bytes is not private", "-----BEGIN " + repeat('A', 49) + " PRIVATE KEY-----\nx",
       "-----BEGIN " + repeat('A', 49) + " PRIVATE KEY-----\nx"},
      {"label of 60 bytes is private", "-----BEGIN " + repeat('A', 48) + " PRIVATE KEY-----\nx",
       "[REDACTED:private key]"},
      {"label with a line feed", "-----BEGIN RSA\nPRIVATE KEY-----\nx",
       "-----BEGIN RSA\nPRIVATE KEY-----\nx"},
      {"no closing dashes", "-----BEGIN RSA PRIVATE KEY\nabc", "-----BEGIN RSA PRIVATE KEY\nabc"},
      {"lower-case words", "-----BEGIN rsa private key-----\nabc",
       "-----BEGIN rsa private key-----\nabc"},
  });
}

TEST(RedactCredentials, CredentialAssignments) {
  // 20 distinct characters, two digits: entropy log2(20) > 3.5.
  const std::string strong = "abcdefghijklmnopqr12";
  expect_cases({
      {"key with a strong value", "api_key=" + strong, "api_key=[REDACTED:credential]"},
      {"quoted json member", "{\"clientSecret\": \"" + strong + "\"}",
       "{\"clientSecret\": \"[REDACTED:credential]\"}"},
      {"single digit", "api_key=abcdefghijklmnopqrs1", "api_key=abcdefghijklmnopqrs1"},
      {"short password", "password: abc123XYZ", "password: abc123XYZ"},
      {"alternating value has entropy 1", "token=a1a1a1a1a1a1a1a1a1", "token=a1a1a1a1a1a1a1a1a1"},
      {"no credential word", "name=" + strong, "name=" + strong},
      {"bearer header", "Authorization: Bearer " + strong + "\n",
       "Authorization: Bearer [REDACTED:credential]\n"},
      {"basic then token, mixed case", "auth= BASIC Token " + strong,
       "auth= BASIC Token [REDACTED:credential]"},
      {"double equals", "key==" + strong, "key==" + strong},
      {"comparison", "if key == " + strong, "if key == " + strong},
      {"upper-case key", "DB_PASSWORD=" + strong + " next",
       "DB_PASSWORD=[REDACTED:credential] next"},
      {"shell escapes", "export GH_AUTH=\\\"" + strong + "\\\"",
       "export GH_AUTH=\\\"[REDACTED:credential]\\\""},
      {"non-ascii key letters", "clé_secret=" + strong, "clé_secret=[REDACTED:credential]"},
      {"line feed is not a blank", "secret:\n" + strong, "secret:\n" + strong},
      {"already redacted value", "token=ghp_" + repeat('b', 36), "token=[REDACTED:GitHub token]"},
      {"value with slashes and plus", "pwd=Zm9v/YmFy+Qk1h2z9XyW", "pwd=[REDACTED:credential]"},
  });
}

TEST(RedactCredentials, EntropyThreshold) {
  EXPECT_DOUBLE_EQ(shannon_entropy("a1a1a1a1"), 1.0);
  EXPECT_DOUBLE_EQ(shannon_entropy("abcdefghijklmnop"), 4.0);
  EXPECT_DOUBLE_EQ(shannon_entropy(""), 0.0);
}

TEST(Clipping, CutCountsCharactersAndEndsWithEllipsis) {
  EXPECT_EQ(cut_text_with_ellipsis("abc", 3), "abc");
  EXPECT_EQ(cut_text_with_ellipsis("abcd", 3), "ab\xE2\x80\xA6");
  EXPECT_EQ(cut_text_with_ellipsis("éééé", 3), "éé\xE2\x80\xA6");
  EXPECT_EQ(cut_text_with_ellipsis("ab", 1), "\xE2\x80\xA6");
  EXPECT_EQ(cut_text_with_ellipsis("", 1), "");
}

TEST(Clipping, RedactionComesBeforeTheCut) {
  // A cut that ends inside the token would leave its first characters.
  const std::string text = repeat('x', 290) + " ghp_" + repeat('c', 36);
  const std::string clipped = clip_redacted(text);
  EXPECT_EQ(clipped.find("ghp_"), std::string::npos);
  EXPECT_EQ(clipped, repeat('x', 290) + " [REDACTE\xE2\x80\xA6");

  EXPECT_EQ(redacted_one_line("one\r\ntwo\nthree", 100), "one  two three");
  EXPECT_EQ(redacted_one_line("key=abcdefghijklmnopqr12\nx", 10), "key=[REDA\xE2\x80\xA6");

  EXPECT_EQ(redact_and_clip("abcdef", 6), "abcdef");
  EXPECT_EQ(redact_and_clip("abcdéfg", 6),
            "abcdéf [\xE2\x80\xA6"
            "cut]");
  EXPECT_EQ(redact_and_clip("sk-" + repeat('z', 32), 9),
            "[REDACTED [\xE2\x80\xA6"
            "cut]");
}

TEST(Clipping, FieldsCountSkippedBlanks) {
  const std::vector<std::string> texts{"   \t", "  second ", "third"};
  EXPECT_TRUE(clip_redacted_fields(texts, 1).empty());
  EXPECT_EQ(clip_redacted_fields(texts, 2), std::vector<std::string>{"second"});
  EXPECT_EQ(clip_redacted_fields(texts, 9), (std::vector<std::string>{"second", "third"}));
}

TEST(Clipping, CheckExcerptsKeepThreeAndCountTheRest) {
  std::vector<std::pair<std::optional<std::string>, std::string>> items;
  for (int k = 0; k < 5; ++k)
    items.emplace_back("src/f" + std::to_string(k), "text " + std::to_string(k));
  items[1].first.reset();
  items[2].second = "uses sk-" + repeat('q', 40);
  std::vector<CheckExcerpt> out;
  format_check_excerpts(out, "M3", items);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].path, "src/f0");
  EXPECT_FALSE(out[1].path);
  EXPECT_EQ(out[2].text, "uses [REDACTED:API key]");
  EXPECT_EQ(out[3].code, "M3");
  EXPECT_EQ(out[3].text, "2 more paths read the same way");
  EXPECT_FALSE(out[3].path);

  out.clear();
  format_check_excerpts(out, "M3", std::span(items).first(3));
  EXPECT_EQ(out.size(), 3u);
}

TEST(Clipping, GateCheckReasonsReadOnlyStringChecks) {
  const std::vector<nlohmann::json> values{
      {{"check", "npm test"}, {"why", "fails with token=abcdefghijklmnopqr12"}},
      nlohmann::json("not an object"),
      {{"check", 3}, {"why", "x"}},
      {{"check", std::string(400, 'c')}},
      {{"check", "last"}, {"why", 5}},
  };
  const auto reasons = gate_check_reasons(values);
  ASSERT_EQ(reasons.size(), 3u);
  EXPECT_EQ(reasons[0].second, "fails with token=[REDACTED:credential]");
  EXPECT_EQ(reasons[1].first, std::string(299, 'c') + "\xE2\x80\xA6");
  EXPECT_EQ(reasons[1].second, "");
  EXPECT_EQ(reasons[2].second, "");
  EXPECT_EQ(gate_check_reasons(values, 1).size(), 1u);
}

}  // namespace
}  // namespace quorvel::workflow::stages

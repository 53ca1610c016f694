// The checks made before anything reaches the service: a coworker's patch,
// a message, a routine and a secret.
#include <gtest/gtest.h>

#include "coworkers/coworker_checks.h"

namespace quorvel::coworkers {
namespace {

// Folds both outcomes into one string so that a table row can expect either. A body that passed is
// prefixed with "passed: ", which keeps it from being mistaken for a refusal sentence.
std::string refusal(const Result<Json>& result) {
  return result ? "passed: " + result->dump() : result.error().chain();
}

TEST(CoworkerPatch, EachRuleRefusesWithItsSentenceAndTheFirstKeyInByteOrderDecides) {
  struct Case {
    const char* patch;
    const char* expected;  // the sentence, or the body sent
  };
  // Keys are judged in byte order, not as written: with "zzz" before "checkIn", the check-in rule
  // still answers first. Names are trimmed before counting, so " Al " passes with two characters
  // and " A " fails with one. Some wrong types are passed on rather than refused: a numeric job
  // becomes an empty text, and a maxPerDay that is a word stays as it is. An empty object passes,
  // while an array or null changes nothing.
  const std::vector<Case> cases = {
      {R"({})", R"(passed: {})"},
      {R"([])", "Nothing to change."},
      {R"(null)", "Nothing to change."},
      {R"({"name":" Al "})", R"(passed: {"name":"Al"})"},
      {R"({"name":" A "})", "A coworker's name is 2 to 40 characters."},
      {R"({"name":7})", "A coworker's name is 2 to 40 characters."},
      {R"({"job":7})", R"(passed: {"job":""})"},
      {R"({"rules":{"editFiles":"Allow"}})",
       R"(A rule is allow, ask or block; editFiles was "Allow".)"},
      {R"({"rules":{"x":1}})", R"(A rule is allow, ask or block; x was "".)"},
      {R"({"rules":{"anything":"ask"}})", R"(passed: {"rules":{"anything":"ask"}})"},
      {R"({"rules":[]})", "rules are an object"},
      {R"({"paused":"yes"})", "paused is true or false"},
      {R"({"model":{}})", "model is not something a coworker has."},
      {R"({"zzz":1,"checkIn":{"everyHours":0}})", "A check-in comes every 1 to 24 hours."},
      {R"({"checkIn":{"everyHours":24,"maxPerDay":24}})",
       R"(passed: {"checkIn":{"everyHours":24,"maxPerDay":24}})"},
      {R"({"checkIn":{"everyHours":1.5}})", "A check-in comes every 1 to 24 hours."},
      {R"({"checkIn":{"everyHours":-1}})", "A check-in comes every 1 to 24 hours."},
      {R"({"checkIn":{"maxPerDay":25}})", "At most 24 check-ins a day."},
      {R"({"checkIn":{"maxPerDay":"many"}})", R"(passed: {"checkIn":{"maxPerDay":"many"}})"},
      {R"({"name":"x","job":"j"})", "A coworker's name is 2 to 40 characters."},
  };
  for (const auto& test : cases)
    EXPECT_EQ(refusal(validate_coworker_patch(Json::parse(test.patch))), test.expected)
        << test.patch;
  // One character over the limit. The name "x" is too short as well, but "job" sorts before
  // "name", so the job's sentence is the one returned.
  const std::string long_job(2001, 'j');
  EXPECT_EQ(refusal(validate_coworker_patch(Json{{"name", "x"}, {"job", long_job}})),
            "A coworker's job is at most 2,000 characters.");
}

TEST(CoworkerMessage, TextIsTrimmedAndCountedInCharacters) {
  EXPECT_EQ(validate_coworker_message(" \n ").error().text(), "Write something to send.");
  std::string emoji;
  // One character of four UTF-8 bytes. The 20,000 of them take 80,000 bytes and are still
  // accepted, so the limit counts characters and not bytes.
  for (int i = 0; i < 20'000; ++i) emoji += "\xf0\x9f\x99\x82";
  // The four spaces around the text would push it past the limit if trimming came after counting.
  EXPECT_EQ(*validate_coworker_message("  " + emoji + "  "), emoji);
  EXPECT_EQ(validate_coworker_message(emoji + "x").error().text(),
            "A message is at most 20,000 characters.");
}

TEST(CoworkerRoutine, TheBodyKeepsItsSixKeysAndTheWhenAndWatchRulesHold) {
  // The last argument tells a new routine (false) from a change to one (true). A new one needs a
  // name, a prompt and a time to run; a change is checked only for the keys it carries. Unlisted
  // keys such as id and lastRun are dropped.
  EXPECT_EQ(
      refusal(validate_coworker_routine(
          Json::parse(R"({"name":"n","prompt":"p","cron":"0 9 * * 1-5","id":"x","lastRun":1})"),
          false)),
      R"(passed: {"name":"n","prompt":"p","cron":"0 9 * * 1-5"})");
  EXPECT_EQ(refusal(validate_coworker_routine(
                Json::parse(R"({"name":" ","prompt":"p","cron":"x"})"), false)),
            "A routine needs a name and what to do.");
  EXPECT_EQ(
      refusal(validate_coworker_routine(Json::parse(R"({"name":"n","prompt":"p"})"), false)),
      "A routine runs either on a schedule (cron) or once at a time, not both and not neither.");
  // A blank cron counts as not given, so with "at" present the rule of exactly one holds. The
  // blank text still stays in the body that is sent.
  EXPECT_EQ(
      refusal(validate_coworker_routine(
          Json::parse(R"({"name":"n","prompt":"p","cron":"   ","at":"2026-11-01T09:00:00Z"})"),
          false)),
      R"(passed: {"name":"n","prompt":"p","cron":"   ","at":"2026-11-01T09:00:00Z"})");
  // Fields are separated by any run of spaces or tabs, so this uneven text still counts as five.
  EXPECT_TRUE(validate_coworker_routine(Json{{"cron", "0  9\t* * 1"}}, true));
  EXPECT_EQ(refusal(validate_coworker_routine(Json{{"cron", "0 9 * *"}}, true)),
            "A schedule is five cron fields, in UTC: minute hour day month weekday.");
  EXPECT_EQ(
      refusal(validate_coworker_routine(Json{{"watch", {{"url", "ftp://example.com/"}}}}, true)),
      "A routine watches a web page, by its http(s) address.");
  // The URL parser's own reason follows the sentence, so only the start is compared: rfind with
  // position 0 can match nowhere else.
  EXPECT_EQ(refusal(validate_coworker_routine(Json{{"watch", {{"url", "plain words"}}}}, true))
                .rfind("The watched address is not a URL.: ", 0),
            0u);
  // The address rules apply to a watch that is an object; another type is passed on unchanged.
  EXPECT_EQ(refusal(validate_coworker_routine(Json{{"watch", "plain"}}, true)),
            R"(passed: {"watch":"plain"})");
  EXPECT_EQ(refusal(validate_coworker_routine(Json::array(), true)), "passed: {}");
}

TEST(CoworkerSecret, NameOriginSchemeHeaderAndValueAreCheckedInOrder) {
  // Name and header are trimmed, and the origin loses its upper case, default port, path, query
  // and fragment. The value keeps its spaces, since they may be part of the secret.
  auto put = validate_secret_put(" API_key-1 ", "  https://API.Example.com:443/path?q#f ", "bearer",
                                 std::string("  X-Token "), "  12345678  ");
  ASSERT_TRUE(put) << put.error().chain();
  EXPECT_EQ(put->name, "API_key-1");
  EXPECT_EQ(put->origin, "https://api.example.com");
  EXPECT_EQ(put->header, "X-Token");
  EXPECT_EQ(put->value, "  12345678  ");
  EXPECT_EQ(*secret_origin("https://example.com:8443/x"), "https://example.com:8443");
  // The sharp s is kept as a letter of its own and not turned into "ss", and the capital umlaut is
  // lowered before the label is encoded.
  EXPECT_EQ(*secret_origin("https://Stra\u00dfe.\u00d6BB.example/"),
            "https://xn--strae-oqa.xn--bb-eka.example");
  EXPECT_EQ(*secret_origin("https://[::1]:8443"), "https://[::1]:8443");
  // As the URL standard reads an origin: empty user information is none,
  // backslashes and extra slashes are slashes, the scheme's port is dropped.
  EXPECT_EQ(*secret_origin("https://:@a.test"), "https://a.test");
  EXPECT_EQ(*secret_origin("HTTPS:\\\\A.test\\x"), "https://a.test");
  // The port is read as a number, so 0443 equals 443, the default for https, and is dropped.
  EXPECT_EQ(*secret_origin("https:///a.test:0443"), "https://a.test");
  EXPECT_EQ(secret_origin("https://a.test:99999").error().text(), kOriginNotUrl);

  struct Case {
    std::string name, origin, scheme;
    std::optional<std::string> header;
    std::string value, expected;
  };
  // Rows follow the order of the checks. Schemes are case-sensitive, so "Bearer" is refused, and a
  // header of spaces counts as missing. The last value has 11 characters but 7 once trimmed: the
  // length is measured without the outer spaces, although an accepted value is stored with them.
  const std::vector<Case> cases = {
      {"1abc", "https://a.test", "bearer", {}, "12345678", std::string(kSecretName)},
      {std::string(65, 'a'), "https://a.test", "bearer", {}, "12345678", std::string(kSecretName)},
      {"a.b", "https://a.test", "bearer", {}, "12345678", std::string(kSecretName)},
      {"ok", "", "bearer", {}, "12345678", std::string(kOriginNotUrl)},
      {"ok", "a.test", "bearer", {}, "12345678", std::string(kOriginNotUrl)},
      {"ok", "https://\u0300x.test", "bearer", {}, "12345678", std::string(kOriginNotUrl)},
      {"ok", "http://a.test", "bearer", {}, "12345678", std::string(kOriginNotHttps)},
      {"ok", "https://me:pw@a.test", "bearer", {}, "12345678", std::string(kOriginNotHttps)},
      {"ok", "https://a.test", "Bearer", {}, "12345678", std::string(kSecretScheme)},
      {"ok", "https://a.test", "header", std::string("   "), "12345678",
       std::string(kSecretHeader)},
      {"ok", "https://a.test", "basic", {}, "  1234567  ", std::string(kSecretShort)},
  };
  for (const auto& test : cases) {
    auto checked =
        validate_secret_put(test.name, test.origin, test.scheme, test.header, test.value);
    ASSERT_FALSE(checked) << test.name << " " << test.origin;
    EXPECT_EQ(checked.error().text(), test.expected) << test.name << " " << test.origin;
  }
  // Eight characters of two bytes each meet the minimum length, and the basic scheme needs no
  // header.
  EXPECT_TRUE(
      validate_secret_put("ok", "https://a.test", "basic", {},
                          "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"));
  EXPECT_EQ(std::string(validate_secret_name(std::string(64, 'a')).value()), std::string(64, 'a'));
}

}  // namespace
}  // namespace quorvel::coworkers

// The HTTP layer: status texts, URLs as the standard reads them, and how an
// answer whose body cannot be read is given back.
#include <gtest/gtest.h>

#include "fakes/scripted_http/scripted_http_server.h"
#include "platform/http/http_client.h"
#include "platform/http/status_text.h"
#include "platform/http/url.h"

namespace quorvel::http {
namespace {

// A code with a phrase ignores the caller's word. For the others the word is appended when given,
// and without it the number stands alone.
TEST(StatusText, RegisteredCodesHaveTheirPhraseAndOthersTheCallersWord) {
  struct Case {
    long status;
    std::string plain;
    std::string with_unknown;
  };
  const Case cases[] = {
      {404, "404 Not Found", "404 Not Found"},
      {503, "503 Service Unavailable", "503 Service Unavailable"},
      {308, "308 Permanent Redirect", "308 Permanent Redirect"},
      // Registered as unused, so without a phrase.
      {418, "418", "418 <unknown status code>"},
      {599, "599", "599 <unknown status code>"},
      {0, "0", "0 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_with_phrase(c.status), c.plain);
    EXPECT_EQ(status_with_phrase(c.status, "<unknown status code>"), c.with_unknown);
  }
}

TEST(Url, InternationalisedHostsTakeTheirAsciiForm) {
  EXPECT_EQ(ascii_host("example.com").value(), "example.com");
  // The literal is split because a hex escape takes as many hex digits as follow: unsplit, the "c"
  // of "cher" would be read as part of `\xbc`.
  EXPECT_EQ(ascii_host("b\xc3\xbc"
                       "cher.example")
                .value(),
            "xn--bcher-kva.example");
  EXPECT_EQ(parse_url("https://b\xc3\xbc"
                      "cher.example/x")
                .value()
                .host,
            "xn--bcher-kva.example");
  // The bytes are U+200F, an invisible right-to-left mark, which is refused rather than dropped
  // from the host.
  EXPECT_FALSE(
      ascii_host("a\xe2\x80\x8f"
                 "b.example"));
}

TEST(Url, PartsAreReadAsTheUrlStandardReadsThem) {
  struct Case {
    std::string text;
    std::string host;  // empty when the text is no URL
    std::optional<std::string> port = std::nullopt;
    std::string path = "/";
    bool has_user = false;
  };
  const Case cases[] = {
      {"http://127.1:8787", "127.0.0.1", "8787"},
      {"http:localhost:8787", "localhost", "8787"},
      {"HTTPS://GitHub.COM:443/o/r", "github.com", std::nullopt, "/o/r"},
      {"https://github.com:/o/r", "github.com", std::nullopt, "/o/r"},
      {"https://@github.com/o/r", "github.com", std::nullopt, "/o/r"},
      {"https://:@github.com/o/r", "github.com", std::nullopt, "/o/r"},
      {"https://u@github.com/o/r", "github.com", std::nullopt, "/o/r", true},
      {"https:\\\\github.com\\o\\r", "github.com", std::nullopt, "/o/r"},
      {"  https://github.com/o/x/../r\t", "github.com", std::nullopt, "/o/r"},
      {"http://localhost:8080/", "localhost", "8080"},
      {"http://localhost:99999", ""},
      {"1https://github.com/o/r", ""},
      {"github.com/o/r", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parts = parse_url(c.text);
    // For texts that are no URL only the refusal is checked; the case's other fields hold
    // defaults.
    if (c.host.empty()) {
      EXPECT_FALSE(parts);
      continue;
    }
    ASSERT_TRUE(parts) << parts.error().text();
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->path, c.path);
    EXPECT_EQ(parts->has_user, c.has_user);
  }
  // The scheme is read without the leading blank and in lower case. It must begin with a letter,
  // so "1x" is none.
  EXPECT_EQ(url_scheme(" MailTo:someone"), "mailto");
  EXPECT_EQ(url_scheme("1x:y"), std::nullopt);
}

// Runs the same answers with and without `keep_status_of_unread_body`, to show what the flag
// changes and what it leaves alone.
TEST(HttpClient, AnUnreadableBodyLeavesTheStatusToDecideWhenAsked) {
  testing::ScriptedHttpServer server;
  // Far above the limit of 65,536 bytes set on each request below.
  const std::string large(3'000'000, 'x');
  testing::ScriptedResponse cut{404, {}, R"({"error":)"};
  cut.missing = 100;
  server.script("/large", {{401, {}, large}});
  server.script("/cut", {cut});
  server.script("/whole", {{409, {}, R"({"error":"busy"})"}});
  // The delay of 3000 ms outlasts the request's 500 ms but not the client's 20 seconds, so the
  // timeout shows that the request's own limit applies.
  server.script("/slow", {{200, {}, "{}", std::chrono::milliseconds(3000)}});
  const Client client(std::chrono::seconds(20));
  struct Case {
    std::string path;
    long status;          // 0: the request fails
    std::string body;     // what was read
    std::string failure;  // the body's or the request's failure
  };
  const std::string partial = "Transferred a partial file";
  // With the flag, an answer too large or cut short keeps its status, with an empty body and the
  // reason beside it. A timeout came before any status, so that request still fails.
  const Case kept[] = {
      {"/large", 401, "", std::string(kResponseTooLarge)},
      {"/cut", 404, "", partial},
      {"/whole", 409, R"({"error":"busy"})", ""},
      {"/slow", 0, "", "Timeout was reached"},
  };
  // Without the flag the same two body failures fail the whole request, while a body that can be
  // read gives the same result either way.
  const Case plain[] = {
      {"/large", 0, "", std::string(kResponseTooLarge)},
      {"/cut", 0, "", partial},
      {"/whole", 409, R"({"error":"busy"})", ""},
  };
  // A failed ASSERT here leaves only this lambda, so the remaining cases still run.
  const auto check = [&](const Case& c, bool keep) {
    SCOPED_TRACE(c.path + (keep ? " kept" : " plain"));
    Request request;
    request.url = server.base_url() + c.path;
    request.body_limit = 65'536;
    request.keep_status_of_unread_body = keep;
    request.time_limit = std::chrono::milliseconds(500);
    auto answer = client.send(request);
    if (c.status == 0) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text(), c.failure);
      return;
    }
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->body_failure ? answer->body_failure->text() : "", c.failure);
  };
  for (const auto& c : kept) check(c, true);
  for (const auto& c : plain) check(c, false);
}

}  // namespace
}  // namespace quorvel::http

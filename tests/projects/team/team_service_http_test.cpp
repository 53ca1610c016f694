/*
 * Checks the HTTP pieces that team connections are built on: how much of a body is read, how error
 * answers are worded, and which service addresses are accepted. The first test sends requests to a
 * fake server on this machine, because size and time limits act while a response arrives. The
 * other two run tables through plain functions and need no server.
 */
#include "projects/team/team_service_http.h"

#include <gtest/gtest.h>

#include <optional>

#include "fake_team_service.h"
#include "projects/team/team_service_urls.h"

namespace quorvel::projects {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Builds a request with the limits the client applies while it receives. The default body limit is
// 1 << 20, or 1,048,576 bytes; without a time limit the field stays unset.
http::Request get(std::string url, std::size_t body_limit = 1 << 20,
                  std::optional<std::chrono::milliseconds> time_limit = std::nullopt) {
  http::Request request;
  request.url = std::move(url);
  request.body_limit = body_limit;
  request.time_limit = time_limit;
  return request;
}

TEST(TeamServiceHttp, BodiesAreReadUpToTheirLimitAndParsedWithPositions) {
  FakeTeamService service;
  const http::Client& client = nimbra_http_client();
  // The 100-byte body is a JSON string, 98 letters and two quotes. The limit is inclusive: 100
  // passes, 99 fails, although the same bytes have already been received.
  auto exact = client.send(get(service.url("/body/100"), 100));
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(read_body_limited(*exact, 100).value(), Json(std::string(98, 'x')));
  EXPECT_EQ(read_body_limited(*exact, 99).error().text(), http::kResponseTooLarge);

  // Here the limit is broken during the transfer, so the send itself fails and there is no status
  // to look at.
  auto over = client.send(get(service.url("/body/70000"), kSuccessBodyLimit));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), http::kResponseTooLarge);

  // An HTTP error status is still a successful send; the fault appears when the body is parsed,
  // with its position in the text.
  auto empty = client.send(get(service.url("/raw/404"), kErrorBodyLimit));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 404);
  auto parsed = read_body_limited(*empty, kErrorBodyLimit);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().text().find(" at line 1 column "), std::string::npos)
      << parsed.error().text();

  auto slow = client.send(get(service.url("/slow/3000"), 1 << 20, 200ms));
  EXPECT_FALSE(slow);
  EXPECT_FALSE(client.send(get("http://127.0.0.1:1/", 1 << 20, 2s)));  // nothing listens there
}

TEST(TeamServiceHttp, ErrorAnswersAreWordedForTheUser) {
  // Wraps a message in the one shape that is read, {"error":{"message":...}}. The cases that don't
  // use it end in the fallback.
  const auto with_message = [](Json message) { return Json{{"error", {{"message", message}}}}; };
  // The message is trimmed and then compared exactly, case included: "  Vault not found.\n"
  // becomes kAccessLost, while "vault not found." is passed on as it is. A bare "Not found.", a
  // blank text (the wide space U+3000 counts as blank) and a non-string give the fallback.
  const struct {
    Json value;
    std::string text;
  } cases[] = {
      {with_message("  Vault not found.\n"), std::string(kAccessLost)},
      {with_message("Organization not found."), std::string(kAccessLost)},
      {with_message("vault not found."), "vault not found."},
      {with_message("Not found."), "fallback"},
      {with_message(" \u3000"), "fallback"},
      {with_message("  Rate limited.  "), "Rate limited."},
      {with_message(7), "fallback"},
      {Json{{"error", "Vault not found."}}, "fallback"},
      {Json::array({1}), "fallback"},
      {Json("Vault not found."), "fallback"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(access_lost_message(c.value, "fallback"), c.text) << c.value;
  EXPECT_EQ(kAccessLost.size(), 150u);
}

TEST(TeamServiceUrls, BaseAddressesAreCheckedAndTheirPathKept) {
  // Plain http passes for localhost and [::1] but not for z.example. User info, a query or a
  // fragment is refused, and a missing scheme gives a different error. Trailing slashes go and the
  // path stays: ".../api//" leads to ".../api/v1/...". A bad corpus id spoils the vault address
  // alone, so such a row still expects a connect address.
  const struct {
    std::string base;
    std::string corpus;
    std::string vault;    // or the error
    std::string connect;  // or the error
  } cases[] = {
      {"https://z.example", "c_1-A", "https://z.example/v1/vaults/c_1-A/workspace",
       "https://z.example/v1/connect/device"},
      {"https://z.example:8443/api//", "c1", "https://z.example:8443/api/v1/vaults/c1/workspace",
       "https://z.example:8443/api/v1/connect/device"},
      {"http://LOCALHOST:9/", "c1", "http://localhost:9/v1/vaults/c1/workspace",
       "http://localhost:9/v1/connect/device"},
      {"http://[::1]:9", "c1", "http://[::1]:9/v1/vaults/c1/workspace",
       "http://[::1]:9/v1/connect/device"},
      {"https://z.example", "c/1", std::string(kInvalidCorpusId),
       "https://z.example/v1/connect/device"},
      {"https://z.example", "", std::string(kInvalidCorpusId),
       "https://z.example/v1/connect/device"},
      {"http://z.example", "c1", std::string(kUnsafeServiceUrl), std::string(kUnsafeServiceUrl)},
      {"https://user:pw@z.example", "c1", std::string(kUnsafeServiceUrl),
       std::string(kUnsafeServiceUrl)},
      {"https://z.example/?a=1", "c1", std::string(kUnsafeServiceUrl),
       std::string(kUnsafeServiceUrl)},
      {"https://z.example/#top", "c1", std::string(kUnsafeServiceUrl),
       std::string(kUnsafeServiceUrl)},
      {"ftp://127.0.0.1", "c1", std::string(kUnsafeServiceUrl), std::string(kUnsafeServiceUrl)},
      {"z.example/api", "c1", std::string(kInvalidServiceUrl), std::string(kInvalidServiceUrl)},
      {"", "c1", std::string(kInvalidServiceUrl), std::string(kInvalidServiceUrl)},
  };
  // Puts value and error into one string, so a column can hold either.
  const auto text = [](const Result<std::string>& r) { return r ? *r : r.error().text(); };
  for (const auto& c : cases) {
    EXPECT_EQ(text(nimbra_vault_url(c.base, c.corpus, "workspace")), c.vault) << c.base;
    EXPECT_EQ(text(nimbra_connect_url(c.base, "/device")), c.connect) << c.base;
  }
}

}  // namespace
}  // namespace quorvel::projects

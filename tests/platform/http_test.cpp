// The HTTP layer's pure pieces: status texts and host names.
#include <gtest/gtest.h>

#include "platform/http/status_text.h"
#include "platform/http/url.h"

namespace quorvel::http {
namespace {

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
  EXPECT_EQ(ascii_host("b\xc3\xbc"
                       "cher.example")
                .value(),
            "xn--bcher-kva.example");
  EXPECT_EQ(parse_url("https://b\xc3\xbc"
                      "cher.example/x")
                .value()
                .host,
            "xn--bcher-kva.example");
  EXPECT_FALSE(
      ascii_host("a\xe2\x80\x8f"
                 "b.example"));
}

}  // namespace
}  // namespace quorvel::http

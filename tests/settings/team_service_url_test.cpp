#include "settings/team_service_url.h"

#include <gtest/gtest.h>

namespace quorvel::settings {
namespace {

TEST(TeamServiceUrl, BuildsServiceUrlsAndRefusesUnsafeBases) {
  struct Case {
    std::string_view base;
    std::string_view expected;  // the URL, or the refusal
  };
  const Case cases[] = {
      {"https://nimbra.example.com", "https://nimbra.example.com/v1/models"},
      {"HTTPS://Nimbra.Example.com/api/", "https://nimbra.example.com/api/v1/models"},
      {"https://nimbra.example.com:443/", "https://nimbra.example.com/v1/models"},
      {"https://nimbra.example.com:8443/team//", "https://nimbra.example.com:8443/team/v1/models"},
      {"http://localhost:7777", "http://localhost:7777/v1/models"},
      {"http://127.0.0.1", "http://127.0.0.1/v1/models"},
      {"http://[::1]:9000/x", "http://[::1]:9000/x/v1/models"},
      {"http://nimbra.example.com", kUnsafeTeamServiceUrl},
      {"http://192.168.1.5:8080", kUnsafeTeamServiceUrl},
      {"https://user:pw@nimbra.example.com", kUnsafeTeamServiceUrl},
      {"https://nimbra.example.com/?corpus=1", kUnsafeTeamServiceUrl},
      {"https://nimbra.example.com/#top", kUnsafeTeamServiceUrl},
      {"nimbra.example.com", kInvalidTeamServiceUrl},
      {"", kInvalidTeamServiceUrl},
      {"https://", kInvalidTeamServiceUrl},
      {"https://bad host", kInvalidTeamServiceUrl},
      {"https://h:99999", kInvalidTeamServiceUrl},
      {"https://[::1", kInvalidTeamServiceUrl},
      // An empty port is the default one; a path's space and non-ASCII
      // letters are encoded, an encoding already there kept.
      {"https://h:", "https://h/v1/models"},
      {"https://h/a b/%7e/\xc3\xbc", "https://h/a%20b/%7e/%C3%BC/v1/models"},
      {"https://h/?", kUnsafeTeamServiceUrl},
      {"https://h/#", kUnsafeTeamServiceUrl},
      {"file:///etc/nimbra", kUnsafeTeamServiceUrl},
      {"file://host/share", kUnsafeTeamServiceUrl},
      {"ftp://nimbra.example.com", kUnsafeTeamServiceUrl},
      // Read as the URL standard reads them: no slashes or backslashes after
      // a special scheme, outer blanks, a short or hexadecimal IPv4 loopback.
      {"http:localhost:8787", "http://localhost:8787/v1/models"},
      {"https:\\\\h\\api", "https://h/api/v1/models"},
      {"  https://h/api \n", "https://h/api/v1/models"},
      {"http://127.1:8787", "http://127.0.0.1:8787/v1/models"},
      {"http://0x7f.0.0.1", "http://127.0.0.1/v1/models"},
      {"http://127.0.0.2", kUnsafeTeamServiceUrl},
      {"http:", kInvalidTeamServiceUrl},
      {"https://@h/api", "https://h/api/v1/models"},
      {"https://:@h", "https://h/v1/models"},
      {"https://u@h", kUnsafeTeamServiceUrl},
      {"https://:pw@h", kUnsafeTeamServiceUrl},
      // An internationalised host goes out in its ASCII form; one without
      // such a form is no address.
      {"https://b\xc3\xbc"
       "cher.example/api",
       "https://xn--bcher-kva.example/api/v1/models"},
      {"https://B\xc3\x9c"
       "CHER.example",
       "https://xn--bcher-kva.example/v1/models"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example/v1/models"},
      {"https://a\xe2\x80\x8f"
       "b.example",
       kInvalidTeamServiceUrl},
  };
  for (const auto& c : cases) {
    auto url = nimbra_api_url(c.base, "/v1/models");
    EXPECT_EQ(url ? *url : url.error().text(), c.expected) << c.base;
  }
  // The given path is encoded as a path is: a space, "?" and "#" can never
  // turn into a query or fragment.
  EXPECT_EQ(nimbra_api_url("https://h/api", "/v1/vaults/c1/a b?x#y").value(),
            "https://h/api/v1/vaults/c1/a%20b%3Fx%23y");
}

}  // namespace
}  // namespace quorvel::settings

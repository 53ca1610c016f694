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
      {"https://h:", kInvalidTeamServiceUrl},
      {"https://[::1", kInvalidTeamServiceUrl},
      {"https://h/a b", kInvalidTeamServiceUrl},
  };
  for (const auto& c : cases) {
    auto url = nimbra_api_url(c.base, "/v1/models");
    EXPECT_EQ(url ? *url : url.error().text(), c.expected) << c.base;
  }
}

}  // namespace
}  // namespace quorvel::settings

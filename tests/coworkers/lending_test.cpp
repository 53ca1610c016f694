// Lending a coworker this user's sign-in, against the fake cloud service and
// a lender the test plays: when a lease is due, renewal 10 minutes before
// its end, the 30-minute hold of a provider whose sign-in is missing or
// expired, and what a failed lend or request leaves behind.
#include "coworkers/lending.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "sandbox/cloudflare/cloud_client.h"
#include "testing/fake_cloud_service.h"

namespace quorvel::coworkers {
namespace {

class Lending : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_coworker_leases();
    client.base_url = cloud.base();
    client.workspace_key = cloud.key();
    client.http = &sandbox::sandbox_http_client();
    lender.lend = [this](std::string_view provider) -> Result<nlohmann::ordered_json> {
      ++lends;
      if (refusal) return fail(Error::message(*refusal));
      return nlohmann::ordered_json{
          {"provider", provider}, {"credential", {{"key", "sk-lent"}}}, {"expires", expires}};
    };
    lender.failure_kind = [this](const Error&) { return kind; };
    for (const auto* id : {"cw-a", "cw-b"})
      seeded.push_back({{"id", id},
                        {"project", "p"},
                        {"repo", "o/r"},
                        {"name", "N"},
                        {"job", "j"},
                        {"createdAt", 1},
                        {"rules", nlohmann::json::object()},
                        {"checkIn", nlohmann::json::object()}});
    cloud.seed_coworkers({{"coworkers", seeded}});
  }

  Coworker coworker(std::string id, std::optional<std::string> provider = "anthropic") {
    Coworker c;
    c.id = std::move(id);
    if (provider) c.model = CoworkerModel{*provider, "m"};
    return c;
  }
  std::size_t posted(const std::string& id) {
    return cloud.requests_to("POST", "/v1/coworkers/" + id + "/lend").size();
  }

  testing::FakeCloudService cloud;
  sandbox::CloudSandboxClient client;
  SignInLender lender;
  int lends = 0;
  std::optional<std::string> refusal;
  SignInFailure kind = SignInFailure::kMissing;
  std::int64_t expires = now_unix_millis() + 3'600'000;
  nlohmann::json seeded = nlohmann::json::array();
};

TEST_F(Lending, ALeaseIsLentWhenDueAndRenewedTenMinutesBeforeItEnds) {
  EXPECT_TRUE(lend_model_to_coworker(client, coworker("cw-a", std::nullopt), lender));
  EXPECT_TRUE(lend_model_to_coworker(client, coworker("cw-a", "zuf"), lender));
  EXPECT_EQ(lends, 0);

  ASSERT_TRUE(lend_model_to_coworker(client, coworker("cw-a"), lender));
  EXPECT_EQ(posted("cw-a"), 1u);
  const auto body = cloud.requests_to("POST", "/v1/coworkers/cw-a/lend")[0]["body"];
  EXPECT_EQ(body["lease"]["provider"], "anthropic");
  EXPECT_EQ(body["lease"]["expires"], expires);
  ASSERT_TRUE(lend_model_to_coworker(client, coworker("cw-a"), lender));
  EXPECT_EQ(lends, 1);  // fresh for more than ten minutes
  // Another provider for the same coworker is lent at once.
  ASSERT_TRUE(lend_model_to_coworker(client, coworker("cw-a", "openai"), lender));
  EXPECT_EQ(lends, 2);

  // A lease that ends within ten minutes is renewed at the next call.
  expires = now_unix_millis() + 300'000;
  ASSERT_TRUE(lend_model_to_coworker(client, coworker("cw-b"), lender));
  ASSERT_TRUE(lend_model_to_coworker(client, coworker("cw-b"), lender));
  EXPECT_EQ(posted("cw-b"), 2u);
}

TEST_F(Lending, AMissingSignInHoldsTheProviderBackForEveryCoworkerAndAnUnreachableOneDoesNot) {
  refusal = "anthropic could not be lent to the cloud task";
  kind = SignInFailure::kUnreachable;
  EXPECT_FALSE(lend_model_to_coworker(client, coworker("cw-a"), lender));
  EXPECT_FALSE(lend_model_to_coworker(client, coworker("cw-a"), lender));
  EXPECT_EQ(lends, 2);

  kind = SignInFailure::kMissing;
  auto missing = lend_model_to_coworker(client, coworker("cw-a"), lender);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "anthropic could not be lent to the cloud task");
  refusal.reset();
  EXPECT_TRUE(lend_model_to_coworker(client, coworker("cw-b"), lender));
  EXPECT_EQ(lends, 3);
  EXPECT_EQ(posted("cw-b"), 0u);
}

TEST_F(Lending, ARefusedRequestRemembersNothingSoTheNextCallLendsAgain) {
  cloud.script(
      "POST", "/v1/coworkers/cw-a/lend",
      nlohmann::json::array({{{"status", 503}, {"body", {{"error", "Leases are paused"}}}}}));
  auto refused = lend_model_to_coworker(client, coworker("cw-a"), lender);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Leases are paused");
  ASSERT_TRUE(lend_model_to_coworker(client, coworker("cw-a"), lender));
  EXPECT_EQ(lends, 2);
  EXPECT_EQ(posted("cw-a"), 2u);
  // A bad id is refused after the lease and nothing is sent for it.
  EXPECT_EQ(lend_model_to_coworker(client, coworker("a/b"), lender).error().text(),
            "That is not a coworker's id.");
}

TEST(LendConsents, AConsentIsKeptPerCoworkerAndTakenBack) {
  ASSERT_TRUE(set_lend_consent("cw-x", true));
  ASSERT_TRUE(set_lend_consent("cw-y", true));
  ASSERT_TRUE(set_lend_consent("cw-x", false));
  EXPECT_FALSE(load_lend_consents().contains("cw-x"));
  EXPECT_TRUE(load_lend_consents().contains("cw-y"));
  EXPECT_EQ(set_lend_consent("../x", true).error().text(), "That is not a coworker's id.");
}

}  // namespace
}  // namespace quorvel::coworkers

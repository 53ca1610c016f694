#include "projects/team_service_http.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/process/child.h"
#include "testing/temp_dir.h"

namespace quorvel::projects {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The fake team service as a child that ends when its input closes.
class FakeTeamService {
 public:
  FakeTeamService() {
    process::Command command("python3");
    command.args({(quorvel::testing::source_dir() / "tests/fakes/team_service/server.py").string()})
        .standard_input(process::Stdio::pipe)
        .standard_error(process::Stdio::null);
    child_.emplace(std::move(process::spawn(command).value()));
    input_ = child_->take_stdin();
    auto line = child_->take_stdout()->read_line().value();
    EXPECT_TRUE(line && line->starts_with("PORT ")) << line.value_or("");
    base_ = "http://127.0.0.1:" + line->substr(5);
  }
  ~FakeTeamService() {
    input_->close();
    if (!child_->wait_for(5s).value_or(std::nullopt)) (void)child_->kill_group();
  }
  std::string url(const std::string& path) const { return base_ + path; }

 private:
  std::optional<process::Child> child_;
  std::optional<process::PipeWriter> input_;
  std::string base_;
};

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
  auto exact = client.send(get(service.url("/body/100"), 100));
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(read_body_limited(*exact, 100).value(), Json(std::string(98, 'x')));
  EXPECT_EQ(read_body_limited(*exact, 99).error().text(), http::kResponseTooLarge);

  auto over = client.send(get(service.url("/body/70000"), kSuccessBodyLimit));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), http::kResponseTooLarge);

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
  const auto with_message = [](Json message) { return Json{{"error", {{"message", message}}}}; };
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
  EXPECT_EQ(kAccessLost.size(), 145u);
}

}  // namespace
}  // namespace quorvel::projects

/*
 * Runs the Python service as a child process and talks to it over loopback HTTP. The constructor
 * learns the port from the child's first output line and builds the base URL that later calls use.
 * The scripting, settings and query methods all go through control, which records a failed
 * exchange as a test failure instead of throwing.
 */
#include "testing/fake_cloud_service.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quorvel::testing {

// When the child does not start, the failure is recorded and child_ stays empty, which the
// destructor checks before touching the pipe.
FakeCloudService::FakeCloudService(std::string key, std::optional<std::string> vault)
    : key_(std::move(key)) {
  process::Command command("python3");
  command.args({(source_dir() / "tests/fakes/cloud_service/server.py").string(), "--key", key_})
      .standard_input(process::Stdio::pipe)
      .standard_error(process::Stdio::inherit);
  if (vault) command.args({"--vault", *vault});
  auto spawned = process::spawn(command);
  if (!spawned) {
    ADD_FAILURE() << "the fake cloud service did not start: " << spawned.error().chain();
    return;
  }
  child_.emplace(std::move(*spawned));
  // Held as a member because the service ends when this pipe closes.
  input_ = child_->take_stdin();
  auto line = child_->take_stdout()->read_line();
  const bool listening = line && *line && (*line)->starts_with("PORT ");
  EXPECT_TRUE(listening) << "the fake cloud service printed no port";
  base_ = "http://127.0.0.1:" + (listening ? (*line)->substr(5) : std::string("1"));
}

FakeCloudService::~FakeCloudService() {
  using namespace std::chrono_literals;
  if (!child_) return;
  input_->close();
  // A failed wait counts like a timeout: both become an empty optional, and the child's group is
  // killed.
  if (!child_->wait_for(10s).value_or(std::nullopt)) (void)child_->kill_group();
}

// Returns null when no answer came. An answer with another status fails the test but is still
// parsed, and text that is not JSON gives a discarded value, as parse exceptions are off.
nlohmann::json FakeCloudService::control(std::string_view method, std::string_view path,
                                         const nlohmann::json* body) const {
  http::Request request;
  request.method = std::string(method);
  request.url = base_ + std::string(path);
  request.body_limit = 256 << 20;
  if (body) {
    request.body = body->dump();
    request.headers.emplace_back("content-type", "application/json");
  }
  auto answer = http_.send(request);
  EXPECT_TRUE(answer && answer->status == 200)
      << path << ": " << (answer ? answer->body : answer.error().chain());
  if (!answer) return nullptr;
  return nlohmann::json::parse(answer->body, nullptr, false);
}

void FakeCloudService::script(std::string_view method, std::string_view path,
                              const nlohmann::json& answers, bool replace) {
  const nlohmann::json body{
      {"method", method}, {"path", path}, {"answers", answers}, {"replace", replace}};
  control("POST", "/_fake/script", &body);
}

void FakeCloudService::configure(const nlohmann::json& values) {
  control("POST", "/_fake/config", &values);
}

nlohmann::json FakeCloudService::requests() const {
  return control("GET", "/_fake/requests", nullptr);
}

nlohmann::json FakeCloudService::requests_to(std::string_view method, std::string_view path) const {
  auto found = nlohmann::json::array();
  // Looping over null visits nothing, so a request list that could not be fetched gives an empty
  // array.
  for (const auto& request : requests())
    if (request["method"] == method && request["path"] == path) found.push_back(request);
  return found;
}

nlohmann::json FakeCloudService::state() const { return control("GET", "/_fake/state", nullptr); }

nlohmann::json FakeCloudService::coworkers() const {
  return control("GET", "/_fake/coworkers", nullptr);
}

void FakeCloudService::seed_coworkers(const nlohmann::json& state) {
  control("POST", "/_fake/coworkers", &state);
}

}  // namespace quorvel::testing

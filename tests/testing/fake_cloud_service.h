// The fake cloud sandbox service of tests/fakes/cloud_service as a child on
// loopback that ends when its input closes, with its control routes: scripted
// answers, the requests it got, its settings and its tasks.
//
// Threads: one test thread; the service answers on its own.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_client.h"
#include "platform/process/child.h"

namespace quorvel::testing {

class FakeCloudService {
 public:
  // The workspace key the service takes, and the vault it wants when given.
  explicit FakeCloudService(std::string key = "wk-fake-cloud",
                            std::optional<std::string> vault = std::nullopt);
  ~FakeCloudService();
  FakeCloudService(const FakeCloudService&) = delete;
  FakeCloudService& operator=(const FakeCloudService&) = delete;

  // "http://127.0.0.1:{port}"
  const std::string& base() const { return base_; }
  const std::string& key() const { return key_; }

  // The next requests to `method` `path` take these answers in turn (see
  // server.py for their form); `replace` drops the answers left first.
  void script(std::string_view method, std::string_view path, const nlohmann::json& answers,
              bool replace = false);
  // Merges `values` into the service's settings.
  void configure(const nlohmann::json& values);
  // Every request so far, oldest first.
  nlohmann::json requests() const;
  // Those to `method` `path`.
  nlohmann::json requests_to(std::string_view method, std::string_view path) const;
  // {"tasks": {...}, "bundles": [...]}
  nlohmann::json state() const;
  // The coworkers' state (routes_coworkers.py), and a merge into it.
  nlohmann::json coworkers() const;
  void seed_coworkers(const nlohmann::json& state);

 private:
  nlohmann::json control(std::string_view method, std::string_view path,
                         const nlohmann::json* body) const;

  std::string key_;
  std::optional<process::Child> child_;
  std::optional<process::PipeWriter> input_;
  std::string base_;
  http::Client http_{std::chrono::seconds(30)};
};

}  // namespace quorvel::testing

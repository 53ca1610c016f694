// What a test or benchmark needs to run the real pinned `pi` through the
// harness: the mock model server on loopback, an application home whose
// agent directory names that server as a custom provider, a git repository
// to work in, and the launch of a session's agent there. Nothing it starts
// outlives the fixture, and nothing leaves loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "events/agent_event.h"
#include "harness/launch_arguments.h"
#include "harness/local_agent.h"
#include "platform/process/child.h"

namespace quorvel::harness::fixture {

inline constexpr std::string_view kProvider = "mock";
inline constexpr std::string_view kModel = "mock-model";

// tests/fakes/model_server/server.py as a child; it stops when its input
// closes (the fixture's end, or this process dying).
class ModelServer {
 public:
  static Result<std::unique_ptr<ModelServer>> start(const std::filesystem::path& source_dir,
                                                    const nlohmann::json& script,
                                                    const std::filesystem::path& work_dir);
  ~ModelServer();
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Every request the server received, oldest first (its "/_control/requests").
  Result<nlohmann::json> received_requests() const;
  // Replaces the queue of replies with `script` (its "/_control/script").
  Result<void> play(const nlohmann::json& script) const;
  pid_t pid() const { return child_->pid(); }

 private:
  std::optional<process::Child> child_;
  std::optional<process::PipeWriter> input_;
  int port_ = 0;
};

// A private home: "app" (the application data directory, its "pi-agent"
// pointed at the server), "repo" (a git repository with one commit), and
// "home" and "tmp" for the child. A test that resolves the process's data
// directory gives the shared test home as `app_dir` instead of "app".
struct PiHome {
  std::filesystem::path root;
  std::filesystem::path app_dir = {};
  std::filesystem::path app() const { return app_dir.empty() ? root / "app" : app_dir; }
  std::filesystem::path repo() const { return root / "repo"; }
};
Result<void> prepare_home(const PiHome& home, const std::string& base_url);
// Points the home's agent directory at another model server.
Result<void> point_at_server(const PiHome& home, const std::string& base_url);

// The launched agent for `session_id` in the repository, with a do-nothing
// extension (the bundle's own gate asks the host before every tool call), or
// the embedded bundle when `real_extension`.
// `adjust`, when given, changes the launch request last (its key, its mode).
Result<std::shared_ptr<LocalAgent>> start_agent(
    runtime::Runtime& runtime, const PiHome& home, const std::string& session_id,
    LocalAgentOptions options, bool real_extension = false,
    const std::function<void(LocalLaunchRequest&)>& adjust = nullptr);

// The environment the child starts from: no real home, proxies or keys.
process::Environment pi_base_environment(const PiHome& home);

ModelChoice mock_model();

// Collects an agent's events from the loop thread; tests wait for a kind.
class EventRecorder {
 public:
  void add(events::AgentEvent event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  // The latest event of kind `tag`, once one arrived within `limit`.
  std::optional<events::AgentEvent> wait_for(std::string_view tag, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<events::AgentEvent> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& event : events_) {
        if (events::payload_tag(event.payload) == tag) found = event;
      }
      return found.has_value();
    });
    return found;
  }
  std::vector<events::AgentEvent> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<events::AgentEvent> events_;
};

}  // namespace quorvel::harness::fixture

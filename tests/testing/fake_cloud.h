// A cloud task's start for tests: a sandbox client whose every link runs the
// scripted fake pi with the scenario and transcript files of one folder
// ("scenario", "transcript"), and a bench around it with the task's session
// log, an empty session index, the launch sources and the whole start.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/cloud_launch.h"
#include "harness/executor_registry.h"
#include "testing/temp_dir.h"

namespace quorvel::testing {

class FakeCloudClient final : public harness::CloudSandboxClient {
 public:
  FakeCloudClient(std::filesystem::path fake_pi, std::filesystem::path dir)
      : fake_pi_(std::move(fake_pi)), dir_(std::move(dir)) {}

  Result<harness::CloudAgentLink> open_cloud_sandbox_session(
      const harness::CloudSessionOpen& open) override {
    opened.push_back(open);
    if (refuse) return fail(*refuse);
    process::Command command(fake_pi_.string());
    command.args({"--mode", "rpc"})
        .env("FAKE_PI_SCENARIO", (dir_ / "scenario").string())
        .env("FAKE_PI_TRANSCRIPT", (dir_ / "transcript").string())
        .standard_input(process::Stdio::pipe);
    return harness::CloudAgentLink{std::move(command)};
  }

  std::vector<harness::CloudSessionOpen> opened;
  std::optional<std::string> refuse;

 private:
  std::filesystem::path fake_pi_;
  std::filesystem::path dir_;
};

// Task "cloud-1" on model mock/m1 in `dir`/repo, its data in `dir`/app; no
// workflow seats unless a test sets its own.
struct CloudStartBench {
  explicit CloudStartBench(const std::filesystem::path& fake_pi)
      : logs(dir / "sessions"), client(fake_pi, dir.path()) {
    std::filesystem::create_directories(app());
    std::filesystem::create_directories(dir / "repo");
    rows = std::make_shared<store::SessionRows>();
    sources.client = &client;
    sources.logs = &logs;
    sources.app_dir = app();
    sources.workspaces = projects::workspace_env_in(
        app(), [rows = rows]() -> Result<store::SharedSessionRows> { return rows; });
    sources.cloud_workflow_seats = []() -> Result<std::vector<harness::WorkflowSeat>> {
      return std::vector<harness::WorkflowSeat>{};
    };
  }

  std::filesystem::path app() const { return dir / "app"; }

  harness::CloudLaunchRequest request() const {
    harness::CloudLaunchRequest r;
    r.session_id = "cloud-1";
    r.bridge_key = "key";
    r.working_dir = dir / "repo";
    r.inputs.model = harness::ModelChoice{"mock/m1", "mock", "m1", "Mock One"};
    r.is_new_session = true;
    return r;
  }

  // The start's own parts: the model, no fresh windows, a short limit.
  harness::SessionStart session_start() const {
    harness::SessionStart start;
    start.model = request().inputs.model;
    start.fresh_windows_wanted = false;
    start.command_limit = std::chrono::milliseconds(5'000);
    return start;
  }

  // The whole start of the agent, over this bench's own registry.
  Result<harness::RoutedLocalAgent> start(harness::CloudLaunchRequest launch,
                                          harness::SessionStart start) {
    harness::LocalAgentOptions options;
    options.registry = &registry;
    options.trace = false;
    return harness::start_cloud_agent(runtime, std::move(launch), std::move(options),
                                      std::move(start), {}, sources);
  }

  // The types of the commands the agent was sent, in order.
  std::vector<std::string> sent_types() const {
    std::ifstream file(dir / "transcript");
    std::vector<std::string> types;
    for (std::string line; std::getline(file, line);) {
      if (!line.starts_with("stdin ")) continue;
      auto parsed = nlohmann::json::parse(line.substr(6), nullptr, false);
      if (parsed.is_object() && parsed.contains("type")) types.push_back(parsed["type"]);
    }
    return types;
  }

  TempDir dir;
  events::SessionLogs logs;
  FakeCloudClient client;
  std::shared_ptr<store::SessionRows> rows;
  harness::CloudLaunchSources sources;
  runtime::Runtime runtime;
  harness::ExecutorRegistry registry;
};

}  // namespace quorvel::testing

// A session's extension-request router in the event loop of the scripted
// fake pi: the fixture starts the fake with a scenario, puts every request
// for a permission to the user as a card, and collects the agent events and
// the lines the fake read from its standard input.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "harness/extension_requests.h"
#include "harness/local_agent.h"
#include "testing/temp_dir.h"

namespace quorvel::harness::testing_support {

using json = pi::JsonValue;

// The process command of the fake with its scenario and transcript in `dir`.
inline process::Command fake_pi_command(const std::filesystem::path& dir) {
  process::Command command(FAKE_PI_PATH);
  command.args({"--mode", "rpc"})
      .env("FAKE_PI_SCENARIO", (dir / "scenario").string())
      .env("FAKE_PI_TRANSCRIPT", (dir / "transcript").string())
      .standard_input(process::Stdio::pipe);
  return command;
}

// One "emit" step; backslashes doubled for the fake's escapes.
inline std::string emit_line(const json& line) {
  std::string text = line.dump();
  std::string escaped;
  for (char c : text) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return "emit " + escaped + "\n";
}

class FakePiRouter : public ::testing::Test {
 protected:
  std::shared_ptr<LocalAgent> start(const std::string& scenario) {
    // Each start reads its own transcript (the fake appends to it).
    std::filesystem::remove(dir_ / "transcript");
    testing::write_file(dir_ / "scenario", scenario);
    ExtensionRouterOptions router_options;
    router_options.session_id = session_id_;
    router_options.control_key = key_;
    router_options.permissions.session_id = session_id_;
    router_options.decision_services = {};
    router_options.decide = [](const permissions::PermissionContext&,
                               const permissions::PermissionRequest& request) {
      permissions::PermissionCard card;
      card.title = "Run " + request.tool + "?";
      card.description = "asked";
      card.options = permissions::card_options(std::nullopt);
      card.reason_kind = "mode";
      return permissions::PermissionVerdict(permissions::Ask{card});
    };
    router_ = ExtensionRouter::create(runtime_, std::move(router_options));

    LocalAgentOptions options;
    options.session_id = session_id_;
    options.command = fake_pi_command(dir_.path());
    options.registry = &registry_;
    options.trace = false;
    options.record_failure = [this](std::string_view stage, std::string_view detail,
                                    std::string_view) {
      std::lock_guard lock(mutex_);
      failures_.push_back(std::string(stage) + ": " + std::string(detail));
    };
    options.on_agent_event = [this](events::AgentEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    };
    router_->install(options);
    auto agent = LocalAgent::start(runtime_, std::move(options));
    EXPECT_TRUE(agent) << agent.error().chain();
    return agent ? *agent : nullptr;
  }

  // The lines the fake read, in order.
  std::vector<json> answers() {
    std::ifstream file(dir_ / "transcript");
    std::vector<json> lines;
    for (std::string line; std::getline(file, line);) {
      if (line.starts_with("stdin ")) lines.push_back(json::parse(line.substr(6)));
    }
    return lines;
  }

  int transcript_count(std::string_view type) {
    int count = 0;
    for (const auto& line : answers()) count += line.value("type", "") == type ? 1 : 0;
    return count;
  }

  template <typename Payload>
  std::vector<Payload> payloads() {
    std::lock_guard lock(mutex_);
    std::vector<Payload> out;
    for (const auto& event : events_) {
      if (auto* p = std::get_if<Payload>(&event.payload)) out.push_back(*p);
    }
    return out;
  }

  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  runtime::Runtime runtime_;
  ExecutorRegistry registry_;
  testing::TempDir dir_;
  std::string session_id_ = "task-router-fake";
  std::string key_ = make_session_key();
  std::shared_ptr<ExtensionRouter> router_;
  std::mutex mutex_;
  std::vector<std::string> failures_;
  std::vector<events::AgentEvent> events_;
};

}  // namespace quorvel::harness::testing_support

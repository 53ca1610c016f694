// What a send pays before its agent: "send_msg" through the session manager
// the application installs, for a new session whose thinking level the
// model refuses, so that it ends once the send's checks and settings are
// read (the workflow's hold on the chat, the model's row from providers.json,
// workspaces.json and projects.json) and no agent starts. The home holds 4
// providers of 8 models each, 3 workspaces and 40 projects. Settled: the
// files last changed more than two seconds ago, as a session mostly meets
// them. Changed: providers.json rewritten in place before every send, so it
// is read afresh, as every send read all three files before they were kept.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/session_agents.h"
#include "benchmark_outcome.h"
#include "platform/shell/null/null_app.h"
#include "session/session_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using nlohmann::json;

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string providers_text(int version) {
  json providers = json::object();
  for (int p = 0; p < 4; ++p) {
    json models = json::array();
    for (int m = 0; m < 8; ++m)
      models.push_back({{"id", fmt::format("m{}", m)},
                        {"name", fmt::format("Model {} of {}", m, p)},
                        {"contextWindow", 200000},
                        {"efforts", json::array({"low", "medium"})}});
    providers[fmt::format("provider{}", p)] = {{"api", "openai-completions"},
                                               {"baseUrl", "http://127.0.0.1:9/v1"},
                                               {"apiKey", fmt::format("key-{}", version)},
                                               {"models", models}};
  }
  return json{{"providers", providers}}.dump(2);
}

struct Home {
  fs::path root;
  Home() {
    char pattern[] = "/tmp/send-settings-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    setenv("QUORVEL_HOME", (root / "app").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    fs::create_directories(root / "app");
    fs::create_directories(root / "home");
    write(root / "app" / "providers.json", providers_text(0));
    json projects = json::array();
    json owners = json::object();
    for (int i = 0; i < 40; ++i) {
      const std::string path = (root / fmt::format("project-{}", i)).string();
      projects.push_back({{"path", path},
                          {"name", fmt::format("project-{}", i)},
                          {"lastSelected", fmt::format("2026-12-0{}T10:00:00Z", 1 + i % 9)}});
      owners[path] = i % 3 == 0 ? "personal" : fmt::format("team-{}", i % 3);
    }
    write(root / "app" / "projects.json", projects.dump(2));
    json workspaces = json::array({{{"id", "personal"}, {"name", "Personal"}}});
    for (int i = 1; i < 3; ++i)
      workspaces.push_back(
          {{"id", fmt::format("team-{}", i)}, {"name", fmt::format("Team {}", i)}});
    write(root / "app" / "workspaces.json",
          json{{"workspaces", workspaces}, {"owners", owners}}.dump(2));
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Home& home() {
  static Home home;
  return home;
}

session::SendRequest refused_send(int number) {
  session::SendRequest send;
  send.session_id = fmt::format("bench-{}", number);
  send.prompt = "Think.";
  send.model = "provider2/m5";
  send.effort = store::Effort::kHigh;
  send.cwd = (home().root / "project-7").string();
  send.is_new_session = true;
  return send;
}

void run_sends(benchmark::State& state, bool changed) {
  home();
  shell::NullApp app{shell::ShellSettings{}};
  auto manager = app::new_session_manager(app);
  if (!changed) {
    // Past the kept readings' two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  int number = 0;
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      write(home().root / "app" / "providers.json", providers_text(++number % 2));
      state.ResumeTiming();
    }
    auto sent = manager->send_msg(refused_send(number));
    if (sent || sent.error().text().find("does not support thinking high") == std::string::npos) {
      state.SkipWithError(sent ? "the send was not refused" : sent.error().text().c_str());
      break;
    }
  }
}

void BM_RefusedSendSettledFiles(benchmark::State& state) { run_sends(state, false); }
void BM_RefusedSendChangedProviders(benchmark::State& state) { run_sends(state, true); }

}  // namespace

BENCHMARK(BM_RefusedSendSettledFiles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefusedSendChangedProviders)->Unit(benchmark::kMicrosecond);

QUORVEL_BENCHMARK_MAIN()

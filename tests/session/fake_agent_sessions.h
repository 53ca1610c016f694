// Session managers whose agents are the scripted fake `pi`: every session's
// agent answers each prompt with one short streamed turn (a start, two text
// deltas, the reply and the end), and the events the manager emits are
// recorded. The fake's event callback is kept per session, so a test can
// also hand the manager events no agent would send on cue.
//
// Used by the session tests and the session benchmark. Threads: any.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/log.h"
#include "harness/local_agent.h"
#include "session/session_manager.h"
#include "testing/temp_dir.h"

namespace quorvel::session::fake_agent {

class Recorder final : public pi::EventEmitter {
 public:
  Result<void> emit(std::string_view event, std::string_view payload) override {
    {
      std::lock_guard lock(mutex_);
      if (refused_ == event) return fail("the page is gone");
      events_.emplace_back(std::string(event), nlohmann::json::parse(payload));
    }
    changed_.notify_all();
    return ok();
  }
  // Events named `name` fail to go out from now on ("" for none).
  void refuse(std::string name) {
    std::lock_guard lock(mutex_);
    refused_ = std::move(name);
  }
  // Waits until `count` events named `name` have `key` equal to `value`.
  bool wait_for(std::string_view name, std::string_view key, const nlohmann::json& value,
                std::size_t count = 1, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (auto& [event, payload] : events_)
        if (event == name && payload.value(std::string(key), nlohmann::json()) == value) ++n;
      return n >= count;
    });
  }
  std::vector<nlohmann::json> named(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> found;
    for (auto& [event, payload] : events_)
      if (event == name) found.push_back(payload);
    return found;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::string refused_;
};

// One "emit" step of the fake's scenario; backslashes doubled for its escapes.
inline std::string emit_step(const nlohmann::json& line) {
  std::string text = line.dump();
  std::string escaped;
  for (char c : text) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return "emit " + escaped + "\n";
}

// `turns` prompts, each answered by one turn whose reply is `reply`.
inline std::string turns_scenario(int turns, const std::string& reply) {
  using nlohmann::json;
  const json empty = {{"role", "assistant"}, {"content", json::array()}};
  const json whole = {{"role", "assistant"},
                      {"content", json::array({{{"type", "text"}, {"text", reply}}})},
                      {"stopReason", "stop"}};
  const auto half = reply.size() / 2;
  std::string scenario;
  for (int i = 0; i < turns; ++i) {
    scenario += "expect prompt\nrespond {\"success\":true}\n";
    scenario += emit_step({{"type", "agent_start"}});
    scenario += emit_step({{"type", "turn_start"}});
    scenario += emit_step({{"type", "message_start"}, {"message", empty}});
    scenario +=
        emit_step({{"type", "message_update"},
                   {"message", empty},
                   {"assistantMessageEvent", {{"type", "text_start"}, {"contentIndex", 0}}}});
    for (auto piece : {reply.substr(0, half), reply.substr(half)}) {
      scenario += emit_step({{"type", "message_update"},
                             {"message", empty},
                             {"assistantMessageEvent",
                              {{"type", "text_delta"}, {"contentIndex", 0}, {"delta", piece}}}});
    }
    scenario += emit_step({{"type", "message_end"}, {"message", whole}});
    scenario +=
        emit_step({{"type", "turn_end"}, {"message", whole}, {"toolResults", json::array()}});
    scenario += emit_step({{"type", "agent_end"}, {"messages", json::array({whole})}});
    scenario += emit_step({{"type", "agent_settled"}});
  }
  return scenario;
}

class FakeAgentSessions {
 public:
  // `fake_pi`: the fake's executable; `turns`: prompts each agent answers.
  FakeAgentSessions(std::filesystem::path fake_pi, int turns, std::string reply = "Done: all set.")
      : fake_pi_(std::move(fake_pi)), turns_(turns), reply_(std::move(reply)) {
    auto sessions = dir_.path() / "sessions";
    std::filesystem::create_directories(sessions);
    std::filesystem::create_directories(dir_.path() / "scenarios");
    index_ = store::SessionIndexStore::create(
        {.sessions_dir = [sessions]() -> Result<std::filesystem::path> { return sessions; }});
    logs_ = std::make_unique<events::SessionLogs>(sessions);
  }

  SessionManagerOptions options() {
    SessionManagerOptions options;
    options.index = index_;
    options.logs = logs_.get();
    options.emitter = recorder_;
    options.runtime = &runtime_;
    options.attachments_dir = [this](std::string_view id) -> Result<std::filesystem::path> {
      auto folder = dir_.path() / "attachments" / std::string(id);
      std::filesystem::create_directories(folder);
      return folder;
    };
    options.start_agent =
        [this](const AgentStart& start,
               harness::LocalAgentOptions agent) -> Result<std::shared_ptr<harness::LocalAgent>> {
      const auto& id = start.row.session_id;
      auto scenario = dir_.path() / "scenarios" / (id + ".txt");
      testing::write_file(scenario, scenario_ ? *scenario_ : turns_scenario(turns_, reply_));
      process::Command command(fake_pi_.string());
      command.args({"--mode", "rpc"})
          .env("FAKE_PI_SCENARIO", scenario.string())
          .env("FAKE_PI_TRANSCRIPT", transcript_path(id).string())
          .standard_input(process::Stdio::pipe);
      agent.command = std::move(command);
      agent.trace = false;
      agent.record_failure = [](std::string_view, std::string_view, std::string_view) {};
      {
        std::lock_guard lock(mutex_);
        handlers_[id] = agent.on_agent_event;
        host_handlers_[id] = agent.record_host_event;
      }
      return harness::LocalAgent::start(runtime_, std::move(agent));
    };
    return options;
  }

  SendRequest new_send(std::string id, std::string prompt, const std::filesystem::path& cwd) {
    SendRequest send;
    send.session_id = std::move(id);
    send.prompt = std::move(prompt);
    send.model = "mock/mock-model";
    send.cwd = cwd.string();
    send.is_new_session = true;
    return send;
  }

  // Every agent started from now on plays `scenario` instead.
  void use_scenario(std::string scenario) { scenario_ = std::move(scenario); }

  // Hands `event` to the manager as if the session's agent had sent it.
  bool inject(const std::string& session_id, events::AgentEvent event) {
    std::function<void(events::AgentEvent)> handler;
    {
      std::lock_guard lock(mutex_);
      auto found = handlers_.find(session_id);
      if (found == handlers_.end()) return false;
      handler = found->second;
    }
    handler(std::move(event));
    return true;
  }

  // Hands `event` to the manager as the host's own event of the session.
  Result<void> record_host_event(const std::string& session_id, events::AgentEvent event) {
    std::function<Result<void>(events::AgentEvent)> handler;
    {
      std::lock_guard lock(mutex_);
      auto found = host_handlers_.find(session_id);
      if (found == host_handlers_.end()) return fail("no such session");
      handler = found->second;
    }
    return handler(std::move(event));
  }

  std::vector<nlohmann::json> log_lines(const std::string& session_id) {
    std::vector<nlohmann::json> lines;
    auto path = logs_->session_log_path(session_id);
    if (!path || !std::filesystem::exists(*path)) return lines;
    std::string text = testing::read_file(*path);
    std::size_t at = 0;
    while (at < text.size()) {
      auto end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (end > at) lines.push_back(nlohmann::json::parse(text.substr(at, end - at)));
      at = end + 1;
    }
    return lines;
  }

  // What the session's agent read on its input, one JSON command a line.
  std::vector<nlohmann::json> agent_input(const std::string& session_id) {
    std::vector<nlohmann::json> commands;
    auto path = transcript_path(session_id);
    if (!std::filesystem::exists(path)) return commands;
    std::string text = testing::read_file(path);
    std::size_t at = 0;
    while (at < text.size()) {
      auto end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      auto line = text.substr(at, end - at);
      if (line.starts_with("stdin ")) commands.push_back(nlohmann::json::parse(line.substr(6)));
      at = end + 1;
    }
    return commands;
  }

  // The agents' loops end before the logs and the index they write to go.
  ~FakeAgentSessions() { runtime_.shutdown(); }

  const std::filesystem::path& dir() const { return dir_.path(); }
  store::SessionIndexStore& index() { return *index_; }
  events::SessionLogs& logs() { return *logs_; }
  Recorder& recorder() { return *recorder_; }
  runtime::Runtime& runtime() { return runtime_; }

 private:
  std::filesystem::path transcript_path(const std::string& session_id) const {
    return dir_.path() / "scenarios" / (session_id + ".transcript");
  }

  testing::TempDir dir_;
  std::filesystem::path fake_pi_;
  int turns_;
  std::string reply_;
  std::optional<std::string> scenario_;
  runtime::Runtime runtime_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<store::SessionIndexStore> index_;
  std::unique_ptr<events::SessionLogs> logs_;
  std::mutex mutex_;
  std::map<std::string, std::function<void(events::AgentEvent)>> handlers_;  // guarded by mutex_
  std::map<std::string, std::function<Result<void>(events::AgentEvent)>>
      host_handlers_;  // guarded by mutex_
};

}  // namespace quorvel::session::fake_agent

// A private application data directory with its session logs and index, and
// events to write into a log.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "events/agent_event.h"
#include "events/session_log.h"
#include "store/session_index.h"
#include "store/session_index_updates.h"
#include "testing/temp_dir.h"

namespace quorvel::store::history_testing {

namespace fs = std::filesystem;
using events::AgentEvent;
namespace payload = events::payload;

// Id, number and time are set to given values after `make_agent_event`, so that serialized lines
// can be compared byte for byte. The session is S1 and the harness pi, whatever the test, and a
// test that needs another changes the event itself.
inline AgentEvent make_event(std::string id, std::uint64_t seq, events::AgentEventPayload body,
                             std::optional<events::Subagent> subagent = std::nullopt) {
  AgentEvent event = events::make_agent_event("S1", events::HarnessKind::pi(), std::move(body),
                                              std::move(subagent));
  event.id = std::move(id);
  event.seq = seq;
  event.ts = "2026-01-01T00:00:00.000Z";
  return event;
}

// With no client message id given, the message carries none, which a rewind treats differently
// from one that has it.
inline AgentEvent prompt(std::string id, std::uint64_t seq, std::string text,
                         std::optional<std::string> client_message_id = std::nullopt) {
  payload::UserMessage message;
  message.text = std::move(text);
  message.client_message_id = std::move(client_message_id);
  return make_event(std::move(id), seq, message);
}

inline AgentEvent reply(std::string id, std::uint64_t seq, std::string text = "ok") {
  payload::AssistantText body;
  body.text = std::move(text);
  return make_event(std::move(id), seq, body);
}

// The serializer adds no line feed, so it is added here; tests compare whole files with this text.
inline std::string line_of(const AgentEvent& event) {
  return events::serialize_agent_event(event) + "\n";
}

inline std::string log_of(const std::vector<AgentEvent>& events) {
  std::string text;
  for (const AgentEvent& event : events) text += line_of(event);
  return text;
}

inline std::vector<std::string> ids_of(const std::vector<AgentEvent>& events) {
  std::vector<std::string> ids;
  for (const AgentEvent& event : events) ids.push_back(event.id);
  return ids;
}

// Logs lie in "sessions" and native conversations in "pi_sessions", both below `data()`. The
// folders are made by the first write that needs them, so a test can also check that a refused
// call created nothing.
class HistoryTest : public ::testing::Test {
 protected:
  fs::path data() const { return temp_.path() / "data"; }
  fs::path log_path(const std::string& id) const { return data() / "sessions" / (id + ".jsonl"); }
  fs::path native_path(const std::string& id) const {
    return data() / "pi_sessions" / (id + ".jsonl");
  }

  void write_log(const std::string& id, const std::string& text) {
    fs::create_directories(data() / "sessions");
    testing::write_file(log_path(id), text);
  }
  void write_native(const std::string& id, const std::string& text) {
    fs::create_directories(data() / "pi_sessions");
    testing::write_file(native_path(id), text);
  }

  // The folder is created when the index asks for it. The path is captured by value, so the
  // function does not refer back to the fixture.
  std::shared_ptr<SessionIndexStore> make_index() {
    return SessionIndexStore::create(
        {.sessions_dir = [dir = data() / "sessions"]() -> Result<fs::path> {
          QV_TRY_VOID(create_private_dirs(dir));
          return dir;
        }});
  }

  // Names the directory without creating it.
  std::function<Result<fs::path>()> data_dir_fn() const {
    return [dir = data()]() -> Result<fs::path> { return dir; };
  }
  // Creates the folder on each call, so a caller can write the returned file straight away, even
  // for a session that has none yet.
  std::function<Result<fs::path>(std::string_view)> native_fn() const {
    return [dir = data() / "pi_sessions"](std::string_view id) -> Result<fs::path> {
      QV_TRY_VOID(create_private_dirs(dir));
      return dir / (std::string(id) + ".jsonl");
    };
  }

  // Must stay above `logs_`: members are built in order, and `data()` needs this path when `logs_`
  // is made. In reverse, `logs_` is gone before the directory is.
  testing::TempDir temp_;
  events::SessionLogs logs_{data() / "sessions"};
};

}  // namespace quorvel::store::history_testing

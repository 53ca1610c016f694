// A session run by the real pi through the application's dispatch, opened
// again from its log: the page gets the tool call's result without the
// whole content the log keeps; and a log grown past what can be opened is
// answered with its own sentence while the session still runs its next turn
// and stores it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/launch_tasks.h"
#include "events/session_log_reader.h"
#include "testing/dispatched_app.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::DispatchedApp;
using testing::new_session_args;

// What the log holds from `offset` on.
std::string log_from(const fs::path& log, std::uintmax_t offset) {
  const std::uintmax_t size = fs::file_size(log);
  if (size <= offset) return {};
  std::string bytes(size - offset, '\0');
  const int file = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return {};
  const ssize_t got = ::pread(file, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  ::close(file);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

// Pumps the app until the log from `offset` on holds a turn's end after
// `text`, for up to two minutes.
bool wait_for_stored_turn(shell::NullApp& app, const fs::path& log, std::uintmax_t offset,
                          std::string_view text) {
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string stored = log_from(log, offset);
    const std::size_t at = stored.find(text);
    if (at != std::string::npos && stored.find("\"turn_completed\"", at) != std::string::npos)
      return true;
    app.pump(20ms);
  }
  return false;
}

TEST(SessionLogThroughDispatch, AToolSessionOpensAsThePageIsShownItAndALongLogStillRuns) {
  DispatchedApp f(json::array({
      {{"toolCalls", json::array({{{"id", "call-1"},
                                   {"name", "bash"},
                                   {"arguments", {{"command", "echo tool-output-here"}}}}})}},
      {{"text", "The command ran."}},
      {{"text", "A second turn on a long log."}},
  }));
  // The shutdown step stops the session's agent, whatever the test found.
  struct StopAgents {
    ~StopAgents() { AreaServices().stop_agent_shells(); }
  } stop_agents;
  auto& app = *f.app;
  const std::string id = "task-log-view";
  auto sent = app.invoke_sync("send_msg", new_session_args(f, id, "Run echo."), 120s);
  ASSERT_TRUE(sent.ok) << sent.text;
  const fs::path log = f.home.app() / "sessions" / (id + ".jsonl");
  ASSERT_TRUE(wait_for_stored_turn(app, log, 0, "The command ran."));

  const std::string stored = testing::read_file(log);
  ASSERT_NE(stored.find("\"tool_call_completed\""), std::string::npos) << stored;

  auto opened = app.invoke_sync("get_session_by_id", json{{"sessionId", id}});
  ASSERT_TRUE(opened.ok) << opened.text;
  const json detail = json::parse(opened.text);
  bool tool_result = false;
  for (const json& event : detail["events"]) {
    const json& payload = event["payload"];
    if (payload["type"] != "tool_call_completed") continue;
    tool_result = true;
    EXPECT_NE(payload["result"]["text"].get<std::string>().find("tool-output-here"),
              std::string::npos);
    const json& structured = payload["result"]["structured"];
    EXPECT_TRUE(structured.is_null() || !structured.contains("content")) << structured.dump();
  }
  EXPECT_TRUE(tool_result) << opened.text;

  // Past the cap: a sparse run of zeros, then a line feed, as a log that grew
  // for months would be too long to open.
  {
    const int file = ::open(log.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(file, 0);
    ASSERT_EQ(
        ::ftruncate(file, static_cast<off_t>(fs::file_size(log) + events::kSessionLogReadCap)), 0);
    ASSERT_EQ(::write(file, "\n", 1), 1);
    ::close(file);
  }
  const auto long_size = fs::file_size(log);
  auto refused = app.invoke_sync("get_session_by_id", json{{"sessionId", id}}, 30s);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.text.starts_with("This session's history is too long to open ("))
      << refused.text;

  // The session goes on: its next turn runs and is stored after the long part.
  json again = new_session_args(f, id, "Once more.");
  again["isNewSession"] = false;
  auto resent = app.invoke_sync("send_msg", again, 120s);
  ASSERT_TRUE(resent.ok) << resent.text;
  ASSERT_TRUE(wait_for_stored_turn(app, log, long_size, "A second turn on a long log."));
  EXPECT_NE(log_from(log, long_size).find("Once more."), std::string::npos);
}

}  // namespace
// One process can hold one application after another (a restart in a
// test): the second still runs its agent, and the environment the first
// pointed into its own folder is put back.
TEST(SessionLogThroughDispatch, ASecondApplicationInTheSameProcessRunsItsAgent) {
  const char* before = std::getenv("TMPDIR");
  const std::string tmpdir_before = before ? before : "";
  {
    DispatchedApp first(json::array());
    ASSERT_TRUE(first.app->invoke_sync("list_workspaces", json::object()).ok);
  }
  const char* between = std::getenv("TMPDIR");
  EXPECT_EQ(between ? between : "", tmpdir_before);

  DispatchedApp f(json::array({{{"text", "Second app done."}}}));
  struct StopAgents {
    ~StopAgents() { AreaServices().stop_agent_shells(); }
  } stop_agents;
  const std::string id = "task-second-app";
  auto sent = f.app->invoke_sync("send_msg", new_session_args(f, id, "Say done."), 120s);
  ASSERT_TRUE(sent.ok) << sent.text;
  EXPECT_TRUE(wait_for_stored_turn(*f.app, f.home.app() / "sessions" / (id + ".jsonl"), 0,
                                   "Second app done."));
}

}  // namespace quorvel::app

// A session's log as the page reaches it through the application's dispatch:
// "get_session_by_id", "rewind_last_turn" and "fork_session" answer the
// events in the form the page is shown them (written anew, streaming traces
// left out, tool results trimmed), the fork writes every line in the one line
// form, and whatever is left in a log's place (a FIFO, a link to an endless
// device, a log past the cap) is answered at once with a sentence.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/dispatch.h"
#include "base/atomic_file.h"
#include "events/agent_event.h"
#include "events/context_breakdown_registry.h"
#include "events/session_log_reader.h"
#include "platform/shell/null/null_app.h"
#include "session/session_manager.h"
#include "store/rewind.h"
#include "store/session_index.h"
#include "store/session_index_updates.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class SessionLogsThroughDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only ever the test's own data directory is emptied.
    data_ = testing::test_home();
    ASSERT_TRUE(data_.string().starts_with(fs::temp_directory_path().string())) << data_;
    data_ = testing::fresh_test_home({"sessions", "pi_sessions", "attachments", "context"});
    // Whatever reaches the desktop Trash stays in the test's own folder.
    setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    shell::ShellSettings settings;
    settings.command_handler = dispatch_command;
    app_ = std::make_unique<shell::NullApp>(std::move(settings));
    session::SessionManagerOptions options;
    options.start_agent = [](const session::AgentStart&, harness::LocalAgentOptions)
        -> Result<std::shared_ptr<harness::LocalAgent>> { return fail("no agent here"); };
    app_->manage(session::SessionManager::create(std::move(options)));
  }

  fs::path log_of(const std::string& id) const { return data_ / "sessions" / (id + ".jsonl"); }

  void add_session(const std::string& id) {
    store::SessionIndexItem row;
    row.session_id = id;
    row.harness = events::HarnessKind::pi();
    row.cwd = dir_.path().string();
    row.project_path = dir_.path().string();
    row.title = "Session " + id;
    row.created = row.modified = "2026-01-01T00:00:00.000Z";
    // The index keeps its folder from the first use; an earlier test emptied it.
    fs::create_directories(data_ / "sessions");
    auto inserted = store::insert_session_item(store::session_index(), row);
    ASSERT_TRUE(inserted) << inserted.error().chain();
  }

  fs::path data_;
  testing::TempDir dir_;
  std::unique_ptr<shell::NullApp> app_;
};

const std::string kEnvelope =
    R"("sessionId":"task-view","harness":"pi","ts":"2026-01-01T00:00:00.000Z","turnId":null,"subagent":null)";

std::string object_line(const std::string& id, int seq, const std::string& payload) {
  return R"({"id":")" + id + R"(",)" + kEnvelope + R"(,"seq":)" + std::to_string(seq) +
         R"(,"payload":)" + payload + "}";
}

// The stored lines of a session with the kinds of line the page must not see
// as stored, and what it is shown of them: each line read, filtered and
// written anew.
struct StoredSession {
  std::vector<std::string> lines;
  json shown = json::array();
};

StoredSession stored_session() {
  StoredSession session;
  session.lines = {
      object_line("u1", 0, R"({"type":"user_message","text":"first","images":[]})"),
      // A streaming text trace is shown live, never from the log.
      object_line(
          "t2", 1,
          R"({"type":"execution_trace","executionId":"x","data":{"kind":"text","streaming":true}})"),
      // The tool result's whole content stays in the log.
      object_line(
          "c3", 2,
          R"({"type":"tool_call_completed","callId":"k","result":{"text":"done","structured":{"content":[{"type":"text","text":"a long output"}],"details":{"exit":0}}}})"),
      // The array form of an older writer.
      R"(["a4","task-view","pi",3,"2026-01-01T00:00:00.000Z",null,null,{"type":"assistant_text","text":"from an array"},null])",
      // Members this version does not know, in an order of their own.
      R"({"zeta":1,"payload":{"type":"host_notice","text":"note"},"id":"n5","seq":4,"extra":{"b":2},)" +
          kEnvelope + "}",
      // A kind this version does not know.
      object_line("f6", 5, R"({"type":"future_kind","zeta":2,"alpha":1})"),
      // A shell call's output, which the agent repeats for programmatic
      // callers: the page is sent it once.
      object_line(
          "s7", 6,
          R"({"type":"tool_call_completed","callId":"s","result":{"text":"a shell's output","structured":{"structuredContent":{"exit_code":0,"output":"a shell's output"}}}})"),
      object_line("u8", 7, R"({"type":"user_message","text":"second","images":[]})"),
  };
  for (const std::string& line : session.lines) {
    auto event = events::parse_agent_event(line);
    EXPECT_TRUE(event) << line << ": " << event.error().text();
    if (event && store::keep_event_for_view(*event))
      session.shown.push_back(json::parse(events::serialize_agent_event(*event)));
  }
  return session;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST_F(SessionLogsThroughDispatch, TheDetailRewindAndForkAnswerEventsAsThePageIsShownThem) {
  add_session("task-view");
  const StoredSession stored = stored_session();
  ASSERT_EQ(stored.shown.size(), 7u);
  testing::write_file(log_of("task-view"), joined(stored.lines));

  auto detail = app_->invoke_sync("get_session_by_id", json{{"sessionId", "task-view"}});
  ASSERT_TRUE(detail.ok) << detail.text;
  const json opened = json::parse(detail.text);
  EXPECT_EQ(opened["sessionId"], "task-view");
  EXPECT_EQ(opened["events"], stored.shown) << detail.text;
  // Nothing of the stored forms reaches the page.
  for (const char* stored_only :
       {"\"zeta\"", "\"extra\"", "a long output", "\"streaming\"", "[\"a4\""})
    EXPECT_EQ(detail.text.find(stored_only), std::string::npos) << stored_only;
  EXPECT_EQ(opened["events"][3]["payload"]["type"], "host_notice");
  EXPECT_EQ(opened["events"][4]["payload"], json({{"type", "unrecognized"}}));
  EXPECT_EQ(opened["events"][5]["payload"]["result"]["structured"],
            json({{"structuredContent", {{"exit_code", 0}}}}));
  EXPECT_EQ(detail.text.find("a shell's output"), detail.text.rfind("a shell's output"));
  // Reading changes nothing.
  EXPECT_EQ(testing::read_file(log_of("task-view")), joined(stored.lines));

  // The fork's log has every line in the one line form; an unknown kind
  // keeps its payload as it was written.
  auto forked = app_->invoke_sync(
      "fork_session",
      json{{"sessionId", "task-view"}, {"forkId", "task-view-fork"}, {"worktree", false}});
  ASSERT_TRUE(forked.ok) << forked.text;
  const json fork_reply = json::parse(forked.text);
  ASSERT_EQ(fork_reply["events"].size(), stored.shown.size());
  EXPECT_FALSE(fork_reply["events"][1]["payload"]["result"]["structured"].contains("content"));
  std::vector<std::string> fork_lines;
  {
    std::string text = testing::read_file(log_of("task-view-fork"));
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      fork_lines.push_back(text.substr(at, end - at));
  }
  ASSERT_EQ(fork_lines.size(), stored.lines.size());
  for (std::size_t at = 0; at < fork_lines.size(); ++at) {
    auto event = events::parse_agent_event(fork_lines[at]);
    ASSERT_TRUE(event) << fork_lines[at];
    EXPECT_EQ(event->session_id, "task-view-fork");
    if (at == 5) continue;
    EXPECT_EQ(fork_lines[at], events::serialize_agent_event(*event)) << at;
  }
  EXPECT_TRUE(fork_lines[3].starts_with(
      R"({"id":"a4","sessionId":"task-view-fork","harness":"pi","seq":3,)"))
      << fork_lines[3];
  EXPECT_EQ(
      fork_lines[5],
      R"({"id":"f6","sessionId":"task-view-fork","harness":"pi","seq":5,"ts":"2026-01-01T00:00:00.000Z",)"
      R"("turnId":null,"subagent":null,"payload":{"type":"future_kind","zeta":2,"alpha":1}})");

  // The rewind keeps the lines before the last prompt byte for byte and
  // answers them as the page is shown them. The agent's last reading of its
  // window counted the prompt taken back: the page is answered none, so its
  // meter and the breakdown both fall back to the provider's count.
  events::ContextBreakdown reading;
  reading.context_window = 128000;
  reading.window_id = "w1";
  reading.reserve = "none";
  events::set_context_breakdown("task-view", reading);
  auto rewound =
      app_->invoke_sync("rewind_last_turn", json{{"sessionId", "task-view"}, {"messageId", "u8"}});
  ASSERT_TRUE(rewound.ok) << rewound.text;
  json expected = stored.shown;
  expected.erase(expected.size() - 1);
  EXPECT_EQ(json::parse(rewound.text)["events"], expected);
  std::vector<std::string> kept(stored.lines.begin(), stored.lines.end() - 1);
  EXPECT_EQ(testing::read_file(log_of("task-view")), joined(kept));
  EXPECT_EQ(app_->invoke_sync("get_context_breakdown", json{{"sessionId", "task-view"}}).text,
            "null");
}

TEST_F(SessionLogsThroughDispatch, WhatIsLeftInALogsPlaceIsAnsweredAtOnce) {
  struct Case {
    const char* id;
    std::function<void(const fs::path&)> make;
    // What the page is shown.
    std::string shown;
  };
  const std::string too_long = "This session's history is too long to open (";
  const Case cases[] = {
      {"task-fifo", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
       "could not open session file"},
      {"task-zero", [](const fs::path& log) { fs::create_symlink("/dev/zero", log); },
       "could not open session file"},
      {"task-long",
       [](const fs::path& log) {
         testing::write_file(log, "");
         fs::resize_file(log, events::kSessionLogReadCap + 1);
       },
       too_long},
  };
  for (const Case& c : cases) {
    add_session(c.id);
    c.make(log_of(c.id));
    const std::pair<const char*, json> calls[] = {
        {"get_session_by_id", json{{"sessionId", c.id}}},
        {"rewind_last_turn", json{{"sessionId", c.id}}},
        {"fork_session",
         json{{"sessionId", c.id}, {"forkId", std::string(c.id) + "-fork"}, {"worktree", false}}},
    };
    for (const auto& [command, arguments] : calls) {
      // A generous deadline for a loaded machine; a blocked read never answers.
      auto reply = app_->invoke_sync(command, arguments, 30s);
      EXPECT_FALSE(reply.ok) << c.id << " " << command;
      EXPECT_TRUE(reply.text.starts_with(c.shown)) << c.id << " " << command << ": " << reply.text;
    }
    EXPECT_FALSE(fs::exists(log_of(std::string(c.id) + "-fork"))) << c.id;
  }
  // The long log was left as it was.
  EXPECT_EQ(fs::file_size(log_of("task-long")), events::kSessionLogReadCap + 1);
}

}  // namespace
}  // namespace quorvel::app

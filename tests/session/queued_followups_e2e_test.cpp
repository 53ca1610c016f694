// What a kill or a full disk does to follow-ups, through the application's
// own dispatch with the real pinned pi. A child process runs the whole
// application, queues two follow-ups behind a stalled turn and is killed:
// the next start lists both as queued, says so in the session, and sends or
// drops each only when the user asks. A follow-up whose line the full disk
// cuts short is refused to its sender and told to the session, and the log
// keeps no part of it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "app/launch_tasks.h"
#include "testing/dispatched_app.h"
#include "testing/file_size_limit.h"

namespace quorvel::session {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::DispatchedApp;
using testing::new_session_args;

// The application's shutdown step, however the test ends: no agent outlives it.
struct StopsAgents {
  ~StopsAgents() { app::AreaServices().stop_agent_shells(); }
};

shell::Json follow_up_args(const DispatchedApp& f, std::string id, std::string prompt) {
  auto args = new_session_args(f, std::move(id), std::move(prompt));
  args["isNewSession"] = false;
  return args;
}

// Pumps until an agent event of `type` for `session` has reached the page,
// among the events from the `from`th on.
// The first event of `type` from `from` on that `wanted` accepts (any when unset).
std::optional<json> wait_for_agent_event(shell::NullApp& app, std::string_view session,
                                         std::string_view type, std::size_t from = 0,
                                         const std::function<bool(const json&)>& wanted = {}) {
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto events = app.events();
    for (std::size_t i = from; i < events.size(); ++i)
      if (auto& [event, payload] = events[i];
          event == "agent_event" && payload["sessionId"] == session &&
          payload["payload"]["type"] == type && (!wanted || wanted(payload["payload"])))
        return payload["payload"];
    app.pump(50ms);
  }
  return std::nullopt;
}

std::vector<json> stored_of_type(const std::filesystem::path& log, std::string_view type) {
  std::vector<json> found;
  std::istringstream in(testing::read_file(log));
  for (std::string line; std::getline(in, line);) {
    auto event = json::parse(line);
    if (event["payload"]["type"] == type) found.push_back(event["payload"]);
  }
  return found;
}

// Runs in the forked child: the application, a stalled turn and two
// follow-ups; their ids and the child's folder go to `out`, then it waits
// to be killed.
[[noreturn]] void queue_and_wait(int out) try {
  DispatchedApp f(json::array(
      {{{"text", "Working."}, {"chunks", 2}, {"stall", {{"seconds", 120}, {"afterChunks", 1}}}}}));
  std::string report = f.dir.path().string() + "\n";
  auto opened = f.app->invoke_sync("send_msg", new_session_args(f, "task-killed", "Start."), 120s);
  if (!opened.ok || !wait_for_agent_event(*f.app, "task-killed", "turn_started")) ::_exit(2);
  for (const char* text : {"First follow-up.", "Second follow-up."}) {
    auto reply = f.app->invoke_sync("send_msg", follow_up_args(f, "task-killed", text), 120s);
    if (!reply.ok) ::_exit(3);
    auto queued = json::parse(reply.text)["queued"];
    if (!queued.is_object()) ::_exit(4);
    report += queued["id"].get<std::string>() + "\n";
  }
  (void)::write(out, report.data(), report.size());
  while (true) ::pause();
} catch (...) {
  // The child never goes back into the test runner.
  ::_exit(5);
}

// The child's report: its lines, once three have come.
std::vector<std::string> read_report(int in) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 200s;
  while (std::count(text.begin(), text.end(), '\n') < 3 &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd ready{in, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    char buffer[512];
    auto got = ::read(in, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  std::vector<std::string> lines;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  return lines;
}

TEST(QueuedFollowUps, AKillLosesNoneAndTheNextStartWaitsForTheUser) {
  const auto& data = testing::test_home();
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    queue_and_wait(pipe_ends[1]);
  }
  ::close(pipe_ends[1]);
  auto report = read_report(pipe_ends[0]);
  ::close(pipe_ends[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(report.size(), 3u) << "the child exited with " << WEXITSTATUS(status);
  struct ChildFolder {
    std::filesystem::path path;
    ~ChildFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } child_folder{report[0]};
  const std::string first = report[1], second = report[2];
  const auto log = data / "sessions" / "task-killed.jsonl";
  const auto file = data / "context" / "task-killed" / "queued.json";
  ASSERT_TRUE(std::filesystem::exists(file));

  // The next start: both are listed as queued and the session says so, once.
  DispatchedApp f(json::array({{{"text", "The second follow-up is done."}}}));
  StopsAgents stops;
  auto& app = *f.app;
  app::announce_restored_follow_ups(app);
  app::announce_restored_follow_ups(app);
  const std::string notice =
      "2 follow-ups queued before Quorvel stopped are waiting; send or remove them.";
  auto notices = stored_of_type(log, "host_notice");
  EXPECT_EQ(std::count_if(notices.begin(), notices.end(),
                          [&](const json& stored) { return stored["text"] == notice; }),
            1);
  auto announced = wait_for_agent_event(app, "task-killed", "host_notice");
  ASSERT_TRUE(announced);
  EXPECT_EQ((*announced)["text"], notice);
  auto listed = app.invoke_sync("list_queued", shell::Json{{"sessionId", "task-killed"}});
  ASSERT_TRUE(listed.ok) << listed.text;
  auto queued = json::parse(listed.text);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]["id"], first);
  EXPECT_EQ(queued[0]["text"], "First follow-up.");
  EXPECT_EQ(queued[1]["id"], second);
  EXPECT_TRUE(stored_of_type(log, "user_message").size() == 1u) << "nothing was sent on its own";

  // The user drops the first and sends the second, which starts the agent.
  auto dropped =
      app.invoke_sync("cancel_queued", shell::Json{{"sessionId", "task-killed"}, {"id", first}});
  ASSERT_TRUE(dropped.ok) << dropped.text;
  EXPECT_EQ(json::parse(dropped.text)["text"], "First follow-up.");
  auto sent = app.invoke_sync("flush_queued_now",
                              shell::Json{{"sessionId", "task-killed"}, {"id", second}}, 120s);
  ASSERT_TRUE(sent.ok) << sent.text;
  ASSERT_TRUE(testing::wait_for_event(app, "queued_settled", "id", second));
  ASSERT_TRUE(wait_for_agent_event(app, "task-killed", "turn_completed"));
  auto users = stored_of_type(log, "user_message");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1]["text"], "Second follow-up.");
  EXPECT_EQ(app.invoke_sync("list_queued", shell::Json{{"sessionId", "task-killed"}}).text, "[]");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Whether a process of this test's own tree runs `argv` (words joined by
// NUL, as /proc shows them), looked for until the deadline.
bool wait_for_descendant_running(std::string_view argv, std::chrono::seconds limit) {
  const auto parent_of = [](const std::string& pid) -> std::string {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    return ppid;
  };
  const std::string self = std::to_string(::getpid());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream cmdline(entry.path() / "cmdline");
      std::string words((std::istreambuf_iterator<char>(cmdline)), {});
      if (words.ends_with('\0')) words.pop_back();
      if (words != argv) continue;
      for (std::string up = parent_of(pid); !up.empty() && up != "0" && up != "1";
           up = parent_of(up))
        if (up == self) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(QueuedFollowUps, AFullDiskRefusesTheFollowUpToItsSenderAndTellsTheSession) {
  DispatchedApp f(json::array(
      {{{"toolCalls",
         {{{"id", "call_wait"}, {"name", "bash"}, {"arguments", {{"command", "sleep 60"}}}}}}},
       {{"text", "Waited."}}}));
  StopsAgents stops;
  auto& app = *f.app;
  auto opened =
      app.invoke_sync("send_msg", new_session_args(f, "task-full", "Wait a minute."), 120s);
  ASSERT_TRUE(opened.ok) << opened.text;
  ASSERT_TRUE(wait_for_agent_event(app, "task-full", "tool_call_started"));
  // The limit below is the whole process's: the call's admission, which
  // writes the workflow store, must be over before it is set.
  ASSERT_TRUE(wait_for_descendant_running(std::string("sleep\0"
                                                      "60",
                                                      8),
                                          60s));
  const auto log = f.home.app() / "sessions" / "task-full.jsonl";
  std::string before;
  auto refused = [&] {
    before = testing::read_file(log);
    // Room for a few bytes of the next line only.
    testing::FileSizeLimit full(before.size() + 40);
    return app.invoke_sync("send_msg", follow_up_args(f, "task-full", "And then this."), 120s);
  }();
  ASSERT_FALSE(refused.ok) << refused.text;
  EXPECT_NE(refused.text.find("the session's history could not be written"), std::string::npos)
      << refused.text;
  // The running turn may say first that its own events could not be kept.
  auto told = wait_for_agent_event(app, "task-full", "error", 0, [](const json& error) {
    return error["message"].get<std::string>().starts_with(
        "This message could not be sent: the session's history could not be written");
  });
  ASSERT_TRUE(told) << "the sender is not told why its follow-up was refused";
  // Every line of the log is whole, and none is the refused follow-up.
  auto after = testing::read_file(log);
  EXPECT_TRUE(after.starts_with(before));
  std::istringstream lines(after);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(json::accept(line)) << line;
  EXPECT_EQ(after.find("And then this."), std::string::npos);
  EXPECT_EQ(app.invoke_sync("list_queued", shell::Json{{"sessionId", "task-full"}}).text, "[]");
}

// The disk fills while a follow-up's turn is under way: its prompt was
// kept, its reply and its end cannot be. They still reach the page, the
// session is told why in an error it shows, and the turn ends as failed with
// a stop that says its history is incomplete; the log keeps only whole lines.
TEST(QueuedFollowUps, ATurnTheFullDiskCutsShortIsShownToldAndEndsAsFailed) {
  const std::string reply = "The second answer is long enough that its stored line cannot fit.";
  DispatchedApp f(json::array(
      {{{"text", "First answer."}},
       // The stream's first event only opens the message: the stall comes
       // after the first piece of text.
       {{"text", reply}, {"chunks", 3}, {"stall", {{"seconds", 6}, {"afterChunks", 2}}}}}));
  StopsAgents stops;
  auto& app = *f.app;
  auto opened = app.invoke_sync("send_msg", new_session_args(f, "task-fills", "Begin."), 120s);
  ASSERT_TRUE(opened.ok) << opened.text;
  ASSERT_TRUE(wait_for_agent_event(app, "task-fills", "turn_completed"));
  ASSERT_TRUE(testing::wait_for_event(app, "session_status", "status", "completed"));
  const std::size_t from = app.events().size();

  auto sent = app.invoke_sync("send_msg", follow_up_args(f, "task-fills", "Go on."), 120s);
  ASSERT_TRUE(sent.ok) << sent.text;
  // The first piece of the reply has streamed; the model holds the rest.
  ASSERT_TRUE(wait_for_agent_event(app, "task-fills", "delta", from));
  const auto log = f.home.app() / "sessions" / "task-fills.jsonl";
  const std::string before = testing::read_file(log);
  ASSERT_NE(before.find("Go on."), std::string::npos) << "the prompt line is kept";
  std::optional<json> shown, told;
  {
    testing::FileSizeLimit full(before.size() + 40);
    ASSERT_TRUE(wait_for_agent_event(app, "task-fills", "turn_completed", from));
    ASSERT_TRUE(testing::wait_for_event(app, "session_status", "status", "failed"));
    shown = wait_for_agent_event(app, "task-fills", "assistant_text", from);
    told = wait_for_agent_event(app, "task-fills", "error", from);
  }
  ASSERT_TRUE(shown) << "the reply that could not be stored still reaches the page";
  EXPECT_EQ((*shown)["text"], reply);
  ASSERT_TRUE(told);
  const std::string message = (*told)["message"];
  EXPECT_TRUE(message.starts_with("The rest of this turn could not be saved: ")) << message;
  EXPECT_EQ((*told)["fatal"], false);

  auto after = testing::read_file(log);
  EXPECT_TRUE(after.starts_with(before));
  std::istringstream lines(after);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(json::accept(line)) << line;
  EXPECT_EQ(after.find(reply), std::string::npos);

  // The sidebar's row says the turn's history is incomplete.
  auto row = app.invoke_sync("get_session_by_id", shell::Json{{"sessionId", "task-fills"}});
  ASSERT_TRUE(row.ok) << row.text;
  auto item = json::parse(row.text);
  EXPECT_EQ(item["status"], "failed");
  EXPECT_EQ(item["stop"]["status"], "error");
  EXPECT_EQ(item["stop"]["text"], std::string(kTurnHistoryIncomplete));
}

}  // namespace
}  // namespace quorvel::session

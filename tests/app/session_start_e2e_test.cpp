// Starting a session from the new-session draft through the application's
// dispatch: the agent checked and prepared while the first prompt is
// written takes that prompt, and one prepared under other settings makes
// way for a fresh agent.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/launch_tasks.h"
#include "store/session_index_updates.h"
#include "testing/dispatched_app.h"

namespace quorvel::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using testing::call_command;
using testing::DispatchedApp;
using testing::new_session_args;

json prepare_args(const DispatchedApp& f, const std::string& id, const char* mode) {
  return json{{"sessionId", id},
              {"model", "mock/mock-model"},
              {"permissionMode", mode},
              {"fast", false},
              {"cwd", f.home.repo().string()}};
}

pid_t agent_pid(DispatchedApp& f, const std::string& id) {
  auto live = f.manager->live_session(id);
  return live && live->agent ? live->agent->pid() : 0;
}

bool gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SessionStartThroughDispatch, TheDraftsPreparedAgentTakesTheFirstPromptOrMakesWayForAnother) {
  DispatchedApp f(
      json::array({{{"text", "Opened from the draft."}}, {{"text", "Opened in another mode."}}}));
  struct StopAgents {
    ~StopAgents() { AreaServices().stop_agent_shells(); }
  } stop_agents;

  auto available = call_command(f, "agent_availability", json::object());
  ASSERT_TRUE(available.ok) << available.text;
  const json kinds = json::parse(available.text);
  ASSERT_EQ(kinds.size(), 1u);
  EXPECT_EQ(kinds[0]["harness"], "pi");
  EXPECT_EQ(kinds[0]["available"], true);

  // Without its project folder a session that has no row is not prepared.
  const std::string first = "0199a0b2-7777-7000-8000-000000000001";
  json bare = prepare_args(f, first, "auto");
  bare.erase("cwd");
  auto refused = call_command(f, "prepare_session", bare);
  ASSERT_TRUE(refused.ok) << refused.text;
  EXPECT_EQ(refused.text, "false");
  EXPECT_FALSE(f.manager->has_agent(first));

  auto prepared = call_command(f, "prepare_session", prepare_args(f, first, "auto"));
  ASSERT_TRUE(prepared.ok) << prepared.text;
  ASSERT_EQ(prepared.text, "true");
  EXPECT_EQ(f.manager->prepared_session(), first);
  const pid_t drafted = agent_pid(f, first);
  ASSERT_GT(drafted, 0);
  // Nothing is listed before the first send opens the session.
  auto listed = call_command(f, "list_session_index_items", json{{"archived", false}});
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(json::parse(listed.text).size(), 0u);

  auto sent = call_command(f, "send_msg", new_session_args(f, first, "Open it.", "auto"));
  ASSERT_TRUE(sent.ok) << sent.text;
  const json snapshot = json::parse(sent.text)["snapshot"];
  EXPECT_EQ(snapshot["sessionId"], first);
  EXPECT_EQ(snapshot["cwd"], f.home.repo().string());
  ASSERT_TRUE(testing::wait_for_event(*f.app, "session_status", "status", "completed"));
  // The prepared agent took the prompt: no second one was started.
  EXPECT_EQ(agent_pid(f, first), drafted);
  EXPECT_FALSE(f.manager->prepared_session());
  auto opened = call_command(f, "get_session_by_id", json{{"sessionId", first}});
  ASSERT_TRUE(opened.ok) << opened.text;
  EXPECT_NE(opened.text.find("Opened from the draft."), std::string::npos) << opened.text;

  // A draft prepared in one mode and sent in another: the send stops the
  // prepared agent and starts its own.
  const std::string second = "0199a0b2-7777-7000-8000-000000000002";
  auto again = call_command(f, "prepare_session", prepare_args(f, second, "manual"));
  ASSERT_TRUE(again.ok) << again.text;
  ASSERT_EQ(again.text, "true");
  const pid_t unused = agent_pid(f, second);
  ASSERT_GT(unused, 0);
  auto other = call_command(f, "send_msg", new_session_args(f, second, "Open it too.", "auto"));
  ASSERT_TRUE(other.ok) << other.text;
  const pid_t fresh = agent_pid(f, second);
  EXPECT_GT(fresh, 0);
  EXPECT_NE(fresh, unused);
  EXPECT_TRUE(gone(unused));
  EXPECT_EQ(f.manager->retiring_count(second), 0u);
}

// A session recorded on a harness this build does not know: a workflow
// launched in it is refused with the sentence that names the harness (or,
// when the session names a model, says the model is not that harness's),
// and no agent starts.
TEST(SessionStartThroughDispatch, ASessionOnAHarnessThisBuildCannotDriveStartsNothing) {
  DispatchedApp f(json::array({{{"text", "Never asked."}}}));
  struct StopAgents {
    ~StopAgents() { AreaServices().stop_agent_shells(); }
  } stop_agents;
  struct Case {
    const char* id;
    const char* model;
    const char* refusal;
  };
  const Case cases[] = {
      {"0199a0b2-7777-7000-8000-0000000000c1", "",
       "this session runs on claude-code, which this version of quorvel can't drive \u2014 "
       "update quorvel"},
      {"0199a0b2-7777-7000-8000-0000000000c2", "elsewhere/big-model",
       "elsewhere/big-model is not a claude-code model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    store::SessionIndexItem row;
    row.session_id = c.id;
    row.harness = events::HarnessKind::from_text("claude-code");
    row.model = c.model;
    row.cwd = row.project_path = f.home.repo().string();
    row.title = "From a newer build";
    row.status = store::SessionStatus::Completed;
    row.created = row.modified = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(store::insert_session_item(store::session_index(), row));

    auto launched = call_command(
        f, "workflow_launch",
        json{{"sessionId", c.id}, {"input", {{"goal", "Tidy up"}}}, {"permissionMode", "auto"}});
    ASSERT_TRUE(launched.ok) << launched.text;
    ASSERT_TRUE(testing::wait_for_event(*f.app, "workflow_error", "message", c.refusal));
    EXPECT_FALSE(f.manager->has_agent(c.id));
  }
  auto received = f.server->received_requests();
  ASSERT_TRUE(received) << received.error().chain();
  EXPECT_TRUE(received->empty()) << received->dump();
}

}  // namespace
}  // namespace quorvel::app

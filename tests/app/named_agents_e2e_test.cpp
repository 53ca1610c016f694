// A named agent through the application's dispatch and the real pi: a file
// in the agents folder without a "tools" line runs its subagent with the
// four reading tools only, even when the agent tool asks for write access.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "app/launch_tasks.h"
#include "base/app_data_dir.h"
#include "harness/agent_files.h"
#include "testing/dispatched_app.h"

namespace quorvel::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The tools a model request offered, by name.
std::set<std::string> offered_tools(const json& request) {
  std::set<std::string> names;
  for (const auto& tool : request["body"].value("tools", json::array()))
    names.insert(tool["function"]["name"].get<std::string>());
  return names;
}

TEST(NamedAgentsThroughDispatch, AnAgentFileWithoutToolsReadsOnlyAlsoWithWriteAccess) {
  const json call = {{"description", "look at the readme"},
                     {"prompt", "Read the README."},
                     {"agent", "helper"},
                     {"write_access", true}};
  testing::DispatchedApp f(
      json::array({{{"toolCalls", {{{"id", "call-1"}, {"name", "agent"}, {"arguments", call}}}}},
                   {{"text", "Helped."}},
                   {{"text", "The helper is done."}}}));
  struct StopAgents {
    ~StopAgents() { AreaServices().stop_agent_shells(); }
  } stop_agents;
  const std::filesystem::path agents = harness::orchestration_dir(*app_data_dir()) / "agents";
  std::filesystem::create_directories(agents);
  testing::write_file(agents / "helper.md",
                      "---\nname: helper\ndescription: Helps\n---\n\nYou are the helper seat.");

  const std::string id = "0199a0b2-7777-7000-8000-0000000000d1";
  auto sent = f.app->invoke_sync(
      "send_msg", testing::new_session_args(f, id, "Ask the helper.", "bypassPermissions"), 120s);
  ASSERT_TRUE(sent.ok) << sent.text;
  const std::filesystem::path log = f.home.app() / "sessions" / (id + ".jsonl");
  ASSERT_TRUE(testing::wait_until(
      [&] {
        f.app->pump(20ms);
        return testing::read_file(log).find("The helper is done.") != std::string::npos;
      },
      120s))
      << testing::read_file(log);

  auto received = f.server->received_requests();
  ASSERT_TRUE(received) << received.error().chain();
  std::optional<json> nested;
  for (const auto& request : *received)
    if (request.dump().find("You are the helper seat.") != std::string::npos) nested = request;
  ASSERT_TRUE(nested) << received->dump().substr(0, 4000);
  EXPECT_EQ(offered_tools(*nested), (std::set<std::string>{"read", "grep", "find", "ls"}))
      << nested->dump().substr(0, 4000);
}

}  // namespace
}  // namespace quorvel::app

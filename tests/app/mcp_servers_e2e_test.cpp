// MCP servers through the application's dispatch: saved into the data
// folder's mcp.json, listed without their secret values, kept through an
// edit that sends them back blank, and removed; a saved local server starts
// in a session of the real pi only once the user allows it on its card.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "app/launch_tasks.h"
#include "testing/dispatched_app.h"

namespace quorvel::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A local MCP server that leaves a marker file when it starts, then answers
// the handshake with no tools.
constexpr const char* kMarkerServer = R"(import json, sys
open(sys.argv[1], "w").write("started")
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    result = {"tools": []} if message.get("method") == "tools/list" else {
        "protocolVersion": message.get("params", {}).get("protocolVersion", "2025-06-18"),
        "capabilities": {"tools": {}}, "serverInfo": {"name": "marker", "version": "1"}}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n")
    sys.stdout.flush()
)";

json marker_server(const std::string& name, const std::filesystem::path& marker) {
  return {{"name", name},
          {"command", "python3"},
          {"args", {"-c", kMarkerServer, marker.string()}},
          {"cwd", nullptr},
          {"url", nullptr},
          {"env", json::object()},
          {"headers", json::object()},
          {"enabled", true},
          {"description", nullptr},
          {"timeout", nullptr},
          {"oauth", nullptr}};
}

// The agent events of `type` that have reached the page, in order.
std::vector<json> agent_events(shell::NullApp& app, std::string_view type) {
  std::vector<json> found;
  for (auto& [event, payload] : app.events()) {
    if (event != "agent_event") continue;
    const json inner = payload.value("payload", json());
    if (inner.value("type", "") == type) found.push_back(inner);
  }
  return found;
}

// Waits for the `index`th card of the session (counting from 0).
std::optional<json> wait_for_card(shell::NullApp& app, std::size_t index) {
  std::optional<json> card;
  testing::wait_until(
      [&] {
        app.pump(20ms);
        auto cards = agent_events(app, "permission_requested");
        if (cards.size() > index) card = cards[index];
        return card.has_value();
      },
      120s);
  return card;
}

// In "auto" mode, where no rule asks for other tools, each local server
// still waits for its own card: an allowed one starts, a denied one never
// runs its command and is reported by name.
TEST(McpServersThroughDispatch, ALocalServerStartsOnlyOnceItsCardIsAllowed) {
  testing::DispatchedApp f(json::array({{{"text", "Hello."}}}));
  struct StopAgents {
    ~StopAgents() { AreaServices().stop_agent_shells(); }
  } stop_agents;
  auto& app = *f.app;
  const auto allowed_marker = f.dir.path() / "allowed-started";
  const auto denied_marker = f.dir.path() / "denied-started";
  for (const auto& edit :
       {marker_server("allowed", allowed_marker), marker_server("denied", denied_marker)}) {
    auto saved = app.invoke_sync("mcp_servers_save", json{{"edit", edit}});
    ASSERT_TRUE(saved.ok) << saved.text;
  }

  const std::string id = "0199a0b2-7777-7000-8000-0000000000e1";
  auto sent = app.invoke_sync("send_msg", testing::new_session_args(f, id, "Say hello.", "auto"));
  ASSERT_TRUE(sent.ok) << sent.text;

  auto first = wait_for_card(app, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["toolName"], "mcp_server") << first->dump();
  EXPECT_EQ((*first)["input"]["name"], "allowed") << first->dump();
  EXPECT_FALSE(std::filesystem::exists(allowed_marker));
  auto answered = app.invoke_sync(
      "respond_permission",
      json{{"sessionId", id}, {"requestId", (*first)["requestId"]}, {"optionId", "once"}});
  ASSERT_TRUE(answered.ok) << answered.text;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        app.pump(20ms);
        return std::filesystem::exists(allowed_marker);
      },
      60s));

  auto second = wait_for_card(app, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["input"]["name"], "denied") << second->dump();
  auto denied = app.invoke_sync(
      "respond_permission",
      json{{"sessionId", id}, {"requestId", (*second)["requestId"]}, {"optionId", "deny"}});
  ASSERT_TRUE(denied.ok) << denied.text;
  std::optional<std::string> notice;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        app.pump(20ms);
        for (const auto& event : agent_events(app, "host_notice")) {
          const std::string text = event.value("text", "");
          if (text.find("The MCP server denied was not added: ") != std::string::npos)
            notice = text;
        }
        return notice.has_value();
      },
      60s));
  EXPECT_FALSE(std::filesystem::exists(denied_marker));
}

TEST(McpServersThroughDispatch, ASavedServerListsWithoutItsSecretsAndIsRemoved) {
  testing::DispatchedApp f(json::array());
  auto& app = *f.app;
  json edit = {{"name", "search"},
               {"command", "node"},
               {"args", {"server.js"}},
               {"cwd", nullptr},
               {"url", nullptr},
               {"env", {{"API_TOKEN", "t0ps3cret"}}},
               {"headers", json::object()},
               {"enabled", true},
               {"description", "Web search"},
               {"timeout", 30},
               {"oauth", nullptr}};
  auto saved = app.invoke_sync("mcp_servers_save", json{{"edit", edit}});
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(saved.text.find("t0ps3cret"), std::string::npos) << saved.text;

  edit["env"]["API_TOKEN"] = "";
  ASSERT_TRUE(app.invoke_sync("mcp_servers_save", json{{"edit", edit}}).ok);
  const std::string file = testing::read_file(f.home.app() / "mcp.json");
  EXPECT_NE(file.find("\"API_TOKEN\": \"t0ps3cret\""), std::string::npos) << file;

  auto listed = app.invoke_sync("mcp_servers_list");
  ASSERT_TRUE(listed.ok) << listed.text;
  const json views = json::parse(listed.text);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["env"], json({"API_TOKEN"}));
  EXPECT_EQ(views[0]["description"], "Web search");

  edit.erase("enabled");
  auto refused = app.invoke_sync("mcp_servers_save", json{{"edit", edit}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("missing field `enabled`"), std::string::npos) << refused.text;

  auto removed = app.invoke_sync("mcp_servers_remove", json{{"name", "search"}});
  ASSERT_TRUE(removed.ok) << removed.text;
  EXPECT_EQ(removed.text, "[]");
}

// A session that bypasses permissions still asks before a local server runs.
TEST(McpServersThroughDispatch, BypassingPermissionsStillAsksBeforeALocalServerStarts) {
  testing::DispatchedApp f(json::array({{{"text", "Hello."}}}));
  struct StopAgents {
    ~StopAgents() { AreaServices().stop_agent_shells(); }
  } stop_agents;
  auto& app = *f.app;
  const auto marker = f.dir.path() / "started";
  auto saved = app.invoke_sync("mcp_servers_save", json{{"edit", marker_server("tools", marker)}});
  ASSERT_TRUE(saved.ok) << saved.text;
  const std::string id = "0199a0b2-7777-7000-8000-0000000000e2";
  auto sent = app.invoke_sync("send_msg",
                              testing::new_session_args(f, id, "Say hello.", "bypassPermissions"));
  ASSERT_TRUE(sent.ok) << sent.text;
  auto card = wait_for_card(app, 0);
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)["toolName"], "mcp_server");
  EXPECT_FALSE(std::filesystem::exists(marker));
  auto answered = app.invoke_sync(
      "respond_permission",
      json{{"sessionId", id}, {"requestId", (*card)["requestId"]}, {"optionId", "once"}});
  ASSERT_TRUE(answered.ok) << answered.text;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        app.pump(20ms);
        return std::filesystem::exists(marker);
      },
      60s));
}

}  // namespace
}  // namespace quorvel::app

// MCP servers through the application's dispatch: saved into the data
// folder's mcp.json, listed without their secret values, kept through an
// edit that sends them back blank, and removed.
#include <gtest/gtest.h>

#include "testing/dispatched_app.h"

namespace quorvel::app {
namespace {

using nlohmann::json;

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

}  // namespace
}  // namespace quorvel::app

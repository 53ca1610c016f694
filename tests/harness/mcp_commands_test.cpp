// The settings page's MCP servers: what a listing withholds, what a save
// keeps of the stored secrets, the file's layout after a rewrite, and the
// refusals that leave the file alone.
#include "harness/mcp_commands.h"

#include <gtest/gtest.h>

#include "base/json_codec.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using Json = nlohmann::ordered_json;

// Gives an edit with a command and no URL, which a save accepts as it stands; each test then
// changes just the fields it is about.
McpServerEdit edit_named(std::string name) {
  McpServerEdit edit;
  edit.name = std::move(name);
  edit.command = "node";
  return edit;
}

std::string file_text(const testing::TempDir& dir) { return testing::read_file(dir / "mcp.json"); }

TEST(McpServerCommands, ListingsWithholdSecretsAndSavesKeepThem) {
  testing::TempDir dir;
  testing::write_file(dir / "mcp.json",
                      R"({"theme":"x","mcpServers":{"docs":{"url":"https://d.example",
    "headers":{"Authorization":"Bearer s3cret"},"oauth":{"clientId":"id","clientSecret":"hush"},
    "auth":"pi","enabled":true}}})");
  const McpServerView listed = mcp_server_view("docs", read_mcp_file(dir.path())->at("docs"));
  // The listing is compared as one exact string, so a member added, renamed or moved shows up
  // here. Headers shrink to their names, clientSecret becomes blank while clientId stays readable,
  // and the key "auth" is listed by name without its value.
  EXPECT_EQ(
      json::write(listed),
      R"({"name":"docs","command":null,"args":[],"cwd":null,"url":"https://d.example",)"
      R"("env":[],"headers":["Authorization"],"enabled":true,"description":null,"timeout":null,)"
      R"("oauth":{"clientId":"id","clientSecret":""},"extra":["auth"],"refused":)" +
          Json(*refused_mcp_keys(read_mcp_file(dir.path())->at("docs"))).dump() + "}");
  EXPECT_EQ(listed.oauth->dump().find("hush"), std::string::npos);

  // The page sends back what it was shown: blanks keep the stored values.
  McpServerEdit edit;
  edit.name = "docs";
  edit.url = "https://d.example";
  edit.headers = {{"Authorization", ""}, {"X-New", "v"}};
  // The three members take three paths: the blank clientSecret keeps the stored "hush", the blank
  // clientId is dropped because its name is not a sensitive one, and the null scope is not
  // written. What remains is clientSecret alone.
  edit.oauth = Json{{"clientId", ""}, {"clientSecret", ""}, {"scope", nullptr}};
  // A description of nothing but spaces is stored as no description.
  edit.description = "   ";
  auto saved = save_mcp_server(dir.path(), edit);
  ASSERT_TRUE(saved) << saved.error().chain();
  auto stored = read_mcp_file(dir.path())->at("docs");
  EXPECT_EQ(stored.headers.at("Authorization"), "Bearer s3cret");
  EXPECT_EQ(stored.headers.at("X-New"), "v");
  EXPECT_EQ(stored.oauth->dump(), R"({"clientSecret":"hush"})");
  EXPECT_FALSE(stored.description);
  EXPECT_TRUE(stored.extra.contains("auth"));
  // Being refused does not stop a save: the edit is written, and the listing it returns still
  // marks the server.
  EXPECT_TRUE(saved->at(0).refused);
  // The rewrite puts "mcpServers" first although "theme" came first in the old file, indents by
  // two spaces and ends without a newline. "enabled":true is left out, while the unmodelled "auth"
  // key survives after the modelled ones.
  EXPECT_EQ(file_text(dir),
            "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"url\": \"https://d.example\",\n"
            "      \"headers\": {\n        \"Authorization\": \"Bearer s3cret\",\n        "
            "\"X-New\": \"v\"\n"
            "      },\n      \"oauth\": {\n        \"clientSecret\": \"hush\"\n      },\n"
            "      \"auth\": \"pi\"\n    }\n  },\n  \"theme\": \"x\"\n}");

  // A header the edit leaves out is gone; null OAuth drops all of it; a
  // new name is a new server whose blanks stay blank.
  edit.headers = {};
  edit.oauth = std::nullopt;
  ASSERT_TRUE(save_mcp_server(dir.path(), edit));
  stored = read_mcp_file(dir.path())->at("docs");
  EXPECT_TRUE(stored.headers.empty());
  EXPECT_FALSE(stored.oauth);
  McpServerEdit copy = edit_named("docs2");
  copy.env = {{"API_KEY", ""}};
  ASSERT_TRUE(save_mcp_server(dir.path(), copy));
  EXPECT_EQ(read_mcp_file(dir.path())->at("docs2").env.at("API_KEY"), "");
  EXPECT_EQ(read_mcp_file(dir.path())->size(), 2u);
}

TEST(McpServerCommands, RefusalsLeaveTheFileAsItWas) {
  testing::TempDir dir;
  ASSERT_TRUE(save_mcp_server(dir.path(), edit_named("my-server")));
  // Taken after a successful save, so a refused edit that still added its server would change
  // these bytes.
  const std::string before = file_text(dir);
  const struct {
    McpServerEdit edit;
    std::string error;
  } refusals[] = {
      {edit_named("my_server"),
       "A server named “my-server” is already set up, and names that differ only in “-” and “_” "
       "count as the same."},
      {[] {
         McpServerEdit e = edit_named("remote");
         e.command = "  ";
         e.url = "http://127.0.0.1.example.com/mcp";
         return e;
       }(),
       "A remote server's URL starts with https:// (or http:// on this computer)."},
      {[] {
         McpServerEdit e = edit_named("both");
         e.url = "https://x.example";
         return e;
       }(),
       "A server has a command or a URL, not both."},
  };
  for (const auto& r : refusals) {
    auto refused = save_mcp_server(dir.path(), r.edit);
    ASSERT_FALSE(refused) << r.edit.name;
    EXPECT_EQ(refused.error().text(), r.error);
    EXPECT_EQ(file_text(dir), before);
  }
  McpServerEdit local = edit_named("local");
  local.command = std::nullopt;
  local.url = "http://localhost:7000/mcp";
  EXPECT_TRUE(save_mcp_server(dir.path(), local));

  // An unreadable file is named and left alone by saves and removals.
  testing::write_file(dir / "mcp.json", "{not json");
  // Both calls run while the list is built, before the first assertion, so the file check after
  // the loop covers the save and the removal together.
  for (auto result :
       {save_mcp_server(dir.path(), edit_named("x")), remove_mcp_server(dir.path(), "x")}) {
    ASSERT_FALSE(result);
    // Just the start is compared, because the JSON parser's own words follow it.
    EXPECT_TRUE(
        result.error().text().starts_with((dir / "mcp.json").string() +
                                          " was left as it is, because it could not be read "
                                          "(could not parse mcp.json: "))
        << result.error().text();
  }
  EXPECT_EQ(file_text(dir), "{not json");

  // Removing a name nobody has still writes the file's own form.
  testing::TempDir empty;
  // The new directory has no mcp.json yet, so a removal also has to cope with a missing file and
  // create it.
  ASSERT_TRUE(remove_mcp_server(empty.path(), "nobody"));
  EXPECT_EQ(file_text(empty), "{\n  \"mcpServers\": {}\n}");
}

// Matching ignores case and looks for a word anywhere in the name. That is why "keyboard" counts,
// through its "key": a harmless name may be withheld, which costs less than showing a secret.
TEST(McpServerCommands, SecretLookingNames) {
  for (std::string_view name :
       {"apiKey", "client_secret", "accessToken", "keyboard", "PASSWORD", "Credentials"})
    EXPECT_TRUE(is_sensitive_name(name)) << name;
  for (std::string_view name : {"clientId", "scope", "redirectUri"})
    EXPECT_FALSE(is_sensitive_name(name)) << name;
}

}  // namespace
}  // namespace quorvel::harness

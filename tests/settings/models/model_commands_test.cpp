/*
 * Runs the model commands through a real command table, with FakeWorld in place of the services
 * behind them. Each call goes from JSON arguments through dispatch to a reply caught in a
 * ReplyBox, while emitted events collect in the NullApp. Listing is judged by the reply text,
 * refreshing by FakeWorld's counters and the event. The last test registers the commands with no
 * services to show that refreshing does not need them.
 */
#include "settings/model_commands.h"

#include <gtest/gtest.h>

#include "app/reply_box.h"
#include "model_fixtures.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"

namespace quorvel::settings {
namespace {

using testing::catalogue_row;
using testing::FakeWorld;
using testing::model;
using testing::provider;
using Json = command::Json;

// Sets up one custom provider, one workspace with a key and one catalogue row, so that a full list
// has exactly one row from each source.
class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.add_workspace("team", "sk-team");
    world_.custom = {{"mine", provider("sk-mine", {model("x")})}};
    world_.catalogue = std::vector<Model>{catalogue_row("openai", "gpt-5.5")};
    std::vector<command::Command> commands;
    add_model_commands(commands, world_.sources());
    auto built = command::CommandTable::build(std::move(commands));
    ASSERT_TRUE(built) << built.error().text();
    // The table is built only after the world is filled, hence the optional; call dereferences it
    // and relies on SetUp having got this far.
    table_.emplace(std::move(*built));
  }

  shell::ReplyValue call(const std::string& name, const std::string& args = "{}") {
    quorvel::testing::ReplyBox box;
    EXPECT_TRUE(
        table_->dispatch(quorvel::testing::make_call(name, Json::parse(args), &app_, box.reply())));
    // A reply that does not arrive becomes a failed value, so callers that check ok fail instead
    // of reading an empty list.
    if (!box.wait_for(1)) return {false, "no reply"};
    return box.replies().at(0).value;
  }

  // Declared before table_ and so destroyed after it: the table's commands hold lambdas that point
  // into this object.
  FakeWorld world_;
  std::optional<command::CommandTable> table_;
  shell::NullApp app_{shell::ShellSettings{}};
};

// Left-out, null and filled arguments must give the same three rows here, since the only workspace
// is also the one named.
TEST_F(ModelCommands, ListModelsAnswersRowsWithoutAnyKey) {
  for (const char* args : {R"({})", R"({"harness":null,"project":null,"workspaceId":null})",
                           R"({"harness":"pi_sandbox","workspaceId":"team"})"}) {
    auto reply = call("list_models", args);
    ASSERT_TRUE(reply.ok) << args << ": " << reply.text;
    Json rows = Json::parse(reply.text);
    ASSERT_EQ(rows.size(), 3u) << reply.text;
    EXPECT_EQ(rows[0]["id"], "mine/x");
    EXPECT_EQ(rows[1]["id"], "zuf/deepseek-v4.1-flash");
    EXPECT_EQ(rows[2]["fast"]["value"], "fast");
    // Both configured keys begin with this prefix, so one search over the whole reply covers the
    // custom provider and the gateway.
    EXPECT_EQ(reply.text.find("sk-"), std::string::npos) << reply.text;
  }
  // An unknown harness is an empty success, whereas an argument of the wrong type is a failed
  // call.
  EXPECT_EQ(call("list_models", R"({"harness":"claude"})").text, "[]");
  EXPECT_FALSE(call("list_models", R"({"harness":7})").ok);
}

TEST_F(ModelCommands, RefreshModelsStartsBothRefreshesAndEmitsAtOnce) {
  auto reply = call("refresh_models");
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text, "null");
  // Each counter must be exactly one: the command asks once for the catalogue, and once each to
  // mark the provider sign-in state stale and to refresh it.
  EXPECT_EQ(world_.catalogue_updates.load(), 1);
  EXPECT_EQ(world_.auth_stale_marks.load(), 1);
  EXPECT_EQ(world_.auth_refreshes.load(), 1);
  auto events = app_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "models_changed");
  EXPECT_TRUE(events[0].second.is_null());
}

// With the services left at their defaults the command has nothing to start, yet it must still
// reply and emit its one event.
TEST(ModelCommandsWithoutServices, RefreshStillAnswersAndEmits) {
  std::vector<command::Command> commands;
  add_model_commands(commands);
  auto table = command::CommandTable::build(std::move(commands));
  ASSERT_TRUE(table);
  shell::NullApp app{shell::ShellSettings{}};
  quorvel::testing::ReplyBox box;
  ASSERT_TRUE(table->dispatch(
      quorvel::testing::make_call("refresh_models", Json::object(), &app, box.reply())));
  ASSERT_TRUE(box.wait_for(1));
  EXPECT_EQ(box.replies().at(0).value.text, "null");
  EXPECT_EQ(app.events().size(), 1u);
}

}  // namespace
}  // namespace quorvel::settings

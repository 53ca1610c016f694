// The two sandbox commands through a command table: the action argument's
// forms, the "sandbox_status" broadcast of a successful action, and the
// preview's refusals in their order.
#include "session/sandbox/actions/action_commands.h"

#include "app/reply_box.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "session/sandbox/actions/actions_fixture.h"

namespace quorvel::sandbox {
namespace {

// Sends JSON calls through a real command table and compares the reply text and the events the app
// recorded. The fixture registers the commands with a callback into the inherited services, and
// call() dispatches one command and waits for its single reply. A test writes its session rows and
// sandbox records first, because the commands find them by session id. The app lives as long as
// the test, so its events add up over several calls.
const std::string kId = "0b8f5c8e-0000-4000-8000-000000000001";

class SandboxCommands : public SandboxActionsTest {
 protected:
  SandboxCommands() {
    app_.manage(manager_);
    std::vector<command::Command> commands;
    // The callback reads services_ when it is called, not when it is registered, so it sees later
    // changes to the fixture.
    add_sandbox_action_commands(commands, [this](shell::App&) { return services_; });
    table_ =
        std::make_unique<command::CommandTable>(*command::CommandTable::build(std::move(commands)));
  }

  shell::ReplyValue call(const std::string& name, const std::string& args) {
    quorvel::testing::ReplyBox box;
    EXPECT_TRUE(table_->dispatch(
        quorvel::testing::make_call(name, command::Json::parse(args), &app_, box.reply())));
    // The reply is awaited before at(0) is read, so a command that answers after dispatch has
    // returned works too.
    EXPECT_TRUE(box.wait_for(1));
    return box.replies().at(0).value;
  }

  shell::NullApp app_{shell::ShellSettings{}};
  // Declared after app_ and so destroyed before it; the commands inside hold a pointer to this
  // fixture.
  std::unique_ptr<command::CommandTable> table_;
};

TEST_F(SandboxCommands, ASuccessfulActionBroadcastsTheViewItReplies) {
  session(kId, make_dir("p"));
  // Both JSON forms of an action must work: the bare name, and an object with the name as its one
  // key and null as its value.
  for (const std::string action : {R"("pause")", R"({"pause":null})"}) {
    // The second round starts with the first round's event already recorded, so the check is for
    // one more event, not for one in total.
    const auto before = app_.events().size();
    auto reply =
        call("sandbox_action", R"({"sessionId":")" + kId + R"(","action":)" + action + "}");
    ASSERT_TRUE(reply.ok) << reply.text;
    auto events = app_.events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().first, "sandbox_status");
    EXPECT_EQ(events.back().second, command::Json::parse(reply.text));
    EXPECT_EQ(events.back().second["sessionId"], kId);
  }
}

TEST_F(SandboxCommands, AFailedOrUnknownActionSendsNothing) {
  // The first three fail while the argument is read: a capital letter, an underscore, and an
  // object whose value is not null. The last one is a valid action and fails later, because this
  // test creates no session row.
  const struct {
    std::string action;
    std::string error;
  } cases[] = {
      {R"("Start")",
       "invalid args `action` for command `sandbox_action`: unknown variant, expected one of "
       "`start`, `refresh`, `land`, `merge`, `checkout`, `pullrequest`, `pause`, `retire`"},
      {R"("pull_request")",
       "invalid args `action` for command `sandbox_action`: unknown variant, expected one of "
       "`start`, `refresh`, `land`, `merge`, `checkout`, `pullrequest`, `pause`, `retire`"},
      {R"({"start":1})",
       "invalid args `action` for command `sandbox_action`: invalid type: map, expected one of "
       "`start`, `refresh`, `land`, `merge`, `checkout`, `pullrequest`, `pause`, `retire`"},
      {R"("refresh")", std::string(kActionNoSession)},
  };
  for (const auto& c : cases) {
    auto reply =
        call("sandbox_action", R"({"sessionId":")" + kId + R"(","action":)" + c.action + "}");
    EXPECT_FALSE(reply.ok) << c.action;
    EXPECT_EQ(reply.text, c.error) << c.action;
  }
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(SandboxCommands, PreviewRefusesInOrderAndChangesNothing) {
  const std::string retired = "0b8f5c8e-0000-4000-8000-000000000002";
  session(kId, make_dir("p"));
  {
    // Written by hand because session() records a cloud backend; this sandbox gets a record but no
    // session row.
    std::filesystem::create_directories(*sandbox_dir(retired));
    State state;
    state.id = retired;
    state.name = sandbox_name(retired);
    state.source = "/projects/old";
    state.backend = SandboxBackend::kRetired;
    ASSERT_TRUE(checkpoint_sandbox(state));
  }
  const std::string nobody = "0b8f5c8e-0000-4000-8000-0000000000ff";
  // The expected text is taken from the store itself, by loading the same unknown id the command
  // will look up.
  const auto store_error = load_sandbox_manifest(nobody);
  ASSERT_FALSE(store_error);
  // Each case passes the checks before its own. With the unknown id, 1023 fails on the port, so
  // the port is checked before the record is loaded, while 1024 gets as far as the store's error.
  // 65536 is one above the u16 range and fails as an argument; 65535 still fits and reaches the
  // last refusal.
  const struct {
    std::string id;
    std::string port;
    std::string error;
  } cases[] = {
      {nobody, "1023", std::string(kPreviewPortTooLow)},
      {nobody, "1024", store_error.error().text()},
      {nobody, "65536",
       "invalid args `port` for command `sandbox_preview`: invalid value: integer `65536`, "
       "expected "
       "u16"},
      {retired, "3000", std::string(kLocalVmSandboxMessage)},
      {kId, "65535", std::string(kNoCloudPreview)},
  };
  for (const auto& c : cases) {
    auto reply =
        call("sandbox_preview", R"({"sessionId":")" + c.id + R"(","port":)" + c.port + "}");
    EXPECT_FALSE(reply.ok) << c.port;
    EXPECT_EQ(reply.text, c.error) << c.port;
  }
  // Looking up an unknown id must not leave a folder behind.
  EXPECT_FALSE(std::filesystem::exists(*sandbox_dir(nobody)));
  EXPECT_TRUE(app_.events().empty());
}

}  // namespace
}  // namespace quorvel::sandbox

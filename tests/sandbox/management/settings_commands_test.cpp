// The sandbox settings commands through a command table on the null shell,
// against the test home's "settings.json".
#include "sandbox/management/settings_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/reply_box.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::write_file;

// Replies are compared as text, so the key order and the lack of spaces count as much as the
// values.
constexpr std::string_view kDefaults =
    R"({"previewPort":3000,"idleStopMinutes":10,"stoppedRetentionDays":30,"finishedRetentionDays":7})";

// The table is built once for all tests, while the home, file path and app are made anew for each
// one.
class SandboxSettingsCommands : public ::testing::Test {
 protected:
  static const command::CommandTable& table() {
    static const command::CommandTable built = [] {
      std::vector<command::Command> commands;
      add_sandbox_settings_commands(commands);
      return std::move(*command::CommandTable::build(std::move(commands)));
    }();
    return built;
  }
  // Waits for one reply, so a handler may answer after dispatch has returned. A reply that doesn't
  // come in time becomes a failed value with its own text, which makes the caller's comparison
  // fail instead of at(0) throwing.
  shell::ReplyValue call(const std::string& name, const std::string& args = "{}") {
    quorvel::testing::ReplyBox box;
    EXPECT_TRUE(table().dispatch(
        quorvel::testing::make_call(name, command::Json::parse(args), &app_, box.reply())));
    if (!box.wait_for(1)) return {false, "no reply"};
    return box.replies().at(0).value;
  }
  // The section is spliced in as raw JSON, so a test can pass an object, an array or a wrong type.
  // Only the text comes back; tests that also need the ok flag use call directly.
  std::string set(const std::string& section) {
    return call("set_sandbox_settings", R"({"sandbox":)" + section + "}").text;
  }
  // The inode number, or 0 if the file can't be read by stat. It changes when a new file takes the
  // old one's place, not when the old one is written in place.
  ino_t file_identity() const {
    struct stat info {};
    return ::stat(file_.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  // Must stay above file_, which is built from it, since members are initialized in the order of
  // declaration.
  fs::path home_ = quorvel::testing::fresh_test_home({"settings.json"});
  fs::path file_ = home_ / "settings.json";
  shell::NullApp app_{shell::ShellSettings{}};
};

TEST_F(SandboxSettingsCommands, AFirstStartReadsTheDefaultsAndAnEmptySectionRestoresThem) {
  EXPECT_EQ(call("get_sandbox_settings").text, kDefaults);
  // Reading the settings must not create the file.
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(
      set(R"({"previewPort":8080,"idleStopMinutes":0,"unknown":1})"),
      R"({"previewPort":8080,"idleStopMinutes":0,"stoppedRetentionDays":30,"finishedRetentionDays":7})");
  // A section replaces the stored one as a whole: the 8080 set before is not merged in but falls
  // back to 3000.
  EXPECT_EQ(set("{}"), kDefaults);
  EXPECT_EQ(call("get_sandbox_settings").text, kDefaults);

  EXPECT_EQ(
      set(R"({"previewPort":1024,"idleStopMinutes":0})"),
      R"({"previewPort":1024,"idleStopMinutes":0,"stoppedRetentionDays":30,"finishedRetentionDays":7})");
  // An array gives the values in order, those left off its end their defaults.
  EXPECT_EQ(
      set("[2000, 5]"),
      R"({"previewPort":2000,"idleStopMinutes":5,"stoppedRetentionDays":30,"finishedRetentionDays":7})");
  EXPECT_EQ(set("[]"), kDefaults);
  EXPECT_EQ(
      set("[1025, 1, 2, 3]"),
      R"({"previewPort":1025,"idleStopMinutes":1,"stoppedRetentionDays":2,"finishedRetentionDays":3})");
  // The array form passes the same bounds check as the object form, and 80 is below the lowest
  // port, 1024.
  EXPECT_EQ(set("[80]"), kPreviewPortOutOfBounds);
  // Stores values that differ from the defaults, so the read at the end can tell "unchanged" from
  // "reset".
  EXPECT_EQ(
      set(R"({"previewPort":1024,"idleStopMinutes":0})"),
      R"({"previewPort":1024,"idleStopMinutes":0,"stoppedRetentionDays":30,"finishedRetentionDays":7})");
  // Five values for four fields, a negative number, a string for a number, and 2^32, one more than
  // 32 bits hold. These fail while the argument is parsed, so the reply names the argument and not
  // a bound.
  for (const char* refused :
       {"[3000, 10, 30, 7, 1]", "[-1]", R"(["3000"])", R"({"idleStopMinutes":4294967296})"}) {
    const auto reply = call("set_sandbox_settings", std::string(R"({"sandbox":)") + refused + "}");
    EXPECT_FALSE(reply.ok) << refused;
    EXPECT_TRUE(reply.text.starts_with("invalid args `sandbox` for command `set_sandbox_settings`"))
        << reply.text;
  }
  EXPECT_EQ(
      call("get_sandbox_settings").text,
      R"({"previewPort":1024,"idleStopMinutes":0,"stoppedRetentionDays":30,"finishedRetentionDays":7})");
}

TEST_F(SandboxSettingsCommands, TheBoundsAreInclusiveAndTheFirstValueOutOfThemIsNamed) {
  // The port is at its lower bound here and the other three at their upper ones.
  const std::string highest =
      R"({"previewPort":1024,"idleStopMinutes":10080,"stoppedRetentionDays":3650,"finishedRetentionDays":3650})";
  EXPECT_EQ(set(highest), highest);
  EXPECT_EQ(call("get_sandbox_settings").text, highest);
  const std::string stored = read_file(file_);

  // The first three sections break two bounds at once, and the reply names the one that comes
  // first in field order: 1023 with 10081 gives the port's refusal.
  const struct {
    const char* section;
    std::string_view refusal;
  } cases[] = {
      {R"({"previewPort":1023,"idleStopMinutes":10081})", kPreviewPortOutOfBounds},
      {R"({"idleStopMinutes":10081,"stoppedRetentionDays":3651})", kIdleMinutesOutOfBounds},
      {R"({"stoppedRetentionDays":3651,"finishedRetentionDays":3651})", kStoppedDaysOutOfBounds},
      {R"({"finishedRetentionDays":3651})", kFinishedDaysOutOfBounds},
  };
  for (const auto& c : cases) {
    const auto reply =
        call("set_sandbox_settings", std::string(R"({"sandbox":)") + c.section + "}");
    EXPECT_FALSE(reply.ok) << c.section;
    EXPECT_EQ(reply.text, c.refusal) << c.section;
  }
  // Outside the type's range the argument itself is refused.
  const auto wide = call("set_sandbox_settings", R"({"sandbox":{"previewPort":65536}})");
  EXPECT_FALSE(wide.ok);
  // 65536 is one more than 16 bits hold, so the bounds check is not what answers.
  EXPECT_NE(wide.text, kPreviewPortOutOfBounds);
  EXPECT_EQ(read_file(file_), stored);
}

TEST_F(SandboxSettingsCommands, StoredValuesAreNotRewrittenAndADamagedFileIsLeftAsItIs) {
  const std::string section =
      R"({"previewPort":4000,"idleStopMinutes":5,"stoppedRetentionDays":1,"finishedRetentionDays":2})";
  ASSERT_EQ(set(section), section);
  const ino_t written = file_identity();
  // 0 would mean that stat failed, and two failures would compare equal below.
  ASSERT_NE(written, 0u);
  EXPECT_EQ(set(section), section);
  EXPECT_EQ(file_identity(), written);

  // Valid JSON but for the repeated key, which is enough to make the file count as unreadable.
  const std::string damaged = R"({"sandbox": {"previewPort": 3000, "previewPort": 3001}})";
  write_file(file_, damaged);
  const auto refused = call("set_sandbox_settings", R"({"sandbox":{}})");
  EXPECT_FALSE(refused.ok);
  // Only the start and end of the message are fixed; the reader's own reason stands between the
  // parentheses.
  EXPECT_TRUE(refused.text.starts_with(file_.string() +
                                       " was left as it is, because it could not be read ("))
      << refused.text;
  EXPECT_TRUE(refused.text.ends_with("). Fix or move the file, then try again.")) << refused.text;
  EXPECT_EQ(read_file(file_), damaged);
  // The getter falls back to the defaults instead of failing.
  EXPECT_EQ(call("get_sandbox_settings").text, kDefaults);
}

}  // namespace
}  // namespace quorvel::sandbox

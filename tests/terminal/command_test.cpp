// The terminal commands as the page calls them, through the command table
// and the in-process shell, with a real bash.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "terminal/commands.h"
#include "terminal/terminal_state.h"
#include "terminal_fixture.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::terminal {
namespace {

using namespace std::chrono_literals;
using command::Json;
using quorvel::testing::TempDir;
using quorvel::testing::wait_until;

// An accepted header is a decimal number of at most 32 bits, with one optional leading plus.
// 4294967295 is 2^32 - 1, the highest id, so 4294967296 is refused instead of wrapping to 0.
// Blanks are not trimmed on either side, and an empty string or a lone plus is refused, not read
// as 0.
TEST(TerminalIdHeaderTest, DecimalWithOnePlusAndNothingElse) {
  EXPECT_EQ(parse_terminal_id_header("7"), 7u);
  EXPECT_EQ(parse_terminal_id_header("+7"), 7u);
  EXPECT_EQ(parse_terminal_id_header("4294967295"), 4294967295u);
  for (const char* refused : {"", "7 ", " 7", "-7", "+", "++7", "4294967296", "7a", "\t7", "0x7"}) {
    EXPECT_FALSE(parse_terminal_id_header(refused)) << refused;
  }
}

// Each test gets its own state, command table and shell, so ids start from 1 again. Tests go
// through `call` or its two wrappers: `answer` expects success and parses the JSON, `refusal`
// expects failure and returns the error text.
class TerminalCommandTest : public ::testing::Test {
 protected:
  TerminalCommandTest() {
    std::vector<command::Command> commands;
    add_terminal_commands(commands);
    table_ =
        std::make_unique<command::CommandTable>(*command::CommandTable::build(std::move(commands)));
    // The fixture keeps its own reference to the state, which lets the destructor close terminals
    // and count waiter threads directly.
    app_.manage(state_);
  }
  // The waiters send into the page's channels: they end before the shell does.
  ~TerminalCommandTest() override {
    // This has to finish in the destructor's body: `app_` is declared last and therefore destroyed
    // first, before `state_`. Closing is repeated on every poll, which is harmless when no
    // terminal is left.
    EXPECT_TRUE(wait_until([&] {
      state_->close_all_terminals();
      return state_->waiter_threads() == 0;
    }));
  }

  // Makes the callback-style dispatch synchronous: the reply fulfils a promise and the caller
  // waits on its future. After 20 seconds without a reply it returns a failed one reading "no
  // reply", so a stuck command shows up as a failed expectation and not as a hang.
  shell::ReplyValue call(const std::string& name, shell::Payload payload = Json::object(),
                         shell::CallHeaders headers = {}) {
    std::promise<shell::ReplyValue> answered;
    auto future = answered.get_future();
    shell::CommandCall call;
    call.name = name;
    call.payload = std::move(payload);
    call.headers = std::move(headers);
    // A command must reply once only, since a second `set_value` on the same promise throws.
    call.reply = shell::Reply(
        [&answered](shell::ReplyValue value) { answered.set_value(std::move(value)); });
    call.app = &app_;
    call.window_label = "main";
    call.webview = shell::WebView(app_.page());
    EXPECT_TRUE(table_->dispatch(std::move(call)));
    if (future.wait_for(20s) != std::future_status::ready) return {false, "no reply"};
    return future.get();
  }
  Json answer(const std::string& name, shell::Payload payload = Json::object()) {
    auto reply = call(name, std::move(payload));
    EXPECT_TRUE(reply.ok) << name << ": " << reply.text;
    return reply.ok ? Json::parse(reply.text) : Json();
  }
  std::string refusal(const std::string& name, shell::Payload payload,
                      shell::CallHeaders headers = {}) {
    auto reply = call(name, std::move(payload), std::move(headers));
    EXPECT_FALSE(reply.ok) << name;
    return reply.text;
  }
  // The channel numbers here must match the readers below: `output` collects channel 1 and
  // `exit_message` looks at channel 2.
  Json open_args(const std::string& cwd) {
    return {{"cwd", cwd},
            {"cols", 80u},
            {"rows", 24u},
            {"onData", "__CHANNEL__:1"},
            {"onExit", "__CHANNEL__:2"}};
  }
  // The id is a string, not a number, so that tests can also send malformed headers.
  shell::RawBody keys(const std::string& id, std::string bytes) {
    return shell::RawBody{std::move(bytes), {{"x-terminal-id", id}}};
  }

  // What channel 1 carried, acknowledging it as the page does.
  std::string output(std::uint32_t id) {
    // The whole history is joined again on each call, because acknowledgements count bytes from
    // the terminal's start: after 100 and then 150 bytes the count sent is 250, not 150. Channel 1
    // is not split by terminal, so this suits tests that read from a single one. The reply is
    // ignored, as a closed terminal refuses the acknowledgement.
    std::string bytes;
    for (const auto& message : app_.received()) {
      if (message.kind == shell::PageMessage::Kind::ChannelBytes && message.channel == 1)
        bytes += message.bytes;
    }
    (void)call("terminal_ack_output", Json{{"id", id}, {"bytes", bytes.size()}});
    return bytes;
  }
  // Every poll also acknowledges through `output`, which keeps a long output flowing while the
  // test waits.
  bool wait_for_output(std::uint32_t id, const std::string& text) {
    return wait_until([&] { return output(id).find(text) != std::string::npos; }, 15s);
  }
  // Empty until the exit has been reported; afterwards the payload is the exit code itself.
  std::optional<Json> exit_message() {
    for (const auto& message : app_.received()) {
      if (message.kind == shell::PageMessage::Kind::Channel && message.channel == 2)
        return message.payload;
    }
    return std::nullopt;
  }

  const std::filesystem::path home_ = quorvel::testing::test_home();
  TempDir dir_;
  std::shared_ptr<TerminalState> state_ = std::make_shared<TerminalState>();
  std::unique_ptr<command::CommandTable> table_;
  shell::NullApp app_{shell::ShellSettings{}};
};

TEST_F(TerminalCommandTest, OpenChecksTheFolderBeforeTakingAnId) {
  quorvel::testing::write_file(dir_ / "file", "x");
  const std::string file = (dir_ / "file").string();
  EXPECT_EQ(refusal("terminal_open", open_args(file)), file + " is not a directory");
  EXPECT_EQ(refusal("terminal_open", open_args("/no/such/place")),
            "/no/such/place is not a directory");
  std::filesystem::create_directory_symlink(dir_.path(), dir_ / "link");
  // The first id is 1 although two opens were refused before it, which shows that a refused open
  // uses up no id. A symbolic link to a folder counts as a folder.
  EXPECT_EQ(answer("terminal_open", open_args((dir_ / "link").string())), 1);
  EXPECT_EQ(answer("terminal_open", open_args(dir_.path().string())), 2);
  // The answer is the number of terminals closed by this call, hence 2 and then 0.
  EXPECT_EQ(answer("terminal_close_all"), 2);
  EXPECT_EQ(answer("terminal_close_all"), 0);
}

TEST_F(TerminalCommandTest, TypingResizingBusyAndClosing) {
  const std::uint32_t id = answer("terminal_open", open_args(dir_.path().string()));
  // The mark shows that the prompt is up, so the shell is idle and `terminal_busy` can be expected
  // to answer null.
  ASSERT_TRUE(wait_for_output(id, "\x1b]133;B"));
  EXPECT_EQ(answer("terminal_busy", Json{{"id", id}}), nullptr);
  EXPECT_EQ(answer("terminal_shell_name"), "bash");  // the account's shell here

  // Raw bytes pass unchanged, NUL and invalid UTF-8 included; "+id" addresses it.
  answer("terminal_write",
         keys("+" + std::to_string(id), "stty raw -echo; head -c 4 | od -An -tx1; stty sane\r"));
  // Waits for the echo of the typed line, up to its line end, before the four bytes are sent.
  ASSERT_TRUE(wait_for_output(id, "stty sane\r\n")) << output(id);
  // The explicit length 4 keeps the NUL from ending the string, and the literal is split because
  // "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(answer("terminal_write", keys(std::to_string(id), std::string("a\0\xff"
                                                                          "b",
                                                                          4))),
            nullptr);
  // The four bytes in hexadecimal: 'a' is 61, then 00 and ff, and 'b' is 62.
  ASSERT_TRUE(wait_for_output(id, " 61 00 ff 62")) << output(id);
  // An empty body is a valid write and not an error.
  EXPECT_EQ(answer("terminal_write", keys(std::to_string(id), "")), nullptr);

  EXPECT_EQ(answer("terminal_resize", Json{{"id", id}, {"cols", 100u}, {"rows", 40u}}), nullptr);
  // Setting the size it already has succeeds as well.
  EXPECT_EQ(answer("terminal_resize", Json{{"id", id}, {"cols", 100u}, {"rows", 40u}}), nullptr);
  answer("terminal_write", keys(std::to_string(id), "stty size\r"));
  // `stty size` prints rows before columns, so 100 columns by 40 rows reads "40 100".
  ASSERT_TRUE(wait_for_output(id, "40 100\r\n")) << output(id);

  answer("terminal_write", keys(std::to_string(id), "sleep 30\r"));
  // Polled, because the shell needs a moment to start the program whose name is then reported.
  EXPECT_TRUE(wait_until(
      [&] {
        return answer("terminal_busy", Json{{"id", id}}) == "sleep";
      },
      10s));
  // Byte 3 is Ctrl-C: the terminal turns it into an interrupt for `sleep`, after which the shell
  // is idle again.
  answer("terminal_write", keys(std::to_string(id), "\x03"));
  EXPECT_TRUE(wait_until(
      [&] {
        return answer("terminal_busy", Json{{"id", id}}) == nullptr;
      },
      10s));

  // `output` runs first and acknowledges everything received, so one byte more is a count that no
  // chunk ends on.
  EXPECT_EQ(refusal("terminal_ack_output", Json{{"id", id}, {"bytes", output(id).size() + 1}}),
            kInvalidBoundaryError);

  // Closing can be repeated: a terminal already closed and an id that was never given out both
  // answer null.
  EXPECT_EQ(answer("terminal_close", Json{{"id", id}}), nullptr);
  EXPECT_EQ(answer("terminal_close", Json{{"id", id}}), nullptr);
  EXPECT_EQ(answer("terminal_close", Json{{"id", 999u}}), nullptr);
  EXPECT_TRUE(wait_until([&] { return exit_message().has_value(); }, 10s));
  // 129 is 128 + 1, the code for a shell ended by the hang-up signal.
  EXPECT_EQ(exit_message(), 129);
  // After the close, asking whether it is busy still succeeds with null, while resizing,
  // acknowledging and writing are refused.
  EXPECT_EQ(answer("terminal_busy", Json{{"id", id}}), nullptr);
  EXPECT_EQ(refusal("terminal_resize", Json{{"id", id}, {"cols", 80u}, {"rows", 24u}}),
            kTerminalClosedError);
  EXPECT_EQ(refusal("terminal_ack_output", Json{{"id", id}, {"bytes", 0u}}), kTerminalClosedError);
  EXPECT_EQ(refusal("terminal_write", keys(std::to_string(id), "x")), kTerminalClosedError);
}

// The header is checked before the body, whichever form the call took.
TEST_F(TerminalCommandTest, WriteRefusesAMissingHeaderThenAJsonBody) {
  // A malformed header gives the same error as an absent one.
  for (const char* header : {"7 ", "-7", "+", "4294967296"}) {
    EXPECT_EQ(refusal("terminal_write", keys(header, "x")), kMissingTerminalIdError) << header;
  }
  EXPECT_EQ(refusal("terminal_write", shell::RawBody{"x", {}}), kMissingTerminalIdError);
  // An id inside the JSON body does not replace the header.
  EXPECT_EQ(refusal("terminal_write", Json{{"id", 1u}}), kMissingTerminalIdError);
  EXPECT_EQ(refusal("terminal_write", Json{{"id", 1u}}, {{"x-terminal-id", "+"}}),
            kMissingTerminalIdError);
  // With a valid header the body's form is checked next. Only a raw body gets as far as the
  // lookup, which fails below because no terminal 5 was opened.
  EXPECT_EQ(refusal("terminal_write", Json{{"id", 1u}}, {{"x-terminal-id", "5"}}),
            kExpectedRawBodyError);
  EXPECT_EQ(refusal("terminal_write", keys("5", "x")), kTerminalClosedError);
}

}  // namespace
}  // namespace quorvel::terminal

// Argument reading through the real command index: exact texts for missing,
// mistyped and out-of-range arguments, optional ones, raw bodies, unknown
// names; and the managed-state reader.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "app/dispatch.h"
#include "app/launch_tasks.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "reply_box.h"

namespace quorvel::testing {
// State that exists for these tests alone. The body of count_calls adds one to calls each time it
// runs, so the number tells a call that reached the body from one refused while its arguments were
// read.
struct Counter {
  int calls = 0;
};
}  // namespace quorvel::testing

// A specialisation has to be seen before anything uses StateName with Counter, and it may stand
// only in a namespace that encloses quorvel::shell. That is why it comes here at global scope,
// ahead of quorvel::app.
template <>
struct quorvel::shell::StateName<quorvel::testing::Counter> {
  // The name stays out of replies: the text for unmanaged state, as the test below expects it,
  // gives the argument's field and the command but not the type.
  static constexpr std::string_view value = "testing::Counter";
};

namespace quorvel::app {

using command::Command;
using command::CommandKind;
using command::CommandTable;
using command::Json;
using command::make_command;
namespace arg = command::arg;
namespace {

using quorvel::testing::make_call;
using quorvel::testing::ReplyBox;

// Dispatches one call from the application's page and waits for its one reply.
shell::ReplyValue answer(shell::NullApp& app, const std::string& name, shell::Payload payload) {
  // A new box for each call, so the count below covers this call's replies and no earlier one's.
  ReplyBox box;
  // The page goes along because channel arguments need one to send to; the terminal_open rows
  // would otherwise be refused for another reason than the one they expect.
  EXPECT_TRUE(dispatch_command(
      make_call(name, std::move(payload), &app, box.reply(), shell::WebView(app.page()))));
  // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot stand in
  // a function that returns one.
  EXPECT_TRUE(box.wait_for(1)) << name;
  EXPECT_EQ(box.count(), 1u) << name;
  // With no reply or several, the stand-alone text "<no reply>" is returned instead of indexing
  // into the box. It equals none of the expected texts, so the caller's comparison fails as well
  // and shows which case it was.
  return box.count() == 1 ? box.replies()[0].value : shell::ReplyValue{false, "<no reply>"};
}

// Gives the JSON form of a payload. The other form, shell::RawBody, is passed by the tests
// directly.
shell::Payload json(const char* text) { return Json::parse(text); }

// The members are bare pointers and own nothing. Literals live for the whole program, but a text
// built at run time must be kept in a string that outlives the table.
struct ReadCase {
  const char* command;
  const char* arguments;
  const char* error;  // the whole reply text
};

// Every row ends in a refusal, also those whose arguments are good: they are recognised by the
// body's own refusal. For example, cols 65535 is the largest u16 and gets as far as "This terminal
// has closed", while 65536 stops at the reader. In the same way 18446744073709551615 is read as a
// u64, but one more no longer fits any integer, is parsed as a floating point number and so fails
// by type, not by range.
TEST(ArgumentReading, AnswersEachCaseWithItsExactText) {
  // Rows that expect "state not managed" also show the order of reading. For check_update the
  // channel "beta" gets as far as the missing state, while "Stable" is refused for its value
  // although the state is missing there too, so the channel is read first.
  const ReadCase cases[] = {
      // Text.
      {"read_installed_font", "{}", "command read_installed_font missing required key path"},
      {"read_installed_font", R"({"path":5})",
       "invalid args `path` for command `read_installed_font`: invalid type: integer `5`, expected "
       "a string"},
      {"read_installed_font", R"({"path":null})",
       "invalid args `path` for command `read_installed_font`: invalid type: null, expected a "
       "string"},
      {"read_installed_font", R"({"path":true})",
       "invalid args `path` for command `read_installed_font`: invalid type: boolean `true`, "
       "expected a "
       "string"},
      {"read_installed_font", R"({"path":{"a":1}})",
       "invalid args `path` for command `read_installed_font`: invalid type: map, expected a "
       "string"},
      {"read_installed_font", R"({"path":"/tmp"})", "/tmp is not an installed font file"},
      {"read_installed_font", R"({"path":"/tmp","extra":[1,{"x":null}],"Path":7})",
       "/tmp is not an installed font file"},
      // A payload that is not an object has no members.
      {"read_installed_font", R"(["/tmp"])",
       "command read_installed_font missing required key path"},
      {"read_installed_font", "null", "command read_installed_font missing required key path"},
      // Optional text: absent and null both run the body.
      {"check_cloud_sandbox", "{}",
       "Open a project to see which zuf workspace the cloud sandbox would use"},
      {"check_cloud_sandbox", R"({"project":null})",
       "Open a project to see which zuf workspace the cloud sandbox would use"},
      {"check_cloud_sandbox", R"({"project":"   "})",
       "Open a project to see which zuf workspace the cloud sandbox would use"},
      {"check_cloud_sandbox", R"({"project":7})",
       "invalid args `project` for command `check_cloud_sandbox`: invalid type: integer `7`, "
       "expected a string"},
      // Unsigned numbers of each width; a string's contents are never repeated.
      {"terminal_resize", R"({"id":4294967295,"cols":65535,"rows":0})", "This terminal has closed"},
      {"terminal_resize", R"({"id":1,"cols":65536,"rows":24})",
       "invalid args `cols` for command `terminal_resize`: invalid value: integer `65536`, "
       "expected u16"},
      {"terminal_resize", R"({"id":1,"cols":-1,"rows":24})",
       "invalid args `cols` for command `terminal_resize`: invalid value: integer `-1`, "
       "expected u16"},
      {"terminal_resize", R"({"id":1,"cols":80.5,"rows":24})",
       "invalid args `cols` for command `terminal_resize`: invalid type: floating point `80.5`, "
       "expected u16"},
      {"terminal_resize", R"({"id":1,"cols":80.0,"rows":24})",
       "invalid args `cols` for command `terminal_resize`: invalid type: floating point `80.0`, "
       "expected u16"},
      {"terminal_resize", R"({"id":1,"cols":"my-secret-80","rows":24})",
       "invalid args `cols` for command `terminal_resize`: invalid type: string, expected u16"},
      {"terminal_resize", R"({"id":4294967296,"cols":80,"rows":24})",
       "invalid args `id` for command `terminal_resize`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"terminal_resize", R"({"id":1,"cols":80})",
       "command terminal_resize missing required key rows"},
      // The first argument that fails wins; the later ones are not read.
      {"terminal_resize", R"({"id":"x","cols":-1})",
       "invalid args `id` for command `terminal_resize`: invalid type: string, expected u32"},
      {"terminal_ack_output", R"({"id":3,"bytes":18446744073709551615})",
       "This terminal has closed"},
      {"terminal_ack_output", R"({"id":3,"bytes":-5})",
       "invalid args `bytes` for command `terminal_ack_output`: invalid value: integer `-5`, "
       "expected u64"},
      {"terminal_ack_output", R"({"id":3,"bytes":18446744073709551616})",
       "invalid args `bytes` for command `terminal_ack_output`: invalid type: floating point "
       "`1.8446744073709552e+19`, expected u64"},
      {"list_context_notes", R"({"sessionId":"s.x","cursor":null})", "Invalid task identity"},
      {"list_context_notes", R"({"sessionId":"s","cursor":-1})",
       "invalid args `cursor` for command `list_context_notes`: invalid value: integer `-1`, "
       "expected u64"},
      // Yes/no.
      {"list_session_index_items", R"({"archived":"true"})",
       "invalid args `archived` for command `list_session_index_items`: invalid type: string, "
       "expected a boolean"},
      {"list_session_index_items", R"({"archived":1})",
       "invalid args `archived` for command `list_session_index_items`: invalid type: integer "
       "`1`, expected a boolean"},
      {"set_session_flags", R"({"sessionId":"s","archived":null,"pinned":false})",
       "state not managed for field `manager` on command `set_session_flags`. You must call "
       "`.manage()` before using this command"},
      // Choices: letter case counts.
      {"check_update", R"({"channel":"beta"})",
       "state not managed for field `state` on command `check_update`. You must call "
       "`.manage()` before using this command"},
      {"check_update", R"({"channel":"Stable"})",
       "invalid args `channel` for command `check_update`: unknown variant, expected `stable` or "
       "`beta`"},
      {"check_update", R"({"channel":1})",
       "invalid args `channel` for command `check_update`: invalid type: integer `1`, expected "
       "`stable` or `beta`"},
      {"sandbox_action", R"({"sessionId":"s","action":"explode"})",
       "invalid args `action` for command `sandbox_action`: unknown variant, expected one of "
       "`start`, `refresh`, `land`, `merge`, `checkout`, `pullrequest`, `pause`, `retire`"},
      // Lists of texts.
      {"read_attachments", R"({"paths":["a",1]})",
       "invalid args `paths` for command `read_attachments`: invalid type: integer `1`, expected "
       "a string"},
      {"read_attachments", R"({"paths":"a"})",
       "invalid args `paths` for command `read_attachments`: invalid type: string, expected a "
       "sequence"},
      {"issue_task_start", R"({"project":"/p","text":"t","kind":"Bug","skills":null})",
       "invalid args `kind` for command `issue_task_start`: unknown variant, expected `bug` or "
       "`feature`"},
      // Records: an object, or the array of its values in order.
      {"set_sandbox_settings", R"({"sandbox":{"previewPort":25}})",
       "Choose a preview port from 1024 to 65535"},
      {"set_sandbox_settings", R"({"sandbox":[25]})", "Choose a preview port from 1024 to 65535"},
      {"set_sandbox_settings", R"({"sandbox":[3000,10,30,7,1]})",
       "invalid args `sandbox` for command `set_sandbox_settings`: invalid length 5, expected "
       "struct SandboxSettings with 4 elements at line 1 column 1"},
      {"set_sandbox_settings", R"({"sandbox":"x"})",
       "invalid args `sandbox` for command `set_sandbox_settings`: invalid type: string, "
       "expected a map"},
      {"set_sandbox_settings", R"({"sandbox":null})",
       "invalid args `sandbox` for command `set_sandbox_settings`: invalid type: null, "
       "expected a map"},
      // Any JSON value, null included, but the key must be there.
      {"coworker_update", R"({"project":"p","id":"c","patch":null})", "Nothing to change."},
      {"coworker_update", R"({"project":"p","id":"c"})",
       "command coworker_update missing required key patch"},
      // Channels.
      {"terminal_open",
       R"({"cwd":"/no such folder","cols":80,"rows":24,"onData":"__CHANNEL__:7","onExit":"__CHANNEL__:8"})",
       "/no such folder is not a directory"},
      {"terminal_open",
       R"({"cwd":"/","cols":80,"rows":24,"onData":"__CHANNEL__:x","onExit":"__CHANNEL__:8"})",
       "invalid args `onData` for command `terminal_open`: invalid value: string, expected a "
       "channel reference \"__CHANNEL__:<id>\""},
      {"terminal_open", R"({"cwd":"/","cols":80,"rows":24,"onData":7})",
       "invalid args `onData` for command `terminal_open`: invalid type: integer `7`, expected a "
       "channel reference \"__CHANNEL__:<id>\""},
      // The raw-body commands take a JSON object without harm; the header
      // is looked at first.
      {"terminal_write", "{}", "terminal_write: missing x-terminal-id header"},
      {"save_clipboard_image", R"({"bytes":[1,2,3]})",
       "save_clipboard_image: missing x-image-extension header"},
  };
  // Default settings carry no command handler, which does no harm because answer() calls
  // dispatch_command itself and does not go through the shell.
  shell::NullApp app{shell::ShellSettings{}};
  // The terminal rows need this state to get as far as their bodies. No row succeeds in opening a
  // terminal, so every id, 4294967295 included, answers that it has closed. No other state is
  // managed, and the rows for set_session_flags and check_update rely on that.
  app.manage(std::make_shared<TerminalState>());
  for (const auto& c : cases) {
    // The rows share one app, so a new row must not change state that a later one depends on.
    auto reply = answer(app, c.command, json(c.arguments));
    // Checked apart from the text, because a successful reply also carries its value in text and
    // could not be told from an error by that alone.
    EXPECT_FALSE(reply.ok) << c.command << " " << c.arguments;
    EXPECT_EQ(reply.text, c.error) << c.command << " " << c.arguments;
  }
  // Well-formed arguments reach the body, members it does not name and a
  // name in another case included.
  for (const char* arguments :
       {R"({"projectPath":"/tmp"})",
        R"({"projectPath":"/tmp","extra":[1,{"x":null}],"ProjectPath":7})"}) {
    // The success path needs a command that can finish without managed state or a network, and
    // prefetch_memory on an existing folder does so here. The reply's value is left unchecked;
    // that it is ok shows the arguments were accepted.
    auto reply = answer(app, "prefetch_memory", json(arguments));
    EXPECT_TRUE(reply.ok) << arguments << " " << reply.text;
  }
}

TEST(ArgumentReading, RefusesRawBytesWhereAJsonArgumentIsExpected) {
  shell::NullApp app{shell::ShellSettings{}};
  app.manage(std::make_shared<TerminalState>());
  // The space after \x02 is needed: a hex escape takes in every hex digit that follows, so a `b`
  // right behind it would become part of the number. The single header is x-terminal-id, which
  // serves terminal_write below and leaves save_clipboard_image without its own.
  shell::RawBody raw{"\x01\x02 bytes", {{"x-terminal-id", "1"}}};
  // The payload's kind is named as the error, not a missing key, so the page can tell a call made
  // in the wrong form from one that forgot an argument.
  EXPECT_EQ(answer(app, "prefetch_memory", raw).text,
            "command prefetch_memory expected a value for key projectPath but the IPC call used a "
            "bytes payload");
  // The raw-body commands read the bytes themselves.
  EXPECT_EQ(answer(app, "terminal_write", raw).text, "This terminal has closed");
  // The same bytes get past the check of the payload's kind and stop at the header this command
  // asks for, which the body above does not carry.
  EXPECT_EQ(answer(app, "save_clipboard_image", raw).text,
            "save_clipboard_image: missing x-image-extension header");
  // A command without arguments reads nothing, so bytes are no error.
  const auto listing = answer(app, "sandbox_storage", raw);
  // The reply's text is printed on failure, as it would hold the reason for the refusal.
  EXPECT_TRUE(listing.ok) << listing.text;
}

// Paths, branches, names and ids are short and never hold a NUL, which the
// system would cut them at; a record's members and a list's elements follow
// the rule of their own key. Long texts elsewhere are untouched.
TEST(ArgumentReading, ShortFieldsAreCappedAndRefuseNul) {
  shell::NullApp app{shell::ShellSettings{}};
  const std::string nul_path = R"({"path":"/etc\u0000/x/repo"})";
  // The doubled braces are fmt's way of writing one. The slash and 4096 letters make 4097 bytes,
  // one more than a path may have.
  const std::string long_path = fmt::format(R"({{"path":"/{}"}})", std::string(4096, 'a'));
  // The slash and 4095 letters make exactly 4096 bytes, the longest path still accepted.
  const std::string longest_path = fmt::format(R"({{"path":"/{}"}})", std::string(4095, 'a'));
  // The name lies inside the record `edit`, so the refusal has to give both the argument and the
  // field. Its limit is 1024 bytes, not the 4096 of a path, which shows that the limit goes by the
  // member's own key.
  const std::string long_name = fmt::format(
      R"({{"edit":{{"name":"{}","baseUrl":"https://x.example"}}}})", std::string(10'000'000, 'n'));
  // `other` is no argument of read_installed_font. Its 100000 letters go unread, and the command
  // fails only on what it finds at /tmp.
  const std::string long_prompt =
      fmt::format(R"({{"path":"/tmp","other":"{}"}})", std::string(100'000, 'p'));
  // Read whole, then refused as no font of the system's.
  const std::string longest_refusal =
      fmt::format("/{} is not an installed font file", std::string(4095, 'a'));
  // The rows borrow from the strings above through c_str(), so those must stay alive and unchanged
  // until the loop has ended.
  const ReadCase cases[] = {
      {"add_project", nul_path.c_str(),
       "invalid args `path` for command `add_project`: invalid value: a text holding a NUL "
       "character, expected "
       "one without"},
      {"create_workspace", R"({"displayName":"ab\u0000cd"})",
       "invalid args `displayName` for command `create_workspace`: invalid value: a text holding a "
       "NUL "
       "character, expected one without"},
      {"read_installed_font", long_path.c_str(),
       "invalid args `path` for command `read_installed_font`: invalid length 4097, expected a "
       "text of at most 4096 bytes"},
      {"read_installed_font", longest_path.c_str(), longest_refusal.c_str()},
      {"read_installed_font", long_prompt.c_str(), "/tmp is not an installed font file"},
      {"providers_save", long_name.c_str(),
       "invalid args `edit` for command `providers_save`: field `name`: invalid length 10000000, "
       "expected a "
       "text of at most 1024 bytes"},
  };
  for (const auto& c : cases) {
    // Parsing happens here, once per row, so the longest row builds its ten million letters as a
    // JSON value only while it is being tried.
    auto reply = answer(app, c.command, json(c.arguments));
    EXPECT_FALSE(reply.ok);
    // Only the command is printed with a failure; the arguments, shown in the first test, would
    // here run to megabytes.
    EXPECT_EQ(reply.text, c.error) << c.command;
  }
}

TEST(ArgumentReading, NamesThatOnlyResembleACommandAreUnknown) {
  shell::ShellSettings settings;
  // Unlike the other tests, this one also goes through the shell with invoke_sync, which needs a
  // handler to ask before it can answer that a command was not found.
  settings.command_handler = dispatch_command;
  shell::NullApp app{std::move(settings)};
  // The names differ from real ones by letter case, a blank before or after, a letter too few or
  // too many, or a line break. They hold only if the lookup compares the whole name exactly, with
  // no trimming and no prefix match.
  for (const char* name : {"Read_installed_font", "READ_INSTALLED_FONT", "prefetch_memory ",
                           " prefetch_memory", "read_installed_fon", "prefetch_memorys",
                           "prefetch_memory\n", "", "list", "cancel_transcription_downloads"}) {
    ReplyBox box;
    // False means that the name is not in the index and that the reply is still owed by the
    // caller. In answer() above, true goes together with exactly one reply.
    EXPECT_FALSE(dispatch_command(make_call(name, json(R"({"path":"/"})"), &app, box.reply())))
        << '"' << name << '"';
    // The dispatch sends nothing: the shell answers with the name as received.
    EXPECT_EQ(box.count(), 0u) << '"' << name << '"';
    // The same name through the shell, with a handler that has just declined it. The answer
    // repeats the name unaltered, blanks and line break included.
    auto reply = app.invoke_sync(name, json(R"({"path":"/"})"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, fmt::format("Command {} not found", name));
  }
}

// The managed-state reader, with a state type of the test's own.
Result<CommandTable> state_table() {
  std::vector<Command> commands;
  // The readers after the body are matched to its parameters by position: the state fills
  // `counter`, the text fills `id`. Both orders must be changed together.
  commands.push_back(make_command(
      "count_calls", CommandKind::kSynchronous,
      [](std::shared_ptr<quorvel::testing::Counter> counter, std::string id) -> Result<Json> {
        // Reached only when both readers have succeeded, so a refused call leaves the count as it
        // was.
        ++counter->calls;
        return Json{{"id", id}, {"calls", counter->calls}};
      },
      arg::state<quorvel::testing::Counter>("state"), arg::text("id")));
  // Building can fail, so the table comes back as a Result that the caller has to test before
  // dispatching.
  return CommandTable::build(std::move(commands));
}

TEST(ArgumentReading, ManagedStateIsTheRegisteredObjectOrTheUnmanagedText) {
  auto table = state_table();
  ASSERT_TRUE(table);
  // One box collects the replies of all six calls below, and they are told apart by position. This
  // works because the command is synchronous: each reply is in the box before the next call is
  // dispatched.
  ReplyBox box;
  shell::NullApp app{shell::ShellSettings{}};
  const char* unmanaged =
      "state not managed for field `state` on command `count_calls`. You must call `.manage()` "
      "before using this command";

  // No Counter is managed yet, so the call fails at the first reader although `id` is well formed.
  table->dispatch(make_call("count_calls", json(R"({"id":"a"})"), &app, box.reply()));
  // Read at its place in the list, so it fails before a bytes payload would.
  table->dispatch(make_call("count_calls", shell::RawBody{}, &app, box.reply()));
  // A call without an app has nowhere to look for state and gets the same text as one whose app
  // does not manage it.
  table->dispatch(make_call("count_calls", json(R"({"id":"a"})"), nullptr, box.reply()));

  auto counter = std::make_shared<quorvel::testing::Counter>();
  // The app shares ownership of the test's own object and makes no copy, which the last
  // expectation depends on. Managing it after the table was built is enough, since state is looked
  // up anew at each call.
  app.manage(counter);
  table->dispatch(make_call("count_calls", json(R"({"id":"a"})"), &app, box.reply()));
  table->dispatch(make_call("count_calls", json(R"({"id":"b"})"), &app, box.reply()));
  // With the state now found, reading goes on to `id`, and only there do the bytes become an
  // error. The same call failed on the state before.
  table->dispatch(make_call("count_calls", shell::RawBody{}, &app, box.reply()));

  auto replies = box.replies();
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0].value.text, unmanaged);
  EXPECT_EQ(replies[1].value.text, unmanaged);
  EXPECT_EQ(replies[2].value.text, unmanaged);
  // The count is 1 and not 4: the three calls before this one never reached the body.
  EXPECT_EQ(replies[3].value.text, R"({"id":"a","calls":1})");
  EXPECT_EQ(replies[4].value.text, R"({"id":"b","calls":2})");
  EXPECT_EQ(
      replies[5].value.text,
      "command count_calls expected a value for key id but the IPC call used a bytes payload");
  // Read through the test's own pointer. Five dispatches after the first have added two, one for
  // each call that had both its state and its id.
  EXPECT_EQ(counter->calls, 2);
}

TEST(ArgumentReading, HandsTheBodyTheConvertedValues) {
  std::vector<Command> commands;
  // Static, so that the words outlive the readers and the body, whose `word` is a view and owns no
  // characters.
  static constexpr std::array<std::string_view, 2> kWords = {"one", "two"};
  // Ten parameters and ten readers, paired by position, cover the kinds of argument in one call.
  // An optional parameter has to be paired with an optional reader, as `note` is with
  // optional_text.
  commands.push_back(make_command(
      "echo_values", CommandKind::kSynchronous,
      [](std::optional<std::string> note, std::uint16_t port, std::optional<std::uint64_t> after,
         std::vector<std::string> paths, std::string_view word, std::optional<bool> fast,
         shell::Channel channel, Json record, Json anything,
         std::optional<shell::RawBody> raw) -> Result<Json> {
        // The message goes out before the reply is built, and a failed send ends the body with
        // that error instead of the values.
        QV_TRY_VOID(channel.send(Json("through the channel")));
        // The optional values are written as null when empty, so the reply shows an argument left
        // out as plainly as one that was given.
        return Json{{"note", note ? Json(*note) : Json(nullptr)},
                    {"port", port},
                    {"after", after ? Json(*after) : Json(nullptr)},
                    {"paths", paths},
                    {"word", word},
                    {"fast", fast ? Json(*fast) : Json(nullptr)},
                    {"channel", channel.id()},
                    {"record", record},
                    {"anything", anything},
                    {"raw", raw.has_value()}};
      },
      arg::optional_text("note"), arg::u16("port"), arg::optional_u64("after"), arg::texts("paths"),
      arg::choice("word", kWords), arg::optional_yes_no("fast"), arg::channel("channel"),
      arg::record("record"), arg::any("anything"), arg::raw_body()));
  auto table = CommandTable::build(std::move(commands));
  ASSERT_TRUE(table);
  // `note` and `fast` are left out on purpose, to arrive empty. `after` is the largest u64 and the
  // channel's id the largest u32, so a conversion through a narrower or signed type would show in
  // the reply.
  const char* arguments = R"({"port":8080,"after":18446744073709551615,"paths":["a","b"],
      "word":"two","channel":"__CHANNEL__:4294967295","record":{"k":[1]},"anything":null})";
  ReplyBox box;
  shell::NullApp app{shell::ShellSettings{}};
  // The page passed here is the one whose messages app.received() lists further down.
  table->dispatch(
      make_call("echo_values", json(arguments), &app, box.reply(), shell::WebView(app.page())));
  // A call that came from no page has no channels.
  table->dispatch(make_call("echo_values", json(arguments), &app, box.reply()));

  auto replies = box.replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].value.ok);
  // Compared as text, so the order of the members counts too. `raw` is false because the payload
  // was JSON, which the raw-body reader hands on as an empty optional and not as an error.
  EXPECT_EQ(replies[0].value.text,
            R"({"note":null,"port":8080,"after":18446744073709551615,"paths":["a","b"],)"
            R"("word":"two","fast":null,"channel":4294967295,"record":{"k":[1]},)"
            R"("anything":null,"raw":false})");
  // The reference itself is well formed, so the refusal speaks of a channel that is gone and not
  // of an invalid value.
  EXPECT_EQ(replies[1].value.text,
            "invalid args `channel` for command `echo_values`: The channel __CHANNEL__:4294967295 "
            "is gone.");
  auto received = app.received();
  // One message from two calls: the second was refused while its arguments were read, and its body
  // never sent anything.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].kind, shell::PageMessage::Kind::Channel);
  EXPECT_EQ(received[0].channel, 4294967295u);
  EXPECT_EQ(received[0].payload, "through the channel");
}

}  // namespace
}  // namespace quorvel::app

// When and how commands answer: synchronous ones before the dispatch returns,
// asynchronous ones from their task and in the order their bodies finish;
// body results, body errors and faults inside a body.
#include "app/dispatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/json_record.h"
#include "base/log.h"
#include "base/panic_log.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "reply_box.h"
#include "testing/temp_dir.h"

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

shell::Payload json(const char* text) { return Json::parse(text); }

// Nothing waits between the dispatch and the first check, so the reply has to be in the box when
// the call returns. The thread id makes the same point a second way: the body answered on the
// caller's own thread.
TEST(Dispatch, SynchronousCommandIsAnsweredBeforeDispatchReturns) {
  ReplyBox box;
  shell::NullApp app{shell::ShellSettings{}};
  ASSERT_TRUE(dispatch_command(
      make_call("pr_autofix_state", json(R"({"sessionId":"s"})"), &app, box.reply())));
  // A hard assertion, because the lines below index replies()[0] and an empty list would be read
  // out of range.
  ASSERT_EQ(box.count(), 1u);
  EXPECT_EQ(box.replies()[0].value.text, "null");
  EXPECT_EQ(box.replies()[0].thread, std::this_thread::get_id());
}

// An asynchronous command whose body waits until the test lets it go.
Result<CommandTable> gated_table(std::shared_future<void> gate) {
  // The body holds its own copy of the shared future, so it can still wait on the gate after this
  // function has returned. The ten-second limit turns a gate that stays shut into a failure reply
  // instead of a task that hangs.
  std::vector<Command> commands;
  commands.push_back(make_command(
      "gated_probe", CommandKind::kAsynchronous,
      [gate](std::string name) -> Result<Json> {
        if (gate.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
          return fail("the gate never opened");
        }
        return Json(name);
      },
      arg::text("name")));
  return CommandTable::build(std::move(commands));
}

// Private asynchronous probes, one reading an argument and one reading none;
// each answers with its own name.
Result<CommandTable> probe_table() {
  std::vector<Command> commands;
  commands.push_back(make_command(
      "path_probe", CommandKind::kAsynchronous,
      [](std::string) -> Result<Json> { return Json("path_probe"); }, arg::text("path")));
  commands.push_back(make_command("bare_probe", CommandKind::kAsynchronous,
                                  []() -> Result<Json> { return Json("bare_probe"); }));
  return CommandTable::build(std::move(commands));
}

TEST(Dispatch, AsynchronousCommandIsAnsweredFromItsTaskAfterDispatchReturns) {
  std::promise<void> open;
  // share() yields a copyable future, which the command's lambda captures by value. The promise
  // stays in the test, so only the test decides when the body may go on.
  auto table = gated_table(open.get_future().share());
  ASSERT_TRUE(table);
  ReplyBox box;
  shell::NullApp app{shell::ShellSettings{}};
  ASSERT_TRUE(
      table->dispatch(make_call("gated_probe", json(R"({"name":"n"})"), &app, box.reply())));
  // This is no race with the task: the body cannot return before set_value() below, so zero
  // replies is certain here however fast the task starts.
  EXPECT_EQ(box.count(), 0u);
  open.set_value();
  ASSERT_TRUE(box.wait_for(1));
  // Replies carry JSON text, so the one-letter string n arrives as three characters, quotes
  // included.
  EXPECT_EQ(box.replies()[0].value.text, R"("n")");
  EXPECT_NE(box.replies()[0].thread, std::this_thread::get_id());

  // Asynchronous commands with and without arguments, the same way.
  auto probes = probe_table();
  ASSERT_TRUE(probes);
  // Both probes get the same arguments. path_probe reads "path", while bare_probe declares no
  // argument and must answer although one was sent. A fresh box for each name keeps replies()[0]
  // from being an earlier probe's answer.
  for (const char* name : {"path_probe", "bare_probe"}) {
    ReplyBox probe_box;
    ASSERT_TRUE(
        probes->dispatch(make_call(name, json(R"({"path":"/"})"), &app, probe_box.reply())));
    ASSERT_TRUE(probe_box.wait_for(1)) << name;
    EXPECT_EQ(probe_box.replies()[0].value.text, std::string("\"") + name + "\"");
    EXPECT_NE(probe_box.replies()[0].thread, std::this_thread::get_id()) << name;
  }
}

// With a null app the asynchronous command still has to answer, and before dispatch returns: the
// count is asserted without a wait. The dispatch itself reports true, and the reply is the same
// sentence a fault inside a body gives.
TEST(Dispatch, AsynchronousCommandWithoutApplicationIsAnsweredNotDropped) {
  auto probes = probe_table();
  ASSERT_TRUE(probes);
  ReplyBox box;
  ASSERT_TRUE(
      probes->dispatch(make_call("path_probe", json(R"({"path":"/"})"), nullptr, box.reply())));
  ASSERT_EQ(box.count(), 1u);
  EXPECT_EQ(box.replies()[0].value.text, "An internal error stopped path_probe.");
}

TEST(Dispatch, AsynchronousRepliesArriveInTheOrderTheBodiesFinish) {
  // The order is forced by a handshake and not by sleeping. The first body blocks on second_done,
  // and the promise is set only once the box holds a reply, which can then only be the second's.
  // Releasing the first afterwards makes it reply number two. Both bodies must be able to run at
  // the same time; were they run one after the other, the first would time out after ten seconds
  // and answer with its failure.
  std::promise<void> second_answered;
  std::shared_future<void> second_done = second_answered.get_future().share();
  std::vector<Command> commands;
  commands.push_back(make_command(
      "wait_or_go", CommandKind::kAsynchronous,
      [second_done](std::string name) -> Result<Json> {
        if (name == "first" &&
            second_done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
          return fail("the second call was never answered");
        }
        return Json(name);
      },
      arg::text("name")));
  auto table = CommandTable::build(std::move(commands));
  ASSERT_TRUE(table);

  ReplyBox box;
  shell::NullApp app{shell::ShellSettings{}};
  ASSERT_TRUE(table->dispatch(
      make_call("wait_or_go", json(R"({"name":"first"})"), &app, box.reply("first"))));
  ASSERT_TRUE(table->dispatch(
      make_call("wait_or_go", json(R"({"name":"second"})"), &app, box.reply("second"))));
  ASSERT_TRUE(box.wait_for(1));
  second_answered.set_value();
  ASSERT_TRUE(box.wait_for(2));
  // The tag given to box.reply() travels with each answer, so the list shows which call was
  // answered first even though both calls name the same command.
  auto replies = box.replies();
  EXPECT_EQ(replies[0].tag, "second");
  EXPECT_EQ(replies[0].value.text, R"("second")");
  EXPECT_EQ(replies[1].tag, "first");
  EXPECT_EQ(replies[1].value.text, R"("first")");
}

// Bodies of both kinds: what they return is what the page receives.
Result<CommandTable> body_table(CommandKind kind) {
  // One body serves several tests, with the "mode" argument choosing the outcome. A mode without a
  // branch of its own, such as "throw-something-else", falls through to the last line and throws
  // an int, which no handler for std::exception can catch.
  std::vector<Command> commands;
  commands.push_back(make_command(
      "body_probe", kind,
      [](std::string mode) -> Result<Json> {
        // The keys are deliberately out of alphabetical order: the expected text {"b":1,"a":"x"}
        // fails if anything on the way sorts them.
        if (mode == "value") return Json{{"b", 1}, {"a", "x"}};
        if (mode == "nothing") return Json(nullptr);
        if (mode == "refuse")
          return fail(Error::with_cause("This task has no notes", Error::message("cause")));
        // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte. The reply is
        // expected to hold U+FFFD in its place, the bytes EF BF BD, and still to count as a
        // success.
        if (mode == "bad-utf8") return Json(std::string("caf\xC3"));
        if (mode == "throw") throw std::runtime_error("index out of bounds");
        throw 7;
      },
      arg::text("mode")));
  return CommandTable::build(std::move(commands));
}

TEST(Dispatch, RepliesWithTheBodysResultOrItsSentenceUnchanged) {
  struct Case {
    const char* mode;
    bool ok;
    const char* text;
  };
  // For "refuse" the body's error has a cause, yet the expected text is the outermost sentence
  // alone. The throwing modes are left to the fault test below.
  const Case cases[] = {
      {"value", true, R"({"b":1,"a":"x"})"},
      {"nothing", true, "null"},
      {"refuse", false, "This task has no notes"},
      {"bad-utf8", true, "\"caf\xEF\xBF\xBD\""},
  };
  shell::NullApp app{shell::ShellSettings{}};
  for (CommandKind kind : {CommandKind::kSynchronous, CommandKind::kAsynchronous}) {
    auto table = body_table(kind);
    ASSERT_TRUE(table);
    for (const auto& c : cases) {
      ReplyBox box;
      std::string arguments = std::string(R"({"mode":")") + c.mode + "\"}";
      table->dispatch(make_call("body_probe", Json::parse(arguments), &app, box.reply()));
      // Waiting for one reply suits both kinds: a synchronous command has answered already, an
      // asynchronous one may still be running.
      ASSERT_TRUE(box.wait_for(1)) << c.mode;
      EXPECT_EQ(box.replies()[0].value.ok, c.ok) << c.mode;
      EXPECT_EQ(box.replies()[0].value.text, c.text) << c.mode;
    }
  }
}

// The page gets one fixed sentence naming the command, whatever was thrown; what the exception
// said is looked for in the log only.
TEST(Dispatch, AFaultInsideABodyIsAnsweredAndLogged) {
  quorvel::testing::TempDir logs;
  ASSERT_TRUE(log::init_logging(logs.path()));
  shell::NullApp app{shell::ShellSettings{}};
  for (CommandKind kind : {CommandKind::kSynchronous, CommandKind::kAsynchronous}) {
    auto table = body_table(kind);
    ASSERT_TRUE(table);
    for (const char* mode : {"throw", "throw-something-else"}) {
      ReplyBox box;
      std::string arguments = std::string(R"({"mode":")") + mode + "\"}";
      table->dispatch(make_call("body_probe", Json::parse(arguments), &app, box.reply()));
      ASSERT_TRUE(box.wait_for(1)) << mode;
      EXPECT_FALSE(box.replies()[0].value.ok);
      EXPECT_EQ(box.replies()[0].value.text, "An internal error stopped body_probe.");
    }
  }
  // Flush first, so that lines still buffered are in the file when it is read, and ask for the
  // path while logging is still running.
  log::flush();
  std::string log_text = quorvel::testing::read_file(log::log_file_path());
  log::shutdown();
  EXPECT_NE(log_text.find("[qib_lib][ERROR] [dispatch] body_probe stopped by an internal fault: "
                          "index out of bounds"),
            std::string::npos)
      << log_text;
  EXPECT_NE(log_text.find("[qib_lib][ERROR] [dispatch] body_probe stopped by an internal fault: "
                          "an exception that is not a std::exception"),
            std::string::npos)
      << log_text;
}

// A record a body may return; it reaches the page through its own writer.
struct Note {
  std::string title;
  std::optional<std::uint32_t> pages;
};
// The empty tag parameter carries the type Note, so argument-dependent lookup also searches Note's
// namespace for this overload. Keep the two together when moving either.
constexpr auto json_schema(json::For<Note>) {
  return json::record<Note>("Note", json::required("title", &Note::title),
                            json::optional("pages", &Note::pages));
}

TEST(Dispatch, TypedResultsAreWrittenOnceAsTheirWriterWritesThem) {
  // Three return types go through the same table: a record with a schema, Result<void>, which is
  // expected as null, and a plain vector that is not wrapped in a Result. The broken byte in the
  // note's title must be replaced here too, just as it is in a Json result.
  std::vector<Command> commands;
  commands.push_back(make_command("note_probe", CommandKind::kSynchronous, []() -> Result<Note> {
    return Note{"caf\xC3", 3};
  }));
  commands.push_back(
      make_command("void_probe", CommandKind::kSynchronous, []() -> Result<void> { return ok(); }));
  commands.push_back(make_command("plain_probe", CommandKind::kSynchronous, [] {
    return std::vector<std::string>{"a", "b"};
  }));
  auto table = CommandTable::build(std::move(commands));
  ASSERT_TRUE(table);
  const std::pair<const char*, const char*> cases[] = {
      {"note_probe", "{\"title\":\"caf\xEF\xBF\xBD\",\"pages\":3}"},
      {"void_probe", "null"},
      {"plain_probe", R"(["a","b"])"},
  };
  for (const auto& [name, text] : cases) {
    ReplyBox box;
    ASSERT_TRUE(table->dispatch(make_call(name, json("{}"), nullptr, box.reply())));
    ASSERT_EQ(box.count(), 1u) << name;
    EXPECT_TRUE(box.replies()[0].value.ok) << name;
    EXPECT_EQ(box.replies()[0].value.text, text) << name;
  }
}

TEST(Dispatch, AFailedBodyIsLoggedWholeOnceAndShowsTheTextItsStyleNames) {
  quorvel::testing::TempDir logs;
  ASSERT_TRUE(log::init_logging(logs.path()));
  // Three layers of error: the sentence for the user, "disk full", and errno 28, which Linux words
  // as "No space left on device". Both commands share this body, so their replies can differ only
  // through the error style each is registered with.
  const auto body = []() -> Result<Json> {
    return fail(Error::with_cause("could not write settings file",
                                  Error::with_cause("disk full", Error::from_errno(28))));
  };
  std::vector<Command> commands;
  commands.push_back(make_command("outermost_probe", CommandKind::kSynchronous, body));
  commands.push_back(make_command(
      "causes_probe", {CommandKind::kAsynchronous, command::ErrorText::kWithCauses}, body));
  auto table = CommandTable::build(std::move(commands));
  ASSERT_TRUE(table);
  shell::NullApp app{shell::ShellSettings{}};
  const std::string chain =
      "could not write settings file: disk full: No space left on device (os error 28)";
  const std::pair<const char*, std::string> cases[] = {
      {"outermost_probe", "could not write settings file"},
      {"causes_probe", chain},
  };
  for (const auto& [name, text] : cases) {
    ReplyBox box;
    ASSERT_TRUE(table->dispatch(make_call(name, json("{}"), &app, box.reply())));
    ASSERT_TRUE(box.wait_for(1)) << name;
    EXPECT_FALSE(box.replies()[0].value.ok) << name;
    EXPECT_EQ(box.replies()[0].value.text, text) << name;
  }
  log::flush();
  std::string log_text = quorvel::testing::read_file(log::log_file_path());
  log::shutdown();
  for (const auto& [name, text] : cases) {
    const std::string line = fmt::format("[WARN] [dispatch] {} failed: {}", name, chain);
    // The full chain is expected in the log for both commands, also for the one whose reply shows
    // the outermost sentence only. The second search starts one character past the first hit. If
    // there was no hit, npos + 1 wraps to 0 and that search finds nothing either, so a missing
    // line is not also reported as a duplicate.
    const auto first = log_text.find(line);
    EXPECT_NE(first, std::string::npos) << log_text;
    EXPECT_EQ(log_text.find(line, first + 1), std::string::npos) << "logged twice: " << name;
  }
}

// The hook below captures nothing, so its count lives at namespace scope. It is atomic because an
// asynchronous body faults on a thread other than the test's.
std::atomic<int> g_recorded_faults{0};

// Each kind runs one faulting and one ordinary body, so two kinds give a count of 2, and a fault
// recorded twice would give more. The hook is process-wide, hence the previous one is put back
// before the count is checked.
TEST(Dispatch, AFaultIsRecordedAsAPanicOncePerFault) {
  const PanicHook before = current_panic_hook();
  set_panic_hook([](const PanicInfo&) { g_recorded_faults.fetch_add(1); });
  shell::NullApp app{shell::ShellSettings{}};
  for (CommandKind kind : {CommandKind::kSynchronous, CommandKind::kAsynchronous}) {
    auto table = body_table(kind);
    ASSERT_TRUE(table);
    for (const char* mode : {"throw", "value"}) {
      ReplyBox box;
      std::string arguments = std::string(R"({"mode":")") + mode + "\"}";
      table->dispatch(make_call("body_probe", Json::parse(arguments), &app, box.reply()));
      ASSERT_TRUE(box.wait_for(1)) << mode;
    }
  }
  set_panic_hook(before);
  EXPECT_EQ(g_recorded_faults.load(), 2);
}

// The two equal names differ in kind and argument and have another command between them, so
// neither a difference in signature nor the distance may hide the clash.
TEST(CommandTableBuild, RefusesANameRegisteredTwice) {
  auto body = [](std::string) -> Result<Json> { return Json(nullptr); };
  std::vector<Command> commands;
  commands.push_back(make_command("same_name", CommandKind::kSynchronous, body, arg::text("a")));
  commands.push_back(make_command("other_name", CommandKind::kSynchronous, body, arg::text("a")));
  commands.push_back(make_command("same_name", CommandKind::kAsynchronous, body, arg::text("b")));
  auto table = CommandTable::build(std::move(commands));
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().text(), "the command same_name is registered twice");
}

}  // namespace
}  // namespace quorvel::app

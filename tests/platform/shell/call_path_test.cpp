// The shell's call path through the in-process shell: replies, refusals,
// faults, events, channels, windows and the run events.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "platform/shell/null/null_app.h"
#include "testing/temp_dir.h"

namespace quorvel::shell {
namespace {

using namespace std::chrono_literals;

// Commands of a small fake program.
//   echo      answers its arguments at once
//   later     answers its "value" from a worker task
//   throws    throws on the main thread
//   throws_in_task  throws inside its worker task
//   forgets   returns without answering
//   stream    sends its "onData" channel two messages, then answers
bool fake_dispatch(CommandCall&& call) {
  // A payload that holds something other than Json leaves args as a null Json instead of throwing
  // from std::get.
  const Json args =
      std::holds_alternative<Json>(call.payload) ? std::get<Json>(call.payload) : Json();
  // Names are compared exactly, including case and trailing spaces, so "Echo" and "echo " fall
  // through to the final return false.
  if (call.name == "echo") {
    call.reply.ok(args);
  } else if (call.name == "later") {
    // The task may start after this function has returned, so it owns the reply by move and holds
    // its own copy of args.
    call.app->spawn([reply = std::move(call.reply), args]() mutable { reply.ok(args["value"]); });
  } else if (call.name == "throws") {
    throw std::runtime_error("boom");
  } else if (call.name == "throws_in_task") {
    // The body never touches the reply, so the closure still owns it, unanswered, when the
    // exception leaves the task.
    call.app->spawn(
        [reply = std::move(call.reply)]() mutable { throw std::runtime_error("boom"); });
  } else if (call.name == "throws_holding_reply") {
    call.app->spawn([reply = std::move(call.reply)]() mutable {
      // Moving the reply into a local means that unwinding destroys it before the exception leaves
      // the lambda. The caller must still get the fault sentence and not the one for a forgotten
      // reply.
      Reply mine = std::move(reply);
      throw std::logic_error("boom");
    });
  } else if (call.name == "forgets") {
  } else if (call.name == "stream") {
    auto channel = call.webview.channel(args.value("onData", ""));
    if (!channel) {
      // A refused channel still counts as a handled command: the return value tells whether the
      // name was known, not whether the work succeeded.
      call.reply.error(channel.error().text());
      return true;
    }
    auto first = channel->send(Json{{"n", 1}});
    auto second = channel->send_bytes("\x01\x02");
    // The answer is true only if both sends succeeded, which lets a test check the sends through
    // the reply text alone.
    call.reply.ok(first.has_value() && second.has_value());
  } else {
    // False makes the shell answer for itself, as in "Command Echo not found".
    return false;
  }
  return true;
}

// Shared starting point for the tests, which replace single hooks before handing the settings to a
// NullApp.
ShellSettings fake_settings() {
  ShellSettings settings;
  settings.command_handler = fake_dispatch;
  settings.check_plugin_invocation = [](std::string_view name, std::string_view window,
                                        bool local) {
    // All three conditions must hold. For example, plugin:window|title from the local main window
    // passes, while plugin:window|set_title is refused even there.
    return local && window == "main" && name != "plugin:window|set_title";
  };
  settings.opener_url_allowed = [](std::string_view url) { return url.starts_with("https://"); };
  return settings;
}

TEST(ReplyTest, AnswersOnceAndNeverLeavesTheCallerWaiting) {
  std::vector<ReplyValue> answers;
  // The sink writes to answers by reference, so answers has to be declared first and outlive each
  // Reply below, including those that answer from their destructor.
  auto sink = [&](ReplyValue value) { answers.push_back(std::move(value)); };
  {
    Reply reply("cmd", sink);
    reply.ok(Json{{"a", 1}});
    // The first answer settles the reply, so this one is dropped; otherwise the count below would
    // be five.
    reply.error("too late");
    EXPECT_FALSE(reply.pending());
  }
  {
    Reply reply("cmd", sink);
    // Leaving the block destroys both handles, but only moved still owes an answer, so exactly one
    // kNoReplyError is recorded.
    Reply moved = std::move(reply);  // the moved-from handle answers nothing
  }
  try {
    // Here the destructor runs during unwinding, and the reply then reports an internal error
    // instead of kNoReplyError.
    Reply reply("cmd", sink);
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  {
    Reply reply("cmd", sink);
    reply.ok(Json("\xff bad utf-8"));  // never throws on bytes that are not UTF-8
  }
  // An assertion and not an expectation, because the lines below index up to answers[3].
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].text, R"({"a":1})");
  EXPECT_EQ(answers[1].text, kNoReplyError);
  EXPECT_EQ(answers[2].text, "An internal error stopped cmd.");
  // The single invalid byte FF comes back as U+FFFD, which is EF BF BD in UTF-8, inside a quoted
  // JSON string.
  EXPECT_EQ(answers[3].text, "\"\xEF\xBF\xBD bad utf-8\"");
}

TEST(CallPathTest, AnswersCommandsAndTheShellsOwnErrors) {
  NullApp app(fake_settings());
  struct Case {
    std::string name;
    Json args;
    bool ok;
    std::string text;
  };
  // Each row gives a call and its exact reply: JSON text on success, a plain sentence on failure.
  // The normalize row passes a length of 4 because a string built from the bare literal would end
  // at the NUL and lose the "b".
  const Case cases[] = {
      {"echo", Json{{"x", 1}}, true, R"({"x":1})"},
      {"later", Json{{"value", "done"}}, true, R"("done")"},
      {"forgets", Json::object(), false, std::string(kNoReplyError)},
      {"Echo", Json::object(), false, "Command Echo not found"},
      {"echo ", Json::object(), false, "Command echo  not found"},
      {"throws", Json::object(), false, "An internal error stopped throws."},
      {"throws_in_task", Json::object(), false, "An internal error stopped throws_in_task."},
      {"throws_holding_reply", Json::object(), false,
       "An internal error stopped throws_holding_reply."},
      {"plugin:window|set_title", Json::object(), false,
       "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:tray|new", Json::object(), false,
       "plugin:tray|new is not available on this system."},
      {"plugin:app|version", Json::object(), true, R"("1.0.20")"},
      {"plugin:window|is_visible", Json{{"label", "main"}}, true, "true"},
      {"plugin:window|title", Json::object(), true, R"("quorvel")"},
      {"plugin:window|is_visible", Json{{"label", "other"}}, false,
       "There is no window labelled other."},
      {"plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}}, false,
       "Not allowed to open url file:///etc/passwd"},
      {"plugin:event|listen", Json{{"event", "bad name"}}, false,
       "Event name `bad name` is not valid: only letters, digits, \"-\", \"/\", \":\" and \"_\" "
       "are allowed."},
      // Plugin arguments of the wrong type are the readers' sentences, never a fault.
      {"plugin:event|emit", Json{{"event", 5}}, false,
       "invalid args `event` for command `emit`: invalid type: integer `5`, expected a string"},
      {"plugin:event|emit_to", Json{{"event", "e"}, {"target", Json{{"label", true}}}}, false,
       "invalid args `label` for command `emit_to`: invalid type: boolean `true`, expected a "
       "string"},
      {"plugin:window|title", Json{{"label", Json::array()}}, false,
       "invalid args `label` for command `title`: invalid type: sequence, expected a string"},
      {"plugin:path|basename", Json::object(), false, "command basename missing required key path"},
      {"plugin:path|basename", Json{{"path", "/a/b.txt"}, {"ext", 1}}, false,
       "invalid args `ext` for command `basename`: invalid type: integer `1`, expected a string"},
      {"plugin:path|basename", Json{{"path", "/a/b.txt"}, {"ext", ".txt"}}, true, R"("b")"},
      {"plugin:path|join", Json{{"paths", Json{"/a", 2}}}, false,
       "invalid args `paths` for command `join`: invalid type: integer `2`, expected a string"},
      {"plugin:path|join", Json{{"paths", Json{"/a", "b/../c"}}}, true, R"("/a/c")"},
      {"plugin:path|normalize", Json{{"path", std::string("/a\0b", 4)}}, false,
       "invalid args `path` for command `normalize`: invalid value: a text holding a NUL "
       "character, "
       "expected one without"},
      {"plugin:resources|close", Json{{"rid", -1}}, false,
       "invalid args `rid` for command `close`: invalid value: integer `-1`, expected u32"},
      {"plugin:clipboard-manager|write_text", Json{{"text", 3}}, false,
       "invalid args `text` for command `write_text`: invalid type: integer `3`, expected a "
       "string"},
      {"plugin:opener|open_url", Json::object(), false,
       "command open_url missing required key url"},
  };
  for (const auto& c : cases) {
    // Waits for the reply even when a worker task produces it, as with "later".
    ReplyValue reply = app.invoke_sync(c.name, c.args);
    EXPECT_EQ(reply.ok, c.ok) << c.name;
    EXPECT_EQ(reply.text, c.text) << c.name;
  }
}

TEST(CallPathTest, FaultsAreLogged) {
  // Declared before the app and the log are started, so the directory is removed last, after the
  // log has been shut down.
  testing::TempDir dir;
  ASSERT_TRUE(log::init_logging(dir.path()));
  {
    NullApp app(fake_settings());
    app.invoke_sync("throws_in_task");
  }
  // The lines must reach the file before it is read, and the path is asked for while logging is
  // still running.
  log::flush();
  std::string text = testing::read_file(log::log_file_path());
  log::shutdown();
  // The exception's own text, "boom", goes to the log; the caller's reply names only the command.
  EXPECT_NE(text.find("[ERROR] [panic] command throws_in_task faulted: boom"), std::string::npos)
      << text;
}

TEST(CallPathTest, RefusesEveryCallFromOutsideTheApplicationsPage) {
  std::atomic<int> handled{0};
  ShellSettings settings = fake_settings();
  settings.command_handler = [&](CommandCall&& call) {
    ++handled;
    call.reply.ok(nullptr);
    return true;
  };
  // Allows everything, so the refusals below have to come from the shell's own check and not from
  // this hook.
  settings.check_plugin_invocation = [](auto, auto, bool) { return true; };
  NullApp app(std::move(settings));
  // Each pair breaks one condition only: the right window with a page that is not local, then a
  // local page in the wrong window.
  for (auto [window, local] : {std::pair{"main", false}, std::pair{"other", true}}) {
    for (std::string name : {"send_msg", "plugin:app|version"}) {
      auto reply = app.invoke_from(name, Json::object(), window, local).get();
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.text, "Command " + name + " not allowed by ACL");
    }
  }
  // The command handler must not run at all for a refused call; the accepted call that follows
  // shows that the counter does work.
  EXPECT_EQ(handled.load(), 0);
  EXPECT_TRUE(app.invoke_sync("send_msg").ok);
  EXPECT_EQ(handled.load(), 1);
}

TEST(EventsTest, PageEmitsNeverReachInternalListeners) {
  NullApp app(fake_settings());
  std::vector<Json> heard;
  app.listen("sandbox_link_dropped", [&](const Json& payload) { heard.push_back(payload); });

  // The page's emit succeeds and is recorded as an event, yet the listener registered above stays
  // silent.
  auto reply = app.invoke_sync("plugin:event|emit",
                               Json{{"event", "sandbox_link_dropped"}, {"payload", "s1"}});
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_TRUE(heard.empty());
  ASSERT_EQ(app.events().size(), 1u);  // other pages still hear it

  // An emit from the core reaches both sides: heard grows to one and events to two.
  ASSERT_TRUE(app.emit("sandbox_link_dropped", "s2"));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], "s2");
  ASSERT_TRUE(app.emit_internal("sandbox_link_dropped", "s3"));
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_EQ(app.events().size(), 2u);  // an internal emit stays in the core
}

TEST(EventsTest, InvalidNamesAreRefusedAndNothingIsSent) {
  NullApp app(fake_settings());
  const std::pair<std::string_view, bool> names[] = {
      {"window_presentation", true},
      {"a-b/c:d_e9", true},
      {"", false},
      {"a b", false},
      {"a.b", false},
      {"é", false},
      {"x\"y", false},
      {"<script>", false},
  };
  for (auto [name, valid] : names) {
    EXPECT_EQ(is_valid_event_name(name), valid) << name;
    // The predicate and emit must agree on each name, so a change to one without the other fails
    // here.
    EXPECT_EQ(app.emit(name, nullptr).has_value(), valid) << name;
  }
  // Two of the eight names are valid, so two events went out and the refused ones left no trace.
  EXPECT_EQ(app.events().size(), 2u);
}

TEST(ChannelTest, MessagesArriveInOrderUntilThePageMovesOn) {
  NullApp app(fake_settings());
  // The number after the prefix becomes the channel id, checked as 7 on the received message.
  auto reply = app.invoke_sync("stream", Json{{"onData", "__CHANNEL__:7"}});
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text, "true");
  auto received = app.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].kind, PageMessage::Kind::Channel);
  EXPECT_EQ(received[0].channel, 7u);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(received[0].payload, (Json{{"n", 1}}));
  EXPECT_EQ(received[1].kind, PageMessage::Kind::ChannelBytes);
  EXPECT_EQ(received[1].bytes, "\x01\x02");

  auto channel = WebView(app.page()).channel("__CHANNEL__:8");
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->send(1));
  // The handle outlives the page it was opened for, and from here its sends return an error that
  // names the channel.
  app.navigate();
  auto gone = channel->send(2);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "The channel __CHANNEL__:8 is gone.");

  // Opened after the navigation, so the failing send below is due to the drop call for id 9 alone.
  auto dropped = WebView(app.page()).channel("__CHANNEL__:9");
  ASSERT_TRUE(app.invoke_sync("plugin:__CHANNEL__|drop", Json{{"id", 9}}).ok);
  EXPECT_FALSE(dropped->send_bytes("x"));

  // In turn: no digits, a non-digit, the prefix in the wrong case, and a number that would fit in
  // 64 bits but is beyond the accepted range.
  for (std::string_view bad :
       {"__CHANNEL__:", "__CHANNEL__:x", "__channel__:1", "__CHANNEL__:99999999999"}) {
    EXPECT_FALSE(parse_channel_id(bad)) << bad;
  }
}

TEST(WindowTest, OperationsFromWorkersRunOnTheMainThread) {
  NullApp app(fake_settings());
  auto window = app.window("main");
  ASSERT_TRUE(window);
  EXPECT_FALSE(app.window("other"));
  // Written and read on the main thread only, so it needs no lock. A default id means that the
  // worker's last call has not run yet.
  std::thread::id ran_on;
  std::thread worker([&] {
    ASSERT_TRUE(window->hide());
    auto visible = window->is_visible();
    ASSERT_TRUE(visible);
    EXPECT_FALSE(*visible);
    EXPECT_EQ(window->occluded(), std::optional<bool>(true));
    app.call_on_main([&] { ran_on = std::this_thread::get_id(); });
  });
  // The main thread has to keep pumping while the worker waits for its results; joining first
  // would leave both waiting for each other.
  ASSERT_TRUE(testing::wait_until([&] {
    app.pump(1ms);
    return ran_on != std::thread::id();
  }));
  worker.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(app.main_window().state.visible);
}

TEST(RunEventsTest, ExitReopenAndCloseReachTheirHandlers) {
  std::vector<std::string> seen;
  ShellSettings settings = fake_settings();
  settings.run_event_handler = [&](App& app, const RunEvent& event) {
    // Anything that is not an ExitRequested is read as a Reopen, and std::get would throw on
    // another kind of event.
    if (auto* exit = std::get_if<ExitRequested>(&event)) {
      seen.push_back("exit " + std::to_string(exit->code) +
                     (app.restart_requested() ? " restart" : ""));
    } else {
      seen.push_back(std::get<Reopen>(event).has_visible_windows ? "reopen visible"
                                                                 : "reopen hidden");
    }
  };
  settings.window_event_handler = [&](App&, Window& window, const WindowEvent& event) {
    // The event carries a pointer, so the handler changes the close that is being decided, and
    // close_requested then returns false.
    std::get<CloseRequested*>(event)->prevent_close();
    EXPECT_TRUE(window.hide());
  };
  NullApp app(std::move(settings));
  app.reopen();
  Window main = *app.window("main");
  EXPECT_FALSE(app.close_requested(main));
  // The close handler has hidden the window by now, so this reopen is recorded as "reopen hidden"
  // where the first was "reopen visible".
  app.reopen();
  app.request_restart();
  app.request_exit(3);  // a second request while exiting is ignored
  // The restart request came first, so its code 0 is returned and the later 3 appears neither here
  // nor in seen.
  auto code = app.run();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"reopen visible", "reopen hidden", "exit 0 restart"}));

  // After the loop, work for the main thread is refused rather than left waiting.
  std::thread worker([&] { EXPECT_FALSE(main.show()); });
  worker.join();
}

TEST(RunEventsTest, SetupErrorsStopTheRun) {
  ShellSettings settings = fake_settings();
  // The failure comes back as the result of run with its text unchanged.
  settings.setup = [](App&) -> Result<void> { return fail("no attachments folder"); };
  NullApp app(std::move(settings));
  auto code = app.run();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().text(), "no attachments folder");
}

}  // namespace
}  // namespace quorvel::shell

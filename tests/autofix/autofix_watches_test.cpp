// Autofix watches with a scripted session, pull request and send, on a
// runtime whose clock only moves when the test moves it: the rounds and
// their back-off, the stops, the refusals, and "autofix.json".
#include "autofix/autofix_watches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "testing/temp_dir.h"

namespace quorvel::autofix {
namespace {

using namespace std::chrono_literals;

struct Script {
  std::mutex mutex;
  store::SessionIndexItem session;
  bool session_exists = true;
  std::vector<projects::PullRequestDetail> pulls;
  std::optional<std::string> send_failure;
  std::optional<std::string> query_failure;
  std::vector<std::string> sent;
  std::vector<AutofixStatus> events;
  int queries = 0;
  // Run before a session is read and before an event is recorded, without
  // the lock (set before the watch starts).
  std::function<void()> on_find;
  std::function<void(const AutofixStatus&)> before_emit;
};

struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  runtime::Runtime runtime{runtime::RuntimeOptions{clock}};
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<AutofixWatches> watches;

  Fixture() {
    script->session.session_id = "s1";
    projects::PullRequestDetail pr;
    pr.number = 4;
    pr.title = "T";
    pr.state = "OPEN";
    pr.head_ref_oid = "h";
    pr.checks = {projects::PullRequestCheck{"ci", "failure", {}, {}, {}}};
    script->pulls = {pr};
    AutofixServices services;
    services.find_session =
        [s = script](const std::string&) -> Result<std::optional<store::SessionIndexItem>> {
      if (s->on_find) s->on_find();
      std::lock_guard lock(s->mutex);
      if (!s->session_exists) return std::optional<store::SessionIndexItem>();
      return std::optional(store::clone_session_item(s->session));
    };
    services.pull_requests =
        [s = script](const std::string&,
                     const std::string&) -> Result<std::vector<projects::PullRequestDetail>> {
      std::lock_guard lock(s->mutex);
      ++s->queries;
      if (s->query_failure) return fail(*s->query_failure);
      return s->pulls;
    };
    services.send = [s = script](const session::SendRequest& request) -> Result<void> {
      std::lock_guard lock(s->mutex);
      if (s->send_failure) return fail(*s->send_failure);
      s->sent.push_back(request.prompt);
      return ok();
    };
    services.emit = [s = script](const AutofixStatus& status) {
      if (s->before_emit) s->before_emit(status);
      std::lock_guard lock(s->mutex);
      s->events.push_back(status);
    };
    services.file_path = [path = dir.path() / "autofix.json"]() -> Result<std::filesystem::path> {
      return path;
    };
    watches = std::make_shared<AutofixWatches>(runtime, services);
  }
  ~Fixture() {
    watches->stop_all();
    runtime.shutdown();
  }

  // Waits (by the real clock) until the latest event's note is `note`.
  bool note_is(std::string_view note) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(script->mutex);
        if (!script->events.empty() &&
            script->events.back().note == std::optional<std::string>(note))
          return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::size_t events() {
    std::lock_guard lock(script->mutex);
    return script->events.size();
  }
  bool events_reach(std::size_t count) {
    for (int i = 0; i < 2000 && events() < count; ++i) std::this_thread::sleep_for(2ms);
    return events() >= count;
  }
  int queries() {
    std::lock_guard lock(script->mutex);
    return script->queries;
  }
  std::string file() { return testing::read_file(dir.path() / "autofix.json"); }
};

TEST(AutofixWatches, SendsNewsThenBacksOffWhileNothingHappens) {
  Fixture f;
  ASSERT_TRUE(f.watches->set_pr_autofix("s1", "/repo", "feature", 4, true));
  ASSERT_TRUE(f.note_is("Sent the session a failed check."));
  EXPECT_EQ(f.script->sent.size(), 1u);
  EXPECT_NE(f.file().find("\"h:ci\""), std::string::npos) << f.file();

  f.clock->advance(59s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.queries(), 1);
  f.clock->advance(1s);
  ASSERT_TRUE(f.note_is("Watching #4: nothing new."));
  // Quiet rounds double the pause: 120 s now.
  f.clock->advance(119s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.queries(), 2);
  const std::size_t told = f.events();
  f.clock->advance(1s);
  ASSERT_TRUE(f.events_reach(told + 1));
  EXPECT_EQ(f.queries(), 3);

  // A failed send keeps the news for the next round.
  {
    std::lock_guard lock(f.script->mutex);
    f.script->pulls[0].head_ref_oid = "h2";
    f.script->send_failure = "the session is busy";
  }
  f.clock->advance(240s);
  ASSERT_TRUE(f.note_is("Could not send the session the news: the session is busy"));
  {
    std::lock_guard lock(f.script->mutex);
    f.script->send_failure.reset();
  }
  f.clock->advance(480s);
  ASSERT_TRUE(f.note_is("Sent the session a failed check."));
  EXPECT_EQ(f.script->sent.size(), 2u);
}

TEST(AutofixWatches, StopsWhenThePullRequestIsMergedOrTheSessionGoes) {
  const struct {
    std::string_view state;
    bool archived;
    bool exists;
    std::string_view reason;
  } cases[] = {{"MERGED", false, true, "Stopped: the pull request was merged."},
               {"CLOSED", false, true, "Stopped: the pull request was closed."},
               {"OPEN", true, true, "The session was archived."},
               {"OPEN", false, false, "The session was deleted."}};
  for (const auto& c : cases) {
    Fixture f;
    f.script->pulls[0].state = c.state;
    f.script->session.archived = c.archived;
    ASSERT_TRUE(f.watches->set_pr_autofix("s1", "/repo", "feature", 4, true));
    // A deleted session is found on the round after the first one.
    if (!c.exists) {
      ASSERT_TRUE(f.note_is("Sent the session a failed check."));
      {
        std::lock_guard lock(f.script->mutex);
        f.script->session_exists = false;
      }
      f.clock->advance(60s);
    }
    ASSERT_TRUE(f.note_is(c.reason)) << c.reason;
    EXPECT_FALSE(f.script->events.back().enabled);
    for (int i = 0; i < 500 && f.watches->watch_state("s1"); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(f.watches->watch_state("s1"));
    EXPECT_EQ(f.file(), "{}");
  }
}

TEST(AutofixWatches, NotesWhatKeepsItFromLookingAndGoesOn) {
  const struct {
    std::optional<std::string> query_failure;
    std::uint64_t number;
    bool bypass;
    std::string_view note;
  } cases[] = {
      {"gh: Bad credentials", 4, false, "Could not read the pull request: gh: Bad credentials"},
      {std::nullopt, 5, false, "Pull request #5 was not found on feature."},
      {std::nullopt, 4, true, kBypassRefused},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.script->query_failure = c.query_failure;
    ASSERT_TRUE(f.watches->set_pr_autofix("s1", "/repo", "feature", c.number, true));
    if (c.bypass) {
      ASSERT_TRUE(f.note_is("Sent the session a failed check."));
      {
        std::lock_guard lock(f.script->mutex);
        f.script->session.permission_mode = store::PermissionMode::kBypassPermissions;
      }
      f.clock->advance(60s);
    }
    ASSERT_TRUE(f.note_is(c.note)) << c.note;
    EXPECT_TRUE(f.script->events.back().enabled);
    EXPECT_TRUE(f.watches->watch_state("s1"));
  }
}

TEST(AutofixWatches, TheLastStatusToldIsTheLatestEvenWhenTheFirstRoundEndsBeforeTheStartIsTold) {
  Fixture f;
  // The first round reads the session only once the start is about to tell
  // its status, and the start then waits for the round's note: that note
  // must still be the last thing told, not the older status without it.
  std::promise<void> telling;
  auto told = telling.get_future().share();
  std::atomic<int> finds{0};
  Script* script = f.script.get();
  script->on_find = [&finds, told] {
    if (++finds == 2) told.wait_for(2s);
  };
  script->before_emit = [script, &telling](const AutofixStatus& status) {
    if (!status.enabled || status.note) return;
    telling.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(script->mutex);
        if (!script->events.empty()) return;
      }
      std::this_thread::sleep_for(2ms);
    }
  };
  ASSERT_TRUE(f.watches->set_pr_autofix("s1", "/repo", "feature", 5, true));
  ASSERT_TRUE(f.note_is("Pull request #5 was not found on feature."));
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(script->mutex);
  EXPECT_EQ(script->events.back().note, "Pull request #5 was not found on feature.");
  EXPECT_TRUE(script->events.back().enabled);
  script->on_find = nullptr;
  script->before_emit = nullptr;
}

TEST(AutofixWatches, RefusesSessionsItMustNotWatch) {
  Fixture f;
  f.script->session.harness = events::HarnessKind::pi_sandbox();
  EXPECT_EQ(f.watches->set_pr_autofix("s1", "/r", "b", 4, true).error().text(), kLocalSessionsOnly);
  f.script->session.harness = events::HarnessKind::pi();
  f.script->session.permission_mode = store::PermissionMode::kBypassPermissions;
  EXPECT_EQ(f.watches->set_pr_autofix("s1", "/r", "b", 4, true).error().text(), kBypassRefused);
  f.script->session_exists = false;
  EXPECT_EQ(f.watches->set_pr_autofix("s1", "/r", "b", 4, true).error().text(), kNotInIndex);
  EXPECT_FALSE(f.watches->watch_state("s1"));
  EXPECT_EQ(f.queries(), 0);

  // Switching off a session without a watch still writes the file.
  auto off = f.watches->set_pr_autofix("s9", "/r", "b", 3, false);
  ASSERT_TRUE(off);
  EXPECT_EQ(autofix_status_json(*off).dump(),
            R"({"sessionId":"s9","number":3,"enabled":false,"note":null})");
  EXPECT_EQ(f.file(), "{}");
}

TEST(AutofixWatches, RestoresTheStoredWatchesUnlessTheFileHasAFault) {
  {
    Fixture f;
    testing::write_file(
        f.dir.path() / "autofix.json",
        write_autofix_file({{"s1", {4, "/repo", "feature", Seen{{"h:ci"}, {}, {}}}}}));
    f.watches->restore();
    ASSERT_TRUE(f.watches->watch_state("s1"));
    // What was said before the restart is not said again.
    ASSERT_TRUE(f.note_is("Watching #4: nothing new."));
    EXPECT_TRUE(f.script->sent.empty());
  }
  Fixture f;
  testing::write_file(f.dir.path() / "autofix.json",
                      R"({"s1":{"number":4,"cwd":"/r","branch":"b"},"s2":{"number":1}})");
  f.watches->restore();
  EXPECT_FALSE(f.watches->watch_state("s1"));
  EXPECT_EQ(f.queries(), 0);
}

TEST(AutofixFile, WritesItsLayoutAndRefusesAnyFault) {
  std::map<std::string, Stored> watches = {{"b", {2, "/r", "x", Seen{{"h:ci"}, {}, {}}}},
                                           {"a", {1, "/r", "y", {}}}};
  const std::string text = write_autofix_file(watches);
  EXPECT_EQ(text,
            "{\n  \"a\": {\n    \"number\": 1,\n    \"cwd\": \"/r\",\n    \"branch\": \"y\",\n    "
            "\"seen\": null\n  },\n"
            "  \"b\": {\n    \"number\": 2,\n    \"cwd\": \"/r\",\n    \"branch\": \"x\",\n    "
            "\"seen\": {\n"
            "      \"failing\": [\n        \"h:ci\"\n      ],\n      \"comments\": [],\n      "
            "\"conflicted\": []\n"
            "    }\n  }\n}");
  EXPECT_EQ(read_autofix_file(text).value(), watches);
  EXPECT_EQ(read_autofix_file(R"({"a":{"number":1,"cwd":"/r","branch":"y"}})").value(),
            (std::map<std::string, Stored>{{"a", {1, "/r", "y", {}}}}));
  for (std::string_view bad :
       {R"({"a":{"number":1,"cwd":"/r"},"b":{"number":1,"cwd":"/r","branch":"y"}})",
        R"({"a":{"number":-1,"cwd":"/r","branch":"y"}})",
        R"({"a":{"number":1,"number":2,"cwd":"/r","branch":"y"}})",
        R"({"a":{"number":1,"cwd":"/r","branch":"y","seen":{"failing":[]}}})", "[]", "{"}) {
    EXPECT_FALSE(read_autofix_file(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvel::autofix

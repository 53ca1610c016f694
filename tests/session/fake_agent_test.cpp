// The session manager with the scripted fake agent, for what the real agent
// cannot be made to send on cue: sign-in notices, web prompts already
// stored, context windows and compactions, the rebuild of a removed
// managed worktree before the agent starts, and the thumbnails of the
// pictures archived from its events.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "attachments/picture_codec.h"
#include "attachments/test_pictures.h"
#include "base/hash.h"
#include "events/context_breakdown_registry.h"
#include "fake_agent_sessions.h"
#include "harness/desk.h"
#include "session/commands.h"
#include "store/session_index_updates.h"
#include "testing/temp_dir.h"
#include "thumbnails/thumbnail_jobs.h"

namespace quorvel::session {
namespace {

namespace payload = events::payload;
using fake_agent::FakeAgentSessions;
using nlohmann::json;

// Runs a SessionManager against the scripted fake agent and checks what comes out in the session
// log, the recorded events and the agent's input. The fixture builds the manager from the options
// of sessions_, with some hooks replaced by ones that write to or read fixture fields. Prompts go
// in through send_msg; events made up by a test go in through inject, which uses the callback
// saved when the session's agent started, so a session must be started first. Tests that need
// other hooks replace manager_ with one built on the same sessions_, which keeps the log and the
// index.
class FakeAgentTest : public ::testing::Test {
 protected:
  // Starts a session through its first prompt and waits for that turn's end.
  void start(const std::string& id) {
    // A failed ASSERT here returns from start only; the calling test is marked as failed but runs
    // on.
    auto sent = manager_->send_msg(sessions_.new_send(id, "Begin.", sessions_.dir()));
    ASSERT_TRUE(sent) << sent.error().chain();
    ASSERT_TRUE(sessions_.recorder().wait_for("session_status", "sessionId", id));
    ASSERT_TRUE(wait_completed(id, 1));
  }
  // Polls up to 600 times, 20 ms apart, so it gives up after about 12 s. The count covers the
  // session's whole life: after start has seen the first turn, a second prompt has to be awaited
  // with 2, not 1.
  bool wait_completed(const std::string& id, std::size_t turns) {
    for (int i = 0; i < 600; ++i) {
      std::size_t n = 0;
      for (auto& event : sessions_.recorder().named("agent_event"))
        if (event["sessionId"] == id && event["payload"]["type"] == "turn_completed") ++n;
      if (n >= turns) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Without a subagent the event counts as the main agent's own; several tests send the same body
  // both ways to show the difference.
  events::AgentEvent event(const std::string& id, events::AgentEventPayload body,
                           std::optional<events::Subagent> subagent = std::nullopt) {
    return events::make_agent_event(id, events::HarnessKind::pi(), std::move(body),
                                    std::move(subagent));
  }
  // Counts what reached the log, while emitted counts what reached the recorder. Tests compare
  // both, since an event that is dropped must be missing from each.
  std::size_t stored(const std::string& id, std::string_view type) {
    std::size_t n = 0;
    for (auto& line : sessions_.log_lines(id)) n += line["payload"]["type"] == type;
    return n;
  }
  std::size_t emitted(const std::string& id, std::string_view type) {
    std::size_t n = 0;
    for (auto& e : sessions_.recorder().named("agent_event"))
      n += e["sessionId"] == id && e["payload"]["type"] == type;
    return n;
  }

  // The agents stop while the fixture is whole. Members are destroyed in reverse order, so
  // rebuilt_ and the flags that the hooks use go before manager_ does.
  void TearDown() override { manager_->stop_agent_shells(); }

  // Each agent's script answers four prompts, so a test can send one session three more after
  // start.
  FakeAgentSessions sessions_{FAKE_PI_PATH, 4};
  std::vector<std::pair<std::string, bool>> marks_;
  std::set<std::string> expired_;
  // The hooks capture this while the members declared below are not yet constructed, so they may
  // run only once the fixture is complete, not during create.
  std::shared_ptr<SessionManager> manager_ = [this] {
    auto options = sessions_.options();
    options.mark_sign_in = [this](const std::string& provider, bool expired) {
      marks_.emplace_back(provider, expired);
      // Returns whether the mark changed: the first "expired" for a provider inserts it and gives
      // true, a second finds it there and gives false, and "restored" gives true only if there was
      // a mark to remove.
      return expired ? expired_.insert(provider).second : expired_.erase(provider) > 0;
    };
    // The original hook is moved into the capture, so the fake's own folder is still used whenever
    // attachments_fail_ is off.
    options.attachments_dir = [this, saved = options.attachments_dir](
                                  std::string_view id) -> Result<std::filesystem::path> {
      if (attachments_fail_) return fail("Invalid task identity");
      return saved(id);
    };
    // The call is noted before the failure check, so failed rebuilds count in rebuilt_ too.
    // Success makes the folder that the session's row names as its working directory.
    options.rebuild_worktree = [this](const std::string& project, const std::string& name) {
      rebuilt_.emplace_back(project + "|" + name);
      if (rebuild_fails_) return Result<void>(fail("the worktree could not be made again"));
      std::filesystem::create_directories(rebuilt_dir_);
      return ok();
    };
    return SessionManager::create(std::move(options));
  }();
  std::vector<std::string> rebuilt_;
  bool rebuild_fails_ = false;
  bool attachments_fail_ = false;
  std::filesystem::path rebuilt_dir_;
};

TEST_F(FakeAgentTest, ATurnOfTheFakeAgentIsStoredWithItsReply) {
  start("plain");
  EXPECT_EQ(stored("plain", "user_message"), 1u);
  EXPECT_EQ(stored("plain", "assistant_text"), 1u);
  EXPECT_EQ(stored("plain", "turn_completed"), 1u);
  // The fake streams the reply as two text deltas, but the log keeps only the whole text.
  EXPECT_EQ(stored("plain", "delta"), 0u);
}

TEST_F(FakeAgentTest, ASignInNoticeThatRepeatsItsProvidersLastCauseIsDropped) {
  start("sign-in");
  auto notice = [&](std::string provider, events::SignInCause cause) {
    return event("sign-in", payload::SignInNotice{provider, provider, cause});
  };
  // "restored" is what a session without notices assumes.
  ASSERT_TRUE(sessions_.inject("sign-in", notice("acme", events::SignInCause::Restored)));
  ASSERT_TRUE(sessions_.inject("sign-in", notice("acme", events::SignInCause::Expired)));
  ASSERT_TRUE(sessions_.inject("sign-in", notice("acme", events::SignInCause::Expired)));
  ASSERT_TRUE(sessions_.inject("sign-in", notice("other", events::SignInCause::Limit)));
  // Two of the four notices are kept: acme's first Expired and other's Limit. Acme's Restored
  // equals the assumed cause, and its second Expired repeats the first. Causes are compared per
  // provider.
  EXPECT_EQ(stored("sign-in", "sign_in_notice"), 2u);
  EXPECT_EQ(emitted("sign-in", "sign_in_notice"), 2u);
  // The hook is asked for each Restored or Expired notice, dropped ones included, and not for
  // Limit. Only the first Expired changes a mark, so only it is announced.
  EXPECT_EQ(sessions_.recorder().named("provider_auth_changed").size(), 1u);
  EXPECT_EQ(marks_, (std::vector<std::pair<std::string, bool>>{
                        {"acme", false}, {"acme", true}, {"acme", true}}));

  // A new manager remembers nothing: the log says the last cause was "expired".
  manager_->stop_agent_shells();
  manager_ = SessionManager::create(sessions_.options());
  // Starting an agent through the new manager replaces the callback that inject uses; until then
  // an injected event would still go to the old manager.
  auto again = manager_->send_msg([&] {
    auto send = sessions_.new_send("sign-in", "More.", sessions_.dir());
    send.is_new_session = false;
    return send;
  }());
  ASSERT_TRUE(again) << again.error().chain();
  ASSERT_TRUE(sessions_.inject("sign-in", notice("acme", events::SignInCause::Expired)));
  // Dropped although this manager has seen no notice itself, so the count stays at 2. The Restored
  // that follows differs from the logged cause and becomes the third.
  EXPECT_EQ(stored("sign-in", "sign_in_notice"), 2u);
  ASSERT_TRUE(sessions_.inject("sign-in", notice("acme", events::SignInCause::Restored)));
  EXPECT_EQ(stored("sign-in", "sign_in_notice"), 3u);
}

TEST_F(FakeAgentTest, AWebPromptAlreadyInTheLogIsNeitherStoredNorEmitted) {
  start("web");
  auto web_prompt = [&](std::string client_id, bool from_web) {
    payload::UserMessage message;
    message.text = "From the web";
    message.client_message_id = std::move(client_id);
    if (from_web) message.web = events::WebSender{"ada"};
    return event("web", message);
  };
  // The prompt sent by start is already a user_message, so the test counts from there.
  const auto before = stored("web", "user_message");
  ASSERT_TRUE(sessions_.inject("web", web_prompt("c-1", true)));
  ASSERT_TRUE(sessions_.inject("web", web_prompt("c-1", true)));
  // Not a web prompt: no check.
  ASSERT_TRUE(sessions_.inject("web", web_prompt("c-1", false)));
  // Of the three injected messages the first web prompt and the one not from the web are kept; the
  // second web prompt has the same client id c-1 and is dropped.
  EXPECT_EQ(stored("web", "user_message"), before + 2);
  EXPECT_EQ(emitted("web", "user_message"), before + 2);
}

TEST_F(FakeAgentTest, ACompactionOrAnotherWindowDropsTheMainAgentsContextBreakdown) {
  start("meter");
  auto breakdown = [](std::string window) {
    events::payload::ContextBreakdown shown;
    shown.window_id = std::move(window);
    shown.context_window = 200'000;
    return shown;
  };
  auto window = [](std::string id) {
    payload::ContextWindowStarted started;
    started.window_id = std::move(id);
    started.trigger = "explicit";
    return started;
  };
  events::Subagent helper{"h1", "helper"};
  struct Case {
    const char* name;
    std::optional<events::AgentEvent> event;
    bool kept;
  } cases[] = {
      {"same window", event("meter", window("w1")), true},
      {"subagent compaction", event("meter", payload::ContextCompacted{}, helper), true},
      {"subagent's new window", event("meter", window("w2"), helper), true},
      {"another window", event("meter", window("w2")), false},
      {"compaction", event("meter", payload::ContextCompacted{}), false},
  };
  for (auto& c : cases) {
    // Set again for each case, since a case that drops the breakdown would leave the next one
    // nothing to check. It names window w1, so the main agent starting w1 keeps it and starting w2
    // drops it, while a subagent's w2 leaves it alone.
    events::set_context_breakdown("meter", breakdown("w1"));
    ASSERT_TRUE(sessions_.inject("meter", *c.event));
    EXPECT_EQ(events::context_breakdown_of("meter").has_value(), c.kept) << c.name;
  }
}

TEST_F(FakeAgentTest, ARemovedManagedWorktreeIsMadeAgainBeforeTheAgentStarts) {
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "rebuild fails" : "rebuild works");
    const std::string id = fails ? "gone-for-good" : "gone";
    // Each round has its own id and folder, so the failed rebuild leaves nothing that the working
    // one could profit from.
    rebuilt_dir_ = sessions_.dir() / "worktrees" / id;
    rebuild_fails_ = fails;
    store::SessionIndexItem row;
    row.session_id = id;
    row.harness = events::HarnessKind::pi();
    row.cwd = rebuilt_dir_.string();
    row.project_path = (sessions_.dir() / "project").string();
    row.worktree_name = id;
    row.model = "mock/mock-model";
    row.worktree_removed = true;
    row.created = row.modified = "2026-01-01T00:00:00.000Z";
    // The row goes straight into the index, so send_msg meets a session known only from there,
    // with no agent yet and its worktree marked as removed.
    ASSERT_TRUE(store::insert_session_item(sessions_.index(), row));

    auto send = sessions_.new_send(id, "Carry on.", sessions_.dir());
    send.is_new_session = false;
    auto sent = manager_->send_msg(send);
    ASSERT_EQ(rebuilt_.back(), row.project_path + "|" + id);
    // Read from the index after the send, to see whether the mark was cleared there. A failed
    // rebuild keeps it set, so the row still says that the worktree is missing.
    auto after = *sessions_.index().find_session_item(id);
    if (fails) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().text(), "the worktree could not be made again");
      EXPECT_FALSE(manager_->has_agent(id));
      EXPECT_TRUE(after->worktree_removed);
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().chain();
    EXPECT_TRUE(manager_->has_agent(id));
    EXPECT_FALSE(after->worktree_removed);
    ASSERT_TRUE(wait_completed(id, 1));
  }
  EXPECT_EQ(rebuilt_.size(), 2u);
}

TEST_F(FakeAgentTest, AttachedPicturesGoWithThePromptAndFilesBecomeLines) {
  start("attach");
  // One pixel, as a PNG.
  auto png = *hash::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
      "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
  auto picture = sessions_.dir() / "dot.png";
  auto notes = sessions_.dir() / "notes.txt";
  testing::write_file(picture, png);
  testing::write_file(notes, "read me");
  auto send = sessions_.new_send("attach", "Look at these.", sessions_.dir());
  send.is_new_session = false;
  // One path of each kind: the picture travels as image data, the text file becomes a line in the
  // prompt, and the missing file adds nothing to the message and does not stop the send.
  send.attachment_paths = {picture.string(), notes.string(),
                           (sessions_.dir() / "gone.txt").string()};
  auto sent = manager_->send_msg(send);
  ASSERT_TRUE(sent) << sent.error().chain();
  // The turn of start is the first, so the turn of this prompt is the second.
  ASSERT_TRUE(wait_completed("attach", 2));

  // The loop keeps the last match, because the log also holds the "Begin." message of start.
  json user;
  for (auto& line : sessions_.log_lines("attach"))
    if (line["payload"]["type"] == "user_message") user = line["payload"];
  EXPECT_EQ(user["text"], "Look at these.");
  ASSERT_EQ(user["images"].size(), 1u);
  EXPECT_EQ(user["images"][0]["mimeType"], "image/png");
  // The log names a copy in the session's attachments folder, not the file the user picked, and
  // the copy must match it byte for byte.
  auto copy = std::filesystem::path(user["images"][0]["path"].get<std::string>());
  EXPECT_EQ(copy.parent_path(), sessions_.dir() / "attachments" / "attach");
  EXPECT_EQ(testing::read_file(copy), png);

  json prompt;
  for (auto& command : sessions_.agent_input("attach"))
    if (command["type"] == "prompt") prompt = command;
  // Only the agent gets the "Attached file" line; the logged text above stays as the user wrote
  // it.
  EXPECT_EQ(prompt["message"], "Look at these.\nAttached file: " + notes.string());
  ASSERT_EQ(prompt["images"].size(), 1u);
  EXPECT_EQ(prompt["images"][0]["type"], "image");
  EXPECT_EQ(prompt["images"][0]["mimeType"], "image/png");
  EXPECT_EQ(prompt["images"][0]["data"], hash::base64_encode(png));

  // A picture whose copy cannot be kept stops the prompt before anything
  // is recorded or sent.
  attachments_fail_ = true;
  auto prompts_before = sessions_.agent_input("attach").size();
  send.attachment_paths = {picture.string()};
  auto refused = manager_->send_msg(send);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Invalid task identity");
  // The two are "Begin." and "Look at these."; the refused prompt adds none.
  EXPECT_EQ(stored("attach", "user_message"), 2u);
  EXPECT_EQ(sessions_.agent_input("attach").size(), prompts_before);
}

// The pictures archived from an agent's events get their thumbnails in the
// background, and a manager that stops its agents stops their thumbnails.
TEST_F(FakeAgentTest, ArchivedPicturesOfRepliesAndToolsGetThumbnailsUntilTheManagerStops) {
  auto attachments = sessions_.dir() / "attachments";
  thumbnails::ThumbnailJobsOptions pictures;
  pictures.attachments_dir = [attachments]() -> Result<std::filesystem::path> {
    return attachments;
  };
  // Shared with both hooks, which hold their own pointers, so the jobs live as long as a manager
  // that may call them.
  auto jobs = std::make_shared<thumbnails::ThumbnailJobs>(std::move(pictures));
  std::vector<std::string> queued;
  std::mutex queued_mutex;
  // The hook holds queued and its mutex by reference. Both end with the test body while manager_
  // lasts until TearDown, so the agents are stopped before the body ends.
  manager_ = [&] {
    auto options = sessions_.options();
    options.queue_thumbnail = [&, jobs](const std::string& path) {
      std::lock_guard lock(queued_mutex);
      queued.push_back(path);
      jobs->queue(path);
    };
    options.stop_thumbnails = [jobs] { jobs->stop(); };
    return SessionManager::create(std::move(options));
  }();
  start("shots");
  auto chart = sessions_.dir() / "work" / "chart.png";
  std::filesystem::create_directories(chart.parent_path());
  testing::write_file(chart, testing::picture(1300, 650));
  auto small = sessions_.dir() / "work" / "icon.png";
  testing::write_file(small, testing::picture(64, 64));
  // The reply names two files by path. The third picture stands in backticks, so it is code and is
  // not archived, which is why two pictures are expected below.
  ASSERT_TRUE(sessions_.inject(
      "shots",
      event("shots", payload::AssistantText{std::nullopt,
                                            "Here: ![chart](" + chart.string() + ") and ![icon](" +
                                                small.string() + ") and `![code](/tmp/x/not.png)`",
                                            std::nullopt})));
  payload::ToolCallCompleted screenshot;
  screenshot.call_id = "call-1";
  screenshot.result.images.push_back(
      {std::nullopt, "data:image/png;base64," + hash::base64_encode(testing::picture(700, 1400)),
       "image/png"});
  ASSERT_TRUE(sessions_.inject("shots", event("shots", std::move(screenshot))));

  json reply, tool;
  // The log also holds the fake's own plain reply; the "pictures" key tells the injected one
  // apart.
  for (auto& line : sessions_.log_lines("shots")) {
    if (line["payload"]["type"] == "assistant_text" && line["payload"].contains("pictures"))
      reply = line["payload"];
    if (line["payload"]["type"] == "tool_call_completed") tool = line["payload"];
  }
  ASSERT_EQ(reply["pictures"].size(), 2u) << reply.dump();
  ASSERT_EQ(tool["result"]["images"].size(), 1u) << tool.dump();
  std::vector<std::string> archived = {reply["pictures"][0]["path"], reply["pictures"][1]["path"],
                                       tool["result"]["images"][0]["path"]};
  {
    std::lock_guard lock(queued_mutex);
    // Compared without waiting, so the paths must be queued by the time inject returns, in the
    // order of the reply's text and then the tool's result. The small icon is queued as well; it
    // just gets no thumbnail.
    EXPECT_EQ(queued, archived);
  }
  auto thumbnail_of = [](const std::filesystem::path& picture) {
    return picture.parent_path() / "thumbnails" / (picture.filename().string() + ".640.png");
  };
  auto sizes = [](const std::filesystem::path& path) {
    // An unreadable file gives 0 by 0, so it shows up as a failed comparison.
    auto size = attachments::probe_picture_file(path);
    return size ? std::pair{size->width, size->height} : std::pair{0u, 0u};
  };
  ASSERT_TRUE(testing::wait_until([&] {
    return std::filesystem::exists(thumbnail_of(archived[0])) &&
           std::filesystem::exists(thumbnail_of(archived[2]));
  }));
  // The longer side is brought to 640 and the shape kept: 1300 by 650 becomes 640 by 320, and 700
  // by 1400 becomes 320 by 640.
  EXPECT_EQ(sizes(thumbnail_of(archived[0])), (std::pair{640u, 320u}));
  EXPECT_EQ(sizes(thumbnail_of(archived[2])), (std::pair{320u, 640u}));
  // The icon is shown as it is.
  EXPECT_FALSE(std::filesystem::exists(thumbnail_of(archived[1])));

  manager_->stop_agent_shells();
  // The chart got a thumbnail before, so a refusal now can only mean that stopping the manager's
  // agents stopped the jobs.
  EXPECT_FALSE(jobs->queue(chart));
}

// Agents that ignore their input's end are killed after the exit wait (5 s);
// a manager dropped without stopping them first stops them side by side.
TEST_F(FakeAgentTest, AManagerDroppedWithLiveAgentsStopsThemSideBySide) {
  // Set before start, because the script is written out when an agent starts. It has one turn, the
  // one start waits for; after it the agent does not end when its input closes.
  sessions_.use_scenario(fake_agent::turns_scenario(1, "Done.") + "ignore_eof\n");
  std::vector<std::shared_ptr<harness::LocalAgent>> agents;
  for (auto id : {"drop-1", "drop-2", "drop-3"}) {
    start(id);
    // These pointers keep the agents' objects alive after the manager is gone, so the test can
    // still ask whether they ended.
    agents.push_back(manager_->live_session(id)->agent);
  }
  // The time covers the reset and the waits together, so it does not matter in which of the two
  // the stopping takes place.
  auto began = std::chrono::steady_clock::now();
  manager_.reset();
  for (auto& agent : agents) EXPECT_TRUE(agent->wait_ended(std::chrono::seconds(30)));
  auto took = std::chrono::steady_clock::now() - began;
  // One after another would take at least 15 s.
  EXPECT_LT(took, std::chrono::seconds(12));
  // TearDown calls manager_ without a null check, so there has to be one again.
  manager_ = SessionManager::create(sessions_.options());
}

// A refused prompt that names a missing sign-in is said as one sentence
// that tells the user what to do; any other refusal keeps the agent's words.
TEST_F(FakeAgentTest, AFailedPromptNamesAMissingSignInAndOtherwiseKeepsItsError) {
  struct Case {
    std::string id;
    std::string error;
    std::string shown;
  } cases[] = {
      {"unsigned", "No API key found for anthropic.", "You're not signed in to "},
      {"busy", "the agent is busy", "prompt failed: the agent is busy"},
  };
  for (const auto& c : cases) {
    sessions_.use_scenario("expect prompt\nrespond " +
                           json{{"success", false}, {"error", c.error}}.dump() + "\nwait_eof\n");
    // start is not used, since it asserts that the send succeeds. The refusal has to come back as
    // the result of send_msg itself.
    auto sent = manager_->send_msg(sessions_.new_send(c.id, "Begin.", sessions_.dir()));
    ASSERT_FALSE(sent) << c.id;
    EXPECT_NE(sent.error().chain().find(c.shown), std::string::npos)
        << c.id << ": " << sent.error().chain();
  }
}

// Keep-awake's scan: an agent whose turn has ended still works while a named
// subagent or a background job runs. Every turn's end carries the working
// tree's head as it is, a subagent's too, never the head the agent sent.
TEST_F(FakeAgentTest, ASessionWorksWhileASubagentOrAJobRunsAndEveryTurnEndGetsTheTreesHead) {
  manager_->stop_agent_shells();
  auto options = sessions_.options();
  options.snapshot_working_tree = [](const std::string&) {
    return std::optional<std::string>("tree-now");
  };
  manager_ = SessionManager::create(std::move(options));
  start("at-work");
  // local_agent_work gives one entry for each live session, so a single session makes a list of
  // one.
  const std::vector<LiveWork> idle = {LiveWork::kIdle}, working = {LiveWork::kWorking};
  EXPECT_EQ(manager_->local_agent_work(), idle);

  payload::SubagentRegistry helper;
  helper.kind = "upsert";
  helper.handle = "0123abcd";
  helper.state = "busy";
  // inject runs the manager's handler on this thread, so the new state can be read right away
  // without waiting.
  ASSERT_TRUE(sessions_.inject("at-work", event("at-work", helper)));
  EXPECT_EQ(manager_->local_agent_work(), working);
  payload::TurnCompleted sub_done;
  // A head that differs from the hook's "tree-now", so the check at the end can tell that it was
  // replaced.
  sub_done.head = "tree-the-agent-sent";
  ASSERT_TRUE(sessions_.inject(
      "at-work", event("at-work", sub_done, events::Subagent{"0123abcd", "reviewer"})));
  // The same handle again updates the known subagent; the session falls back to idle because no
  // other work is left. The job below goes through the same steps under its id.
  helper.state = "idle";
  ASSERT_TRUE(sessions_.inject("at-work", event("at-work", helper)));
  EXPECT_EQ(manager_->local_agent_work(), idle);

  payload::BackgroundJob job;
  job.kind = "upsert";
  job.id = "job-1";
  job.state = "running";
  ASSERT_TRUE(sessions_.inject("at-work", event("at-work", job)));
  EXPECT_EQ(manager_->local_agent_work(), working);
  job.state = "done";
  ASSERT_TRUE(sessions_.inject("at-work", event("at-work", job)));
  EXPECT_EQ(manager_->local_agent_work(), idle);

  std::vector<json> ends;
  for (auto& line : sessions_.log_lines("at-work"))
    if (line["payload"]["type"] == "turn_completed") ends.push_back(line);
  // One end is from the main agent's turn in start, the other is the subagent's injected above,
  // which was logged later and so comes last.
  ASSERT_EQ(ends.size(), 2u);
  for (auto& end : ends) EXPECT_EQ(end["payload"]["head"], "tree-now") << end.dump();
  EXPECT_EQ(ends.back()["subagent"]["id"], "0123abcd");
}

// The answer commands find the desk under the session's id, else through
// its runtime, which the registry holds until the answer is given.
TEST_F(FakeAgentTest, AnAnswerNeedsADeskAndHoldsTheRuntimeItWasFoundThrough) {
  start("no-desk");
  int answered = 0;
  auto answer = [&](std::string_view) -> Result<void> {
    ++answered;
    return ok();
  };
  // The fake agent's start registers no desk.
  EXPECT_EQ(answer_on_session_desk(*manager_, "no-desk", answer).error().text(), kNoPiForDialog);
  // The two errors tell the cases apart: a session with a live runtime but no desk, and one with
  // no runtime at all. The answer is not called in either.
  EXPECT_EQ(answer_on_session_desk(*manager_, "never-started", answer).error().text(), kNotRunning);
  EXPECT_EQ(answered, 0);
  // What runs on a runtime found in the registry holds it: nothing can take
  // the runtime out meanwhile.
  std::future<bool> looked_up;
  auto held = manager_->with_live_runtime("no-desk", [&](const std::string& id) -> Result<void> {
    EXPECT_EQ(id, "no-desk");
    // The lookup needs a thread of its own, as it waits until this callback returns. The future is
    // declared outside because the destructor of a future from std::async waits for its task:
    // inside the callback it would wait forever.
    looked_up = std::async(std::launch::async, [&] { return manager_->has_agent("no-desk"); });
    EXPECT_EQ(looked_up.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    return ok();
  });
  EXPECT_TRUE(held);
  EXPECT_TRUE(looked_up.get());

  harness::DeskInputs inputs;
  inputs.session_id = "no-desk";
  auto desk = std::make_shared<harness::Desk>(std::move(inputs));
  // The desk registry is outside the fixture, so the desk has to be removed again; the generation
  // returned here names this registration.
  const auto generation = harness::register_desk(desk);
  // Not reached through the runtime: its lookup is free at once.
  auto direct = [&](std::string_view desk_id) -> Result<void> {
    ++answered;
    // Called on the answering thread itself, so it would not return if the runtime were held as it
    // was above.
    EXPECT_TRUE(manager_->has_agent(desk_id));
    return ok();
  };
  EXPECT_TRUE(answer_on_session_desk(*manager_, "no-desk", direct));
  harness::remove_desk("no-desk", generation);
  // Only direct has counted; the two answers without a desk never ran.
  EXPECT_EQ(answered, 1);
}

// A dialog's answer is recorded as the host's own event of the session: one
// that cannot reach the page fails the answer, though it is handled.
TEST_F(FakeAgentTest, AHostEventThatCannotBeEmittedIsTheCallersFailure) {
  start("answered");
  payload::PermissionDecided decided{.request_id = "r-1",
                                     .tool_use_id = "call-1",
                                     .behavior = events::PermissionBehavior::Allow,
                                     .label = "Allow once"};
  EXPECT_TRUE(sessions_.record_host_event("answered", event("answered", decided)));
  // From here the recorder turns away agent events, so the host event fails at the last step, on
  // its way to the page.
  sessions_.recorder().refuse("agent_event");
  decided.request_id = "r-2";
  auto refused = sessions_.record_host_event("answered", event("answered", decided));
  sessions_.recorder().refuse("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the page is gone");
  // The recorder keeps nothing it refuses, so the one left is r-1.
  EXPECT_EQ(emitted("answered", "permission_decided"), 1u);
}

}  // namespace
}  // namespace quorvel::session

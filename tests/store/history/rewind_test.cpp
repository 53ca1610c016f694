/*
 * Checks taking a session back to the point before its last prompt. The helpers that cut events,
 * trim them for display and branch a native conversation are tested on values alone;
 * `rewind_session_log` is tested over real files with a fake session registry. A pi session has
 * its native conversation branched at once, while a sandboxed one gets a request event in its log
 * and its native file stays as it is. The refusal test checks that nothing on disk has changed by
 * the time a rewind is turned down.
 */
#include "store/rewind.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/json_codec.h"
#include "history_fixture.h"
#include "store/session_index_item.h"

namespace quorvel::store {
namespace {

using namespace history_testing;
using events::JsonValue;

// Stands for the request of an earlier rewind, which a later cut has to keep even when it comes
// after the cut.
AgentEvent rewind_request_event(std::string id, std::uint64_t seq) {
  payload::SandboxRewindRequested request;
  request.request_id = "earlier";
  return make_event(std::move(id), seq, request);
}

TEST(CutEventsAtLastPrompt, DropsTheLastPromptAndLaterEventsButKeepsRewindRequests) {
  // P2 is the last prompt, so P2 and C go, while R stays although it comes after P2. The order of
  // the rest is unchanged.
  std::vector<AgentEvent> log = {
      reply("A", 0),          prompt("P1", 1, "one"),       reply("B", 2),
      prompt("P2", 3, "two"), rewind_request_event("R", 4), reply("C", 5)};
  EXPECT_EQ(ids_of(cut_events_at_last_prompt(log)),
            (std::vector<std::string>{"A", "P1", "B", "R"}));
  // Without a prompt there is no place to cut, and the whole list comes back.
  std::vector<AgentEvent> no_prompt = {reply("A", 0), reply("B", 1)};
  EXPECT_EQ(ids_of(cut_events_at_last_prompt(no_prompt)), (std::vector<std::string>{"A", "B"}));
}

TEST(KeepEventForView, HidesStreamingTextTracesAndTrimsStructuredContentArrays) {
  struct Case {
    const char* data;
    bool shown;
  };
  // Only an object whose kind is "text" and whose "streaming" is true is hidden. A missing flag,
  // another kind or data that is no object leaves the event shown.
  for (Case c :
       {Case{R"({"kind":"text","streaming":true})", false},
        Case{R"({"kind":"text","streaming":false})", true}, Case{R"({"kind":"text"})", true},
        Case{R"({"kind":"tool","streaming":true})", true}, Case{R"("text")", true}}) {
    payload::ExecutionTrace trace;
    trace.data = JsonValue::parse(c.data);
    AgentEvent event = make_event("t", 1, trace);
    EXPECT_EQ(keep_event_for_view(event), c.shown) << c.data;
  }

  payload::ToolCallCompleted completed;
  completed.result.structured = JsonValue::parse(R"({"content":[1,2],"exit":0})");
  // `keep_event_for_view` edits the event it is given, so the test looks at the same object
  // afterwards. Only the "content" array is removed; "exit" stays.
  AgentEvent trimmed = make_event("c", 1, completed);
  EXPECT_TRUE(keep_event_for_view(trimmed));
  EXPECT_EQ(*std::get<payload::ToolCallCompleted>(trimmed.payload).result.structured,
            JsonValue::parse(R"({"exit":0})"));

  completed.result.structured = JsonValue::parse(R"({"content":"text","exit":0})");
  AgentEvent untouched = make_event("c", 1, completed);
  // The copy is taken before the call because the event may be changed in place. Here "content" is
  // a string and not an array, so nothing may go.
  AgentEvent before = untouched;
  EXPECT_TRUE(keep_event_for_view(untouched));
  EXPECT_EQ(untouched, before);
}

// The agent's structured copies of a tool's output text go; whatever differs
// from the text, and every other member, stays.
TEST(KeepEventForView, DropsOnlyExactStructuredCopiesOfTheResultText) {
  struct Case {
    const char* structured;
    const char* shown;
  };
  // The last two cases stay whole because the output is a number, or because it stands outside
  // "structuredContent".
  for (Case c : {
           // A shell call: its output is the text; the exit code and the rest stay.
           Case{R"({"structuredContent":{"exit_code":0,"output":"a\nb","truncated":false}})",
                R"({"structuredContent":{"exit_code":0,"truncated":false}})"},
           // A file read: the whole copy is the text.
           Case{R"({"structuredContent":"a\nb","details":{"lines":2}})",
                R"({"details":{"lines":2}})"},
           // Cut for the model, whole for callers: not a copy.
           Case{R"({"structuredContent":{"output":"a\nb\nc"}})",
                R"({"structuredContent":{"output":"a\nb\nc"}})"},
           Case{R"({"structuredContent":"a"})", R"({"structuredContent":"a"})"},
           Case{R"({"structuredContent":{"output":7}})", R"({"structuredContent":{"output":7}})"},
           Case{R"({"output":"a\nb"})", R"({"output":"a\nb"})"},
       }) {
    payload::ToolCallCompleted completed;
    // The `\n` in the raw strings above is a JSON escape, so once parsed it is the same line feed
    // as here and the texts can be equal.
    completed.result.text = "a\nb";
    completed.result.structured = JsonValue::parse(c.structured);
    AgentEvent event = make_event("c", 1, completed);
    EXPECT_TRUE(keep_event_for_view(event));
    const auto& result = std::get<payload::ToolCallCompleted>(event.payload).result;
    EXPECT_EQ(*result.structured, JsonValue::parse(c.shown)) << c.structured;
    EXPECT_EQ(result.text, "a\nb");
  }
}

// The content must not be empty and must end with a line feed, which is cut off before the search
// for the line before it. With a single line, `rfind` gives npos, and npos + 1 is 0, so the whole
// text is read.
JsonValue last_entry(const std::string& content) {
  std::string_view text(content);
  text.remove_suffix(1);
  auto entry = json::read<JsonValue>(text.substr(text.rfind('\n') + 1));
  EXPECT_TRUE(entry);
  return entry ? *entry : JsonValue();
}

TEST(RewindNativeConversation, BranchesFromTheParentOfTheLastUserMessageOnTheCurrentPath) {
  std::string native =
      R"({"type":"session","id":"s"})"
      "\n"
      R"({"id":"P","parentId":null,"message":{"role":"assistant"}})"
      "\n"
      R"({"id":"U","parentId":"P","message":{"role":"user","clientMessageId":"c-1"}})"
      "\n"
      "garbage\n"
      R"({"id":"X","parentId":"U","message":{"role":"assistant"}})"
      "\n"
      R"({"id":"Y","parentId":"X","type":"tool"})";  // no final line feed

  // The path runs back from the last entry: Y, X, U, P. U is the user message on it, so the new
  // entry hangs on U's parent P and leaves U, X and Y on a side branch. The garbage line does not
  // stop the walk.
  std::string rewound = rewind_native_conversation(native, std::string("c-1"), std::string("r-1"));
  // The old text is kept byte for byte. As it has no final line feed, one is added first, or the
  // new entry would join the last line.
  ASSERT_TRUE(rewound.starts_with(native + "\n"));
  ASSERT_TRUE(rewound.ends_with("\n"));
  JsonValue entry = last_entry(rewound);
  EXPECT_EQ(entry["parentId"], "P");
  EXPECT_EQ(entry["customType"], "quorvel-rewind");
  EXPECT_EQ(entry["type"], "custom");
  EXPECT_EQ(entry["data"], JsonValue::parse(R"({"reason":"edit-last-prompt","requestId":"r-1"})"));
  EXPECT_EQ(entry["id"].get<std::string>().size(), 36u);
  // Written compactly with its keys in sorted order.
  std::string line = rewound.substr(native.size() + 1);
  EXPECT_TRUE(line.starts_with(R"({"customType":"quorvel-rewind","data":{"reason")")) << line;

  // Applying the same request again changes nothing.
  EXPECT_EQ(rewind_native_conversation(rewound, std::string("c-1"), std::string("r-1")), rewound);
  // A client message id that no user message on the path carries changes nothing.
  EXPECT_EQ(rewind_native_conversation(native, std::string("c-9"), std::nullopt), native);
  // Without a request id the entry says so.
  EXPECT_TRUE(last_entry(rewind_native_conversation(native, std::nullopt,
                                                    std::nullopt))["data"]["requestId"]
                  .is_null());
}

// A registry with one optional live session that ignores the id it is asked for. The counters let
// a test see which steps of a rewind were reached.
class FakeSessions : public RewindSessions {
 public:
  // The same mutex is returned for each request, so the test can try it afterwards and see that
  // the rewind let it go.
  std::shared_ptr<std::mutex> session_lock_handle(std::string_view) override {
    ++lock_requests;
    return lock;
  }
  std::optional<LiveSessionWork> live_session_work(std::string_view) override { return live; }
  Result<std::optional<RetireEntry>> remove_live_session(
      std::string_view, const std::function<Result<void>(const LiveSessionWork&)>& check) override {
    // Without a live session the check is not called and an empty entry is returned, which is no
    // error.
    if (!live) return std::optional<RetireEntry>();
    // The check comes before the reset: if it refuses, the macro returns early and the session
    // stays live.
    QV_TRY_VOID(check(*live));
    live.reset();
    // Counts when the returned function is run, not when it is handed out, so `retired` proves
    // that the rewind called it. It captures `this` and must not outlive the fake.
    return std::optional<RetireEntry>([this]() -> Result<void> {
      ++retired;
      return ok();
    });
  }
  Result<void> stop_session_agent(std::string_view) override {
    ++stops;
    return ok();
  }

  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::optional<LiveSessionWork> live;
  int lock_requests = 0, retired = 0, stops = 0;
};

class RewindTest : public HistoryTest {
 protected:
  void SetUp() override {
    SessionIndexItem row;
    row.session_id = "S1";
    row.harness = events::HarnessKind::pi();
    // Starts as in progress so that the idle status after a rewind is a visible change.
    row.status = SessionStatus::InProgress;
    row.cwd = "/work/project";
    row.project_path = "/work/project";
    row.title = "Session";
    row.created = row.modified = "2026-01-01T00:00:00.000Z";
    rows_.push_back(row);
  }

  // Has to be called before `rewind`, which is what puts the row into the index.
  void make_sandboxed() { rows_[0].harness = events::HarnessKind::pi_sandbox(); }

  Result<RewoundSession> rewind(std::optional<std::string_view> message_id) {
    // Tests that loop call this more than once, so inserting a row that is already there must
    // succeed as well.
    for (const auto& row : rows_) EXPECT_TRUE(insert_session_item(*index_, row));
    RewindServices services{.sessions = sessions_,
                            .index = *index_,
                            .logs = logs_,
                            .data_dir = data_dir_fn(),
                            .native_path = native_fn()};
    return rewind_session_log(services, "S1", message_id);
  }

  // The suffix ".events.jsonl" does not match a name ending in ".new-events.jsonl", because a
  // hyphen and not a dot comes before "events". Backups and new logs can thus be counted apart.
  std::vector<fs::path> rewinds_files(std::string_view suffix) const {
    std::vector<fs::path> found;
    fs::path folder = data() / "context" / "S1" / "rewinds";
    // A missing folder means no files; the directory iterator would throw on it.
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().ends_with(suffix)) found.push_back(entry.path());
    }
    return found;
  }

  // A line of an event kind that this version does not know.
  const std::string unknown_ =
      R"({"id":"N","sessionId":"S1","harness":"pi","seq":2,"ts":"t","payload":{"type":"hologram","beam":[1,2]}})";
  std::vector<SessionIndexItem> rows_;
  FakeSessions sessions_;
  // The base fixture is built before this member, so its directory is ready when `make_index` uses
  // it.
  std::shared_ptr<SessionIndexStore> index_ = make_index();
};

TEST_F(RewindTest, CutsTheLogKeepingLinesVerbatimAndMovesTheNativeConversationBack) {
  // The head is what must survive the cut as it was written, the unknown line included. The broken
  // line after it is dropped, and P2 and C go with the cut.
  std::string head = line_of(reply("A", 0)) + line_of(prompt("P1", 1, "one")) + unknown_ + "\n";
  std::string old_log = head + "{broken\n" + line_of(prompt("P2", 3, "two", std::string("c-2"))) +
                        line_of(rewind_request_event("R", 4)) + line_of(reply("C", 5));
  write_log("S1", old_log);
  std::string native =
      R"({"id":"Q","parentId":null,"message":{"role":"assistant"}})"
      "\n"
      R"({"id":"U","parentId":"Q","message":{"role":"user","clientMessageId":"c-2"}})"
      "\n";
  write_native("S1", native);
  // A live session with no queued prompts, subagents or jobs passes the check and is retired.
  sessions_.live = LiveSessionWork{};

  auto rewound = rewind(std::string_view("P2"));
  ASSERT_TRUE(rewound) << rewound.error().chain();

  // Unlike a fork, a rewind does not write the unknown line anew: it has no "turnId" in the file
  // and gets none.
  EXPECT_EQ(testing::read_file(log_path("S1")), head + line_of(rewind_request_event("R", 4)));
  auto backups = rewinds_files(".events.jsonl");
  ASSERT_EQ(backups.size(), 1u);
  // The backup is the old log as it was, with the broken line and the events that were cut.
  EXPECT_EQ(testing::read_file(backups[0]), old_log);
  EXPECT_TRUE(rewinds_files(".new-events.jsonl").empty());

  std::string new_native = testing::read_file(native_path("S1"));
  ASSERT_TRUE(new_native.starts_with(native));
  JsonValue entry = last_entry(new_native);
  EXPECT_EQ(entry["parentId"], "Q");
  // The request id is computed from the session and the prompt, so a repeated rewind of P2 gets
  // the same id, by which the native conversation shows that it was already applied.
  EXPECT_EQ(entry["data"]["requestId"], hash::sha256_hex("rewind:S1:P2"));

  EXPECT_EQ(rewound->row.status, SessionStatus::Idle);
  EXPECT_EQ(ids_of(rewound->events), (std::vector<std::string>{"A", "P1", "N", "R"}));
  EXPECT_EQ(sessions_.retired, 1);
  EXPECT_EQ(sessions_.stops, 1);
  EXPECT_TRUE(sessions_.lock->try_lock());  // released
  sessions_.lock->unlock();
}

TEST_F(RewindTest, SandboxedSessionGetsARewindRequestAndKeepsItsNativeConversation) {
  make_sandboxed();
  struct Case {
    std::optional<std::string> client_message_id;
  };
  // Without a client message id the request has to name the prompt by its text and its occurrence;
  // with one, the text is left out.
  for (Case c : {Case{std::nullopt}, Case{std::string("c-2")}}) {
    // The numbers are out of order on purpose: the events that stay have 7 and 2, and the highest
    // number, 9, belongs to C, which is cut.
    write_log("S1", log_of({prompt("P1", 7, "same"), reply("B", 2),
                            prompt("P2", 3, "same", c.client_message_id), reply("C", 9)}));
    write_native("S1", "{\"id\":\"U\",\"role\":\"user\"}\n");

    auto rewound = rewind(std::nullopt);
    ASSERT_TRUE(rewound) << rewound.error().chain();
    EXPECT_EQ(testing::read_file(native_path("S1")), "{\"id\":\"U\",\"role\":\"user\"}\n");
    ASSERT_EQ(ids_of(rewound->events).size(), 3u);
    const AgentEvent& added = rewound->events[2];
    // One more than the 9 of the dropped C, not one more than the 7 of the events that stay, so a
    // number is not used twice.
    EXPECT_EQ(added.seq, 10u);
    EXPECT_TRUE(added.harness.is_pi_sandbox());
    const auto& request = std::get<payload::SandboxRewindRequested>(added.payload);
    EXPECT_EQ(request.request_id, hash::sha256_hex("rewind:S1:P2"));
    // P1 and P2 have the same text, so P2 is its second occurrence.
    EXPECT_EQ(request.occurrence, 2u);
    EXPECT_EQ(request.client_message_id, c.client_message_id);
    EXPECT_EQ(request.text,
              c.client_message_id ? std::nullopt : std::optional<std::string>("same"));
  }
}

TEST_F(RewindTest, RefusalsLeaveEveryFileAsItWas) {
  std::string log = log_of({prompt("P1", 1, "one"), reply("B", 2)});
  write_log("S1", log);
  write_native("S1", "{\"id\":\"U\",\"role\":\"user\"}\n");
  struct Case {
    std::optional<std::string> message_id;
    std::optional<LiveSessionWork> live;
    std::string refusal;
  };
  // B is a reply and not the last prompt, so naming it means that the conversation is not the one
  // the caller saw. The other cases name no message and are refused for the work of the live
  // session.
  std::vector<Case> cases = {
      {std::string("B"), std::nullopt, std::string(kConversationChanged)},
      {std::nullopt, LiveSessionWork{.queued_prompts = 1}, std::string(kQueuedPromptsRefusal)},
      {std::nullopt, LiveSessionWork{.named_subagents = 1, .background_jobs = 2},
       live_work_refusal(true, true)},
      {std::nullopt, LiveSessionWork{.background_jobs = 1}, live_work_refusal(false, true)},
  };
  for (const Case& c : cases) {
    sessions_.live = c.live;
    auto rewound = rewind(c.message_id);
    ASSERT_FALSE(rewound);
    EXPECT_EQ(rewound.error().text(), c.refusal);
  }
  // A subagent alone is not among the cases, so its wording is checked here.
  EXPECT_NE(live_work_refusal(true, false).find("end a named subagent still running"),
            std::string::npos);
  EXPECT_EQ(testing::read_file(log_path("S1")), log);
  EXPECT_EQ(testing::read_file(native_path("S1")), "{\"id\":\"U\",\"role\":\"user\"}\n");
  // The backup goes below this folder, so its absence shows that the refusals came before the
  // backup was made.
  EXPECT_FALSE(fs::exists(data() / "context"));
  EXPECT_EQ(sessions_.stops, 0);

  // The two path functions are left empty, and calling an empty `std::function` throws. The id
  // must therefore be refused before either is needed.
  auto invalid = rewind_session_log({.sessions = sessions_, .index = *index_, .logs = logs_},
                                    std::string(129, 'a'), std::nullopt);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "Invalid task identity");
  // One for each of the four cases above. The invalid id is turned down before a lock is asked
  // for.
  EXPECT_EQ(sessions_.lock_requests, 4);
}

// With no prompt nothing is cut, but the log is still replaced: the unreadable line goes, and the
// backup keeps it.
TEST_F(RewindTest, ALogWithoutAPromptIsRewrittenAsItReads) {
  write_log("S1", line_of(reply("A", 0)) + "junk\n");
  auto rewound = rewind(std::nullopt);
  ASSERT_TRUE(rewound) << rewound.error().chain();
  EXPECT_EQ(testing::read_file(log_path("S1")), line_of(reply("A", 0)));
  EXPECT_EQ(rewinds_files(".events.jsonl").size(), 1u);
}

TEST_F(RewindTest, AnAppendAfterTheRewindLandsInTheNewLog) {
  write_log("S1", log_of({prompt("P1", 1, "one"), reply("B", 2)}));
  // If the rewind left this open file in use, the next append would go to the old log and be
  // missing from the new one.
  ASSERT_TRUE(logs_.append_agent_event("S1", reply("C", 3)));  // the log is now open
  ASSERT_TRUE(rewind(std::nullopt));
  ASSERT_TRUE(logs_.append_agent_event("S1", reply("D", 4)));
  // P1 was the first event and the only prompt, so the rewind leaves an empty log and D is its
  // only line.
  EXPECT_EQ(testing::read_file(log_path("S1")), line_of(reply("D", 4)));
}

}  // namespace
}  // namespace quorvel::store

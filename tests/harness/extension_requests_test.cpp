/*
 * Drives the extension-request router without a child process: the fixture passes requests to
 * handle(), reads the answers from the stdin queue of a detached connection and collects the
 * events in a list. Signed requests carry a sequence number that cannot be used twice once
 * accepted. Permission requests are decided on the runtime's pool, so their answers and cards have
 * to be waited for, while reminders and expiry follow a manual clock. At the end of a child,
 * close_dialogs() comes before release_child_state(). Other tests call the notice readers and text
 * checks directly, and the subagent tests play the extension on a second thread.
 */
#include "harness/extension_requests.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "events/context_breakdown_registry.h"
#include "harness/pi/rpc.h"
#include "harness/subagent_control.h"
#include "permissions/tool_checks.h"

namespace quorvel::harness {
namespace {

using namespace std::chrono_literals;
using pi::JsonValue;
using pi::event::ExtensionUiRequest;
// Answers compared without regard to member order.
using Plain = nlohmann::json;

// Goes through text because the two JSON types store members differently. Plain sorts them by key,
// so {"value":1,"id":2} and {"id":2,"value":1} compare equal after this.
Plain plain(const JsonValue& value) { return Plain::parse(value.dump()); }
// Builds the expected line with the host's own function, so a comparison against it checks the id
// and the value. The tests for confirmed and cancelled answers spell their objects out instead.
Plain response(std::string_view id, std::string_view value) {
  return plain(extension_ui_response_line(id, value));
}

// start() gives this key to the router and sign() uses it too. A test that wants a refusal has to
// sign with some other text, such as "another key".
constexpr std::string_view kKey =
    "0f8e2a54-3b6c-4d1e-9a7f-2c5b8e1d4a63c7d9e1f2-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

// The members are id, method, title, message and options, in that order. The third one holds the
// envelope of a signed select, or the words shown to the user.
ExtensionUiRequest select_with(std::string id, std::string title,
                               std::optional<std::vector<JsonValue>> options = std::nullopt) {
  return {std::move(id), "select", std::move(title), std::nullopt, std::move(options)};
}
// The text goes into the fourth member and the title stays unset. An envelope put into the title
// of a notify would not be where the router looks for it.
ExtensionUiRequest notify_with(std::string id, std::string message) {
  return {std::move(id), "notify", std::nullopt, std::move(message), std::nullopt};
}

// The tool name picks the verdict in verdict_for(), while the input is the same "make" command for
// any tool. The call id is what a later withdrawal refers to.
JsonValue permission_payload(std::string tool, std::string call_id) {
  return {{"quorvel", "permission"},        {"v", 1},
          {"tool", std::move(tool)},        {"cwd", "/tmp"},
          {"input", {{"command", "make"}}}, {"callId", std::move(call_id)}};
}

// A router on a detached connection: what it answers stays in the stdin
// queue, what it records is collected; the clock moves only when told.
class RouterTest : public ::testing::Test {
 protected:
  // Each test begins with a default router. One that needs other options or another mode calls
  // start() again, which replaces the router, the connection and the session id.
  void SetUp() override { start(); }

  // The session id, key, mode and event callback passed in are overwritten here, while a decide
  // function passed in is kept. A second call does not clear events_ or reset sequence_, so counts
  // in a test go on across restarts.
  void start(ExtensionRouterOptions options = {}) {
    // Desks and context breakdowns are looked up by session id outside the router, so a repeated
    // id would let one test see the state of another. The static counter gives each start in the
    // process its own id.
    session_id_ = "router-test-" + std::to_string(++counter_);
    options.session_id = session_id_;
    options.control_key = std::string(kKey);
    options.permissions.session_id = session_id_;
    options.permissions.mode = mode_;
    options.decision_services = {};
    if (!options.decide) {
      options.decide = [this](const permissions::PermissionContext&,
                              const permissions::PermissionRequest& request) {
        // The notify comes before the increment, but the lock is held until the wait releases it
        // or the function returns, so a woken waiter sees the new count. verdict_for() runs under
        // this lock and must not call events(), which takes it too.
        std::unique_lock lock(mutex_);
        decided_.notify_all();
        ++deciding_;
        release_.wait(lock, [&] { return !hold_; });
        return verdict_for(request);
      };
    }
    // This callback takes mutex_, so a test must not hold that mutex while it calls into the
    // router.
    options.on_agent_event = [this](events::AgentEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      arrived_.notify_all();
    };
    router_ = ExtensionRouter::create(*runtime_, std::move(options));
    // Each start gets a new queue, so answers left unread by an earlier router cannot be mistaken
    // for those of the new one.
    connection_ = PiConnection::detached();
    router_->connect(connection_);
  }

  void TearDown() override {
    // Some tests reset router_ themselves, hence the check. Closing retires whatever a test left
    // open and removes the desk of its session.
    if (router_) router_->close_dialogs();
  }

  // The model is passed along with each request, so a test can change host_model_ without starting
  // a new router.
  bool handle(const ExtensionUiRequest& request) {
    return router_->handle(request, ExtensionRequestContext{host_model_});
  }

  // The number goes up before signing, so the first envelope has sequence 1, and it is spent even
  // when the router refuses the request. A test that signs by hand has to keep sequence_ in step.
  std::string sign(const JsonValue& payload) {
    return sign_control_envelope(kKey, ++sequence_, payload);
  }

  // Every answer written so far, in order.
  std::vector<Plain> answers() {
    // Reading empties the queue, so an answer is returned once and a second call gives what came
    // since. It does not wait, so an answer from a pool task may still be missing; next_answer()
    // is for those.
    std::vector<Plain> out;
    while (auto item = connection_->rpc().stdin_queue().try_receive()) {
      if (!item->close) out.push_back(Plain::parse(item->line));
    }
    return out;
  }

  // Waits until an answer arrives (decision tasks answer from the pool).
  Plain next_answer() {
    // The five seconds are real time and not the manual clock's, so they pass even when a test
    // leaves clock_ alone.
    auto item =
        connection_->rpc().stdin_queue().receive_until(std::chrono::steady_clock::now() + 5s);
    if (!item) {
      // ASSERT macros do not work in a function that returns a value. The failure is recorded here
      // and a null value goes back to the caller, whose comparison then fails as well.
      ADD_FAILURE() << "no answer";
      return Plain();
    }
    return Plain::parse(item->line);
  }

  std::vector<events::AgentEvent> events() {
    // Returns a copy, so a test can walk the list without the lock while pool tasks go on adding
    // to it.
    std::lock_guard lock(mutex_);
    return events_;
  }

  bool wait_events(std::size_t count) {
    // The count covers the whole life of the fixture and not the time since the last call. After
    // one card and its answer, waiting for the next card means waiting for three.
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 5s, [&] { return events_.size() >= count; });
  }

  template <typename Payload>
  std::vector<Payload> payloads() {
    // Keeps the order in which the events were recorded, so at(0) is the first of its kind and
    // back() the latest.
    std::vector<Payload> out;
    for (const auto& event : events()) {
      if (auto* p = std::get_if<Payload>(&event.payload)) out.push_back(*p);
    }
    return out;
  }

  // The tool name selects the branch: "allowed" is let through with a notice, "write" is blocked,
  // and other names get a card. The second text of Allow is the one that later shows up as a host
  // notice.
  permissions::PermissionVerdict verdict_for(const permissions::PermissionRequest& request) {
    if (request.tool == "allowed") return permissions::Allow{"a rule allows it", "noticed"};
    if (request.tool == "write") {
      return permissions::Blocked{"Plan mode does not admit writing or verification commands"};
    }
    permissions::PermissionCard card;
    card.title = "Run make?";
    card.description = "The agent wants to run make";
    card.options = permissions::card_options(permissions::Rule::command("make"));
    card.reason_kind = "mode";
    return permissions::Ask{card};
  }

  // Has to be declared before runtime_, whose initializer uses it. Members are initialized in the
  // order of their declaration, so the other order would hand over an empty pointer.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<runtime::Runtime> runtime_ =
      std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.clock = clock_});
  inline static int counter_ = 0;
  std::string session_id_;
  // Read in start() alone, so a change takes effect with the next start.
  permissions::PermissionMode mode_ = permissions::PermissionMode::kAuto;
  std::optional<std::string> host_model_;
  std::shared_ptr<ExtensionRouter> router_;
  std::shared_ptr<PiConnection> connection_;
  std::uint64_t sequence_ = 0;

  // Guards events_, hold_ and deciding_. Three conditions go with it: arrived_ for a new event,
  // decided_ for a decision that has begun, and release_ for the moment when hold_ is cleared.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable decided_;
  std::condition_variable release_;
  bool hold_ = false;
  int deciding_ = 0;
  std::vector<events::AgentEvent> events_;
};

TEST_F(RouterTest, UnsignedRequestsTakeTheirBranchInOrder) {
  const std::string corpus_write =
      R"({"quorvel":"workspace_corpus","operation":"record_context_outcome"})";
  const std::string prefix = R"({"quorvel":"workspace_corpus")";
  // The leading space checks that a corpus request is recognised behind white space. At more than
  // 40,000 bytes it is refused for its length, although the JSON in it is well formed.
  std::string long_corpus = " " + prefix + std::string(40'000, ' ') + "}";
  std::string exact = prefix + R"(,"operation":"search_code","pad":")";
  // The fill leaves room for the two closing characters, a quote and a brace, so the text ends at
  // 32,768 bytes, the longest that is still parsed.
  exact += std::string(32'768 - exact.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), 32'768u);
  // One byte more than the limit: the prefix, then 32,769 minus the prefix and the brace in
  // spaces, then the brace.
  std::string over = prefix + std::string(32'769 - prefix.size() - 1, ' ') + "}";

  struct Case {
    const char* name;
    ExtensionUiRequest request;
    bool taken;
    std::optional<std::string> value;  // the answer's value
    bool question;                     // a questions_asked event
  };
  // An unsigned permission request gets no decision and ends up as an ordinary question. For the
  // unknown method handle() returns false and writes nothing, so the answer is left to its caller.
  // The cases share one router, and answers() empties the queue between them.
  const Case cases[] = {
      {"corpus write, unsigned", select_with("a", corpus_write), true,
       std::string(kCorpusFindingUnapproved), false},
      {"corpus query of 32,768 bytes is parsed", select_with("b", exact), true,
       std::string(kCorpusUnavailable), false},
      {"corpus query of 32,769 bytes", select_with("c", over), true, std::string(kCorpusTooLong),
       false},
      {"40,000 bytes after a space", select_with("d", long_corpus), true,
       std::string(kCorpusTooLong), false},
      {"40,000 bytes of something else is a question",
       select_with("e", std::string(40'000, 'x'), std::vector<JsonValue>{"A"}), true, std::nullopt,
       true},
      {"unsigned permission request is a question",
       select_with("f", permission_payload("bash", "c1").dump(),
                   std::vector<JsonValue>{"Allow", "Deny"}),
       true, std::nullopt, true},
      {"envelope with a wrong key, workflow",
       select_with("g", sign_control_envelope("another key", 1,
                                              JsonValue{{"quorvel", "workflow"}, {"op", "start"}})),
       true, JsonValue{{"error", kUnverifiableRequestMessage}}.dump(), false},
      {"envelope with a wrong key, permission",
       select_with("h", sign_control_envelope("another key", 1, permission_payload("bash", "c"))),
       true, "Blocked: " + std::string(kUnverifiableRequestMessage), false},
      {"plain notice", notify_with("i", "hello"), true, std::nullopt, false},
      {"widget", ExtensionUiRequest{"j", "setWidget", std::nullopt, std::nullopt, std::nullopt},
       true, std::nullopt, false},
      {"unknown method",
       ExtensionUiRequest{"k", "openBrowser", std::nullopt, std::nullopt, std::nullopt}, false,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Events pile up over the loop, so each case compares with the count just before it.
    const auto before = events().size();
    EXPECT_EQ(handle(c.request), c.taken);
    auto written = answers();
    if (c.value) {
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(written[0], response(c.request.id, *c.value));
    } else {
      EXPECT_TRUE(written.empty());
    }
    auto now = events();
    EXPECT_EQ(now.size(), before + (c.question ? 1 : 0));
    if (c.question) {
      EXPECT_TRUE(std::holds_alternative<events::payload::QuestionsAsked>(now.back().payload));
      // A question writes no answer yet. It waits on the desk under its request id until the user
      // replies.
      EXPECT_TRUE(router_->desk()->is_pending(c.request.id));
    }
  }
}

TEST_F(RouterTest, CorpusWriteRefusalNamesThePlanAndDontAskModes) {
  const std::string write =
      R"({"quorvel":"workspace_corpus","operation":"record_context_outcome"})";
  // The mode is read when the router is created, so start() has to follow each change of it.
  mode_ = permissions::PermissionMode::kPlan;
  start();
  handle(select_with("p", write));
  // at(0) throws when there is no answer, which fails the test instead of reading past the end.
  EXPECT_EQ(answers().at(0)["value"],
            "quorvel blocked workspace_corpus: plan mode reads the workspace index but proposes no "
            "findings to it.");
  mode_ = permissions::PermissionMode::kDontAsk;
  std::vector<std::string> served;
  ExtensionRouterOptions options;
  options.services.serve_workspace_corpus = [&](JsonValue query, std::string id,
                                                std::shared_ptr<PiConnection>) {
    served.push_back(id + " " + query["operation"].get<std::string>());
  };
  start(std::move(options));
  handle(select_with("d", write));
  EXPECT_EQ(
      answers().at(0)["value"],
      "quorvel blocked workspace_corpus: the session runs with \"don't ask\", and proposing a "
      "finding to the workspace is always asked.");
  // A search is a read and is passed to the service even in this mode. The stub sends nothing
  // back, so the queue stays empty and `served` is the proof.
  handle(select_with("q", R"({"quorvel":"workspace_corpus","operation":"search_code"})"));
  EXPECT_EQ(served, std::vector<std::string>{"q search_code"});
  EXPECT_TRUE(answers().empty());
}

// A finding reaches the corpus service only as the call the permission
// decision allowed: the same arguments (in any member order), once, in this
// session; before the card is answered, after a denial, replayed or changed
// it is refused.
TEST_F(RouterTest, AFindingGoesOnOnlyAsTheCallThatWasAllowedAndOnlyOnce) {
  std::vector<std::string> served;
  // start() takes its options by value and moves them on, so each restart needs a new set. All of
  // these routers add to the same `served` list, which is why the last check counts two.
  const auto with_policy = [&] {
    ExtensionRouterOptions options;
    options.decide = [](const permissions::PermissionContext& context,
                        const permissions::PermissionRequest& request) {
      // Puts the real corpus policy in place of the fixture's verdicts, so mode_ decides here
      // whether a card is needed.
      return permissions::decide_corpus_call(context.mode, request);
    };
    options.services.serve_workspace_corpus = [&](JsonValue query, std::string id,
                                                  std::shared_ptr<PiConnection>) {
      served.push_back(id + " " + query["arguments"].dump());
    };
    return options;
  };
  start(with_policy());
  const JsonValue finding = {{"statement", "Login retries three times."},
                             {"scope", "workspace"},
                             {"paths", {"auth/login.py"}}};
  // Has the members of `finding` in another order. The approval has to match it, and what the
  // service receives is the proposal as sent, so the final check compares with this order.
  const JsonValue reordered = {{"paths", {"auth/login.py"}},
                               {"scope", "workspace"},
                               {"statement", "Login retries three times."}};
  const JsonValue other = {{"statement", "Login never retries."}, {"scope", "personal"}};
  // Plays the gate: a signed permission request whose input holds the operation and the arguments.
  // The approval is remembered for exactly this input.
  const auto ask = [&](const std::string& id, const JsonValue& arguments) {
    JsonValue payload = permission_payload("workspace_corpus", "call-" + id);
    payload["input"] = {{"operation", "record_context_outcome"}, {"arguments", arguments}};
    handle(select_with(id, sign(payload)));
  };
  // Plays the tool itself, with an unsigned request. The service stub does not answer, so an empty
  // string means that the finding went on, and any other text is the refusal.
  const auto propose = [&](const std::string& id, const JsonValue& arguments) {
    handle(select_with(id, JsonValue{{"quorvel", "workspace_corpus"},
                                     {"operation", "record_context_outcome"},
                                     {"arguments", arguments}}
                               .dump()));
    auto written = answers();
    return written.empty() ? std::string() : written.at(0)["value"].get<std::string>();
  };

  ask("card-1", finding);
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(payloads<events::payload::PermissionRequested>().at(0).title,
            "Propose a finding to zuf?");
  // The card is open but not answered, so there is no approval to match yet.
  EXPECT_EQ(propose("early", finding), kCorpusFindingUnapproved);
  ASSERT_TRUE(respond_permission_card(session_id_, "card-1", "once"));
  EXPECT_TRUE(next_answer()["value"].get<std::string>().starts_with("Allow: "));
  EXPECT_EQ(propose("other", other), kCorpusFindingUnapproved);
  EXPECT_EQ(propose("allowed", reordered), "");
  // The arguments are still the approved ones, but the call named "allowed" has used the approval
  // up.
  EXPECT_EQ(propose("replayed", finding), kCorpusFindingUnapproved);

  ask("card-2", other);
  // The request and decision of card-1 are events one and two, so the third is the request of
  // card-2.
  ASSERT_TRUE(wait_events(3));
  ASSERT_TRUE(respond_permission_card(session_id_, "card-2", "deny"));
  EXPECT_EQ(next_answer()["value"], "Deny");
  EXPECT_EQ(propose("denied", other), kCorpusFindingUnapproved);
  EXPECT_EQ(served, std::vector<std::string>{"allowed " + reordered.dump()});

  // An approval belongs to its session: another session starts with none.
  ask("card-3", other);
  // Two more events have come since, the denial of card-2 and the request of card-3.
  ASSERT_TRUE(wait_events(5));
  ASSERT_TRUE(respond_permission_card(session_id_, "card-3", "once"));
  (void)next_answer();
  // The approval from card-3 has not been used when its router is closed. The refusal that follows
  // therefore shows that the new session did not inherit it.
  router_->close_dialogs();
  start(with_policy());
  EXPECT_EQ(propose("elsewhere", other), kCorpusFindingUnapproved);

  // A session that bypasses permissions is allowed every finding; its gate does not ask.
  mode_ = permissions::PermissionMode::kBypassPermissions;
  start(with_policy());
  // The same finding that was refused a moment ago passes without a card, because the mode itself
  // is the approval.
  EXPECT_EQ(propose("bypassed", other), "");
  EXPECT_EQ(served.size(), 2u);
}

TEST_F(RouterTest, McpNoticesAreShownAsTheAgentsWords) {
  // The text has 19 + 600 = 619 characters. The cut to 500 applies to the agent's words, and the
  // "The agent reports: " in front comes on top of that.
  const std::string long_text = "MCP failed to load:" + std::string(600, 'x');
  handle(notify_with("m1", "The MCP server git is ready"));
  handle(notify_with("m2", long_text));
  handle(notify_with("m3", "MCP servers need attention"));  // no line feed: not one
  auto notices = payloads<events::payload::HostNotice>();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].text, "The agent reports: The MCP server git is ready");
  EXPECT_EQ(notices[1].text, "The agent reports: " + long_text.substr(0, 500));
  EXPECT_TRUE(answers().empty());
}

TEST(QuestionFromRequestTest, BuildsTheQuestionOfEachDialog) {
  struct Case {
    const char* name;
    ExtensionUiRequest request;
    std::string text;
    std::vector<std::string> labels;
    bool free_text;
  };
  // Title and message are joined by a blank line, and a dialog with neither gets a sentence that
  // names its method. A select allows free text when it has no options or when its title starts
  // with "Question:". Options that are not strings are shown as their JSON text, such as 12.
  const Case cases[] = {
      {"confirm with a title",
       {"1", "confirm", "Proceed?", std::nullopt, std::nullopt},
       "Proceed?",
       {"Yes", "No"},
       false},
      {"input without texts",
       {"2", "input", std::nullopt, std::nullopt, std::nullopt},
       "The extension is asking for a input",
       {},
       true},
      {"editor with both texts",
       {"3", "editor", "Title", "Body", std::nullopt},
       "Title\n\nBody",
       {},
       true},
      {"select with a Question: title",
       {"4", "select", "Question: which?", std::nullopt, std::vector<JsonValue>{"a", "b"}},
       "Question: which?",
       {"a", "b"},
       true},
      {"select with another title",
       {"5", "select", "Pick", std::nullopt, std::vector<JsonValue>{"a", "b"}},
       "Pick",
       {"a", "b"},
       false},
      {"select with a text, a number and an object",
       {"6", "select", "Pick", std::nullopt, std::vector<JsonValue>{"t", 12, JsonValue{{"k", 1}}}},
       "Pick",
       {"t", "12", R"({"k":1})"},
       false},
      {"select without options",
       {"7", "select", "Pick", std::nullopt, std::nullopt},
       "Pick",
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = question_from_request(c.request);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->first.tool_use_id, c.request.id);
    EXPECT_EQ(built->first.method, c.request.method);
    // The choices are found in the event's question alone; the dialog record carries no options,
    // as a card's would.
    EXPECT_TRUE(built->first.options.empty());
    const auto& asked = built->second;
    EXPECT_EQ(asked.request_id, c.request.id);
    EXPECT_EQ(asked.tool_use_id, c.request.id);
    ASSERT_EQ(asked.questions.size(), 1u);
    EXPECT_EQ(asked.questions[0].question, c.text);
    std::vector<std::string> labels;
    for (const auto& option : asked.questions[0].options) labels.push_back(option.label);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(asked.questions[0].free_text, c.free_text);
    EXPECT_FALSE(asked.questions[0].multi_select);
  }
  // Setting a title asks the user nothing, so no question can be built from it.
  EXPECT_FALSE(question_from_request({"8", "setTitle", "x", std::nullopt, std::nullopt}));
}

TEST_F(RouterTest, QuestionsAreAnsweredThroughTheDeskAndClosedWithTheChild) {
  handle({"q1", "confirm", "Proceed?", std::nullopt, std::nullopt});
  handle({"q2", "input", "Name?", std::nullopt, std::nullopt});
  handle({"q3", "select", "Pick", std::nullopt, std::vector<JsonValue>{"a", "b"}});
  // For a confirm the label "Yes" turns into confirmed:true in the answer. The input q2 gets its
  // text back as a value.
  ASSERT_TRUE(answer_question_dialog(session_id_, "q1", "Yes"));
  ASSERT_TRUE(answer_question_dialog(session_id_, "q2", "Ada"));
  auto written = answers();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0],
            (Plain{{"id", "q1"}, {"type", "extension_ui_response"}, {"confirmed", true}}));
  EXPECT_EQ(written[1], response("q2", "Ada"));
  // The first answer removed q2 from the desk, so the second finds nothing pending and writes
  // nothing to the child.
  auto again = answer_question_dialog(session_id_, "q2", "Ada");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "no pending permission request q2");
  EXPECT_FALSE(respond_permission_card(session_id_, "q3", "once"));  // a question is no card

  // The question q3 is still open here. It is retired with an automatic denial, and since the
  // queue later holds just the line for q4, nothing was sent to the child for q3.
  router_->close_dialogs();
  auto decided = payloads<events::payload::PermissionDecided>();
  ASSERT_FALSE(decided.empty());
  EXPECT_EQ(decided.back().request_id, "q3");
  EXPECT_EQ(decided.back().label, "Ended");
  EXPECT_TRUE(decided.back().automatic);
  EXPECT_EQ(decided.back().behavior, events::PermissionBehavior::Deny);
  EXPECT_EQ(lookup_desk(session_id_), nullptr);

  // Closed: a new dialog is cancelled and records nothing.
  const auto before = events().size();
  EXPECT_TRUE(handle({"q4", "input", "Late?", std::nullopt, std::nullopt}));
  EXPECT_EQ(
      answers(),
      (std::vector<Plain>{{{"cancelled", true}, {"id", "q4"}, {"type", "extension_ui_response"}}}));
  EXPECT_EQ(events().size(), before);
  router_.reset();
}

TEST_F(RouterTest, ANewerChildsDeskIsLeftAloneByTheOldOnesEnd) {
  auto old_router = router_;
  auto old_connection = connection_;
  handle({"o1", "input", "Old?", std::nullopt, std::nullopt});
  start();  // same session id is not reused; register a second desk under the first id
  // Stands for the desk of a newer child that took over the same session id while the old router
  // was still closing.
  auto newer =
      std::make_shared<Desk>(DeskInputs{old_router->desk()->session_id(), connection_, {}, {}, {}});
  register_desk(newer);
  old_router->close_dialogs();
  // The old router may remove its own desk and no other. Removal by session id alone would take
  // away the newer one and leave its requests unanswerable.
  EXPECT_EQ(lookup_desk(old_router->desk()->session_id()), newer);
}

TEST_F(RouterTest, SignedNoticesAreReadCheckedAndRecorded) {
  // This is the model that has to appear in the breakdown, whatever the payload says. The payload
  // below names "spoofed" to show that its own claim is ignored.
  host_model_ = "anthropic/claude-x";
  std::vector<std::pair<std::string, std::string>> refused;
  ExtensionRouterOptions options;
  options.services.fast_refused = [&](std::string provider, std::string model) {
    refused.emplace_back(provider, model);
  };
  start(std::move(options));
  const JsonValue breakdown = {{"quorvel", "context_breakdown"},
                               {"v", 1},
                               {"model", "spoofed"},
                               {"contextWindow", 1000},
                               {"windowId", "w1"},
                               {"windowNumber", 1},
                               {"reserve", "rollover"},
                               {"categories", JsonValue::array()}};
  const std::string first = sign(breakdown);
  EXPECT_TRUE(handle(notify_with("n1", first)));
  EXPECT_TRUE(handle(notify_with("n2", first)));  // replayed: dropped
  EXPECT_TRUE(handle(notify_with("n3", sign({{"quorvel", "subagent_registry"},
                                             {"kind", "entry"},
                                             {"handle", "ABCDEF01"},
                                             {"name", "scout"},
                                             {"state", "busy"}}))));
  // The notice names no model, so the service receives an empty string for it. The refusal is also
  // shown to the user as a host notice.
  EXPECT_TRUE(
      handle(notify_with("n4", sign({{"quorvel", "fast_refused"}, {"provider", "openai"}}))));
  // The cause may be an object with one null member, which reads the same as the plain string
  // "expired". A blank label is accepted too, since its length alone is checked.
  EXPECT_TRUE(handle(notify_with("n5", sign({{"quorvel", "sign_in"},
                                             {"provider", "openai"},
                                             {"label", "  "},
                                             {"cause", {{"expired", nullptr}}}}))));
  // The extension's own words: shown as they are, cut to 500 characters; a blank one is not.
  const std::string long_text = std::string(490, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9 and more";
  EXPECT_TRUE(handle(notify_with(
      "h1", sign({{"quorvel", "host_notice"}, {"v", 1}, {"text", "pick the model again"}}))));
  // The limit counts characters and not bytes: 490 letters, 5 accented letters and the 5
  // characters of " and " make 500. A byte limit would cut earlier, as each accented letter takes
  // two bytes.
  EXPECT_TRUE(handle(notify_with("h2", sign({{"quorvel", "host_notice"}, {"text", long_text}}))));
  EXPECT_TRUE(handle(notify_with("h3", sign({{"quorvel", "host_notice"}, {"text", "  "}}))));
  // A text that is not a string is dropped like the blank one, which leaves three notices: the
  // fast refusal, h1 and h2.
  EXPECT_TRUE(handle(notify_with("h4", sign({{"quorvel", "host_notice"}, {"text", 7}}))));
  // A notice kind sent as a select is refused and consumes nothing.
  const std::string as_select = sign_control_envelope(kKey, sequence_ + 1, breakdown);
  // The envelope was signed with sequence_ + 1 but the counter was not moved. The refused select
  // and the accepted notice after it therefore carry the same number.
  EXPECT_TRUE(handle(select_with("n6", as_select)));
  EXPECT_EQ(answers().at(0)["value"], "Blocked: " + std::string(kUnverifiableRequestMessage));
  EXPECT_TRUE(handle(notify_with("n7", as_select)));
  // Catches up with the number that n7 has just used. Without this the next sign() would produce a
  // replay.
  ++sequence_;

  auto breakdowns = payloads<events::ContextBreakdown>();
  // These come from n1 and n7. The registry keeps the latest one for the session, which is why it
  // is compared with the second.
  ASSERT_EQ(breakdowns.size(), 2u);
  EXPECT_EQ(breakdowns[0].model, std::optional<std::string>("anthropic/claude-x"));
  EXPECT_EQ(events::context_breakdown_of(session_id_), breakdowns[1]);
  EXPECT_EQ(payloads<events::SubagentRegistryEntry>().size(), 1u);
  EXPECT_EQ(refused, (std::vector<std::pair<std::string, std::string>>{{"openai", ""}}));
  auto notices = payloads<events::payload::HostNotice>();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].text, kFastRefusedNotice);
  EXPECT_EQ(notices[1].text, "pick the model again");
  EXPECT_EQ(notices[2].text, std::string(490, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9 and ");
  auto sign_ins = payloads<events::payload::SignInNotice>();
  ASSERT_EQ(sign_ins.size(), 1u);
  EXPECT_EQ(sign_ins[0].label, "  ");  // a label of 1 to 100 bytes is taken as it stands
  EXPECT_EQ(sign_ins[0].cause, events::SignInCause::Expired);

  router_->close_dialogs();
  EXPECT_EQ(payloads<events::SubagentRegistryEntry>().size(), 1u);  // reset once the child is gone
  // The reset is sent because this router has recorded a subagent entry. A list that was never fed
  // gets none, as the check for background jobs shows.
  router_->release_child_state();
  auto registry = payloads<events::SubagentRegistryEntry>();
  ASSERT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry[1].kind, "reset");
  EXPECT_TRUE(payloads<events::BackgroundJobEntry>().empty());  // no job was ever reported
  router_.reset();
}

TEST_F(RouterTest, SignedContextFeaturesWaitOnTheConnectionForTheStart) {
  start();
  EXPECT_TRUE(connection_->extension_context().is_null());
  // Unsigned, the same notice is no one's word and changes nothing.
  const JsonValue features = {
      {"quorvel", "context_features"},     {"v", 1},
      {"nativeContextWindows", 2},         {"contextPolicyCount", 1},
      {"contextPolicyConfigurable", true}, {"activeTools", {"notes", 7, "history"}},
      {"contextWindowState", nullptr},     {"sessionFile", "/elsewhere"}};
  EXPECT_TRUE(handle(notify_with("n0", features.dump())));
  EXPECT_TRUE(connection_->extension_context().is_null());
  EXPECT_TRUE(handle(notify_with("n1", sign(features))));
  // The marker and version are removed, the number 7 is dropped from the tool list, and the null
  // window state and the unknown sessionFile are left out. What remains is what the start can read
  // from the connection.
  EXPECT_EQ(
      connection_->extension_context(),
      JsonValue::parse(R"({"nativeContextWindows":2,"contextPolicyCount":1,)"
                       R"("contextPolicyConfigurable":true,"activeTools":["notes","history"]})"));
  EXPECT_TRUE(payloads<events::payload::HostNotice>().empty());
}

TEST(NoticeReadersTest, ContextFeaturesKeepOnlyWellFormedKeys) {
  // Another version refuses the whole notice, while a badly typed member below costs just that
  // member.
  EXPECT_FALSE(read_context_features(JsonValue{{"v", 2}, {"nativeContextWindows", 2}}));
  // The values are a negative count, a count given as text, a number in place of a boolean and a
  // string in place of a list. Each is left out and the window state, a proper object, stays.
  auto read = read_context_features(JsonValue::parse(
      R"({"v":1,"nativeContextWindows":-2,"contextPolicyCount":"1","contextPolicyConfigurable":1,)"
      R"("activeTools":"notes","contextWindowState":{"windowId":"w"}})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, JsonValue::parse(R"({"contextWindowState":{"windowId":"w"}})"));
}

TEST(NoticeReadersTest, ContextBreakdownLimitsAndRefusals) {
  const JsonValue base = {{"quorvel", "context_breakdown"},
                          {"v", 1},
                          {"contextWindow", 1000},
                          {"windowId", "w"},
                          {"windowNumber", 2},
                          {"reserve", "compaction"},
                          {"categories", JsonValue::array()}};
  // Copies the accepted notice and changes one member, so a refusal in the table can be put down
  // to that member.
  auto with = [&](std::string key, JsonValue value) {
    JsonValue out = base;
    out[key] = std::move(value);
    return out;
  };
  // Copies the notice too, and removes one member to show that it is required.
  auto without = [&](std::string key) {
    JsonValue out = base;
    out.erase(key);
    return out;
  };
  struct Case {
    const char* name;
    JsonValue payload;
    bool read;
  };
  // The version has to be the integer 1, so 1.0 is refused. The window number 4294967296 is one
  // more than 32 bits can hold. A null "hidden" counts as absent, but an object there needs its
  // tokens.
  const Case cases[] = {
      {"as sent", base, true},
      {"v 2", with("v", 2), false},
      {"v 1.0", with("v", 1.0), false},
      {"no v", without("v"), false},
      {"reserve in another case", with("reserve", "Rollover"), false},
      {"no categories", without("categories"), false},
      {"hidden null", with("hidden", nullptr), true},
      {"hidden without tokens", with("hidden", {{"count", 3}}), false},
      {"window number over 32 bits", with("windowNumber", 4294967296ULL), false},
      {"negative window", with("contextWindow", -1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_context_breakdown(c.payload, std::nullopt).has_value(), c.read);
  }

  JsonValue items = JsonValue::array();
  // Twenty items go in and sixteen come out, with the first ones kept.
  for (int i = 0; i < 20; ++i)
    items.push_back({{"name", "item" + std::to_string(i)}, {"tokens", i}});
  std::string emoji;
  for (int i = 0; i < 201; ++i) emoji += "\xF0\x9F\x98\x80";
  // The name is 201 characters of four bytes each. Cutting it to 200 characters must not split one
  // of them, which a cut at a byte count could do.
  items[0]["name"] = emoji;
  JsonValue full =
      with("categories", JsonValue::array({{{"id", "files"}, {"tokens", 5}},
                                           {{"id", "tools"}, {"tokens", 7}, {"items", items}},
                                           {{"id", "system"}, {"tokens", 1}}}));
  // The window id is cut from 250 to 200 characters. The payload's model is ignored again, and as
  // the caller passes no model the result has none.
  full.update(JsonValue{{"windowId", std::string(250, 'w')}, {"model", "spoofed"}});
  auto read = read_context_breakdown(full, std::nullopt);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->model, std::nullopt);
  EXPECT_EQ(read->window_id, std::string(200, 'w'));
  // Three categories were sent and "files" is not one of the accepted ids. It is left out without
  // refusing the notice, and the other two keep their order.
  ASSERT_EQ(read->categories.size(), 2u);
  EXPECT_EQ(read->categories[0].id, "tools");
  EXPECT_EQ(read->categories[1].id, "system");
  ASSERT_EQ(read->categories[0].items.size(), 16u);
  EXPECT_EQ(text::count_chars(read->categories[0].items[0].name), 200u);
}

TEST(NoticeReadersTest, RegistryAndJobEntriesAreCheckedFieldByField) {
  const JsonValue entry = {
      {"kind", "entry"}, {"handle", "aBcDeF01"}, {"name", "scout"}, {"state", "idle"}};
  // An empty {} as argument makes a null value and not an object, so the change is merged after a
  // check. With {} the entry is read as it stands.
  auto registry = [&](JsonValue change) {
    JsonValue out = entry;
    if (change.is_object()) out.update(change);
    return read_registry_notice(out);
  };
  EXPECT_TRUE(registry({}));
  // A handle is eight hexadecimal digits in either case. Seven digits are refused, and so is a "g"
  // among eight.
  EXPECT_FALSE(registry({{"handle", "abcdef0"}}));
  EXPECT_FALSE(registry({{"handle", "abcdefg1"}}));
  EXPECT_TRUE(registry({{"name", std::string(64, 'n')}}));
  EXPECT_FALSE(registry({{"name", std::string(65, 'n')}}));
  EXPECT_FALSE(registry({{"name", ""}}));
  EXPECT_FALSE(registry({{"name", "a\tb"}}));
  EXPECT_FALSE(registry({{"state", "queued"}}));
  // Optional members are corrected instead of refusing the entry. A "yes" is not true, a negative
  // count becomes 0, 5,000,000,000 is held at the 32-bit maximum, long text is cut to its first
  // 2,000 characters and an empty activity counts as none.
  auto loose = registry({{"writing", "yes"},
                         {"turns", -1},
                         {"queued", 5000000000ULL},
                         {"lastText", std::string(3000, 'l')},
                         {"activity", ""}});
  ASSERT_TRUE(loose);
  EXPECT_FALSE(loose->writing);
  EXPECT_EQ(loose->turns, 0u);
  EXPECT_EQ(loose->queued, 4294967295u);
  EXPECT_EQ(loose->last_text, std::string(2000, 'l'));
  EXPECT_EQ(loose->activity, std::nullopt);
  EXPECT_EQ(registry({{"turns", 2.5}})->turns, 0u);
  EXPECT_FALSE(read_registry_notice({{"kind", "other"}}));
  // A reset speaks for the whole list, so it needs no handle and none is made up for it.
  EXPECT_EQ(read_registry_notice({{"kind", "reset"}})->handle, std::nullopt);

  const JsonValue job = {{"kind", "entry"},
                         {"id", "0123abcd"},
                         {"callId", "call_1"},
                         {"tool", "bash"},
                         {"state", "running"}};
  auto read_job = [&](JsonValue change) {
    JsonValue out = job;
    if (change.is_object()) out.update(change);
    return read_job_notice(out);
  };
  EXPECT_TRUE(read_job({}));
  EXPECT_FALSE(read_job({{"callId", "call 1"}}));
  EXPECT_FALSE(read_job({{"callId", std::string(257, 'c')}}));
  EXPECT_FALSE(read_job({{"state", "queued"}}));
  EXPECT_EQ(read_job({{"exitCode", -1}})->exit_code, -1);
  // An exit code that does not fit a signed 32-bit number is dropped, whereas the oversized count
  // above was held at its maximum. A clamped exit code would be a wrong one.
  EXPECT_EQ(read_job({{"exitCode", 3000000000ULL}})->exit_code, std::nullopt);
  std::string tail(1000, 'a');
  tail += std::string(2000, 'z');
  // Output keeps its end: of 1,000 "a" and 2,000 "z" the last 2,000 characters remain. The last
  // text of a subagent is cut the other way and keeps its beginning.
  EXPECT_EQ(read_job({{"tail", tail}})->tail, std::string(2000, 'z'));
}

TEST(NoticeReadersTest, SignInNoticeNeedsAProviderAndOneOfTheFiveCauses) {
  auto read = [](JsonValue payload) { return read_sign_in_notice(payload); };
  // A label of 1 to 100 bytes is taken as it stands; any other, the provider stands in.
  const std::vector<std::pair<JsonValue, std::string>> labels = {
      {" OpenAI ", " OpenAI "},
      {std::string(100, 'l'), std::string(100, 'l')},
      {std::string(101, 'l'), "openai"},
      {"", "openai"},
      {42, "openai"},
  };
  for (const auto& [given, taken] : labels) {
    // A label that is too long, empty or not a string does not refuse the notice. The provider is
    // a required name and is shown in its place.
    EXPECT_EQ(read({{"provider", "openai"}, {"label", given}, {"cause", "limit"}})->label, taken)
        << given.dump();
  }
  // The provider has no such fallback, so one of 101 characters or one with a space refuses the
  // notice.
  EXPECT_FALSE(read({{"provider", std::string(101, 'p')}, {"cause", "limit"}}));
  EXPECT_FALSE(read({{"provider", "open ai"}, {"cause", "limit"}}));
  EXPECT_FALSE(read({{"provider", "openai"}, {"cause", "tired"}}));
  // The object form of a cause is accepted with a null member, as in the router test, but not with
  // a value in it.
  EXPECT_FALSE(read({{"provider", "openai"}, {"cause", {{"limit", 1}}}}));
}

TEST(BlockedAnswerTest, FormsTheSentenceTheGateReads) {
  // The text is trimmed, and since it already starts with the "quorvel blocked" words they are not
  // added again. A full stop is added at the end.
  EXPECT_EQ(blocked_answer_text("bash", "  quorvel blocked bash: no  "),
            "Blocked: quorvel blocked bash: no.");
  EXPECT_EQ(
      blocked_answer_text("write", "Plan mode does not admit writing or verification commands"),
      "Blocked: quorvel blocked write: Plan mode does not admit writing or verification "
      "commands.");
  // A sentence that ends with a question mark keeps it and gets no full stop.
  EXPECT_EQ(blocked_answer_text("read", "Why?"), "Blocked: quorvel blocked read: Why?");
}

TEST(UuidTextTest, ReadsTheFourUsualForms) {
  // The bare form has 32 digits and mixes upper and lower case. The others add hyphens, braces or
  // the urn prefix around the same digits.
  EXPECT_TRUE(reads_as_uuid("0123456789abcdef0123456789ABCDEF"));
  EXPECT_TRUE(reads_as_uuid("01234567-89ab-cdef-0123-456789abcdef"));
  EXPECT_TRUE(reads_as_uuid("{01234567-89ab-cdef-0123-456789abcdef}"));
  EXPECT_TRUE(reads_as_uuid("urn:uuid:01234567-89ab-cdef-0123-456789abcdef"));
  EXPECT_FALSE(reads_as_uuid("01234567-89ab-cdef-0123-456789abcdeg"));
  EXPECT_FALSE(reads_as_uuid("scope-1"));
}

TEST_F(RouterTest, VerifiedWorkflowRequestsRecordTheirScopeAndDriver) {
  EXPECT_TRUE(handle(select_with("w1", sign({{"quorvel", "workflow"},
                                             {"op", "start"},
                                             {"scopeId", "01234567-89ab-cdef-0123-456789abcdef"},
                                             {"driver", "review"}}))));
  // Neither name is fit to be recorded: the scope is no UUID and the driver is longer than 200
  // characters. The request is still answered.
  EXPECT_TRUE(handle(select_with("w2", sign({{"quorvel", "workflow"},
                                             {"scopeId", "not-a-uuid"},
                                             {"driver", std::string(201, 'd')}}))));
  EXPECT_EQ(router_->workflow_scopes(),
            std::set<std::string>{"01234567-89ab-cdef-0123-456789abcdef"});
  EXPECT_EQ(router_->workflow_drivers(), std::set<std::string>{"review"});
  auto written = answers();
  ASSERT_EQ(written.size(), 2u);
  // This fixture sets no workflow service, so the answer says so, as JSON text within the value.
  // The scope and driver of w1 were recorded all the same.
  EXPECT_EQ(Plain::parse(written[1]["value"].get<std::string>())["error"], kWorkflowUnavailable);
}

// A cloud task's drivers run in the cloud: the end of its link must not
// disconnect them as lost executors, so they are not recorded; its scopes are.
TEST_F(RouterTest, ACloudAgentsWorkflowDriversAreNotRecorded) {
  // The router made by SetUp is closed before another takes its place, so no desk is left behind
  // under the old session id.
  router_->close_dialogs();
  ExtensionRouterOptions options;
  options.remote = true;
  start(std::move(options));
  EXPECT_TRUE(handle(select_with("w1", sign({{"quorvel", "workflow"},
                                             {"op", "start"},
                                             {"scopeId", "01234567-89ab-cdef-0123-456789abcdef"},
                                             {"driver", "review"}}))));
  EXPECT_EQ(router_->workflow_scopes(),
            std::set<std::string>{"01234567-89ab-cdef-0123-456789abcdef"});
  EXPECT_TRUE(router_->workflow_drivers().empty());
}

// Once the child is gone: its scopes retired, every driver's executor
// disconnected even after one fails, the interface told, and only then the
// lists it fed reset. A child that used no workflow still tells the
// interface and resets nothing.
TEST_F(RouterTest, TheEndOfTheChildLetsGoOfItsWorkflowStateThenResetsItsLists) {
  router_->close_dialogs();
  std::vector<std::string> calls;
  auto hooks = std::make_shared<WorkflowHooks>();
  hooks->retire_workflow_scope = [&](const std::string& session,
                                     const std::string& scope) -> Result<void> {
    calls.push_back("retire " + scope + " of " + session);
    return fail("the run store is locked");  // dropped
  };
  hooks->disconnect_workflow_executor = [&](const std::string&,
                                            const std::string& driver) -> Result<void> {
    calls.push_back("disconnect " + driver);
    if (driver == "audit") return fail("the run store is locked");
    return ok();
  };
  hooks->workflow_changed = [&](const std::string& session) {
    // The event count in this text shows the order. If the lists were reset before the interface
    // was told, the first run below would say 2 events instead of 1.
    calls.push_back("changed " + session + " after " + std::to_string(events().size()) + " events");
  };
  ExtensionRouterOptions options;
  options.workflow = hooks;
  start(std::move(options));
  const std::string scope_a = "01234567-89ab-cdef-0123-456789abcdef";
  const std::string scope_b = "11234567-89ab-cdef-0123-456789abcdef";
  // "review" is sent before "audit", yet "audit" is disconnected first below, because scopes and
  // drivers are kept in sorted sets.
  for (const auto& [scope, driver] : {std::pair{scope_a, "review"}, std::pair{scope_b, "audit"}}) {
    EXPECT_TRUE(handle(select_with(
        "w-" + scope,
        sign({{"quorvel", "workflow"}, {"op", "pulse"}, {"scopeId", scope}, {"driver", driver}}))));
  }
  EXPECT_TRUE(handle(notify_with("n1", sign({{"quorvel", "background_job"},
                                             {"v", 1},
                                             {"kind", "entry"},
                                             {"id", "0000abcd"},
                                             {"callId", "call-1"},
                                             {"tool", "bash"},
                                             {"state", "running"}}))));
  ASSERT_EQ(payloads<events::BackgroundJobEntry>().size(), 1u);
  router_->close_dialogs();
  router_->release_child_state();
  const std::string id = session_id_;
  // The failed retirement of the first scope does not stop the second, and the failure for "audit"
  // does not keep "review" connected.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"retire " + scope_a + " of " + id,
                                      "retire " + scope_b + " of " + id, "disconnect audit",
                                      "disconnect review", "changed " + id + " after 1 events"}));
  auto jobs = payloads<events::BackgroundJobEntry>();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].kind, "reset");
  // No subagent was reported, so that list gets no reset.
  EXPECT_TRUE(payloads<events::SubagentRegistryEntry>().empty());

  calls.clear();
  ExtensionRouterOptions quiet;
  quiet.workflow = hooks;
  start(std::move(quiet));
  router_->close_dialogs();
  router_->release_child_state();
  // The count is still 2 because events_ carries over from the first router. The quiet one adds no
  // event of its own.
  EXPECT_EQ(calls, std::vector<std::string>{"changed " + session_id_ + " after 2 events"});
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(RouterTest, PermissionVerdictsAnswerTheGate) {
  handle(select_with("p1", sign(permission_payload("allowed", "c1"))));
  EXPECT_EQ(next_answer(), response("p1", "Allow: a rule allows it"));
  // The verdict is carried out on the pool, so the answer may be read before the notice has been
  // recorded. The wait closes that gap.
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(payloads<events::payload::HostNotice>().at(0).text, "noticed");

  handle(select_with("p2", sign(permission_payload("write", "c2"))));
  EXPECT_EQ(next_answer()["value"],
            "Blocked: quorvel blocked write: Plan mode does not admit writing or verification "
            "commands.");

  // Without "cwd" the payload is no request: refused as unverifiable, sequence consumed.
  JsonValue no_cwd = permission_payload("bash", "c3");
  no_cwd.erase("cwd");
  const std::string envelope = sign(no_cwd);
  handle(select_with("p3", envelope));
  EXPECT_EQ(next_answer()["value"], "Blocked: " + std::string(kUnverifiableRequestMessage));
  // The sequence was used up by p3 although its payload was refused, so this is a replay. Both
  // refusals carry the same sentence, which does not tell the child which check failed.
  handle(select_with("p4", envelope));  // the same sequence again
  EXPECT_EQ(next_answer()["value"], "Blocked: " + std::string(kUnverifiableRequestMessage));
}

TEST_F(RouterTest, ACardIsAnsweredByTheUserOnce) {
  handle(select_with("c1", sign(permission_payload("bash", "call-1"))));
  ASSERT_TRUE(wait_events(1));
  auto requested = payloads<events::payload::PermissionRequested>().at(0);
  EXPECT_EQ(requested.request_id, "c1");
  EXPECT_EQ(requested.tool_name, "bash");
  EXPECT_EQ(requested.decision_reason, requested.description);
  EXPECT_EQ(requested.decision_reason_type, "mode");
  ASSERT_EQ(requested.options.size(), 4u);
  EXPECT_EQ(requested.input["command"], "make");

  // An option the card does not offer is an error for the caller and leaves the card open. The
  // valid answer further down depends on that.
  auto missing = respond_permission_card(session_id_, "c1", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "request c1 offers no option nope");
  EXPECT_FALSE(answer_question_dialog(session_id_, "c1", "Allow"));  // a card is no question
  // One hour is well before the reminder at four hours, so the card is answered with both timers
  // still running.
  clock_->advance(1h);
  ASSERT_TRUE(respond_permission_card(session_id_, "c1", "once"));
  EXPECT_EQ(next_answer()["value"].get<std::string>().substr(0, 7), "Allow: ");
  auto decided = payloads<events::payload::PermissionDecided>();
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_FALSE(decided[0].automatic);
  EXPECT_EQ(decided[0].label, "Allow once");
  EXPECT_EQ(respond_permission_card(session_id_, "c1", "once").error().text(),
            "no pending permission request c1");

  // The 4-hour and 24-hour checks find the card gone and say nothing.
  const auto before = events().size();
  // The clock now stands at 25 hours, past both the reminder and the refusal.
  clock_->advance(24h);
  // Timer tasks run on the pool in real time, so a wrong reminder or a second answer gets a moment
  // to appear before the checks.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events().size(), before);
  EXPECT_TRUE(answers().empty());
}

TEST_F(RouterTest, AnUnansweredCardIsRemindedAndThenRefused) {
  handle(select_with("c1", sign(permission_payload("bash", "call-1"))));
  ASSERT_TRUE(wait_events(1));
  clock_->advance(4h);
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(payloads<events::payload::HostNotice>().at(0).text, kCardReminderText);
  // The clock stands at 4 + 19 = 23 hours. The card has been reminded but is not yet refused, so
  // the queue must still be empty.
  clock_->advance(19h);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(answers().empty());
  clock_->advance(1h);
  // With the last hour the limit of 24 hours is reached and the gate gets a refusal, so the tool
  // call is not left waiting for good.
  EXPECT_EQ(next_answer()["value"],
            "Blocked: quorvel refused this call: " + std::string(kCardRefusalReason) + ".");
  // The third event is the automatic decision, after the request and the reminder.
  ASSERT_TRUE(wait_events(3));
  auto decided = payloads<events::payload::PermissionDecided>().at(0);
  EXPECT_TRUE(decided.automatic);
  EXPECT_EQ(decided.label, kCardRefusalLabel);
  EXPECT_EQ(payloads<events::payload::HostNotice>().size(), 1u);
  EXPECT_FALSE(router_->desk()->is_pending("c1"));
}

TEST_F(RouterTest, WithdrawalsCancelTheDecisionOrTheCard) {
  // Withdrawn while the policy decides: answered cancelled, no card.
  {
    std::lock_guard lock(mutex_);
    // Set before the request is sent, so the decision stops inside decide() and the withdrawal can
    // arrive while it is still running.
    hold_ = true;
  }
  handle(select_with("d1", sign(permission_payload("allowed", "call-1"))));
  {
    std::unique_lock lock(mutex_);
    // Waits until the pool task has entered decide(). Without this the withdrawal might come
    // before the decision has begun.
    ASSERT_TRUE(decided_.wait_for(lock, 5s, [&] { return deciding_ == 1; }));
  }
  handle(notify_with("x1", sign({{"quorvel", "permission_cancelled"}, {"callId", "call-1"}})));
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
  }
  release_.notify_all();
  // The verdict for this tool would have been Allow. The withdrawal came first, so the result is
  // dropped and the request is answered as cancelled.
  EXPECT_EQ(next_answer(),
            (Plain{{"cancelled", true}, {"id", "d1"}, {"type", "extension_ui_response"}}));

  // Withdrawn while the card is open: retired as cancelled, nothing sent to pi.
  handle(select_with("d2", sign(permission_payload("bash", "call-2"))));
  // Both cards share one call id, and the later request takes it over. The withdrawal below
  // therefore retires d3, while d2 stays pending.
  handle(select_with("d3", sign(permission_payload("bash", "call-2"))));  // same call, asked again
  ASSERT_TRUE(wait_events(2));
  handle(notify_with("x2", sign({{"quorvel", "permission_cancelled"}, {"callId", "call-2"}})));
  auto decided = payloads<events::payload::PermissionDecided>();
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].request_id, "d3");
  EXPECT_EQ(decided[0].label, "Cancelled");
  EXPECT_TRUE(router_->desk()->is_pending("d2"));
  // A withdrawal naming no origin changes nothing.
  handle(notify_with("x3", sign({{"quorvel", "permission_cancelled"}, {"callId", "call-9"}})));
  EXPECT_EQ(payloads<events::payload::PermissionDecided>().size(), 1u);
  EXPECT_TRUE(answers().empty());
}

TEST_F(RouterTest, SandboxedCardsOfferOnceOrDenyAndOtherToolsAreRefused) {
  ExtensionRouterOptions options;
  options.sandboxed = true;
  start(std::move(options));
  // The fixture's verdict for "read" is a card, but in a sandbox this tool is refused without one.
  // For "bash" below the card is opened.
  handle(select_with("s1", sign(permission_payload("read", "c1"))));
  EXPECT_EQ(
      next_answer()["value"],
      "Blocked: quorvel blocked read: Sandbox refused read because its permission policy does "
      "not allow this call.");
  handle(select_with("s2", sign(permission_payload("bash", "c2"))));
  ASSERT_TRUE(wait_events(1));
  auto requested = payloads<events::payload::PermissionRequested>().at(0);
  // Without a sandbox the same card offers four options. Here the lasting permissions are gone,
  // leaving a single approval and the denial.
  ASSERT_EQ(requested.options.size(), 2u);
  EXPECT_EQ(requested.options[0].label, "Allow once");
  EXPECT_EQ(requested.options[1].label, "Deny");
}

TEST_F(RouterTest, ADecisionEndingAfterTheChildIsCancelledAndOpensNoCard) {
  {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  handle(select_with("e1", sign(permission_payload("bash", "call-1"))));
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(decided_.wait_for(lock, 5s, [&] { return deciding_ == 1; }));
  }
  // Closes the desk while the decision is held. The verdict that follows would ask for a card, and
  // there is no longer a desk to open it on.
  router_->close_dialogs();
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
  }
  release_.notify_all();
  // The request is still answered although the dialogs are closed. The checks below show that no
  // card was recorded or left pending.
  EXPECT_EQ(next_answer()["cancelled"], true);
  EXPECT_TRUE(payloads<events::payload::PermissionRequested>().empty());
  EXPECT_EQ(router_->desk()->pending_count(), 0u);
}

// ---- subagent control ---------------------------------------------------------------------

TEST(SubagentControlTextTest, ChecksEveryControl) {
  struct Case {
    const char* name;
    JsonValue control;
    // Chooses which of the two checks the control goes through. The same "stop" needs a handle for
    // a subagent and an id for a background job.
    bool subagent;
    std::optional<std::string_view> error;
  };
  // The limits are tried from both sides: eight digits against seven and nine, a name of 64
  // against 65, a call id of 257. A message of spaces counts as none, while " go " with a word in
  // it passes.
  const Case cases[] = {
      {"upper-case handle", {{"action", "stop"}, {"handle", "ABCDEF01"}}, true, std::nullopt},
      {"seven digits", {{"action", "stop"}, {"handle", "ABCDEF0"}}, true, kNotIssuedHandle},
      {"nine digits", {{"action", "stop"}, {"handle", "ABCDEF012"}}, true, kNotIssuedHandle},
      {"a g", {{"action", "stop"}, {"handle", "abcdefg0"}}, true, kNotIssuedHandle},
      {"unknown action", {{"action", "pause"}, {"handle", "abcdef01"}}, true, kNotSubagentControl},
      {"steer with spaces",
       {{"action", "steer"}, {"handle", "abcdef01"}, {"message", "   "}},
       true,
       kNoSubagentMessage},
      {"steer too long",
       {{"action", "steer"}, {"handle", "abcdef01"}, {"message", std::string(32'001, 'm')}},
       true,
       kNoSubagentMessage},
      {"follow up",
       {{"action", "follow_up"}, {"handle", "abcdef01"}, {"message", " go "}},
       true,
       std::nullopt},
      {"rename 64",
       {{"action", "rename"}, {"handle", "abcdef01"}, {"name", std::string(64, 'n')}},
       true,
       std::nullopt},
      {"rename 65",
       {{"action", "rename"}, {"handle", "abcdef01"}, {"name", std::string(65, 'n')}},
       true,
       kBadSubagentName},
      {"rename with a line feed",
       {{"action", "rename"}, {"handle", "abcdef01"}, {"name", "a\nb"}},
       true,
       kBadSubagentName},
      {"background", {{"action", "background"}, {"callId", "call_1"}}, false, std::nullopt},
      {"background with a space",
       {{"action", "background"}, {"callId", "call 1"}},
       false,
       kNotNamedCall},
      {"background of 257",
       {{"action", "background"}, {"callId", std::string(257, 'c')}},
       false,
       kNotNamedCall},
      {"stop job bad id", {{"action", "stop"}, {"id", "xyz"}}, false, kNotIssuedJob},
      {"no action", JsonValue::object(), false, kNotBackgroundControl},
      {"not an object", JsonValue::array(), false, kNotBackgroundControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = c.subagent ? subagent_control_text(c.control) : background_control_text(c.control);
    if (c.error) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().text(), *c.error);
    } else {
      EXPECT_TRUE(text);
    }
  }
  // The members are written in a fixed order of action, id and requestId, whatever order they came
  // in. The text after the command name is plain JSON, which the tests below rely on.
  EXPECT_EQ(*background_control_text({{"requestId", "r"}, {"id", "0123abcd"}, {"action", "stop"}}),
            R"(/quorvel-background {"action":"stop","id":"0123abcd","requestId":"r"})");
}

// Acknowledges every prompt the control sends, like `pi` would.
std::string acknowledge_prompt(const PiConnection& connection) {
  // Confirms the prompt under the command's own id and returns the message text. This settles the
  // RPC call alone; the result of the control comes separately through its waiter. An empty string
  // means that nothing arrived within five seconds.
  auto item = connection.rpc().stdin_queue().receive_until(std::chrono::steady_clock::now() + 5s);
  if (!item) return {};
  auto command = JsonValue::parse(item->line);
  pi::resolve_pi_response(
      connection.rpc(),
      JsonValue{
          {"type", "response"}, {"id", command["id"]}, {"command", "prompt"}, {"success", true}}
          .dump());
  return command["message"].get<std::string>();
}

TEST(SubagentControlTest, TheAnswerReachesItsWaiterAndALateOneFindsNone) {
  auto connection = PiConnection::detached();
  std::string sent;
  // send_subagent_control() blocks until its waiter is completed, so the extension's part has to
  // run on a second thread.
  std::thread extension([&] {
    sent = acknowledge_prompt(*connection);
    auto control = JsonValue::parse(sent.substr(sent.find('{')));
    // The waiter is found by the request id in the message that was sent, and the error given here
    // is what the blocked caller gets back.
    complete_subagent_waiter(control["requestId"].get<std::string>(), fail("The subagent is busy"));
  });
  auto refused = send_subagent_control(
      *connection, {{"action", "stop"}, {"handle", "abcdef01"}, {"requestId", "mine"}},
      subagent_control_text);
  // The join comes before `sent` is read, since the other thread writes it.
  extension.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The subagent is busy");
  EXPECT_TRUE(sent.starts_with(
      "/quorvel-subagent {\"action\":\"stop\",\"handle\":\"abcdef01\",\"requestId\":\""));
  // The caller's own request id was replaced by a generated one, so a caller cannot choose the id
  // under which an answer is accepted.
  EXPECT_EQ(sent.find("mine"), std::string::npos);

  std::string late_id;
  std::thread silent([&] {
    auto text = acknowledge_prompt(*connection);
    late_id = JsonValue::parse(text.substr(text.find('{')))["requestId"].get<std::string>();
  });
  // The prompt is acknowledged but no result follows, so the call gives up after 100 ms. It then
  // removes its waiter, which is why the late completion below finds none.
  auto unanswered = send_subagent_control(*connection, {{"action", "background"}, {"callId", "c1"}},
                                          background_control_text, {.answer = 100ms});
  silent.join();
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().text(), kControlNotAnswered);
  EXPECT_FALSE(complete_subagent_waiter(late_id, ok()));

  SubagentTarget target;
  target.connection = connection;
  target.running = {"openai/gpt", std::nullopt, "auto", false};
  // The stored settings name another model than the running one. A steer would run under settings
  // the user has since changed, so it is refused until they are applied.
  target.row_settings = AgentSettings{"openai/other", std::nullopt, "auto", false};
  auto steer = control_named_subagent(
      target, {{"action", "steer"}, {"handle", "abcdef01"}, {"message", "go"}}, std::nullopt);
  EXPECT_EQ(steer.error().text(), kSettingsNotApplied);
  target.cloud = true;
  EXPECT_EQ(
      control_named_subagent(target, {{"action", "stop"}, {"handle", "abcdef01"}}, std::nullopt)
          .error()
          .text(),
      kCloudHasNoSubagents);
  target.cloud = false;
  // A task without a connection is reported as not running. The settings still differ at this
  // point, but that is not the error a stop gets.
  target.connection = nullptr;
  EXPECT_EQ(
      control_named_subagent(target, {{"action", "stop"}, {"handle", "abcdef01"}}, std::nullopt)
          .error()
          .text(),
      kTaskNotRunning);
}

TEST_F(RouterTest, ASignedControlResultCompletesItsWaiter) {
  std::thread extension([&] {
    auto text = acknowledge_prompt(*connection_);
    auto id = JsonValue::parse(text.substr(text.find('{')))["requestId"].get<std::string>();
    // The result comes back as a signed notice and passes through the router, which completes the
    // waiter on the main thread. It has no error text, so the caller gets the general refusal.
    handle(notify_with(
        "r1", sign({{"quorvel", "subagent_control_result"}, {"requestId", id}, {"ok", false}})));
  });
  auto result = send_subagent_control(*connection_, {{"action", "stop"}, {"handle", "abcdef01"}},
                                      subagent_control_text);
  extension.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kControlRefused);
}

}  // namespace
}  // namespace quorvel::harness

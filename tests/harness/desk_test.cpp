// The desk's answers: the lines `pi` reads for a question or a card, the
// events that settle each dialog, the refusals that keep a dialog open, and
// a grant that could not be stored.
#include "harness/desk.h"

#include <gtest/gtest.h>

#include <mutex>

#include "permissions/session_rules.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using Plain = nlohmann::json;
using permissions::Rule;

// Each test gets a registered desk on a connection with no process behind it. Answers go in
// through the free functions, which find the desk by session id; what comes out is read from two
// places, the connection's input queue through lines() and the collected events through
// payloads().
class DeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Desks and session rules are looked up by this id outside the fixture, so each test takes a
    // fresh one: desk-test-1, then desk-test-2, and so on.
    session_id_ = "desk-test-" + std::to_string(++counter_);
    connection_ = PiConnection::detached();
    permissions::PermissionContext context;
    context.session_id = session_id_;
    context.project_path = (dir_ / "project").string();
    context.rules_file = dir_ / "permissions.json";
    // The callback captures the fixture and appends under mutex_, the same lock payloads() takes
    // to read.
    desk_ = std::make_shared<Desk>(DeskInputs{.session_id = session_id_,
                                              .connection = connection_,
                                              .on_agent_event =
                                                  [this](events::AgentEvent event) {
                                                    std::lock_guard lock(mutex_);
                                                    events_.push_back(std::move(event));
                                                  },
                                              .sequence = nullptr,
                                              .permissions = context});
    // The generation returned here has to be kept, since remove_desk takes it together with the
    // id.
    generation_ = register_desk(desk_);
  }
  void TearDown() override { remove_desk(session_id_, generation_); }

  // The empty option list is what makes this a question. The method does not decide it: a card
  // made by offer_card is a "select" as well.
  void ask(const std::string& id, const std::string& method) {
    ASSERT_TRUE(desk_->register_pending_dialog(id, PendingDialog{id, method, {}}));
  }
  void offer_card(const std::string& id, std::optional<Rule> rule) {
    ASSERT_TRUE(desk_->register_pending_dialog(
        id, PendingDialog{id, "select", permissions::card_options(rule)}));
  }
  // Takes the lines out of the queue, so a second call returns only what was written in between.
  // Items that merely close the input are passed over, and a line that is not JSON throws and
  // fails the test.
  std::vector<Plain> lines() {
    std::vector<Plain> out;
    while (auto item = connection_->rpc().stdin_queue().try_receive()) {
      if (!item->close) out.push_back(Plain::parse(item->line));
    }
    return out;
  }
  // Copies the events of one payload type in the order they arrived. Unlike lines() it leaves the
  // list as it is, so later calls see the earlier events again.
  template <typename Payload>
  std::vector<Payload> payloads() {
    std::lock_guard lock(mutex_);
    std::vector<Payload> out;
    for (const auto& event : events_) {
      if (auto* payload = std::get_if<Payload>(&event.payload)) out.push_back(*payload);
    }
    return out;
  }

  // Static because googletest builds a new fixture object for each test; a plain member would
  // start from 0 every time and repeat the id.
  static inline int counter_ = 0;
  testing::TempDir dir_;
  std::string session_id_;
  std::shared_ptr<PiConnection> connection_;
  std::shared_ptr<Desk> desk_;
  std::uint64_t generation_ = 0;
  std::mutex mutex_;
  std::vector<events::AgentEvent> events_;
};

// A reason counts only for a denial, and only after trimming: " \n too risky \t" becomes "too
// risky". The ideographic space U+3000 is trimmed too, so a reason made of blanks gives the bare
// "Deny". For the allowing options the reason is dropped.
TEST(PermissionAnswerText, EachOptionAndReasonGivesOneOfTheFiveShapes) {
  const Rule make = Rule::command("make");
  struct Case {
    permissions::DialogOption option;
    std::optional<std::string> reason;
    std::string expected;
  } cases[] = {
      {permissions::deny_option(), " \n too risky \t", "Deny: too risky"},
      {permissions::deny_option(), " \n\u3000", "Deny"},
      {permissions::deny_option(), std::nullopt, "Deny"},
      {permissions::once_option(), "ignored words", "Allow: the user allowed it once"},
      {permissions::session_option(make), std::nullopt,
       "Allow: the user allowed `make` for this session"},
      {permissions::always_option(make), std::nullopt, "Allow: the user always allows `make`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permission_answer_text(c.option, c.reason), c.expected) << c.option.id;
  }
}

// Only the exact text "Yes" confirms; "yes" is sent as false. A select keeps its answer untrimmed,
// blanks included, and a missing answer becomes a cancellation.
TEST(QuestionResponse, TheLineFollowsTheMethodAndWhetherAnAnswerCame) {
  struct Case {
    std::string method;
    std::optional<std::string> answer;
    Plain expected;
  } cases[] = {
      {"confirm", "Yes", {{"confirmed", true}}},
      {"confirm", "yes", {{"confirmed", false}}},
      {"select", "  b  ", {{"value", "  b  "}}},
      {"input", std::nullopt, {{"cancelled", true}}},
  };
  for (auto& c : cases) {
    Plain expected = c.expected;
    expected["id"] = "r1";
    expected["type"] = "extension_ui_response";
    // Dumping and parsing again compares the values without regard to key order. Whole objects are
    // compared, so an additional member in the response fails as well.
    EXPECT_EQ(Plain::parse(build_question_response(c.method, "r1", c.answer).dump()), expected)
        << c.method;
  }
}

TEST_F(DeskTest, QuestionsAreAnsweredOnceAndNeverSettleACard) {
  ask("q1", "select");
  ask("q2", "input");
  offer_card("c1", Rule::command("make"));

  ASSERT_TRUE(answer_question_dialog(session_id_, "q1", "b"));
  ASSERT_TRUE(answer_question_dialog(session_id_, "q2", std::nullopt));
  // The first answer took q1 out of the pending dialogs, so a repeat finds nothing to answer and
  // must not write a second line.
  auto again = answer_question_dialog(session_id_, "q1", "b");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "no pending permission request q1");
  // A question's answer can never approve a tool call, nor a card's option
  // answer a question: both dialogs stay open.
  auto as_question = answer_question_dialog(session_id_, "c1", "Allow");
  ASSERT_FALSE(as_question);
  EXPECT_EQ(as_question.error().text(),
            "request c1 is a permission card; answer it with one of its options");
  // A "select" like the card c1, but without options, so the refusal has to rest on the options
  // and not on the method.
  ask("q3", "select");
  EXPECT_EQ(respond_permission_card(session_id_, "q3", "once").error().text(),
            "request q3 is a question, not a permission card");
  EXPECT_EQ(respond_permission_card(session_id_, "c1", "nope").error().text(),
            "request c1 offers no option nope");
  EXPECT_TRUE(desk_->is_pending("c1"));
  EXPECT_TRUE(desk_->is_pending("q3"));

  auto written = lines();
  // Only the two accepted answers reached the queue; the four refused ones wrote nothing.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]["value"], "b");
  EXPECT_EQ(written[1]["cancelled"], true);
  auto decided = payloads<events::payload::PermissionDecided>();
  ASSERT_EQ(decided.size(), 2u);
  EXPECT_EQ(decided[0].label, "Answered");
  EXPECT_EQ(decided[1].label, "Skipped");
  // A skipped question is recorded as Allow too. Only the label tells it from an answered one, and
  // automatic stays false for both.
  for (const auto& event : decided) {
    EXPECT_EQ(event.behavior, events::PermissionBehavior::Allow);
    EXPECT_FALSE(event.automatic);
  }
}

TEST_F(DeskTest, AClosedDeskOrAClosedInputRefusesTheAnswer) {
  ask("q1", "select");
  ask("q2", "select");
  // The input is gone: the dialog is taken and nothing is recorded.
  connection_->close_input();
  auto unsent = answer_question_dialog(session_id_, "q1", "a");
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().text(), pi::kStdinClosed);
  EXPECT_FALSE(desk_->is_pending("q1"));
  EXPECT_TRUE(payloads<events::payload::PermissionDecided>().empty());

  // Closing settles what is still pending, which is q2 alone, since q1 was taken by the failed
  // answer above.
  desk_->close();
  auto closed = answer_question_dialog(session_id_, "q2", "a");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "that pi session is no longer running");
  // The single event is the "Ended" that closing gave q2. Neither q1's unsent answer nor the late
  // answer to q2 added one.
  auto decided = payloads<events::payload::PermissionDecided>();
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].label, "Ended");
}

// The decision goes to the session's recording of host events: when it
// cannot be stored or emitted, the answer fails, though `pi` has it; for a
// card and for a question alike.
TEST_F(DeskTest, AnAnswerWhoseDecisionCannotBeRecordedFailsAfterPiHasIt) {
  // An id of its own keeps this desk apart from the fixture's, which is registered under
  // session_id_ for the whole test.
  const std::string id = session_id_ + "-unrecorded";
  int recorded = 0;
  // Shares the fixture's connection, so lines() can read what this desk writes. Decisions go to
  // record_event here, as no event callback is given.
  auto desk = std::make_shared<Desk>(DeskInputs{
      .session_id = id,
      .connection = connection_,
      .on_agent_event = nullptr,
      .sequence = nullptr,
      .permissions = std::nullopt,
      .record_event = [&](events::AgentEvent event) -> Result<void> {
        ++recorded;
        EXPECT_TRUE(std::holds_alternative<events::payload::PermissionDecided>(event.payload));
        return fail("the page is gone");
      }});
  const auto generation = register_desk(desk);
  ASSERT_TRUE(desk->register_pending_dialog(
      "c1", PendingDialog{"c1", "select", permissions::card_options(std::nullopt)}));
  ASSERT_TRUE(desk->register_pending_dialog("q1", PendingDialog{"q1", "input", {}}));
  auto card = respond_permission_card(id, "c1", "once");
  auto question = answer_question_dialog(id, "q1", "blue");
  // Done before the assertions, because a failing ASSERT leaves the function at once and would
  // leave a registered desk whose callback refers to the local counter.
  remove_desk(id, generation);
  for (const auto* answered : {&card, &question}) {
    ASSERT_FALSE(*answered);
    EXPECT_EQ(answered->error().text(), "the page is gone");
  }
  auto written = lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]["value"], "Allow: the user allowed it once");
  EXPECT_EQ(written[1]["value"], "blue");
  EXPECT_EQ(recorded, 2);
  // A failed answer does not reopen its dialog. Pi already has the line, so answering a second
  // time would send it two responses to one request.
  EXPECT_FALSE(desk->is_pending("c1"));
  EXPECT_FALSE(desk->is_pending("q1"));
}

TEST_F(DeskTest, GrantsAreStoredBeforeTheAnswerAndAFailedAlwaysGrantIsShown) {
  offer_card("c1", Rule::command("make"));
  offer_card("c2", Rule::command("cargo test"));
  // The session grant is kept in the shared rule store under this session id, where the next check
  // reads it back.
  ASSERT_TRUE(respond_permission_card(session_id_, "c1", "session"));
  EXPECT_EQ(permissions::session_rules().session_rules_of(session_id_),
            std::vector<Rule>{Rule::command("make")});

  // A rules file this build cannot read is left as it is; the call is still
  // allowed, and the user learns that the rule was not saved.
  testing::write_file(dir_ / "permissions.json", "not json");
  ASSERT_TRUE(respond_permission_card(session_id_, "c2", "always", "reason ignored"));
  EXPECT_EQ(testing::read_file(dir_ / "permissions.json"), "not json");
  auto written = lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]["value"], "Allow: the user allowed `make` for this session");
  EXPECT_EQ(written[1]["value"], "Allow: the user always allows `cargo test`");
  auto notices = payloads<events::payload::HostNotice>();
  ASSERT_EQ(notices.size(), 1u);
  // Only the beginning is compared; after the colon comes the cause of the failed save.
  EXPECT_TRUE(notices[0].text.starts_with(
      "The rule to always allow `cargo test` was not saved, so you will be asked again next "
      "time: "))
      << notices[0].text;
  auto decided = payloads<events::payload::PermissionDecided>();
  ASSERT_EQ(decided.size(), 2u);
  EXPECT_EQ(decided[1].request_id, "c2");
  EXPECT_EQ(decided[1].behavior, events::PermissionBehavior::Allow);
  // TearDown removes the desk but not the rules granted to its session, so they are dropped here.
  permissions::session_rules().forget_session_rules(session_id_);
}

}  // namespace
}  // namespace quorvel::harness

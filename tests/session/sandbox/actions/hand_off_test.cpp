// Handing a cloud task off to this machine: the prompt's pieces and limits
// from a table of conversations, and the whole hand-off against the test
// home with the branch preparation and the cloud service scripted.
#include "session/sandbox/actions/hand_off.h"

#include <fmt/format.h>

#include "base/ids.h"
#include "events/session_log.h"
#include "session/sandbox/actions/actions_fixture.h"

namespace quorvel::sandbox {
namespace {

// Checks the hand-off from the inside out: turning a session log into turns, turning turns into a
// prompt, and the whole hand-off of a stored session. The first two are plain functions tested on
// values built by the small helpers here. The HandOff fixture adds a scripted branch preparation
// that notes what it was asked and answers with prepared_. Its tests need a row and record first,
// then a start commit, then a logged request, since each missing piece has its own refusal.
const std::string kId = "0b8f5c8e-0000-4000-8000-000000000001";

events::AgentEvent event(events::AgentEventPayload payload, bool subagent = false) {
  events::AgentEvent e;
  e.id = uuid_v7();
  // Every event carries the same session and the same timestamp, so the order of a test's log is
  // its order in the vector.
  e.session_id = kId;
  e.harness = events::HarnessKind::pi_sandbox();
  e.ts = "2026-01-01T00:00:00Z";
  // An empty Subagent is enough, since it is the presence of the field that marks the event.
  if (subagent) e.subagent = events::Subagent{};
  e.payload = std::move(payload);
  return e;
}
events::AgentEvent typed(std::string text) {
  return event(events::payload::UserMessage{.text = std::move(text)});
}
events::AgentEvent reply(std::string text, bool subagent = false) {
  return event(events::payload::AssistantText{.text = std::move(text)}, subagent);
}

std::string prompt_of(std::vector<HandOffTurn> turns, PreparedHandOffBranch prepared = {},
                      std::optional<std::string> branch = std::nullopt) {
  // The title has a double space and a tab on purpose; the prompt must show it with single spaces,
  // as "Fix the parser".
  return hand_off_prompt({.title = "Fix  the\tparser",
                          .summary_branch = std::move(branch),
                          .prepared = std::move(prepared),
                          .turns = std::move(turns)});
}

TEST(HandOffTurns, OnlyTheReadersMessagesOpenTurnsAndBlankRepliesAreNoAnswers) {
  auto forwarded = typed("from another session");
  // A sender marks the message as forwarded from elsewhere, so it must not open a turn although it
  // is a UserMessage.
  std::get<events::payload::UserMessage>(forwarded.payload).from = events::MessageSender{};
  // The first reply has no turn to belong to and is dropped. "first" opens a turn answered by
  // "answer one", which neither the blank reply nor the subagent's "sub" replaces. "second" is
  // followed directly by "third" and so stays without an answer.
  const std::vector<events::AgentEvent> log = {
      reply("before any turn"), typed("first"), reply("answer one"),
      reply("  \n\t "),         forwarded,      reply("sub", true),
      typed("second"),          typed("third"), reply("answer three")};
  EXPECT_EQ(hand_off_turns(log),
            (std::vector<HandOffTurn>{
                {"first", "answer one"}, {"second", std::nullopt}, {"third", "answer three"}}));
  EXPECT_TRUE(hand_off_turns({reply("only replies")}).empty());
}

TEST(HandOffPrompt, EscapesClipsAndWritesItsPiecesInOrder) {
  // An entity already in the text is escaped again, so the original characters can be read back
  // exactly.
  EXPECT_EQ(escape_prompt_text("<b>&amp; &lt;"), "&lt;b&gt;&amp;amp; &amp;lt;");
  // The limit counts characters after trimming, not bytes: the three-letter word takes five bytes
  // in UTF-8 and still fits a limit of 3. With a fourth letter the text is cut to three and the
  // ellipsis is added on top of the limit.
  EXPECT_EQ(clip_prompt_text("  \u00e9t\u00e9  ", 3), "\u00e9t\u00e9");
  EXPECT_EQ(clip_prompt_text("\u00e9t\u00e9s", 3), "\u00e9t\u00e9\u2026");

  // In an earlier turn the request and the answer are each cut to 2000 characters, so 3000 become
  // 2000 and an ellipsis.
  const std::string prompt =
      prompt_of({{std::string(3000, 'e'), std::string(3000, 'a')}, {"Use <x> & go", "done"}});
  EXPECT_TRUE(prompt.starts_with(
      "This task carries on the cloud task \"Fix the parser\" here on the reader's computer."));
  EXPECT_NE(prompt.find(fmt::format(
                "\nEarlier in the cloud task:\n\n<turn>\n<reader>\n{}\u2026\n</reader>\n"
                "<cloud_task>\n{}\u2026\n</cloud_task>\n</turn>\n",
                std::string(2000, 'e'), std::string(2000, 'a'))),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with(
      "\nThe reader's last request:\n<request>\nUse &lt;x&gt; &amp; go\n</request>\n"
      "\nThe cloud task's answer to it:\n<answer>\ndone\n</answer>\n\nCarry on with that request "
      "here."));
  EXPECT_EQ(prompt.find("This worktree"), std::string::npos);  // no prepared branch

  // The last request has a larger limit, 20000 characters. A single turn is the last one, so there
  // is no section of earlier turns, and without an answer the prompt goes straight on to its
  // closing sentence.
  const std::string last = prompt_of({{std::string(25000, 'r'), std::nullopt}});
  EXPECT_NE(last.find("<request>\n" + std::string(20000, 'r') + "\u2026\n</request>\n\nCarry on"),
            std::string::npos);
  EXPECT_EQ(last.find("Earlier in the cloud task"), std::string::npos);
}

TEST(HandOffPrompt, KeepsTheNewestEarlierTurnsThatFitOldestFirst) {
  std::vector<HandOffTurn> turns;
  // Each request is 2 digits and 950 letters, 952 bytes, and the tags and line breaks around it
  // add 35. Sixteen turns take 15792 bytes and a seventeenth would make 16779, so turns 14 to 29
  // stay and 14 are left out.
  for (int i = 0; i < 30; ++i)
    turns.push_back({fmt::format("{:02}", i) + std::string(950, 'x'), std::nullopt});
  // This turn becomes the request itself and does not count among the 30 earlier ones.
  turns.push_back({"last", std::nullopt});
  const std::string prompt = prompt_of(turns);
  // Each written turn is 987 bytes: 16 of them fit in 16000.
  EXPECT_NE(
      prompt.find(
          "\nEarlier in the cloud task:\n\n(14 earlier turns left out.)\n<turn>\n<reader>\n14x"),
      std::string::npos);
  EXPECT_EQ(prompt.find("<reader>\n13x"), std::string::npos);
  EXPECT_LT(prompt.find("<reader>\n14x"), prompt.find("<reader>\n29x"));
}

TEST(HandOffPrompt, NamesTheWorktreeBranchAndWhatWasLeftOut) {
  const std::vector<HandOffTurn> one = {{"go", std::nullopt}};
  // The sentence names the summary's branch, escaped like other text, and not the prepared one;
  // the prepared branch only decides whether the sentence is written.
  EXPECT_NE(
      prompt_of(one, {.branch = "quorvel/handoff"}, "sandbox/a<b")
          .find(
              "This worktree starts from sandbox/a&lt;b, which holds the cloud task's changes.\n"),
      std::string::npos);
  EXPECT_NE(
      prompt_of(one, {.branch = "quorvel/handoff", .left_out = {"AGENTS.md", ".env"}}, "sandbox/ab")
          .find("This worktree holds the cloud task's changes from sandbox/ab, except what it "
                "changed in files that instruct or configure agents and tools, run on their own "
                "or hold credentials, and in links: AGENTS.md, .env. Those are as the project had "
                "them; the cloud task's versions stay on sandbox/ab for the reader to review.\n"),
      std::string::npos);
  // No branch from the preparation: no worktree line, whatever the summary says.
  EXPECT_EQ(prompt_of(one, {}, "sandbox/ab").find("This worktree"), std::string::npos);
}

class HandOff : public SandboxActionsTest {
 protected:
  HandOff() {
    // This class has its own services_, which hides the fixture's, so the inherited one has to be
    // named in full.
    services_.actions = SandboxActionsTest::services_;  // the fixture's cloud
    services_.manager = [this] { return manager_; };
    // Notes the start commit and the reviewed pair of each call and returns prepared_ as it is at
    // that moment, so a test can fill it in after construction.
    services_.prepare_branch =
        [this](std::string_view, std::string_view start,
               const std::optional<std::pair<std::string, std::string>>& reviewed)
        -> Result<PreparedHandOffBranch> {
      starts_.push_back(std::string(start));
      reviewed_ = reviewed;
      return prepared_;
    };
  }

  void with_start_commit(const std::string& id, std::optional<std::string> start) {
    // Needs the record that session() wrote with a project; it is loaded, given the start commit
    // and written back with its other fields unchanged.
    auto state = load_sandbox_manifest(id);
    ASSERT_TRUE(state) << state.error().chain();
    state->start_commit = std::move(start);
    ASSERT_TRUE(checkpoint_sandbox(*state));
  }

  HandOffServices services_;
  PreparedHandOffBranch prepared_;
  std::vector<std::string> starts_;
  std::optional<std::pair<std::string, std::string>> reviewed_;
};

TEST_F(HandOff, RefusesLocalTasksMissingStartsAndLogsWithoutARequest) {
  const std::string local = "0b8f5c8e-0000-4000-8000-0000000000aa";
  SandboxActionsTest::session(local, std::nullopt, "pi");
  auto refused = hand_off_cloud_task(services_, local, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), session::kHandOffAlreadyLocal);

  // session() leaves the start commit unset, which is what the second refusal is about.
  SandboxActionsTest::session(kId, make_dir("p"));
  refused = hand_off_cloud_task(services_, kId, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), session::kHandOffStartNotRecorded);

  with_start_commit(kId, "abc123");
  ASSERT_TRUE(events::session_logs().append_numbered_event(kId, reply("only a reply")));
  refused = hand_off_cloud_task(services_, kId, "base", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kHandOffNoPrompt);
  // One entry shows that the two earlier refusals came before the branch preparation, while the
  // missing request is noticed only after it.
  EXPECT_EQ(starts_, std::vector<std::string>{"abc123"});
  EXPECT_FALSE(reviewed_);  // half a revision counts as none
}

TEST_F(HandOff, ARunningIdleTaskIsHandedOffAndPausedAfterwards) {
  SandboxActionsTest::session(kId, make_dir("p"));
  with_start_commit(kId, "abc123");
  ASSERT_TRUE(events::session_logs().append_numbered_event(kId, typed("Make it fast")));
  // The hand-off refreshes the task first, and a refresh is refused unless the cloud reports the
  // task as running.
  cloud_->running = true;
  prepared_.branch = "quorvel/handoff-1";

  auto hand_off = hand_off_cloud_task(services_, kId, "b1", "h1");
  ASSERT_TRUE(hand_off) << hand_off.error().chain();
  EXPECT_EQ(hand_off->base, "quorvel/handoff-1");
  EXPECT_EQ(hand_off->project_path, (temp_ / "p").string());
  // The log has a request but no reply, so no answer section stands between the request and the
  // closing sentence.
  EXPECT_TRUE(hand_off->prompt.ends_with(
      "<request>\nMake it fast\n</request>\n\nCarry on with that request here."));
  EXPECT_EQ(reviewed_, (std::pair<std::string, std::string>{"b1", "h1"}));
  EXPECT_EQ(cloud_->checkpoints, 1);                        // the refresh
  EXPECT_EQ(cloud_->stops, std::vector<std::string>{kId});  // the pause
}

}  // namespace
}  // namespace quorvel::sandbox

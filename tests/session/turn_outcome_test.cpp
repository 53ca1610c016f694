// The turn outcome task on a real session log: which prompt and reply the
// classifier is asked about, which readings are recorded, and that a reading
// that comes back after the log was rewound or deleted is neither written
// nor emitted, and never creates the log again.
#include "session/turn_outcome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "store/session_events.h"
#include "testing/temp_dir.h"

namespace quorvel::session {
namespace {

namespace payload = events::payload;
using nlohmann::json;

// Keeps each emitted agent_event as parsed JSON, so tests can look at single fields. Events of
// other names are accepted and ignored.
class Recorder final : public pi::EventEmitter {
 public:
  Result<void> emit(std::string_view event, std::string_view text) override {
    // Guards the vector if emits come from several threads. The tests read it without the lock,
    // after run_turn_outcome has returned.
    std::lock_guard lock(mutex_);
    if (event == "agent_event") events.push_back(json::parse(text));
    return ok();
  }
  std::mutex mutex_;
  std::vector<json> events;
};

class TurnOutcomeTest : public ::testing::Test {
 protected:
  // Writes through the log, which assigns the number. It returns void because ASSERT needs that; a
  // failure ends this helper but not the test that called it.
  void append(const std::string& id, events::AgentEventPayload body,
              std::optional<events::Subagent> subagent = std::nullopt) {
    auto event = events::make_agent_event(id, events::HarnessKind::pi(), std::move(body),
                                          std::move(subagent));
    ASSERT_TRUE(logs_.append_numbered_event(id, std::move(event)));
  }
  // Writes three events: prompt, reply and completion. They take the numbers 0 to 2 in a fresh
  // log, so an outcome recorded next gets 3.
  void a_turn(const std::string& id, std::string prompt, std::string reply) {
    payload::UserMessage message;
    message.text = std::move(prompt);
    append(id, message);
    append(id, payload::AssistantText{std::nullopt, std::move(reply), std::nullopt});
    append(id, payload::TurnCompleted{});
  }
  // Reads the log's generation at the moment of the call, before the classifier runs. A later
  // rewind can then be recognised, so build the input only after the turn has been written.
  TurnOutcomeInput input(const std::string& id) {
    return {id, events::HarnessKind::pi(), "/work/project", logs_.session_log_generation(id)};
  }
  // Reads the outcomes back from the log instead of trusting what was emitted.
  std::vector<payload::TurnOutcome> outcomes(const std::string& id) {
    std::vector<payload::TurnOutcome> found;
    auto events = store::read_session_events(logs_, id);
    EXPECT_TRUE(events);
    for (auto& event : *events)
      if (auto* outcome = std::get_if<payload::TurnOutcome>(&event.payload))
        found.push_back(*outcome);
    return found;
  }

  // temp_ must stay above logs_, whose path is built from it. It is also destroyed after logs_, so
  // the folder outlives the object that writes there.
  testing::TempDir temp_;
  events::SessionLogs logs_{temp_.path() / "sessions"};
  Recorder recorder_;
};

TEST_F(TurnOutcomeTest, OnlyAnAnswerAboveTheFloorOrUncalibratedIsRecordedAndEmittedOnce) {
  struct Case {
    const char* id;
    std::optional<TurnReading> reading;
    bool recorded;
  } cases[] = {
      {"calibrated-below", TurnReading{"done", 0.59, true}, false},
      {"calibrated-floor", TurnReading{"done", 0.6, true}, true},
      {"uncalibrated-low", TurnReading{"asked", 0.1, false}, true},
      {"no-answer", std::nullopt, false},
  };
  for (const auto& c : cases) {
    a_turn(c.id, "fix the build", "Fixed: the linker flag was missing.");
    ClassifyTurn classify = [&](const std::string& cwd, std::string_view session, std::string_view,
                                std::string_view) {
      EXPECT_EQ(cwd, "/work/project");
      EXPECT_EQ(session, c.id);
      return c.reading;
    };
    // The recorder is shared by all the cases, so each one compares against the count it started
    // with.
    const auto before = recorder_.events.size();
    run_turn_outcome(logs_, &recorder_, classify, input(c.id));
    auto found = outcomes(c.id);
    // These are ASSERTs because found[0] and events.back() below would be invalid on empty
    // vectors.
    ASSERT_EQ(found.size(), c.recorded ? 1u : 0u) << c.id;
    ASSERT_EQ(recorder_.events.size(), before + (c.recorded ? 1 : 0)) << c.id;
    if (!c.recorded) continue;
    EXPECT_EQ(found[0].kind, c.reading->kind);
    EXPECT_EQ(found[0].confidence, c.reading->confidence);
    // Stamped after the turn's last event, and emitted as stored.
    const auto& emitted = recorder_.events.back();
    EXPECT_EQ(emitted["payload"]["type"], "turn_outcome");
    EXPECT_EQ(emitted["seq"], 3);
    EXPECT_EQ(emitted["sessionId"], c.id);
  }
}

TEST_F(TurnOutcomeTest, TheMainAgentsLastPromptAndLastNonBlankReplyAreAsked) {
  const std::string id = "mixed";
  payload::UserMessage first;
  first.text = "an earlier prompt";
  append(id, first);
  a_turn(id, "add a test", "Added the test.");
  events::Subagent helper{"h1", "helper"};
  payload::UserMessage sub_prompt;
  sub_prompt.text = "subagent prompt";
  // Subagent events go into the same log after the main turn. A search that took simply the last
  // prompt and reply would pick these up.
  append(id, sub_prompt, helper);
  append(id, payload::AssistantText{std::nullopt, "subagent reply", std::nullopt}, helper);
  // This is the main agent's newest reply, but it is all whitespace, so the search has to go back
  // past it to "Added the test."
  append(id, payload::AssistantText{std::nullopt, "  \n\t ", std::nullopt});
  std::optional<PromptAndReply> asked;
  ClassifyTurn classify = [&](const std::string&, std::string_view, std::string_view prompt,
                              std::string_view reply) -> std::optional<TurnReading> {
    // The views are copied into strings because they need not outlive the call. If the classifier
    // is never called, asked stays empty, which is what the later checks rely on.
    asked = PromptAndReply{std::string(prompt), std::string(reply)};
    return std::nullopt;
  };
  run_turn_outcome(logs_, &recorder_, classify, input(id));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->prompt, "add a test");
  EXPECT_EQ(asked->reply, "Added the test.");

  // A turn whose only reply is blank is not asked about.
  asked.reset();
  a_turn("blank", "do it", " \n ");
  run_turn_outcome(logs_, &recorder_, classify, input("blank"));
  EXPECT_FALSE(asked);

  // A newer prompt whose turn wrote nothing is not answered by the older reply.
  a_turn("silent", "first prompt", "first reply");
  payload::UserMessage later;
  later.text = "second prompt";
  // The log now holds a prompt, its reply, a completion and then this prompt. Pairing the last
  // prompt with the last reply would join "second prompt" to "first reply", so the reply has to
  // come after the prompt.
  append("silent", later);
  append("silent", payload::TurnCompleted{});
  run_turn_outcome(logs_, &recorder_, classify, input("silent"));
  EXPECT_FALSE(asked);
}

TEST_F(TurnOutcomeTest, AReadingAfterARewindOrADeletionIsDropped) {
  a_turn("rewound", "first prompt", "first reply");
  a_turn("deleted", "first prompt", "first reply");
  const auto rewound_path = *logs_.session_log_path("rewound");
  const auto deleted_path = *logs_.session_log_path("deleted");
  // Builds a classifier that changes the log while it is being asked, which places the change
  // after the input's generation was read and before the outcome would be written. Its reading of
  // 0.9 is above the floor, so only the change to the log can be the cause of a drop.
  auto answer_after = [&](std::function<void(const std::string&)> meanwhile) {
    return [meanwhile](const std::string&, std::string_view session, std::string_view,
                       std::string_view) -> std::optional<TurnReading> {
      meanwhile(std::string(session));
      return TurnReading{"done", 0.9, true};
    };
  };
  // The user rewinds the turn while the classifier works.
  run_turn_outcome(logs_, &recorder_, answer_after([&](const std::string& id) {
                     // Replacing the events with an empty list empties the log but keeps its file,
                     // which is why the path is still expected to exist further down.
                     ASSERT_TRUE(logs_.replace_session_events(id, {}));
                   }),
                   input("rewound"));
  EXPECT_TRUE(outcomes("rewound").empty());
  // The session is deleted meanwhile: its log is not made again.
  run_turn_outcome(logs_, &recorder_, answer_after([&](const std::string& id) {
                     // The file is deleted inside the rewrite, so the removal goes through the
                     // same SessionLogs object that would later append the outcome.
                     ASSERT_TRUE(logs_.rewrite_session_log(id, [](const std::filesystem::path& p) {
                       std::filesystem::remove(p);
                       return ok();
                     }));
                   }),
                   input("deleted"));
  EXPECT_FALSE(std::filesystem::exists(deleted_path));
  EXPECT_TRUE(std::filesystem::exists(rewound_path));
  // A dropped reading isn't emitted either, so a listener never sees an outcome that the log
  // doesn't hold.
  EXPECT_TRUE(recorder_.events.empty());

  // A log that is gone when the reading comes (read by another process's
  // writer, which holds no open file) is not created either.
  a_turn("vanished", "prompt", "reply");
  const auto vanished = *logs_.session_log_path("vanished");
  // This second object covers the same folder but has written nothing to this log. The classifier
  // then deletes the file directly, not through either object, so the missing file itself has to
  // stop the write.
  events::SessionLogs other(temp_.path() / "sessions");
  run_turn_outcome(other, &recorder_,
                   answer_after([&](const std::string&) { std::filesystem::remove(vanished); }),
                   TurnOutcomeInput{"vanished", events::HarnessKind::pi(), "/work/project",
                                    other.session_log_generation("vanished")});
  EXPECT_FALSE(std::filesystem::exists(vanished));
  EXPECT_TRUE(recorder_.events.empty());
}

}  // namespace
}  // namespace quorvel::session

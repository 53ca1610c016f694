// The streamed block kept for a page that opens in the middle of a reply:
// which events open, extend and end it.
#include "session/stream_preview.h"

#include <gtest/gtest.h>

namespace quorvel::session {
namespace {

namespace payload = events::payload;
using Delta = payload::Delta;

// The message id is the same for every block here, so the index alone tells blocks apart.
events::BlockRef block(std::uint32_t index) { return {"m1", index}; }

// The sequence number is set by hand instead of by a log, so a test can check exactly which event
// the preview counted.
events::AgentEvent event(events::AgentEventPayload body, std::uint64_t seq, bool subagent = false) {
  events::AgentEvent made;
  made.seq = seq;
  made.payload = std::move(body);
  if (subagent) made.subagent = events::Subagent{"a1", std::nullopt};
  return made;
}

Delta start(std::uint32_t index, events::BlockType type) {
  return Delta{Delta::BlockStart{block(index), std::move(type)}};
}
Delta piece(std::uint32_t index, std::string text) {
  return Delta{Delta::TextDelta{block(index), std::move(text)}};
}

const events::BlockType kText{events::BlockType::Text{}};
const events::BlockType kThinking{events::BlockType::Thinking{}};

TEST(StreamPreview, TakesItsBlocksPiecesAndEndsWithThatBlock) {
  struct Step {
    events::AgentEvent event;
    // An empty string means a block is open but has no text yet, which is different from no
    // preview at all.
    std::optional<std::string> text;  // the preview's text after it, none when there is none
  };
  // The steps build on each other. While block 0 is open, a piece for block 1 and a piece from a
  // subagent change nothing, and Reasoning can't end a text block. Likewise AssistantText leaves a
  // thinking block open until its BlockStop. A tool block ends when the call with its own id
  // starts, so call_2 is ignored and call_1 closes it. TurnCompleted clears a block that was cut
  // short.
  const std::vector<Step> steps = {
      {event(start(0, kText), 1), ""},
      {event(piece(0, "Hel"), 2), "Hel"},
      {event(piece(1, "elsewhere"), 3), "Hel"},
      {event(piece(0, "x"), 4, true), "Hel"},
      {event(piece(0, "lo"), 5), "Hello"},
      {event(payload::Reasoning{block(0), "thought", false}, 6), "Hello"},
      {event(payload::AssistantText{block(0), "Hello", {}}, 7), std::nullopt},
      {event(start(1, kThinking), 8), ""},
      {event(piece(1, "hmm"), 9), "hmm"},
      {event(payload::AssistantText{block(1), "not this kind", {}}, 10), "hmm"},
      {event(Delta{Delta::BlockStop{block(1)}}, 11), std::nullopt},
      {event(start(2, events::BlockType{events::BlockType::ToolUse{"call_1", "bash"}}), 12), ""},
      {event(Delta{Delta::InputDelta{block(2), R"({"command":)"}}, 13), R"({"command":)"},
      {event(payload::ToolCallStarted{.call_id = "call_2", .name = "bash"}, 14), R"({"command":)"},
      {event(payload::ToolCallStarted{.call_id = "call_1", .name = "bash"}, 15), std::nullopt},
      {event(start(3, kText), 16), ""},
      {event(piece(3, "cut short"), 17), "cut short"},
      {event(payload::TurnCompleted{}, 18), std::nullopt},
  };
  // Declared outside the loop because every step folds into the state the previous one left.
  std::optional<StreamPreview> preview;
  for (const auto& step : steps) {
    fold_stream_preview(preview, step.event);
    SCOPED_TRACE(step.event.seq);
    // Presence is compared first, and a mismatch stops the test, so the expected text is never
    // read from an empty optional.
    ASSERT_EQ(preview.has_value(), step.text.has_value());
    if (preview) {
      EXPECT_EQ(preview->text, *step.text);
    }
  }
}

TEST(StreamPreview, IsWrittenAsThePagesPreviewWithItsLastDeltasNumber) {
  std::optional<StreamPreview> preview;
  fold_stream_preview(
      preview,
      event(start(2, events::BlockType{events::BlockType::ToolUse{"call_1", "write"}}), 40));
  fold_stream_preview(preview, event(Delta{Delta::InputDelta{block(2), "{\"pa"}}, 41));
  // Block 5 was never opened, so its piece is dropped and its number with it: the JSON below still
  // says 41, not 42.
  fold_stream_preview(preview, event(piece(5, "dropped"), 42));
  ASSERT_TRUE(preview);
  EXPECT_EQ(to_json(*preview).dump(),
            R"({"messageId":"m1","index":2,"blockType":"tool_use","callId":"call_1",)"
            R"("toolName":"write","text":"{\"pa","seq":41})");
  // A new start replaces the open tool block without a stop in between. Nothing carries over: the
  // call id and tool name return to null, the text is empty, and seq is the start's own 43.
  fold_stream_preview(preview, event(start(0, kText), 43));
  EXPECT_EQ(to_json(*preview).dump(),
            R"({"messageId":"m1","index":0,"blockType":"text","callId":null,)"
            R"("toolName":null,"text":"","seq":43})");
}

}  // namespace
}  // namespace quorvel::session

/*
 * Keeps at most one open block per preview and updates it event by event. Deltas open, extend or
 * close it through fold_delta; finished content closes it only when it matches the open block,
 * while the end of a turn or a fatal error closes it regardless. An empty optional means nothing
 * is being streamed, and to_json is called only with a filled one.
 */
#include "session/stream_preview.h"

#include <type_traits>
#include <variant>

namespace quorvel::session {
namespace payload = events::payload;

namespace {

// False when either side is missing, so a finished event that carries no block never closes the
// preview.
bool same_index(const std::optional<StreamPreview>& preview,
                const std::optional<events::BlockRef>& block) {
  return preview && block && block->index == preview->block.index;
}

template <typename Kind>
bool holds(const std::optional<StreamPreview>& preview) {
  return preview && std::holds_alternative<Kind>(preview->block_type.value);
}

void fold_delta(std::optional<StreamPreview>& preview, const payload::Delta& delta,
                std::uint64_t seq) {
  std::visit(
      [&](const auto& step) {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, payload::Delta::BlockStart>) {
          // Replaces whatever was open, so a block whose stop never came does not mix its text
          // with the new one.
          preview = StreamPreview{step.block, step.block_type, {}, seq};
        } else if constexpr (std::is_same_v<Step, payload::Delta::BlockStop>) {
          preview.reset();
        } else {
          // A piece with no open block, or for another index, is dropped and leaves seq alone.
          if (!preview || preview->block.index != step.block.index) return;
          if constexpr (std::is_same_v<Step, payload::Delta::TextDelta>) {
            preview->text += step.text;
          } else {
            // Tool input arrives as fragments such as {"pa and th":1}. They are joined unparsed,
            // so the text may be incomplete JSON until the block ends.
            preview->text += step.partial_json;
          }
          // A start numbered 10 with pieces 11 and 12 leaves seq at 12, so a page continues with
          // 13 and repeats nothing.
          preview->seq = seq;
        }
      },
      delta.value);
}

}  // namespace

void fold_stream_preview(std::optional<StreamPreview>& preview, const events::AgentEvent& event) {
  if (!event.is_top_level()) return;
  const auto& body = event.payload;
  if (const auto* delta = std::get_if<payload::Delta>(&body)) {
    fold_delta(preview, *delta, event.seq);
  } else if (const auto* text = std::get_if<payload::AssistantText>(&body)) {
    // Kind and index must both match: finished text for block 0 leaves a thinking block 0 open.
    if (holds<events::BlockType::Text>(preview) && same_index(preview, text->block))
      preview.reset();
  } else if (const auto* reasoning = std::get_if<payload::Reasoning>(&body)) {
    if (holds<events::BlockType::Thinking>(preview) && same_index(preview, reasoning->block))
      preview.reset();
  } else if (const auto* started = std::get_if<payload::ToolCallStarted>(&body)) {
    const auto* tool =
        preview ? std::get_if<events::BlockType::ToolUse>(&preview->block_type.value) : nullptr;
    // Tool calls are matched by call id, not by block index.
    if (tool && tool->id == started->call_id) preview.reset();
  } else if (std::holds_alternative<payload::TurnCompleted>(body)) {
    preview.reset();
  } else if (const auto* error = std::get_if<payload::Error>(&body); error && error->fatal) {
    preview.reset();
  }
}

nlohmann::ordered_json to_json(const StreamPreview& preview) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["messageId"] = preview.block.message_id;
  json["index"] = preview.block.index;
  const auto* tool = std::get_if<events::BlockType::ToolUse>(&preview.block_type.value);
  // A block that is neither a tool call nor thinking is reported as "text".
  json["blockType"] =
      tool                                                                            ? "tool_use"
      : std::holds_alternative<events::BlockType::Thinking>(preview.block_type.value) ? "thinking"
                                                                                      : "text";
  // Other blocks carry null here and not a missing key, so the object has the same keys for each
  // kind.
  json["callId"] = tool ? nlohmann::ordered_json(tool->id) : nullptr;
  json["toolName"] = tool ? nlohmann::ordered_json(tool->name) : nullptr;
  json["text"] = preview.text;
  json["seq"] = preview.seq;
  return json;
}

}  // namespace quorvel::session

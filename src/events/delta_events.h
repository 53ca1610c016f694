// Streamed steps of a message ("delta"): a block opens, a piece of its text
// or of a tool call's JSON input arrives, the block closes. Live only: the
// session's writers send them to the interface and never append them.
// Plain values: copy and move freely, use from any thread.
#pragma once

#include <string>
#include <variant>

#include "events/message_events.h"
#include "events/schema_kit.h"

namespace quorvel::events {

// What a block holds, tagged by its own "type" (name or index 0 to 2).
struct BlockType {
  struct Text {
    bool operator==(const Text&) const = default;
  };
  struct Thinking {
    bool operator==(const Thinking&) const = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    bool operator==(const ToolUse&) const = default;
  };
  std::variant<Text, Thinking, ToolUse> value;
  bool operator==(const BlockType&) const = default;
};

constexpr auto json_schema(json::For<BlockType::ToolUse>) {
  return json::record<BlockType::ToolUse>("BlockType::ToolUse",
                                          json::required("id", &BlockType::ToolUse::id),
                                          json::required("name", &BlockType::ToolUse::name));
}

constexpr auto json_schema(json::For<BlockType>) {
  return schema::index_tagged<BlockType, 3>("BlockType", "type", {"text", "thinking", "tool_use"},
                                            {"Text", "Thinking", "ToolUse"});
}

// One streamed step, tagged by "delta" (name or index 0 to 3) beside the
// payload's own "type".
struct DeltaEvent {
  struct BlockStart {
    BlockRef block;
    BlockType block_type;
    bool operator==(const BlockStart&) const = default;
  };
  struct TextDelta {
    BlockRef block;
    std::string text;
    bool operator==(const TextDelta&) const = default;
  };
  struct InputDelta {
    BlockRef block;
    // A piece of raw JSON text; not valid JSON on its own in general.
    std::string partial_json;
    bool operator==(const InputDelta&) const = default;
  };
  struct BlockStop {
    BlockRef block;
    bool operator==(const BlockStop&) const = default;
  };
  std::variant<BlockStart, TextDelta, InputDelta, BlockStop> value;
  bool operator==(const DeltaEvent&) const = default;
};

constexpr auto json_schema(json::For<DeltaEvent::BlockStart>) {
  using Step = DeltaEvent::BlockStart;
  return json::record<Step>("DeltaEvent::BlockStart", json::required("block", &Step::block),
                            json::required("blockType", &Step::block_type));
}

constexpr auto json_schema(json::For<DeltaEvent::TextDelta>) {
  using Step = DeltaEvent::TextDelta;
  return json::record<Step>("DeltaEvent::TextDelta", json::required("block", &Step::block),
                            json::required("text", &Step::text));
}

constexpr auto json_schema(json::For<DeltaEvent::InputDelta>) {
  using Step = DeltaEvent::InputDelta;
  return json::record<Step>("DeltaEvent::InputDelta", json::required("block", &Step::block),
                            json::required("partialJson", &Step::partial_json));
}

constexpr auto json_schema(json::For<DeltaEvent::BlockStop>) {
  using Step = DeltaEvent::BlockStop;
  return json::record<Step>("DeltaEvent::BlockStop", json::required("block", &Step::block));
}

constexpr auto json_schema(json::For<DeltaEvent>) {
  return schema::index_tagged<DeltaEvent, 4>(
      "DeltaEvent", "delta", {"block_start", "text_delta", "input_delta", "block_stop"},
      {"BlockStart", "TextDelta", "InputDelta", "BlockStop"});
}

namespace payload {
using Delta = DeltaEvent;
}  // namespace payload

}  // namespace quorvel::events

// The block the agent is streaming right now, folded from the deltas the
// interface is sent, so that a page opened in the middle of a reply shows
// what was written so far. Deltas are never stored, so this is the only
// place the text lives until the finished block arrives.
//
// Plain values; the session manager keeps one per running session behind
// its own lock.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "events/agent_event.h"

namespace quorvel::session {

struct StreamPreview {
  events::BlockRef block;
  events::BlockType block_type;
  std::string text;
  // The number of the last delta folded in: later ones continue the text.
  std::uint64_t seq = 0;
};

// Folds one emitted event of the session's own agent: a block start opens
// the preview, its pieces extend it, and it ends with its block, the
// finished text or tool call of that block, or the end of the turn.
// Subagents' events leave it as it is.
void fold_stream_preview(std::optional<StreamPreview>& preview, const events::AgentEvent& event);

// {"messageId", "index", "blockType", "callId", "toolName", "text", "seq"},
// the preview's form in the interface.
nlohmann::ordered_json to_json(const StreamPreview& preview);

}  // namespace quorvel::session

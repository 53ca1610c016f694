// The session detail text the interface gets when it opens a session: the
// session's index row as its JSON object with one more key, "events", the
// events of the session's log in order, each written anew by
// `serialize_agent_event` (so the page never sees a line's stored form, an
// array-form line or members this version does not know). Lines that do not
// read are logged and skipped, never failing the answer, and events the
// interface does not show are left out, or trimmed, by the view filter the
// caller gives. Characters past ASCII are written as their JSON escapes, so
// the page's text of a long history stays one byte a character. The log is
// streamed through the guarded reader, so the answer is the only thing that
// grows with it; a log past `events::kSessionLogReadCap` is refused with its
// own sentence.
//
// Threads: `session_detail_json` blocks on the log file and holds no lock;
// run it on a worker thread. A long log's lines are read on the fan-out pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "events/agent_event.h"
#include "events/session_log.h"
#include "store/session_index_item.h"

namespace quorvel::store {

inline constexpr std::string_view kNotAnObject =
    "a session index entry did not serialize to an object";
using events::kCouldNotOpenSessionFile;
using events::kCouldNotReadSessionFile;

// Decides whether the interface is shown an event, and may trim it first.
// It is called from several threads at once.
using KeepEventForView = std::function<bool(events::AgentEvent& event)>;

// A log that does not exist gives an empty "events" array. The row is
// written as the interface sees it (no `encode_effort_above`).
Result<std::string> session_detail_json(SessionIndexItem row, std::string_view session_id,
                                        const std::filesystem::path& log_path,
                                        const KeepEventForView& keep_event_for_view);

// The newest part of the same answer, for the page to draw before the whole
// detail has come: {"events":[...]} holding the detail's last events as it
// writes them, read from the last `kTailBytes` of the log only. They begin
// at a top-level "user_message" not queued inside a turn, at least
// `kTailEvents` from the end where the read reaches that far, and hold the
// start of every top-level call they finish and the request of every
// permission decided, so that folded alone they draw the same rows as the
// end of the whole history. JSON null when the read holds no such
// beginning, there is no log, or the log is longer than the detail reads.
inline constexpr std::uint64_t kTailBytes = 256 * 1024;
inline constexpr std::size_t kTailEvents = 64;
Result<std::string> session_tail_json(const std::filesystem::path& log_path,
                                      const KeepEventForView& keep_event_for_view);

}  // namespace quorvel::store

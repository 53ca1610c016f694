// What the event loop does with one line `pi` printed, decided in one call:
// an answer goes to its waiter, a line with nothing to map is passed over,
// an event is read and mapped into agent events, an extension request is
// handed back for the extension request handling, and a line the host
// cannot use comes back as a parse-failure record (stage and detail).
//
//   std::vector<events::AgentEvent> events;
//   LineOutcome outcome = route_pi_line(connection, mapper, line, remote, events);
//   record outcome.failure if any; send `events` in order; then, for a
//   cloud stream, EntryCommitted(outcome.entry_id) when it has one (never
//   for an extension request); start the context-window re-read when
//   `model_changed`.
//
// Threads: the stream's reader thread, which owns the mapper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/agent_event.h"
#include "harness/pi/mapper.h"
#include "harness/pi/pi_event.h"
#include "harness/pi/rpc.h"

namespace quorvel::pi {

// Stages of the parse-failure log.
inline constexpr std::string_view kStageParse = "parse";
inline constexpr std::string_view kStageStrayResponse = "stray_response";
inline constexpr std::string_view kStageUnknownLine = "unknown_line";
inline constexpr std::string_view kStageUnsupportedRequest = "unsupported_request";

struct ParseFailure {
  std::string_view stage;
  std::string detail;
  bool operator==(const ParseFailure&) const = default;
};

struct LineOutcome {
  enum class Kind {
    kBlank,             // empty or white space only: nothing at all
    kAnswered,          // a response handed to its waiter
    kFailure,           // `failure` is to be recorded
    kPassedOver,        // nothing to map (ends of turns, others' messages, ordinary tool updates)
    kEvents,            // mapped; the events were appended (there may be none)
    kExtensionRequest,  // `request` is for the extension request handling
  };
  Kind kind = Kind::kBlank;
  std::optional<ParseFailure> failure;
  std::optional<event::ExtensionUiRequest> request;
  // A cloud stream's position after this line; only when `remote`.
  std::optional<std::uint64_t> entry_id;
  // A "model_changed" event: the context-window cell was set to 0 and the
  // window is to be read again.
  bool model_changed = false;
};

LineOutcome route_pi_line(const PiConnection& connection, PiEventMapper& mapper,
                          std::string_view line, bool remote, std::vector<events::AgentEvent>& out);

// The detail of a line of a type nobody reads: "unmodelled type `{}`",
// "unmodelled request `{}` — the turn may be blocked behind it" (it has an
// "id"), or "unmodelled line, and not an object"; "no type field" stands in
// the hole of a line without one.
std::string unknown_line_detail(std::string_view line);

// "entryId" of a line that has no summary: a non-negative integer member,
// looked for only when the text holds the quoted key.
std::optional<std::uint64_t> entry_id_of_line(std::string_view line);

}  // namespace quorvel::pi

#include "harness/pi/line_router.h"

#include <fmt/format.h>

#include <utility>

#include "base/json_codec.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "harness/pi/delta_line.h"

namespace quorvel::pi {
namespace {

// The two members read of a line of an unknown type.
struct UnknownLine {
  std::optional<std::string> type;
  std::optional<std::string> id;
};

constexpr auto json_schema(json::For<UnknownLine>) {
  return json::record<UnknownLine>("UnknownLine", json::optional("type", &UnknownLine::type),
                                   json::optional("id", &UnknownLine::id))
      .without_array_form();
}

LineOutcome failure(std::string_view stage, std::string detail) {
  LineOutcome outcome;
  outcome.kind = LineOutcome::Kind::kFailure;
  outcome.failure = ParseFailure{stage, std::move(detail)};
  return outcome;
}

}  // namespace

std::string unknown_line_detail(std::string_view line) {
  auto read = json::read<UnknownLine>(line);
  if (!read) return "unmodelled line, and not an object";
  const std::string type = read->type.value_or("no type field");
  if (!read->id) return fmt::format("unmodelled type `{}`", type);
  return fmt::format("unmodelled request `{}` — the turn may be blocked behind it", type);
}

std::optional<std::uint64_t> entry_id_of_line(std::string_view line) {
  if (line.find("\"entryId\"") == std::string_view::npos) return std::nullopt;
  thread_local json::Document document;
  struct Trim {
    ~Trim() { document.trim(std::size_t{1} << 20); }
  } trim;
  if (!document.parse(line) || !document.root().is_object()) return std::nullopt;
  json::Value entry = document.root();
  if (!document.root().find("entryId", entry) || !entry.is_number() ||
      entry.number_class() != json::NumberClass::kUnsigned) {
    return std::nullopt;
  }
  return entry.unsigned_value();
}

LineOutcome route_pi_line(const PiConnection& connection, PiEventMapper& mapper,
                          std::string_view line, bool remote,
                          std::vector<events::AgentEvent>& out) {
  LineOutcome outcome;
  // The bulk of a long answer, read in one pass: such a line is no answer,
  // has no "entryId" and is never passed over.
  if (auto delta = read_streamed_delta(line)) {
    outcome.kind = LineOutcome::Kind::kEvents;
    map_pi_event(mapper, std::move(*delta), out);
    if (std::exchange(mapper.retry_refused, false))
      (void)post_pi_request(connection, "abort_retry");
    return outcome;
  }
  if (text::trim(line).empty()) return outcome;
  LineRoute route = resolve_pi_response(connection, line);
  switch (route.kind) {
    case LineRoute::Kind::kNotJson:
      return failure(kStageParse, "not JSON");
    case LineRoute::Kind::kDelivered:
      outcome.kind = LineOutcome::Kind::kAnswered;
      return outcome;
    case LineRoute::Kind::kStray:
      return failure(kStageStrayResponse, "no caller waiting");
    case LineRoute::Kind::kHeaded:
    case LineRoute::Kind::kHeadless:
      break;
  }
  std::optional<std::uint64_t> entry_id;
  if (remote) entry_id = route.header ? route.header->entry_id : entry_id_of_line(line);
  if (route.header && route.header->skippable) {
    outcome.kind = LineOutcome::Kind::kPassedOver;
    outcome.entry_id = entry_id;
    return outcome;
  }
  auto event = deserialize_pi_event(line);
  if (!event) {
    // An object without a "type" is a line of no modelled kind, not a
    // malformed one.
    if (auto read = json::read<UnknownLine>(line); read && !read->type) {
      return failure(kStageUnknownLine, unknown_line_detail(line));
    }
    return failure(kStageParse, event.error().text());
  }
  if (std::holds_alternative<event::Unknown>(*event)) {
    return failure(kStageUnknownLine, unknown_line_detail(line));
  }
  if (auto* request = std::get_if<event::ExtensionUiRequest>(&*event)) {
    outcome.kind = LineOutcome::Kind::kExtensionRequest;
    outcome.request = std::move(*request);
    return outcome;
  }
  if (std::holds_alternative<event::ModelChanged>(*event)) {
    mapper.context_window->store(0);
    outcome.model_changed = true;
  }
  outcome.kind = LineOutcome::Kind::kEvents;
  outcome.entry_id = entry_id;
  map_pi_event(mapper, std::move(*event), out);
  // The answer is not waited for here, on the line reader; a failed send
  // means pi is gone and retries nothing.
  if (std::exchange(mapper.retry_refused, false)) (void)post_pi_request(connection, "abort_retry");
  return outcome;
}

}  // namespace quorvel::pi

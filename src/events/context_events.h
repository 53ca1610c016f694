// The agent's context: compactions ("context_compaction_started",
// "context_compacted", "context_compaction_failed"), fresh context windows
// ("context_window_started" with its recovery references) and the context
// meter's reading ("context_breakdown", live only; also the result of
// `get_context_breakdown`). Plain values: copy and move freely, use from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_record.h"

namespace quorvel::events {

// A pointer from a handoff to where fuller state can be read again, tagged
// by "kind": a note revision or an entry of the saved history.
struct ContextRecoveryReference {
  struct Note {
    std::string scope;
    std::string path;
    std::string revision;
    bool operator==(const Note&) const = default;
  };
  struct History {
    std::string id;
    std::optional<std::string> source;
    std::optional<std::string> window_id;
    bool operator==(const History&) const = default;
  };
  std::variant<Note, History> value;
  bool operator==(const ContextRecoveryReference&) const = default;
};

constexpr auto json_schema(json::For<ContextRecoveryReference::Note>) {
  using Note = ContextRecoveryReference::Note;
  return json::record<Note>("ContextRecoveryReference::Note", json::required("scope", &Note::scope),
                            json::required("path", &Note::path),
                            json::required("revision", &Note::revision));
}

constexpr auto json_schema(json::For<ContextRecoveryReference::History>) {
  using History = ContextRecoveryReference::History;
  return json::record<History>("ContextRecoveryReference::History",
                               json::required("id", &History::id),
                               json::defaulted("source", &History::source),
                               json::defaulted("windowId", &History::window_id));
}

// Tagged by "kind", written first; the agent harness reads the agent's own
// references with this too.
Result<void> json_read(json::Value value, ContextRecoveryReference& out);
void json_write(json::Writer& writer, const ContextRecoveryReference& value);

struct ContextItem {
  std::string name;
  std::uint64_t tokens = 0;
  std::optional<std::uint32_t> count;
  bool operator==(const ContextItem&) const = default;
};

constexpr auto json_schema(json::For<ContextItem>) {
  return json::record<ContextItem>("ContextItem", json::required("name", &ContextItem::name),
                                   json::required("tokens", &ContextItem::tokens),
                                   json::defaulted("count", &ContextItem::count));
}

// One row of the meter; `id` is one of the ten the harness keeps, any
// string is read.
struct ContextCategory {
  std::string id;
  std::uint64_t tokens = 0;
  std::optional<std::uint32_t> count;
  std::vector<ContextItem> items;
  bool operator==(const ContextCategory&) const = default;
};

constexpr auto json_schema(json::For<ContextCategory>) {
  return json::record<ContextCategory>("ContextCategory",
                                       json::required("id", &ContextCategory::id),
                                       json::required("tokens", &ContextCategory::tokens),
                                       json::defaulted("count", &ContextCategory::count),
                                       json::defaulted("items", &ContextCategory::items));
}

// Tool results taken out of view.
struct ContextHidden {
  std::uint32_t count = 0;
  std::uint64_t tokens = 0;
  bool operator==(const ContextHidden&) const = default;
};

constexpr auto json_schema(json::For<ContextHidden>) {
  return json::record<ContextHidden>("ContextHidden",
                                     json::required("count", &ContextHidden::count),
                                     json::required("tokens", &ContextHidden::tokens));
}

struct ContextBreakdown {
  std::optional<std::string> model;
  std::uint64_t context_window = 0;
  std::string window_id;
  std::uint32_t window_number = 0;
  // "rollover", "compaction" or "none" from producers; any string is read.
  std::string reserve;
  std::optional<std::uint64_t> line_at;
  std::optional<std::uint64_t> remind_at;
  std::vector<ContextCategory> categories;
  std::optional<ContextHidden> hidden;
  bool operator==(const ContextBreakdown&) const = default;
};

// `hidden` may be left off the end of the array form.
constexpr auto json_schema(json::For<ContextBreakdown>) {
  using Reading = ContextBreakdown;
  return json::record<Reading>("ContextBreakdown", json::optional("model", &Reading::model),
                               json::required("contextWindow", &Reading::context_window),
                               json::required("windowId", &Reading::window_id),
                               json::required("windowNumber", &Reading::window_number),
                               json::required("reserve", &Reading::reserve),
                               json::optional("lineAt", &Reading::line_at),
                               json::optional("remindAt", &Reading::remind_at),
                               json::required("categories", &Reading::categories),
                               json::defaulted("hidden", &Reading::hidden));
}

namespace payload {

struct ContextCompactionStarted {
  bool operator==(const ContextCompactionStarted&) const = default;
};

struct ContextWindowStarted {
  std::string window_id;
  // Readers that need a version take 1 when it is absent.
  std::optional<std::uint64_t> context_version;
  std::optional<std::string> previous_window_id;
  std::string trigger;
  std::optional<std::uint64_t> pre_tokens;
  std::optional<std::uint64_t> post_tokens;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::string> estimate_source;
  std::optional<std::string> handoff;
  std::optional<std::string> recovery_text;
  std::optional<std::vector<ContextRecoveryReference>> recovery_references;
  std::optional<std::string> model;
  // The window is announced again, not newly started.
  bool restored = false;
  bool operator==(const ContextWindowStarted&) const = default;
};

struct ContextCompacted {
  std::optional<std::string> trigger;
  std::optional<std::uint64_t> pre_tokens;
  std::optional<std::uint64_t> post_tokens;
  std::optional<std::uint64_t> duration_ms;
  bool operator==(const ContextCompacted&) const = default;
};

struct ContextCompactionFailed {
  std::string message;
  bool aborted = false;
  bool operator==(const ContextCompactionFailed&) const = default;
};

// Keys that default to none are left out when none; in the array form
// they, and `restored`, may be left off the end.
constexpr auto json_schema(json::For<ContextWindowStarted>) {
  using Window = ContextWindowStarted;
  return json::record<Window>(
      "ContextWindowStarted", json::required("windowId", &Window::window_id),
      json::defaulted("contextVersion", &Window::context_version).omit_when_none(),
      json::optional("previousWindowId", &Window::previous_window_id),
      json::required("trigger", &Window::trigger), json::optional("preTokens", &Window::pre_tokens),
      json::optional("postTokens", &Window::post_tokens),
      json::optional("maxTokens", &Window::max_tokens),
      json::defaulted("estimateSource", &Window::estimate_source).omit_when_none(),
      json::defaulted("handoff", &Window::handoff).omit_when_none(),
      json::defaulted("recoveryText", &Window::recovery_text).omit_when_none(),
      json::defaulted("recoveryReferences", &Window::recovery_references).omit_when_none(),
      json::defaulted("model", &Window::model).omit_when_none(),
      json::defaulted("restored", &Window::restored));
}

constexpr auto json_schema(json::For<ContextCompacted>) {
  return json::record<ContextCompacted>(
      "ContextCompacted", json::optional("trigger", &ContextCompacted::trigger),
      json::optional("preTokens", &ContextCompacted::pre_tokens),
      json::optional("postTokens", &ContextCompacted::post_tokens),
      json::optional("durationMs", &ContextCompacted::duration_ms));
}

constexpr auto json_schema(json::For<ContextCompactionFailed>) {
  return json::record<ContextCompactionFailed>(
      "ContextCompactionFailed", json::required("message", &ContextCompactionFailed::message),
      json::required("aborted", &ContextCompactionFailed::aborted));
}

using ContextBreakdown = events::ContextBreakdown;

}  // namespace payload
}  // namespace quorvel::events

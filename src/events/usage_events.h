// Token usage and cost: the `Usage` record, carried by "usage_update" (one
// model call, live only) and under "usage" of a turn's end and of subagent
// progress and completion. Plain values: copy and move freely, use from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace quorvel::events {

// How much of the model's context window the conversation fills.
struct ContextWindow {
  std::uint64_t used_tokens = 0;
  std::uint64_t max_tokens = 0;
  bool operator==(const ContextWindow&) const = default;
};

constexpr auto json_schema(json::For<ContextWindow>) {
  return json::record<ContextWindow>("ContextWindow",
                                     json::required("usedTokens", &ContextWindow::used_tokens),
                                     json::required("maxTokens", &ContextWindow::max_tokens));
}

// The provider's rate-limit reading, as the agent reports it.
struct RateLimit {
  std::optional<double> used_percent;
  std::optional<std::uint64_t> window_minutes;
  std::optional<std::string> resets_at;
  std::optional<std::string> plan_type;
  bool operator==(const RateLimit&) const = default;
};

constexpr auto json_schema(json::For<RateLimit>) {
  return json::record<RateLimit>("RateLimit",
                                 json::optional("usedPercent", &RateLimit::used_percent),
                                 json::optional("windowMinutes", &RateLimit::window_minutes),
                                 json::optional("resetsAt", &RateLimit::resets_at),
                                 json::optional("planType", &RateLimit::plan_type));
}

// One model's share of a usage.
struct ModelUsage {
  std::string model;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<std::uint64_t> web_search_requests;
  std::optional<double> cost_usd;
  // A plain token count here, unlike `Usage::context_window`.
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  bool operator==(const ModelUsage&) const = default;
};

constexpr auto json_schema(json::For<ModelUsage>) {
  return json::record<ModelUsage>(
      "ModelUsage", json::required("model", &ModelUsage::model),
      json::optional("inputTokens", &ModelUsage::input_tokens),
      json::optional("outputTokens", &ModelUsage::output_tokens),
      json::optional("cachedInputTokens", &ModelUsage::cached_input_tokens),
      json::optional("cacheWriteTokens", &ModelUsage::cache_write_tokens),
      json::optional("webSearchRequests", &ModelUsage::web_search_requests),
      json::optional("costUsd", &ModelUsage::cost_usd),
      json::optional("contextWindow", &ModelUsage::context_window),
      json::optional("maxOutputTokens", &ModelUsage::max_output_tokens));
}

struct Usage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  // Stored as reported, never computed from the other counts.
  std::optional<std::uint64_t> total_tokens;
  std::optional<double> cost_usd;
  std::optional<ContextWindow> context_window;
  std::optional<RateLimit> rate_limit;
  std::optional<std::string> model;
  std::vector<ModelUsage> per_model;
  bool operator==(const Usage&) const = default;
};

constexpr auto json_schema(json::For<Usage>) {
  return json::record<Usage>("Usage", json::optional("inputTokens", &Usage::input_tokens),
                             json::optional("outputTokens", &Usage::output_tokens),
                             json::optional("cachedInputTokens", &Usage::cached_input_tokens),
                             json::optional("cacheWriteTokens", &Usage::cache_write_tokens),
                             json::optional("reasoningTokens", &Usage::reasoning_tokens),
                             json::optional("totalTokens", &Usage::total_tokens),
                             json::optional("costUsd", &Usage::cost_usd),
                             json::optional("contextWindow", &Usage::context_window),
                             json::optional("rateLimit", &Usage::rate_limit),
                             json::optional("model", &Usage::model),
                             json::defaulted("perModel", &Usage::per_model));
}

namespace payload {
using UsageUpdate = Usage;
}  // namespace payload

}  // namespace quorvel::events

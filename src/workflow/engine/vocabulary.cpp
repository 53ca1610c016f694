#include "workflow/engine/vocabulary.h"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

#include "base/text.h"

namespace quorvel::workflow::engine {

using text::count_chars;
using text::take_chars;
using text::trim;
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t count_key(const nlohmann::json& usage, const char* key) {
  const auto found = usage.find(key);
  if (found == usage.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
  }
  return 0;
}

std::string compact_unit(double value, char unit) {
  std::string text = fmt::format("{:.1f}", value);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  text.push_back(unit);
  return text;
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t usage_tokens(const AnyJson& usage) {
  if (!usage.is_object()) return 0;
  return saturating_add(saturating_add(count_key(usage, "input"), count_key(usage, "output")),
                        count_key(usage, "cacheWrite"));
}

std::uint64_t usage_token_total(const std::vector<WorkflowAttempt>& attempts) {
  std::uint64_t total = 0;
  for (const auto& attempt : attempts) total = saturating_add(total, usage_tokens(attempt.usage));
  return total;
}

std::string format_token_count(std::uint64_t tokens) {
  if (tokens < 1000) return std::to_string(tokens);
  if (tokens < 1000000) return compact_unit(static_cast<double>(tokens) / 1000.0, 'k');
  return compact_unit(static_cast<double>(tokens) / 1000000.0, 'M');
}

std::uint64_t active_run_time_ms(const WorkflowRun& run, std::uint64_t now_ms) {
  std::uint64_t active = saturating_sub(saturating_sub(now_ms, run.created_at), run.paused_ms);
  if (run.paused_at) active = saturating_sub(active, saturating_sub(now_ms, *run.paused_at));
  return active;
}

std::uint64_t remaining_run_time_ms(const WorkflowRun& run, std::uint64_t now_ms) {
  return saturating_sub(run.time_budget_ms, active_run_time_ms(run, now_ms));
}

const Contract* active_contract(const WorkflowRun& run) {
  return run.route < run.contracts.size() ? &run.contracts[run.route] : nullptr;
}
Contract* active_contract(WorkflowRun& run) {
  return run.route < run.contracts.size() ? &run.contracts[run.route] : nullptr;
}

void finish_open_branches(std::vector<WorkflowBranch>& branches, std::string_view status,
                          std::string_view action, std::uint64_t now_ms) {
  for (auto& branch : branches) {
    if (branch.status != "running" && branch.status != "queued") continue;
    branch.status = std::string(status);
    branch.action = std::string(action);
    branch.ended_at = now_ms;
  }
}

std::vector<const WorkflowBranch*> dedupe_attempt_branches(
    const std::vector<WorkflowAttempt>& attempts) {
  std::vector<const WorkflowBranch*> selected;
  if (attempts.empty()) return selected;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i + 1 < attempts.size(); ++i) {
    if (attempts[i].stage != WorkflowStage::research) continue;
    for (const auto& branch : attempts[i].branches) seen.insert(branch.id);
  }
  for (const auto& branch : attempts.back().branches) {
    if (!seen.contains(branch.id)) selected.push_back(&branch);
  }
  return selected;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  for (const auto& entry : ids) {
    if (entry == id) return true;
  }
  return false;
}

std::string clip_chars(std::string_view text, std::size_t max_chars) {
  if (max_chars == 0) return {};
  if (count_chars(text) <= max_chars) return std::string(text);
  std::string clipped(take_chars(text, max_chars - 1));
  clipped += "…";
  return clipped;
}

std::string last_chars(std::string_view text, std::size_t max_chars) {
  const std::size_t total = count_chars(text);
  if (total <= max_chars) return std::string(text);
  const std::size_t skip = take_chars(text, total - max_chars).size();
  return std::string(text.substr(skip));
}

Result<Contract> decode_contract(const nlohmann::json& value) {
  return json::read<Contract>(value.dump());
}

}  // namespace quorvel::workflow::engine

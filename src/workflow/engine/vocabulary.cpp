/*
 * Small stateless helpers over a run and its texts. Remaining time is the budget less the active
 * time, and both rest on saturating_sub, so a clock reading before the creation time gives zero
 * active time, not a huge unsigned number.
 */
#include "workflow/engine/vocabulary.h"

#include <fmt/format.h>

#include <limits>

#include "base/text.h"

namespace quorvel::workflow::engine {

using text::count_chars;
using text::take_chars;
using text::trim;
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against kMax - b because a + b would already have wrapped.
  return a > kMax - b ? kMax : a + b;
}
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t active_run_time_ms(const WorkflowRun& run, std::uint64_t now_ms) {
  std::uint64_t active = saturating_sub(saturating_sub(now_ms, run.created_at), run.paused_ms);
  // Taking off the open pause keeps active time still while paused: created 1000, paused_ms 200,
  // paused_at 5000 gives 3800 at both 6000 and 7000.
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

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  for (const auto& entry : ids) {
    if (entry == id) return true;
  }
  return false;
}

std::string clip_chars(std::string_view text, std::size_t max_chars) {
  // Without this return, max_chars - 1 below would wrap.
  if (max_chars == 0) return {};
  if (count_chars(text) <= max_chars) return std::string(text);
  std::string clipped(take_chars(text, max_chars - 1));
  clipped += "…";
  return clipped;
}

std::string last_chars(std::string_view text, std::size_t max_chars) {
  const std::size_t total = count_chars(text);
  if (total <= max_chars) return std::string(text);
  // substr counts bytes, so the dropped characters are measured as a byte length first.
  const std::size_t skip = take_chars(text, total - max_chars).size();
  return std::string(text.substr(skip));
}

Result<Contract> decode_contract(const nlohmann::json& value) {
  return json::read<Contract>(value.dump());
}

}  // namespace quorvel::workflow::engine

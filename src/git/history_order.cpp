#include "git/history_order.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"

namespace quorvel::git {
namespace fs = std::filesystem;

Args history_tips(HistoryScope scope) {
  if (scope == HistoryScope::all_refs) return {"--branches", "--remotes", "--tags", "HEAD"};
  return {"HEAD"};
}

std::vector<std::string> HistoryWalk::slice(std::size_t skip, std::size_t count) const {
  std::vector<std::string> ids;
  if (skip >= size()) return ids;
  const std::size_t end = skip + std::min(count, size() - skip);
  for (std::size_t i = skip; i < end; ++i) ids.push_back(order.substr(i * line, line - 1));
  return ids;
}

HistoryOrders::HistoryOrders(HistoryOrderLimits limits) : limits_(limits) {}

Result<std::optional<std::string>> HistoryOrders::state(const fs::path& dir, HistoryScope scope) {
  // The repository's common folder comes first: where a commit-graph would
  // be. "--" keeps a file named HEAD from making the name ambiguous; rev-parse
  // prints it back, which the state can carry.
  Args args{"rev-parse", "--git-common-dir"};
  for (auto& tip : history_tips(scope)) args.push_back(std::move(tip));
  args.push_back("--");
  auto output = QV_TRY(read_history(dir, args));
  if (!output || output->empty()) return std::optional<std::string>();
  return output;
}

namespace {

// HEAD is a branch that has no commit yet.
Result<bool> head_is_unborn(const fs::path& dir) {
  const auto branch = QV_TRY(run_git(dir, {"symbolic-ref", "-q", "HEAD"}));
  if (!branch) return false;
  const std::string name(text::trim(*branch));
  return !QV_TRY(run_git(dir, {"rev-parse", "-q", "--verify", "--end-of-options", name}));
}

}  // namespace

Result<std::optional<std::string>> read_history(const fs::path& dir, const Args& args,
                                                std::stop_token stop) {
  auto output = read_git(dir, args, stop);
  if (output) return output;
  // A branch with no commit yet has no history; any other failure is git's.
  if (QV_TRY(head_is_unborn(dir))) return std::optional<std::string>();
  return output;
}

std::string HistoryOrders::slot_name(const fs::path& dir, HistoryScope scope) {
  return (scope == HistoryScope::all_refs ? "all\n" : "head\n") + dir.string();
}

std::shared_ptr<const HistoryWalk> HistoryOrders::last(const fs::path& dir,
                                                       HistoryScope scope) const {
  std::lock_guard lock(mutex_);
  const auto found = slots_.find(slot_name(dir, scope));
  return found == slots_.end() ? nullptr : found->second->walk;
}

namespace {

// The order of one walk, cut to whole lines within `limit` bytes.
std::shared_ptr<HistoryWalk> walked(std::string state, std::string order, std::size_t limit) {
  auto walk = std::make_shared<HistoryWalk>();
  walk->state = std::move(state);
  const std::size_t first = order.find('\n');
  if (first == std::string::npos) return walk;
  walk->line = first + 1;
  const std::size_t whole = order.size() / walk->line * walk->line;
  const std::size_t room = limit > walk->state.size() * 2 ? limit - walk->state.size() * 2 : 0;
  const std::size_t kept = std::min(whole, room / walk->line * walk->line);
  walk->cut = kept < order.size();
  order.resize(kept);
  walk->order = std::move(order);
  return walk;
}

}  // namespace

HistoryOrders::Slot::~Slot() {
  if (background.joinable()) {
    background.request_stop();
    background.join();
  }
}

std::shared_ptr<HistoryOrders::Slot> HistoryOrders::slot_for(const std::string& name,
                                                             const std::string& state,
                                                             Dropped& dropped) {
  auto& kept = slots_[name];
  if (!kept || kept->state != state) {
    if (kept) dropped.push_back(std::move(kept));
    kept = std::make_shared<Slot>(state);
  }
  kept->used = ++uses_;
  return kept;
}

Result<std::shared_ptr<const HistoryWalk>> HistoryOrders::walk(const fs::path& dir,
                                                               HistoryScope scope,
                                                               const std::string& state) {
  std::shared_ptr<Slot> slot;
  {
    Dropped dropped;
    std::lock_guard lock(mutex_);
    slot = slot_for(slot_name(dir, scope), state, dropped);
    if (slot->walk) return std::shared_ptr<const HistoryWalk>(slot->walk);
    // `dropped` goes after the lock (declared before it).
  }
  return walk_slot(dir, scope, *slot, {});
}

void HistoryOrders::walk_in_background(const fs::path& dir, HistoryScope scope,
                                       const std::string& state) {
  Dropped dropped;
  std::lock_guard lock(mutex_);
  const auto slot = slot_for(slot_name(dir, scope), state, dropped);
  if (slot->walk || slot->background.joinable()) return;
  // The thread borrows the slot: the slot joins it before it goes.
  slot->background = std::jthread([this, dir, scope, raw = slot.get()](std::stop_token stop) {
    (void)walk_slot(dir, scope, *raw, stop);
  });
}

bool HistoryOrders::has_commit_graph(const fs::path& dir, std::string_view state) {
  const fs::path common(std::string(text::trim(state.substr(0, state.find('\n')))));
  const fs::path info = (common.is_absolute() ? common : dir / common) / "objects" / "info";
  std::error_code error;
  return fs::exists(info / "commit-graph", error) ||
         fs::exists(info / "commit-graphs" / "commit-graph-chain", error);
}

Result<std::shared_ptr<const HistoryWalk>> HistoryOrders::walk_slot(const fs::path& dir,
                                                                    HistoryScope scope, Slot& slot,
                                                                    std::stop_token stop) {
  // Callers of one state wait here for the first one's walk.
  std::lock_guard walking(slot.walking);
  {
    std::lock_guard lock(mutex_);
    if (slot.walk) return std::shared_ptr<const HistoryWalk>(slot.walk);
  }
  Args args{"rev-list", "--topo-order"};
  for (auto& tip : history_tips(scope)) args.push_back(std::move(tip));
  args.push_back("--");
  // A slot whose walk failed, was stopped or found no commit stays without
  // one, and its next caller walks.
  auto order = QV_TRY(read_history(dir, args, stop));
  if (!order) return std::shared_ptr<const HistoryWalk>();
  std::shared_ptr<const HistoryWalk> walk = walked(slot.state, std::move(*order), limits_.bytes);
  // Refs that moved while git walked may have been walked in their new
  // place: that walk answers this caller but is not kept for the state.
  if (QV_TRY(HistoryOrders::state(dir, scope)) != slot.state) return walk;
  Dropped dropped;
  std::lock_guard lock(mutex_);
  slot.walk = walk;
  trim_locked(&slot, dropped);
  return walk;
}

std::size_t HistoryOrders::bytes_locked() const {
  std::size_t total = 0;
  for (const auto& [name, slot] : slots_) {
    total += slot->state.size();
    if (slot->walk) total += slot->walk->state.size() + slot->walk->order.size();
  }
  return total;
}

void HistoryOrders::trim_locked(const Slot* keep, Dropped& dropped) {
  while (slots_.size() > limits_.walks || bytes_locked() > limits_.bytes) {
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->second.get() == keep) continue;
      if (oldest == slots_.end() || it->second->used < oldest->second->used) oldest = it;
    }
    if (oldest == slots_.end()) return;
    dropped.push_back(std::move(oldest->second));
    slots_.erase(oldest);
  }
}

std::size_t HistoryOrders::kept_walks() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(
      slots_, [](const auto& entry) { return entry.second->walk != nullptr; }));
}

std::size_t HistoryOrders::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_locked();
}

HistoryOrders& history_orders() {
  static HistoryOrders orders;
  return orders;
}

}  // namespace quorvel::git

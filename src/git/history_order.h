// The topological order of a checkout's history as `git rev-list
// --topo-order` walks it, kept per checkout and scope for the state its refs
// were in, so that a page of the History view is a slice of one walk instead
// of a walk of its own: without a commit-graph, git walks the whole history
// before it prints the first commit in that order, whether a page or all of
// it is wanted. The state is the list of ids the scope's tips name; a new
// commit, a moved branch or a fetch is a new state and brings a new walk.
//
// Threads: any thread; `state` and `walk` block on git (call from a
// worker). Callers that want the walk of one state at once share one run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "git/runner.h"

namespace quorvel::git {

// HEAD alone, or HEAD with every local branch, remote branch and tag.
enum class HistoryScope { head, all_refs };

// The revision arguments of a scope, as `git log` and `git rev-list` take them.
Args history_tips(HistoryScope scope);

struct HistoryWalk {
  std::string state;
  // One id and a line feed per commit, in order.
  std::string order;
  std::size_t line = 0;  // bytes per id and its line feed
  // The order stops short of the whole history: it was cut at the size limit.
  bool cut = false;

  std::size_t size() const { return line == 0 ? 0 : order.size() / line; }
  // The ids at [skip, skip + count), fewer at the end of the order.
  std::vector<std::string> slice(std::size_t skip, std::size_t count) const;
};

struct HistoryOrderLimits {
  // Checkouts and scopes kept at once; the least recently used goes first.
  std::size_t walks = 4;
  // Bytes of order and of ref states kept across them: 41 a commit, so 64
  // MiB holds 1.6 million commits. One walk over that is kept up to the
  // limit.
  std::size_t bytes = std::size_t{64} << 20;
};

class HistoryOrders {
 public:
  explicit HistoryOrders(HistoryOrderLimits limits = {});

  // The repository's common folder, then the ids the scope's tips name in
  // `dir` now, one a line, in the order of `history_tips`; nothing when HEAD
  // is a branch with no commit yet, git's sentence when git cannot name them
  // (no repository there, a damaged one).
  static Result<std::optional<std::string>> state(const std::filesystem::path& dir,
                                                  HistoryScope scope);

  // The walk kept last for `dir` and `scope`, whatever state it was for.
  std::shared_ptr<const HistoryWalk> last(const std::filesystem::path& dir,
                                          HistoryScope scope) const;

  // The walk for `state`: the one kept, the one under way, or one walked
  // now and kept when the refs still stand in `state` after it. Nothing when
  // git gives no order.
  Result<std::shared_ptr<const HistoryWalk>> walk(const std::filesystem::path& dir,
                                                  HistoryScope scope, const std::string& state);

  // Starts the walk for `state` on a thread of its slot unless it is kept
  // or under way; dropping the slot stops its git and joins the thread.
  void walk_in_background(const std::filesystem::path& dir, HistoryScope scope,
                          const std::string& state);

  // Whether git reads the history of `dir`, in `state`, from a commit-graph,
  // with which it pages the topological order without walking all of it
  // first.
  static bool has_commit_graph(const std::filesystem::path& dir, std::string_view state);

  std::size_t kept_walks() const;
  std::size_t kept_bytes() const;

 private:
  struct Slot {
    explicit Slot(std::string state) : state(std::move(state)) {}
    // Stops and joins the walk on `background` while everything it uses stands.
    ~Slot();
    const std::string state;
    std::mutex walking;  // held by the one caller that walks
    std::shared_ptr<const HistoryWalk> walk;
    std::uint64_t used = 0;
    std::jthread background;
  };
  using Dropped = std::vector<std::shared_ptr<Slot>>;

  // The slot for `state`, made anew when the kept one is for another state;
  // what it replaces goes to `dropped`.
  std::shared_ptr<Slot> slot_for(const std::string& name, const std::string& state,
                                 Dropped& dropped);
  Result<std::shared_ptr<const HistoryWalk>> walk_slot(const std::filesystem::path& dir,
                                                       HistoryScope scope, Slot& slot,
                                                       std::stop_token stop);

  static std::string slot_name(const std::filesystem::path& dir, HistoryScope scope);
  // Moves the least recently used slots, never `keep`, to `dropped` until
  // both limits hold. Slots are destroyed outside the lock: a slot's thread
  // may be waiting for it.
  void trim_locked(const Slot* keep, Dropped& dropped);
  std::size_t bytes_locked() const;

  const HistoryOrderLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
  std::uint64_t uses_ = 0;
};

// `read_git` for a question about HEAD's history: nothing as well when HEAD
// is a branch with no commit yet.
Result<std::optional<std::string>> read_history(const std::filesystem::path& dir, const Args& args,
                                                std::stop_token stop = {});

// The process's kept orders.
HistoryOrders& history_orders();

}  // namespace quorvel::git

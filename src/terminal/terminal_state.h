// The registry of open terminals, one managed state of the application.
//
// Terminals are numbered from 1 in the order they are asked for (an id is
// used up even when its shell then fails to start) and never renumbered
// while the process runs; none survives a restart. An entry enters through
// `insert` (after its shell started) and leaves through `remove` (a close,
// or the waiter once the shell has exited) or `close_all_terminals`.
//
// The state owns each terminal's waiter thread, which owns the terminal's
// other threads and its child: finished waiters are joined at the next open,
// and the destructor closes every terminal and joins them all, so nothing a
// terminal started outlives the state. The application closes every
// terminal at exit and then ends without waiting.
//
// Threads: every member may be called from any thread. The map's lock is
// never held while a terminal is worked on.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/result.h"
#include "platform/shell/shell.h"
#include "terminal/session.h"

namespace quorvel::terminal {

inline constexpr std::string_view kTerminalClosedError = "This terminal has closed";

class TerminalState {
 public:
  TerminalState();
  ~TerminalState();
  TerminalState(const TerminalState&) = delete;
  TerminalState& operator=(const TerminalState&) = delete;

  // The next id: 1, 2, ...
  std::uint32_t take_id();

  // Starts a terminal under `id` (see session.h) and registers it; the
  // waiter's removal and the thread ownership are wired here. Blocks.
  Result<std::uint32_t> open(std::uint32_t id, std::uint16_t cols, std::uint16_t rows,
                             std::string cwd, TerminalChannels channels,
                             TerminalOptions options = {});

  // "This terminal has closed" when the id is not registered.
  Result<std::shared_ptr<TerminalSession>> get_terminal(std::uint32_t id) const;
  std::shared_ptr<TerminalSession> remove_terminal(std::uint32_t id);
  void insert(std::uint32_t id, std::shared_ptr<TerminalSession> session);
  // Closes every terminal; how many there were.
  std::size_t close_all_terminals();

  std::size_t size() const;
  // Waiter threads not yet joined (finished or running).
  std::size_t waiter_threads() const;

 private:
  struct Registry;
  void adopt_waiter(std::uint32_t id, std::thread waiter);
  void join_finished_waiters();

  std::shared_ptr<Registry> registry_;
};

// Runs the close steps on a record already taken out of the registry; the
// result of signalling the shell.
Result<void> close_terminal_session(const std::shared_ptr<TerminalSession>& session);

}  // namespace quorvel::terminal

namespace quorvel::shell {
template <>
struct StateName<terminal::TerminalState> {
  static constexpr std::string_view value = "qib_lib::terminal::TerminalState";
};
}  // namespace quorvel::shell

/*
 * Keeps the open terminals and their waiter threads in a `Registry`, with one lock for each of the
 * two groups. `open` spawns a session, stores its waiter thread, inserts the session and then
 * checks whether the shell has already exited. When a shell ends, the callback removes the session
 * and marks the waiter finished; a later `open`, `close_all_terminals` or the destructor joins
 * that thread. Sessions are closed and threads joined after the locks are released, because the
 * callback needs both locks itself.
 */
#include "terminal/terminal_state.h"

#include <utility>

namespace quorvel::terminal {

// Held through a `shared_ptr` so that callbacks can refer to it weakly and find out whether it
// still exists.
struct TerminalState::Registry {
  mutable std::shared_mutex terminals_mutex;
  std::map<std::uint32_t, std::shared_ptr<TerminalSession>> terminals;
  std::atomic<std::uint32_t> next_id{0};

  // Lock order: never taken together with terminals_mutex.
  mutable std::mutex waiters_mutex;
  std::map<std::uint32_t, std::thread> waiters;
  // Ids whose callback has run but whose thread is not joined yet.
  std::set<std::uint32_t> finished_waiters;

  // Moves the session out, so that a last reference is dropped by the caller after the lock is
  // released. A second removal of the same id gives null.
  std::shared_ptr<TerminalSession> remove(std::uint32_t id) {
    std::unique_lock lock(terminals_mutex);
    auto found = terminals.find(id);
    if (found == terminals.end()) return nullptr;
    auto session = std::move(found->second);
    terminals.erase(found);
    return session;
  }

  void mark_finished(std::uint32_t id) {
    std::lock_guard lock(waiters_mutex);
    finished_waiters.insert(id);
  }
};

Result<void> close_terminal_session(const std::shared_ptr<TerminalSession>& session) {
  return session->close();
}

TerminalState::TerminalState() : registry_(std::make_shared<Registry>()) {}

TerminalState::~TerminalState() {
  close_all_terminals();
  std::map<std::uint32_t, std::thread> waiters;
  {
    std::lock_guard lock(registry_->waiters_mutex);
    // Swapped out so the joins run without the lock: a waiter still has to take it in
    // `mark_finished`, and joining while holding it would deadlock.
    waiters.swap(registry_->waiters);
  }
  // Every terminal is closed: each waiter ends once its shell has (at most
  // the kill grace).
  for (auto& [id, waiter] : waiters) waiter.join();
}

std::uint32_t TerminalState::take_id() {
  // `fetch_add` gives the value before the addition, so the first call yields 0 + 1 = 1. Relaxed
  // order is enough because only the number itself has to be unique.
  return registry_->next_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

Result<std::uint32_t> TerminalState::open(std::uint32_t id, std::uint16_t cols, std::uint16_t rows,
                                          std::string cwd, TerminalChannels channels,
                                          TerminalOptions options) {
  join_finished_waiters();
  // Weak, so that a callback does not keep the registry alive.
  std::weak_ptr<Registry> weak = registry_;
  SpawnRequest request{.id = id,
                       .cols = cols,
                       .rows = rows,
                       .cwd = std::move(cwd),
                       .channels = std::move(channels),
                       .on_ended =
                           [weak, id] {
                             auto registry = weak.lock();
                             if (!registry) return;
                             // Dropped outside the lock.
                             auto removed = registry->remove(id);
                             // Releases this reference before the id is marked, so a thread that
                             // joins the waiter does not have to wait for the session's
                             // destruction.
                             removed.reset();
                             registry->mark_finished(id);
                           },
                       .options = std::move(options)};
  auto spawned = spawn_terminal_session(std::move(request));
  if (!spawned) return fail(spawned.error());
  adopt_waiter(id, std::move(spawned->waiter));
  auto session = spawned->session;
  insert(id, std::move(spawned->session));
  bool exited = false;
  {
    std::shared_lock lock(registry_->terminals_mutex);
    auto found = registry_->terminals.find(id);
    // The entry can be gone already through a close or the waiter, hence the test for `end()`. The
    // removal waits until this shared lock is released, since `remove` takes the same mutex
    // exclusively.
    exited = found != registry_->terminals.end() && found->second->exited->load();
  }
  // The waiter may have removed the entry before it was inserted.
  if (exited) remove_terminal(id);
  return id;
}

Result<std::shared_ptr<TerminalSession>> TerminalState::get_terminal(std::uint32_t id) const {
  std::shared_lock lock(registry_->terminals_mutex);
  auto found = registry_->terminals.find(id);
  if (found == registry_->terminals.end()) return fail(std::string(kTerminalClosedError));
  // The copy keeps the session alive for the caller even if another thread removes the entry
  // meanwhile.
  return found->second;
}

std::shared_ptr<TerminalSession> TerminalState::remove_terminal(std::uint32_t id) {
  return registry_->remove(id);
}

void TerminalState::insert(std::uint32_t id, std::shared_ptr<TerminalSession> session) {
  // Declared outside the locked block so that a session displaced from the same id is released
  // after the unlock.
  std::shared_ptr<TerminalSession> replaced;
  {
    std::unique_lock lock(registry_->terminals_mutex);
    auto& slot = registry_->terminals[id];
    replaced = std::exchange(slot, std::move(session));
  }
}

std::size_t TerminalState::close_all_terminals() {
  std::map<std::uint32_t, std::shared_ptr<TerminalSession>> taken;
  {
    std::unique_lock lock(registry_->terminals_mutex);
    taken.swap(registry_->terminals);
  }
  // A failed close is ignored so that the remaining sessions are still closed.
  for (auto& [id, session] : taken) (void)close_terminal_session(session);
  join_finished_waiters();
  return taken.size();
}

std::size_t TerminalState::size() const {
  std::shared_lock lock(registry_->terminals_mutex);
  return registry_->terminals.size();
}

std::size_t TerminalState::waiter_threads() const {
  std::lock_guard lock(registry_->waiters_mutex);
  return registry_->waiters.size();
}

void TerminalState::adopt_waiter(std::uint32_t id, std::thread waiter) {
  std::lock_guard lock(registry_->waiters_mutex);
  // Assigning over a joinable `std::thread` ends the process, so an id must not be opened again
  // while its earlier waiter is unjoined.
  registry_->waiters[id] = std::move(waiter);
}

void TerminalState::join_finished_waiters() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(registry_->waiters_mutex);
    // With finished ids {3, 5} and waiters {4, 5}, thread 5 is taken and leaves both containers, 3
    // stays marked until its thread is adopted, and 4 is still running and is left alone.
    for (auto id = registry_->finished_waiters.begin(); id != registry_->finished_waiters.end();) {
      auto found = registry_->waiters.find(*id);
      if (found == registry_->waiters.end()) {
        ++id;  // not adopted yet
        continue;
      }
      done.push_back(std::move(found->second));
      registry_->waiters.erase(found);
      id = registry_->finished_waiters.erase(id);
    }
  }
  // A finished waiter has only its return left.
  for (auto& thread : done) thread.join();
}

}  // namespace quorvel::terminal

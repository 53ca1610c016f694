// Quit confirmation. Choosing Quit does not end the program at once: the
// first request brings the main window forward and asks the page through the
// event "quit_requested"; the page answers with `confirm_quit` or
// `dismiss_quit`. A second request while one is unanswered, a poisoned quit
// lock or a failed emit quits at once, so pressing Ctrl+Q twice always quits.
//
// Also here, because the quit flag is its first user: `Poisonable<T>`, a value
// behind a mutex that remembers when a guard was dropped during unwinding.
//
// Threads: `request_quit`, `reveal_main_window`, `confirm_quit` and
// `dismiss_quit` run on the main thread (menu events and commands answered at
// once). `Poisonable` may be used from any thread.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/shell/shell.h"

namespace quorvel::app {

// A value behind a mutex. A guard destroyed while an exception unwinds
// through its scope marks the value poisoned: whoever locks it afterwards
// learns that an update may have stopped half-way, and decides what to do.
template <typename T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_)
        owner_->poisoned_.store(true);
    }

    // Whether the value was already poisoned when this guard took the lock.
    bool poisoned() const { return poisoned_at_lock_; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    Guard(Poisonable& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner),
          lock_(std::move(lock)),
          exceptions_at_lock_(std::uncaught_exceptions()),
          poisoned_at_lock_(owner.poisoned_.load()) {}

    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
    bool poisoned_at_lock_;
  };

  template <typename... Args>
  explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Waits for the lock. The guard is handed out poisoned or not.
  Guard lock() { return Guard(*this, std::unique_lock(mutex_)); }
  // None when another holder has the lock at this moment.
  std::optional<Guard> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(*this, std::move(lock));
  }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kQuitRequestedEvent = "quit_requested";
inline constexpr std::string_view kQuitLogTarget = "qib_lib::quit";
inline constexpr int kQuitExitCode = 0;

// Managed state: true while a quit request waits for the page's answer.
struct PendingQuit {
  Poisonable<bool> pending{false};
};

// The quit request of the menu item "quit". Holds the quit lock while it
// reveals the window and emits, so a second request waits and then quits.
void request_quit(shell::App& app);

// Un-minimises, shows and focuses `window`, each step whatever the others
// did; failures are logged as warnings.
void reveal_main_window(const shell::Window& window);

// The command `confirm_quit`: asks the shell to exit with code 0. The command
// answers null.
void confirm_quit(shell::App& app);

// The command `dismiss_quit`: clears the pending flag unless the lock is
// poisoned. The command answers null.
void dismiss_quit(shell::App& app);

}  // namespace quorvel::app

namespace quorvel::shell {
template <>
struct StateName<app::PendingQuit> {
  static constexpr std::string_view value = "qib_lib::quit::PendingQuit";
};
}  // namespace quorvel::shell

// The window shell's core: what every backend (the GTK window, the loopback
// browser bridge, the in-process test shell) offers the rest of the program.
//
// The program registers one command handler (the dispatch), managed state
// objects, and listeners for internal events; it emits events to the page.
// A backend delivers command calls from the page on the main thread, checks
// "plugin:" invocations against the capability table before anything else,
// and carries replies and events back to the page.
//
// Threads: `run` owns the calling (main) thread. `emit`, `listen`, `spawn`,
// `run_on_main`, `request_exit` and the state registry may be called from any
// thread. Handlers registered here are called on the main thread unless said
// otherwise.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quorvel::shell {

using Json = nlohmann::ordered_json;

// The body of a call that carries raw bytes instead of a JSON object.
struct RawBody {
  std::string bytes;
  std::map<std::string, std::string> headers;  // names lower-case
};

using Payload = std::variant<Json, RawBody>;

// What a reply carries: a JSON text, or an error text.
struct ReplyValue {
  bool ok = true;
  std::string text;  // JSON text when ok, else the error sentence
};

// A reply handle good for exactly one reply. Moving transfers it; a handle
// dropped without a reply answers the page with `kNoReplyError`, so the
// page never waits forever.
class Reply {
 public:
  using Sink = std::function<void(ReplyValue)>;
  Reply() = default;
  explicit Reply(Sink sink);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void ok_json_text(std::string json_text);
  void ok(const Json& value);
  void error(std::string text);
  bool pending() const { return static_cast<bool>(sink_); }
  // Drops the handle without answering (an unknown command: the shell answers).
  void release();

 private:
  Sink sink_;
};

inline constexpr std::string_view kNoReplyError = "The command ended without an answer.";

class App;

// One call from the page.
struct CommandCall {
  std::string name;
  Payload payload;
  Reply reply;
  App* app = nullptr;
  std::string window_label;  // "main"
};

// Returns false when the name is not a command (the shell then answers
// "Command {} not found").
using CommandHandler = std::function<bool(CommandCall&&)>;

// The name of a managed state type in error texts ("qib_lib::quit::PendingQuit").
template <typename T>
struct StateName;

class App {
 public:
  virtual ~App() = default;

  // Managed state: at most one value per type. A second registration is a
  // fatal error "state for type '{}' is already being managed".
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    manage_erased(std::type_index(typeid(T)), StateName<T>::value, std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_erased(std::type_index(typeid(T))));
  }
  // For internal code: a missing state is a fatal fault naming the type.
  template <typename T>
  std::shared_ptr<T> state() const {
    auto found = try_state<T>();
    if (!found) missing_state(StateName<T>::value);
    return found;
  }

  // Events to the page. The name must be valid (letters, digits, "-", "/",
  // ":" and "_"); an invalid name is an error and nothing is sent.
  virtual Result<void> emit(std::string_view event, const Json& payload) = 0;

  // Internal events: listeners run for events emitted with `emit_internal`,
  // never for events the page emits. Returns an id for `unlisten`.
  std::uint64_t listen(std::string event, std::function<void(const Json&)> listener);
  void unlisten(std::uint64_t id);
  Result<void> emit_internal(std::string_view event, const Json& payload);

  // Work on the shell's worker pool; command bodies run there.
  virtual void spawn(std::function<void()> task) = 0;
  // Work on the main thread's loop.
  virtual void run_on_main(std::function<void()> task) = 0;

  // Posted to the loop; returns at once. The run-event handler sees Exit.
  virtual void request_exit(int code) = 0;
  virtual void request_restart() = 0;

 protected:
  void manage_erased(std::type_index type, std::string_view name, std::shared_ptr<void> value);
  std::shared_ptr<void> find_erased(std::type_index type) const;
  [[noreturn]] static void missing_state(std::string_view name);

 private:
  mutable std::mutex states_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::mutex listeners_mutex_;
  std::uint64_t next_listener_ = 1;
  std::multimap<std::string, std::pair<std::uint64_t, std::function<void(const Json&)>>, std::less<>>
      listeners_;
};

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
bool is_valid_event_name(std::string_view name);

// Run events that reach the program's run-event handler on the main thread.
struct ExitRequested {
  int code = 0;
};
struct Reopen {
  bool has_visible_windows = false;
};
using RunEvent = std::variant<ExitRequested, Reopen>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

}  // namespace quorvel::shell

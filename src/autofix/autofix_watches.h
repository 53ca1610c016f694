// Pull-request autofix watches: while a session's watch runs, its pull
// request is read from GitHub every 60 seconds to 15 minutes (backing off
// while nothing happens) and the session's agent is sent a message when a
// check fails, a reviewer comments or the branch stops merging cleanly.
// The watches are kept in "autofix.json" in the data directory and started
// again at launch; each round's outcome is a note shown beside the pull
// request ("pr_autofix" events).
//
// A watch only runs for a local ("pi") session outside bypassPermissions,
// since what a reviewer writes becomes part of a prompt.
//
// Threads: every function may be called from any thread. The registry's
// lock is held only to insert, remove or copy a record; rounds run as
// timer callbacks on the runtime's pool, one round of a watch at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "autofix/autofix_news.h"
#include "base/result.h"
#include "platform/runtime/runtime.h"
#include "projects/github/pull_request_queries.h"
#include "session/session_manager.h"
#include "store/session_index_item.h"

namespace quorvel::autofix {

inline constexpr std::string_view kAutofixEvent = "pr_autofix";
inline constexpr std::string_view kAutofixLogTarget = "qib_lib::autofix";
inline constexpr std::string_view kAutofixFileName = "autofix.json";
inline constexpr std::chrono::seconds kFirstInterval{60};
inline constexpr std::chrono::seconds kLongestInterval{900};
inline constexpr std::string_view kNotInIndex = "This session is not in the index.";
inline constexpr std::string_view kLocalSessionsOnly = "Auto-fix watches local sessions only.";
inline constexpr std::string_view kBypassRefused =
    "Auto-fix is off for a session that bypasses permissions: what a reviewer writes would run "
    "unasked. Pick "
    "another permission mode.";

// One watch as "autofix.json" keeps it.
struct Stored {
  std::uint64_t number = 0;
  std::string cwd;
  std::string branch;
  std::optional<Seen> seen;
  friend bool operator==(const Stored&, const Stored&) = default;
};

struct AutofixStatus {
  std::string session_id;
  std::uint64_t number = 0;
  bool enabled = false;
  std::optional<std::string> note;
};
// {"sessionId","number","enabled","note"}
nlohmann::ordered_json autofix_status_json(const AutofixStatus& status);

// The file's text: session ids in byte order, two-space pretty layout.
std::string write_autofix_file(const std::map<std::string, Stored>& watches);
// Any fault anywhere discards the whole file.
Result<std::map<std::string, Stored>> read_autofix_file(std::string_view text);

// What a watch reaches outside itself.
struct AutofixServices {
  std::function<Result<std::optional<store::SessionIndexItem>>(const std::string& session_id)>
      find_session;
  std::function<Result<std::vector<projects::PullRequestDetail>>(const std::string& cwd,
                                                                 const std::string& branch)>
      pull_requests;
  std::function<Result<void>(const session::SendRequest& request)> send;
  std::function<void(const AutofixStatus& status)> emit;
  std::function<Result<std::filesystem::path>()> file_path;
};

class AutofixWatches : public std::enable_shared_from_this<AutofixWatches> {
 public:
  AutofixWatches(runtime::Runtime& runtime, AutofixServices services);
  ~AutofixWatches();
  AutofixWatches(const AutofixWatches&) = delete;
  AutofixWatches& operator=(const AutofixWatches&) = delete;

  // `set_pr_autofix`: checks the session when switching on; the status
  // (also emitted) or the sentence of the refusal or of a failed save.
  Result<AutofixStatus> set_pr_autofix(const std::string& session_id, const std::string& cwd,
                                       const std::string& branch, std::uint64_t number,
                                       bool enabled);
  // `pr_autofix_state`: none without a watch.
  std::optional<AutofixStatus> watch_state(const std::string& session_id) const;
  // Starts every watch "autofix.json" holds; a missing or faulty file
  // starts none.
  void restore();
  // Ends every watch's task (the watches stay in the file).
  void stop_all();

 private:
  struct Task;
  struct Record {
    Stored stored;
    std::optional<std::string> note;
    std::shared_ptr<Task> task;
  };
  void start(const std::string& session_id, Stored stored);
  void schedule(const std::shared_ptr<Task>& task, std::chrono::seconds delay);
  void round(const std::shared_ptr<Task>& task);
  void set_note(const std::string& session_id, std::string note);
  Result<void> save();

  runtime::Runtime& runtime_;
  AutofixServices services_;
  mutable std::mutex mutex_;
  std::map<std::string, Record> records_;
  std::mutex save_mutex_;
  // Held from reading a watch's state to telling it, so the last status
  // told of a session is its latest one.
  std::mutex emit_mutex_;
};

// The services over the application's session index, `gh` and the session
// manager; `emit` sends the event to the page.
AutofixServices application_autofix_services(std::function<void(const AutofixStatus&)> emit);

}  // namespace quorvel::autofix

namespace quorvel::shell {
template <typename T>
struct StateName;
template <>
struct StateName<autofix::AutofixWatches> {
  static constexpr std::string_view value = "qib_lib::autofix::AutofixWatches";
};
}  // namespace quorvel::shell

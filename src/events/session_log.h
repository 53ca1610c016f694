// The session event log: one `AgentEvent` per line in "<id>.jsonl" of the
// sessions folder. `SessionLogs` owns every log of one sessions folder: the
// open files (kept open between appends), one lock per session that orders
// appends, rewrites and sequence numbers, and the cache of each log's
// `SessionSummary`, kept current by every append and checked against the
// file's length before use.
//
// Threads: every member may be called from any thread; the operations block
// on file I/O, so call them from worker threads, never the main thread.
// Locks: a session's lock is taken outermost; under it the registry lock (to
// find the folder or a session's slot), the summary cache lock and the hook
// lock are each taken briefly and never two at once. All four report
// poisoning (base/poisonable.h). Nothing takes a session's lock while
// holding one of the other three.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/poisonable.h"
#include "base/result.h"
#include "events/agent_event.h"
#include "events/log_file.h"

namespace quorvel::events {

inline constexpr std::string_view kSessionLogFileTemplate = "{}.jsonl";
// What readers of a session's files answer when one cannot be opened or read.
inline constexpr std::string_view kCouldNotOpenSessionFile = "could not open session file";
inline constexpr std::string_view kCouldNotReadSessionFile = "could not read session file";

// What the scan of one log gives and the cache keeps.
struct SessionSummary {
  // Highest `seq` of every line whose head reads; none for an empty log.
  std::optional<std::uint64_t> newest_seq;
  // Where the last top-level "user_message" line begins.
  std::optional<std::uint64_t> last_prompt_offset;
  // The text of a top-level "host_notice" while it is the latest top-level event.
  std::optional<std::string> trailing_notice;
  std::set<std::string> context_window_ids;
  // Highest "contextVersion" of any window, an absent one counting 1; 0 without windows.
  std::uint64_t newest_context_version = 0;
  // Length of the file the summary accounts for.
  std::uint64_t bytes = 0;
  bool turn_open = false;
  bool cloud_mcp_note = false;
  bool operator==(const SessionSummary&) const = default;
};

// The notice that marks a session whose MCP servers stay on this computer.
inline constexpr std::string_view kCloudMcpNotePrefix =
    "MCP servers run on this computer and are not offered to cloud tasks.";

// Applies one whole event to a summary; `offset` is where its line begins.
// Every field but `bytes` may change.
void fold_event_into_summary(SessionSummary& summary, const AgentEvent& event,
                             std::uint64_t offset);

// Makes sure an open log (opened for reading and appending) ends with a
// newline, appending one to a torn last line. Errors are the I/O error.
Result<void> terminate_last_line(int fd);

// Turns a whole log's bytes into its readable events, in file order. Blank
// lines are skipped; a line that does not read is skipped with the warning
// "session {}: retained unreadable event line {}: {}" and left in the file.
std::vector<AgentEvent> parse_session_lines(std::string_view id, std::string_view bytes);

// Called after each appended line, still under the session's lock, with the
// line's length (newline included). The session manager hooks in here.
using LiveEventHook =
    std::function<void(std::string_view id, const AgentEvent& event, std::uint64_t bytes)>;

class SessionLogs {
 public:
  // The folder is resolved on first need (and again after a failure).
  explicit SessionLogs(std::function<Result<std::filesystem::path>()> sessions_dir);
  explicit SessionLogs(std::filesystem::path sessions_dir);
  ~SessionLogs();
  SessionLogs(const SessionLogs&) = delete;
  SessionLogs& operator=(const SessionLogs&) = delete;

  // "<id>.jsonl" in the sessions folder, after the identifier check
  // ("Invalid task identity").
  Result<std::filesystem::path> session_log_path(std::string_view id);
  // The sessions folder itself.
  Result<std::filesystem::path> sessions_folder() { return resolve_dir(); }

  // Serialises `event` and appends it to the log of `id` (the event's own
  // `sessionId` is not consulted).
  Result<void> append_agent_event(std::string_view id, const AgentEvent& event);
  // Appends `line` (one serialised event, no newline) and a newline, then
  // folds `event` into the cached summary. The file is created 0600.
  Result<void> append_session_line(std::string_view id, std::string_view line,
                                   const AgentEvent& event);
  // Numbers `event` with the session's next sequence number and appends it,
  // both under the session's lock, so concurrent producers never share a
  // number. Gives the event as stored.
  Result<AgentEvent> append_numbered_event(std::string_view id, AgentEvent event);
  // The same, numbering `event` where it is; when the append fails the event
  // is left as it was given and its number is not used up.
  Result<void> append_numbered_in_place(std::string_view id, AgentEvent& event);
  // As `append_numbered_event`, but only into the log of `generation` whose
  // file exists: a late writer never lands in a log that was rewritten,
  // copied or deleted since, nor creates one. None when nothing was written.
  // A file it opens is closed again after its line.
  Result<std::optional<AgentEvent>> append_to_generation(std::string_view id,
                                                         std::uint64_t generation,
                                                         AgentEvent event);
  // Reserves the next sequence number for an event that is not appended
  // (the live-only kinds); no later number handed out repeats it.
  Result<std::uint64_t> allocate_event_seq(std::string_view id);

  // The summary's `newest_seq` plus 1, or 0 for a log without readable heads.
  Result<std::uint64_t> next_event_seq(std::string_view id);
  // From the cache while it matches the file's length, else from a scan.
  Result<SessionSummary> scan_session_log(std::string_view id);

  // Runs `rewrite` with the log's path while holding the session's lock, so
  // no append can land in a file that is being replaced, then forgets the log
  // (closes it, drops its summary, bumps its generation) whatever `rewrite`
  // gave, a fault included. Rewind, fork and delete go through here.
  Result<void> rewrite_session_log(
      std::string_view id,
      const std::function<Result<void>(const std::filesystem::path&)>& rewrite);
  // Replaces the log's content with `events`, one line each, atomically.
  Result<void> replace_session_events(std::string_view id, std::span<const AgentEvent> events);

  // Closes the open file, drops the cached summary and bumps the generation.
  void forget_session_log(std::string_view id);
  // Closes the open file only (its writer, a live agent, ended); the next
  // append opens it again. Numbering, summary and generation stay.
  void close_session_writer(std::string_view id);
  // How many times the log has been forgotten in this process.
  std::uint64_t session_log_generation(std::string_view id);

  // Folds an appended event into the cached summary, if one is cached.
  void note_live_session_event(std::string_view id, const AgentEvent& event, std::uint64_t bytes);
  void set_live_event_hook(LiveEventHook hook);

 private:
  // One session's log as this object holds it, behind the session's lock.
  struct OpenLog {
    int fd = -1;  // the open log, or -1
    std::uint64_t generation = 0;
    std::optional<std::uint64_t> next_seq;  // numbers not yet handed out
  };
  using Slot = Poisonable<OpenLog>;
  std::shared_ptr<Slot> slot(std::string_view id);
  // The session's lock. One poisoned by a fault (in a rewrite, say, or the
  // hook) is repaired: the file is closed, and the numbering and the summary
  // come from the file again.
  Slot::Guard lock_slot(Slot& slot, std::string_view id);
  Result<std::filesystem::path> resolve_dir();
  Result<void> append_locked(OpenLog& log, std::string_view id, std::string_view line,
                             const AgentEvent& event);
  Result<std::uint64_t> next_seq_locked(OpenLog& log, std::string_view id);
  // Closes the file and drops the numbering and the summary.
  void close_locked(OpenLog& log, std::string_view id);
  // As `close_locked`, and bumps the generation.
  void forget_locked(OpenLog& log, std::string_view id);

  std::function<Result<std::filesystem::path>()> resolve_sessions_dir_;

  struct Registry {
    std::optional<std::filesystem::path> sessions_dir;
    // A slot lives as long as this object, so its lock and generation outlive
    // any forgetting of the log.
    std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots;
  };
  using Summaries = std::map<std::string, SessionSummary, std::less<>>;

  // Each change of the registry is one assignment or insertion with the
  // strong guarantee, so a fault leaves it whole.
  Poisonable<Registry> registry_;
  // A fold that faulted may leave a summary half-updated: the cache is then
  // emptied, and summaries come from scans again.
  Poisonable<Summaries> summaries_;
  Poisonable<std::shared_ptr<const LiveEventHook>> hook_;

  Poisonable<Summaries>::Guard lock_summaries();
};

// The logs of the application data directory's "sessions" folder, made on
// first use and kept for the life of the process.
SessionLogs& session_logs();

// The agent's own conversation file: "<id>.jsonl" in "pi_sessions" of the
// application data directory (the folder is created on first use).
Result<std::filesystem::path> pi_session_dir(std::string_view id);

}  // namespace quorvel::events

// Forking a session's stored data: a new session id gets a copy of the
// source's whole history, so the user can take the conversation another way
// while the source stays as it is. Copied are the agent's own conversation
// (byte for byte), the attachments folder, the context's "notes" and
// "agents" folders, and the event log, rewritten so that every event belongs
// to the fork and every picture in the source's attachments points into the
// fork's. The fork's index row is the caller's to make.
//
// Threads: blocks on the file system; call from a worker thread. No session
// lock is taken besides the fork's own log lock while its log is written.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "events/agent_event.h"
#include "events/session_log.h"
#include "store/session_events.h"
#include "store/session_index.h"

namespace quorvel::store {

inline constexpr std::string_view kCouldNotInspectNative =
    "could not inspect the native conversation";
inline constexpr std::string_view kNativeMustBeRegularFile =
    "The native conversation must be a regular file";
inline constexpr std::string_view kCouldNotReadNative = "could not read the native conversation";
inline constexpr std::string_view kCouldNotCreateForkNative =
    "could not create the fork's native conversation";
inline constexpr std::string_view kCouldNotCopyNative = "could not copy the native conversation";
inline constexpr std::string_view kRefusingSymlinkCopy =
    "Refusing to copy app data through a symlink";
inline constexpr std::string_view kFailedToReadAppData = "failed to read app data";
inline constexpr std::string_view kForkIdInUse = "This session id is already in use.";

struct ForkServices {
  events::SessionLogs& logs;
  // The application data directory; by default the process-wide one.
  std::function<Result<std::filesystem::path>()> data_dir = nullptr;
  // The agent's own conversation file; by default `events::pi_session_dir`.
  std::function<Result<std::filesystem::path>(std::string_view session_id)> native_path = nullptr;
  // The session index, so that an id with a row is refused too; none skips
  // that check (the caller then owns it).
  SessionIndexStore* index = nullptr;
};

// The fork's events; empty, with nothing copied or created, when the source
// has none. `cwd` is given to every "user_message" that has none. Refuses,
// before anything is written, a fork id that has an index row, a log, a
// native conversation, attachments or context already, so no session's data
// is overwritten. The source's log is streamed and the fork's written line
// by line, so only the events answered are held. The fork's log is flushed to
// stable storage before the call returns, so the caller's index row never
// points at a lost log.
Result<std::vector<events::AgentEvent>> fork_session_data(const ForkServices& services,
                                                          std::string_view source_id,
                                                          std::string_view fork_id,
                                                          std::string_view cwd);

// Copies a folder with everything in it, skipping symbolic links inside it;
// a source that is itself a link is refused, a missing one copies nothing.
// Files keep their permissions; existing target files are replaced.
Result<void> copy_app_data_tree(const std::filesystem::path& source,
                                const std::filesystem::path& target);

// Moves one source event to the fork: a "user_message" without a `cwd` gets
// `cwd`, the event belongs to `fork_id`, and picture paths inside the source's
// attachments point into the fork's.
void rebase_event_for_fork(events::AgentEvent& event, std::string_view fork_id,
                           std::string_view cwd, const std::filesystem::path& source_attachments,
                           const std::filesystem::path& fork_attachments);

// Appends the fork's line for a rebased event (no line feed), written by
// `serialize_agent_event` like every other line. An event of a kind this
// version does not know keeps the payload of its source line as it stood.
void append_forked_line(std::string& out, const events::AgentEvent& rebased,
                        std::string_view source_line);

// `path` moved from inside `from` to the same place inside `to`, compared
// component by component; none when it does not lie inside `from`.
std::optional<std::string> move_path_between(std::string_view path,
                                             const std::filesystem::path& from,
                                             const std::filesystem::path& to);

}  // namespace quorvel::store

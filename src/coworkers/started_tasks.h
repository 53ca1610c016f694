// What this computer remembers of the coworker tasks it starts, since the service
// is never told: the started set ("started.json" in the folder "coworkers"
// of the data directory, a compact JSON array of ids in byte order, with
// the time each id was added in "started-times.json" beside it), and the
// start failure notes, in memory, that explain a task the listing shows as
// waiting and hold the background poll back until their retry time.
//
// The set holds at most 1000 ids; when a mark makes more, the ids added
// longest ago go first, never the one being added (a just-started task that
// dropped out would be started a second time by the next poll).
//
// Threads: any. Marking and unmarking are serialised by one process-wide
// lock around their read, change and write of the files; the notes have
// their own lock. Neither is held across anything slow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "coworkers/coworker_records.h"

namespace quorvel::coworkers {

inline constexpr std::size_t kStartedTasksLimit = 1000;
inline constexpr std::int64_t kNoteLifetimeMs = 86'400'000;
inline constexpr std::string_view kNotStartedPrefix = "Not started on this computer: ";

// The file's path; makes the folder.
Result<std::filesystem::path> started_tasks_path();
// Empty when the file is missing, unreadable or malformed.
std::set<std::string> load_started_tasks();
Result<void> save_started_tasks(const std::set<std::string>& ids);
// Adds the id (its time now, or `now_ms` when given) and trims the set.
Result<void> mark_task_started(std::string_view task_id,
                               std::optional<std::int64_t> now_ms = std::nullopt);
// Removes the id; writes only when it was there.
Result<void> unmark_task_started(std::string_view task_id);

struct StartFailureNote {
  std::string failure_message;
  std::int64_t noted_at_ms = 0;
  std::int64_t retry_at_ms = 0;
};

void note_start_failure(std::string_view task_id, std::string message, std::int64_t delay_ms);
void clear_start_failure(std::string_view task_id);
// A copy of every note, for the poll's choice.
std::map<std::string, StartFailureNote, std::less<>> start_failure_notes();
// Forgets every note (tests).
void forget_start_failures();

// Waiting tasks without an answer that have a note get "Not started on this
// computer: {note}" as their answer.
void annotate_unstarted_tasks(std::vector<CoworkerTask>& tasks);

}  // namespace quorvel::coworkers

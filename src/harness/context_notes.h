// A task's context notes as the interface reads them: the notes the agent
// keeps under HOME/"context"/<task>/"notes" (the task-notes layout of
// harness/task_notes.h), listed a page at a time (`list_context_notes`) and
// read a chunk at a time (`read_context_note`). The disk is untrusted:
// every level is checked without following links, every revision file is
// verified against its name, its note and its revision id, and each call
// reads at most 8 MiB of revision files. Nothing here writes.
//
// Threads: stateless; any worker thread (blocking file-system work).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ids.h"
#include "base/result.h"
#include "harness/note_revisions.h"
#include "platform/command/command.h"

namespace quorvel::harness {

inline constexpr std::uintmax_t kNoteScanBudget = 8'388'608;
inline constexpr std::size_t kNoteChunkUnits = 16'000;
inline constexpr std::size_t kNotesPerListing = 50;
inline constexpr std::chrono::milliseconds kNoteListingTime{250};

inline constexpr std::string_view kInvalidNoteName = "Invalid logical note name";
inline constexpr std::string_view kInvalidNoteRevision = "Invalid note revision";
inline constexpr std::string_view kUnsafeContextNoteDir = "Unsafe context note directory";
inline constexpr std::string_view kTaskHasNoNotes = "This task has no notes";
inline constexpr std::string_view kNoteScanLimit = "Note inspection scan limit reached";
inline constexpr std::string_view kNoteRevisionUnavailable =
    "The referenced note revision is unavailable or corrupt";
inline constexpr std::string_view kOffsetSplitsCharacter = "Offset splits a Unicode character";
inline constexpr std::string_view kOffsetBeyondNote = "Offset is beyond this note";

// 1 to 128 ASCII letters, digits, "-" and "_".
bool is_task_identity(std::string_view id);
// The task's context-note directory; none when a level is missing.
Result<std::optional<std::filesystem::path>> context_notes_dir(const std::filesystem::path& base,
                                                               std::string_view task);
// The note's revision files ("NNNNNNNNNNNN.json"), newest first.
Result<std::vector<std::filesystem::path>> list_context_note_revisions(
    const std::filesystem::path& note_dir);
// The revision in the file when it is a valid revision of the note whose
// directory is named `expected_dir`; none when it is not (or is larger than
// 7,000,000 bytes). `budget` counts the bytes of the files read and fails
// the call with "Note inspection scan limit reached" past 8 MiB.
Result<std::optional<NoteRecord>> read_context_note_file(const std::filesystem::path& path,
                                                         std::string_view expected_dir,
                                                         std::uintmax_t& budget);

// {"path", "revision", "content" (at most 16,000 UTF-16 units from
// `offset`), "nextOffset" (or null at the end)}.
Result<command::Json> read_context_note(const std::filesystem::path& base,
                                        std::string_view session_id, std::string_view path,
                                        std::string_view revision, std::uint64_t offset);
// {"notes": [{"path", "revision"}], "nextCursor" (or null), "partial"}.
Result<command::Json> list_context_notes(const std::filesystem::path& base,
                                         std::string_view session_id, std::uint64_t cursor,
                                         const Clock& clock = *SystemClock::instance());

}  // namespace quorvel::harness

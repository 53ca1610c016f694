// The task notes store: notes that outlive a context window (a session's
// task notes, a project's shared notes, imported memory), kept as revision
// files (harness/note_revisions.h) under a scope directory the caller picks.
// `write_note` adds a revision with optimistic concurrency: the writer names
// the revision it read, and of two writers of one note the second fails,
// because a revision becomes visible only through an exclusive hard link of
// a file that is already complete and on stable storage. Beside each
// revision lie "{revision}.revision" (a second hard link, for readers that
// look a revision up by its id) and a small ".meta" file that listings read
// instead of the whole revision.
//
// Threads: stateless; any thread (blocking file-system work). Writers need
// no lock between them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "harness/note_revisions.h"

namespace quorvel::harness {

inline constexpr std::size_t kMaxNoteContentBytes = 1'000'000;
inline constexpr std::size_t kMaxNotesPerScope = 1000;
inline constexpr std::uint64_t kMaxNoteSequence = 999'999'999'999;
inline constexpr std::size_t kNotesPageEntries = 100;
inline constexpr std::uintmax_t kNotesPageBytes = 8'388'608;
inline constexpr std::uintmax_t kMaxNoteMetaBytes = 4'095;

inline constexpr std::string_view kNoteTooLarge =
    "A note is limited to 1 MB; split it into smaller notes";
inline constexpr std::string_view kNoteRevisionMismatch =
    "Note changed or already exists. Read its current revision and pass revision when replacing it";
inline constexpr std::string_view kScopeFull =
    "This memory scope is limited to 1000 notes; append to an existing note";
inline constexpr std::string_view kNoteSequenceExhausted =
    "This note has exhausted its revision numbers";
inline constexpr std::string_view kNoteChangedConcurrently =
    "Note changed concurrently; read its latest revision and retry";

// A listing entry; the ".meta" file holds the first four members.
struct NoteReference {
  std::string path;
  std::string revision;
  std::uint64_t sequence = 0;
  std::uint64_t bytes = 0;
  // Milliseconds since the epoch of the revision file's change; none before it.
  std::optional<std::int64_t> modified;
  std::optional<std::string> content;
  bool operator==(const NoteReference&) const = default;
};

struct NoteMeta {
  std::string path;
  std::string revision;
  std::uint64_t sequence = 0;
  std::uint64_t bytes = 0;
};
constexpr auto json_schema(json::For<NoteMeta>) {
  return json::record<NoteMeta>("NoteMeta", json::required("path", &NoteMeta::path),
                                json::required("revision", &NoteMeta::revision),
                                json::required("sequence", &NoteMeta::sequence),
                                json::required("bytes", &NoteMeta::bytes))
      .without_array_form();
}

struct NotesPage {
  std::vector<NoteReference> entries;
  std::optional<std::size_t> next_offset;
  std::size_t skipped = 0;
  // Something was skipped, or more entries follow.
  bool incomplete = false;
};

// A new revision of the note. `expected` is absent to create the note and
// must be the newest revision's id to replace it.
Result<NoteRecord> write_note(const std::filesystem::path& scope, std::string_view name,
                              std::string_view content, const std::optional<std::string>& expected);
// One page of the scope's notes (at most 100 note directories from
// `offset`, fewer once 8 MiB were read), in the order of their names.
Result<NotesPage> list_notes(const std::filesystem::path& scope, std::size_t offset,
                             bool with_content);

}  // namespace quorvel::harness

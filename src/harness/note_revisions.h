// Note revision files: the on-disk form of the agent's notes. Every change
// of a note is a new, immutable revision file; a note is never edited in
// place. Under a storage directory each note has a directory named by the
// lower-case hex SHA-256 of its logical name, holding one file per revision,
// "NNNNNNNNNNNN.json" (the sequence number in 12 digits), whose JSON says
// the note's name, its content, the sequence and the revision id, the
// SHA-256 of "{sequence}\n{name}\n{content}".
//
// The disk is not trusted: no level of the storage directory may be a
// symbolic link, revision files are read only when they are regular files
// of at most 7,000,000 bytes, and a file whose name, note or revision id
// disagrees with its content is skipped. Nothing here writes a revision.
//
// Threads: stateless; any thread (blocking file-system work).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace quorvel::harness {

inline constexpr std::size_t kMaxNoteNameLength = 500;
inline constexpr std::uintmax_t kMaxRevisionFileBytes = 7'000'000;
inline constexpr std::string_view kUnsafeContextStorage =
    "Context storage cannot be a symlink or non-directory";
inline constexpr std::string_view kStorageLevelNotMade = "{} could not be made";
inline constexpr std::string_view kInvalidNotePath =
    "Note path must be a relative logical name without traversal";
inline constexpr std::string_view kUnsafeNoteEntry = "Unsafe note storage entry";
inline constexpr std::string_view kUnsafeNoteRevision = "Unsafe note revision";

// The JSON of one revision file (written compact, in this member order).
struct NoteRecord {
  std::string path;
  std::string content;
  std::uint64_t sequence = 0;
  std::string revision;
  bool operator==(const NoteRecord&) const = default;
};
constexpr auto json_schema(json::For<NoteRecord>) {
  return json::record<NoteRecord>("NoteRecord", json::required("path", &NoteRecord::path),
                                  json::required("content", &NoteRecord::content),
                                  json::required("sequence", &NoteRecord::sequence),
                                  json::required("revision", &NoteRecord::revision))
      .without_array_form();
}

// One rule for every writer and reader of notes: not empty; at most 500
// Unicode scalar values and at most 500 UTF-16 units (so every note written
// can also be listed and read); valid UTF-8; not beginning with "/"; no
// backslash; no segment between "/" empty, "." or ".."; no character below
// U+0020.
bool is_valid_note_name(std::string_view name);
// The name unchanged, or "Note path must be a relative logical name without
// traversal".
Result<std::string> check_note_name(std::string_view name);

// The SHA-256 of "{sequence}\n{name}\n{content}", lower-case hex.
std::string revision_id(std::uint64_t sequence, std::string_view name, std::string_view content);
// The note's directory name: the lower-case hex SHA-256 of its name.
std::string note_dir_name(std::string_view name);
// "NNNNNNNNNNNN.json", and back: the sequence of a name of exactly that form.
std::string revision_file_name(std::uint64_t sequence);
std::optional<std::uint64_t> revision_file_sequence(std::string_view file_name);

// Makes each missing level (mode 0700) and checks that none is a symbolic
// link or a non-directory.
Result<std::filesystem::path> ensure_storage_dir(const std::filesystem::path& storage);
// `ensure_storage_dir`, the name's check, and the note's directory (which
// need not exist; "Unsafe note storage entry" when it is not a directory).
Result<std::filesystem::path> note_storage_dir(const std::filesystem::path& storage,
                                               std::string_view name);
// The revision file names of a note directory in ascending order; empty
// when it cannot be read.
std::vector<std::string> list_revision_names(const std::filesystem::path& note_dir);
// The size of a regular file, inspected without following a link; `unsafe`
// when it is anything else, the system's error when it cannot be inspected.
Result<std::uintmax_t> regular_file_size(const std::filesystem::path& path,
                                         std::string_view unsafe);
// The bytes of a regular file of at most `max_bytes` (opened without
// following a link); `unsafe` when it is anything else or larger.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                      std::string_view unsafe);
// The record's sequence is not 0 and its revision id matches its content.
bool is_whole_revision(const NoteRecord& record);
// Parses a revision file ("duplicate field `{}`", "missing field `{}`").
Result<NoteRecord> read_revision(std::string_view bytes);
// The newest valid revision of the note, or the newest whose id is
// `wanted`; none when no file qualifies. A revision name that leads to a
// link, a directory or an oversize file stops the search with "Unsafe note
// revision"; so does a file that cannot be read, with the system's error.
Result<std::optional<NoteRecord>> find_note_revisions(const std::filesystem::path& storage,
                                                      std::string_view name,
                                                      const std::optional<std::string>& wanted);

}  // namespace quorvel::harness

/*
 * Lists a task's notes and reads one revision of a note, both by finding the notes directory,
 * collecting a note's revision files newest first and verifying each file before its content is
 * used. The file reader has three outcomes: a record, none for a file that fails verification, and
 * an error. Listing steps over damaged notes and reports them as "partial", while reading one
 * revision skips files that do not match but ends at the first error. Each call starts a byte
 * budget of its own and passes it by reference through all its reads.
 */
#include "harness/context_notes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "harness/task_notes.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;

// True for empty text, so callers check the length as well.
bool is_hex(std::string_view text, bool lower_only) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
           (!lower_only && c >= 'A' && c <= 'F');
  });
}

// The file name's number: decimal digits after an optional "+".
std::optional<std::uint64_t> name_number(std::string_view stem) {
  if (stem.starts_with('+')) stem.remove_prefix(1);
  // Nineteen digits are at most 9,999,999,999,999,999,999, which fits 64 bits, so the sum below
  // cannot overflow. Leading zeros are accepted: "000000000012" gives 12.
  if (stem.empty() || stem.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

struct Chunk {
  std::string content;
  std::optional<std::uint64_t> next;
};

// At most 16,000 UTF-16 units from `offset`, never splitting a character.
Result<Chunk> cut_chunk(std::string_view content, std::uint64_t offset) {
  Chunk chunk;
  std::uint64_t position = 0;
  std::size_t at = 0;
  std::optional<std::uint64_t> stopped;
  // The walk goes on to the end of the content even after the chunk is full, because `position`
  // must end as the note's whole length for the checks below.
  while (at < content.size()) {
    char32_t c = 0;
    const std::size_t length = text::decode(content, at, c);
    const std::uint64_t units = c > 0xFFFF ? 2 : 1;
    // With "a", a two-unit emoji and "b", the emoji covers units 1 and 2. Offset 2 lies inside it
    // and fails, while offset 3 yields "b".
    if (offset > position && offset < position + units) {
      return fail(std::string(kOffsetSplitsCharacter));
    }
    if (position >= offset && !stopped) {
      // A character that would pass the limit is left whole for the next chunk. From offset 0, a
      // two-unit character at 15,999 would make 16,001 units, so the chunk ends there and `next`
      // is 15,999.
      if (position + units - offset > kNoteChunkUnits) {
        stopped = position;
      } else {
        chunk.content.append(content.substr(at, length));
      }
    }
    position += units;
    at += length;
  }
  // An offset equal to the length is accepted and gives an empty chunk without `next`.
  if (offset > position) return fail(std::string(kOffsetBeyondNote));
  const std::uint64_t end = stopped.value_or(position);
  if (end < position) chunk.next = end;
  return chunk;
}

}  // namespace

bool is_task_identity(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

Result<std::optional<fs::path>> context_notes_dir(const fs::path& base, std::string_view task) {
  // The id becomes a path component below. Its character set has neither "." nor "/", so it cannot
  // lead out of the context directory.
  if (!is_task_identity(task)) return fail(std::string(kInvalidTaskIdentity));
  fs::path level = base;
  for (std::string_view part : {std::string_view("context"), task, std::string_view("notes")}) {
    level /= part;
    struct stat info {};
    if (::lstat(level.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<fs::path>();
      return fail_errno(errno);
    }
    // lstat describes a link itself and not its target, so a symbolic link at any of the three
    // levels ends here with an error, not as "no notes".
    if (!S_ISDIR(info.st_mode)) return fail(std::string(kUnsafeContextNoteDir));
  }
  return std::optional<fs::path>(level);
}

Result<std::vector<fs::path>> list_context_note_revisions(const fs::path& note_dir) {
  struct stat info {};
  if (::lstat(note_dir.c_str(), &info) != 0) return fail_errno(errno);
  if (!S_ISDIR(info.st_mode)) return fail(std::string(kUnsafeNoteEntry));
  std::error_code error;
  std::vector<fs::path> paths;
  fs::directory_iterator entries(note_dir, error);
  // A failure to open or to advance ends the loop through `error`. Without the check after it, a
  // half-read directory would pass for a complete one.
  for (auto it = entries; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = text::to_valid_utf8(it->path().filename().string());
    if (revision_file_sequence(name)) paths.push_back(it->path());
  }
  if (error) return fail(Error::from_errno(error.value()));
  // Descending name order is newest first only for numbers padded to one width: 000000000010.json
  // comes before 000000000009.json.
  std::sort(paths.begin(), paths.end(), std::greater<>());
  return paths;
}

Result<std::optional<NoteRecord>> read_context_note_file(const fs::path& path,
                                                         std::string_view expected_dir,
                                                         std::uintmax_t& budget) {
  const std::uintmax_t size = QV_TRY(regular_file_size(path, kUnsafeNoteRevision));
  // An oversized file gives none before the budget is charged, so it costs the call nothing.
  if (size > kMaxRevisionFileBytes) return std::optional<NoteRecord>();
  // The refused kind is what list_context_notes looks for to end its page. After 5,000,000 bytes,
  // a file of 4,000,000 would make 9,000,000, over 8,388,608, and is refused unread.
  if (budget + size > kNoteScanBudget) return fail(Error::refused(std::string(kNoteScanLimit)));
  budget += size;
  const std::string bytes =
      QV_TRY(read_regular_file(path, kMaxRevisionFileBytes, kUnsafeNoteRevision));
  auto record = read_revision(bytes);
  // The record must belong to this directory, and its id must follow from its own sequence, path
  // and content. A file placed under another note, or content changed without a new id, gives
  // none.
  if (!record || !is_valid_note_name(record->path) || note_dir_name(record->path) != expected_dir ||
      record->content.size() > kMaxNoteContentBytes ||
      record->revision != revision_id(record->sequence, record->path, record->content)) {
    return std::optional<NoteRecord>();
  }
  const std::string name = path.filename().string();
  // A name that is not a number gives an empty optional, which equals no sequence. Such a file
  // must then be named after its revision id.
  const bool by_number = name_number(path.stem().string()) == record->sequence;
  if (!by_number && name != record->revision + ".revision") return std::optional<NoteRecord>();
  return std::optional<NoteRecord>(std::move(*record));
}

Result<command::Json> read_context_note(const fs::path& base, std::string_view session_id,
                                        std::string_view path, std::string_view revision,
                                        std::uint64_t offset) {
  if (!is_task_identity(session_id)) return fail(std::string(kInvalidTaskIdentity));
  if (!is_valid_note_name(path)) return fail(std::string(kInvalidNoteName));
  // The revision becomes part of a file name below, so it may hold nothing but hex digits.
  if (revision.size() != 64 || !is_hex(revision, false)) {
    return fail(std::string(kInvalidNoteRevision));
  }
  const auto notes = QV_TRY(context_notes_dir(base, session_id));
  if (!notes) return fail(std::string(kTaskHasNoNotes));
  const std::string dir_name = note_dir_name(path);
  const fs::path note_dir = *notes / dir_name;
  auto candidates = QV_TRY(list_context_note_revisions(note_dir));
  const fs::path alias = note_dir / (std::string(revision) + ".revision");
  struct stat info {};
  // The file named after the revision is tried first, before the budget is spent on the numbered
  // ones.
  if (::lstat(alias.c_str(), &info) == 0) candidates.insert(candidates.begin(), alias);

  std::uintmax_t budget = 0;
  for (const auto& candidate : candidates) {
    auto record = QV_TRY(read_context_note_file(candidate, dir_name, budget));
    if (!record || record->path != path || record->revision != revision) continue;
    const Chunk chunk = QV_TRY(cut_chunk(record->content, offset));
    command::Json reply = {{"path", record->path},
                           {"revision", record->revision},
                           {"content", chunk.content},
                           {"nextOffset", nullptr}};
    if (chunk.next) reply["nextOffset"] = *chunk.next;
    return reply;
  }
  return fail(std::string(kNoteRevisionUnavailable));
}

Result<command::Json> list_context_notes(const fs::path& base, std::string_view session_id,
                                         std::uint64_t cursor, const Clock& clock) {
  if (!is_task_identity(session_id)) return fail(std::string(kInvalidTaskIdentity));
  command::Json reply = {
      {"notes", command::Json::array()}, {"nextCursor", nullptr}, {"partial", false}};
  const auto notes = QV_TRY(context_notes_dir(base, session_id));
  if (!notes) return reply;

  std::vector<std::pair<std::string, fs::path>> entries;
  std::error_code error;
  fs::directory_iterator listing(*notes, error);
  for (auto it = listing; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::string name = text::to_valid_utf8(it->path().filename().string());
    if (name.size() == 64 && is_hex(name, false)) entries.emplace_back(std::move(name), it->path());
  }
  if (error) return fail(Error::from_errno(error.value()));
  // Directory iteration has no defined order. The cursor is an index into this sorted list, so the
  // sort lets one page continue where the last ended.
  std::sort(entries.begin(), entries.end());

  const auto started = clock.monotonic_now();
  std::uintmax_t budget = 0;
  bool partial = false;
  std::uint64_t examined = 0;
  // `examined` counts directories, not notes returned, so damaged ones also use up the page and
  // the cursor moves past them.
  for (std::uint64_t index = cursor; index < entries.size() && examined < kNotesPerListing;
       ++index) {
    const auto& [name, dir] = entries[index];
    auto revisions = list_context_note_revisions(dir);
    if (!revisions) {
      partial = true;
      ++examined;
      continue;
    }
    bool limit_reached = false;
    // The first record that verifies is the newest usable one and ends the loop. If a newer file
    // is damaged, an older revision is listed and the page is marked partial.
    for (const auto& file : *revisions) {
      auto record = read_context_note_file(file, name, budget);
      if (!record && record.error().kind() == ErrorKind::kRefused) {
        limit_reached = true;
        break;
      }
      if (!record || !*record) {
        partial = true;
        continue;
      }
      reply["notes"].push_back({{"path", (*record)->path}, {"revision", (*record)->revision}});
      break;
    }
    // Leaves before the directory is counted, so nextCursor points at it and the next call retries
    // it with a new budget. From cursor 0, a stop at index 12 gives nextCursor 12.
    if (limit_reached) break;
    ++examined;
    // Tested after the count, so a page that runs out of time still moves on by at least one
    // directory.
    if (clock.monotonic_now() - started >= kNoteListingTime) {
      partial = true;
      break;
    }
  }
  const std::uint64_t position = cursor + examined;
  if (position < entries.size()) reply["nextCursor"] = position;
  reply["partial"] = partial || position < entries.size();
  return reply;
}

}  // namespace quorvel::harness

/*
 * Stores each note as numbered revision files in a directory of its own, and lists a scope's notes
 * page by page. A write compares the newest revision with the one the caller expected, stages the
 * complete record, compares again and publishes it with a hard link under the next number. The id
 * link and the ".meta" file follow as extras whose failure does not undo the write. A listing
 * takes each directory's newest sound revision and counts directories that give none as skipped.
 */
#include "harness/task_notes.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/atomic_file.h"
#include "base/ids.h"
#include "base/json_codec.h"
#include "base/text.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;

bool is_lower_hex_name(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Entries of the scope whose names are valid UTF-8 of exactly 64 bytes.
Result<std::size_t> count_note_dirs(const fs::path& scope) {
  std::error_code error;
  std::size_t count = 0;
  fs::directory_iterator entries(scope, error);
  for (auto it = entries; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() == 64 && text::is_valid_utf8(name)) ++count;
  }
  // An iteration error must not pass for a short count, which would let the scope grow past its
  // limit.
  if (error) return fail(Error::from_errno(error.value()));
  return count;
}

std::optional<std::string> revision_of(const std::optional<NoteRecord>& record) {
  // No record gives no id, so a missing note equals an absent `expected`.
  if (!record) return std::nullopt;
  return record->revision;
}

// Creates `path` exclusively with the bytes, on stable storage; a file that
// failed half way is removed.
Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  auto written = write_all_and_sync(path, bytes);
  // `EEXIST` means the name is someone else's file, which must stay.
  if (!written && written.error().os_error() != EEXIST) ::unlink(path.c_str());
  return written;
}

// The ".meta" file beside a revision: staged under a unique name and linked
// into place, so a listing never reads half of one. Failures leave no file.
void write_meta(const fs::path& dir, const std::string& revision_name, const NoteRecord& record) {
  const fs::path staged = dir / fmt::format(".meta-{}.tmp", uuid_v4());
  NoteMeta meta{record.path, record.revision, record.sequence, record.content.size()};
  // A link that fails is ignored: listings then read the revision itself.
  if (write_new_file(staged, json::write(meta) + "\n")) {
    (void)::link(staged.c_str(), (dir / (revision_name + ".meta")).c_str());
  }
  ::unlink(staged.c_str());
}

std::optional<std::int64_t> modified_ms(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return std::nullopt;
  // 12 s and 345,678,901 ns give 12,345 ms.
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

bool names_this_note(std::string_view path, std::string_view dir_name) {
  // The directory name derives from the note name, so a record lying in another note's directory
  // is rejected.
  return is_valid_note_name(path) && note_dir_name(path) == dir_name;
}

// The newest valid revision of one note directory, from its ".meta" files
// where they are sound, else from the revision files; `bytes_read` grows by
// what was read.
std::optional<NoteReference> newest_reference(const fs::path& dir, const std::string& dir_name,
                                              const std::vector<std::string>& names,
                                              std::uintmax_t& bytes_read) {
  // Newest first; an unreadable or unsound revision falls through to the next older one. The names
  // have to come from `list_revision_names`, since each must yield a sequence number.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::uint64_t sequence = *revision_file_sequence(*it);
    const fs::path file = dir / *it;
    const fs::path meta_path = dir / (*it + ".meta");
    if (auto size = regular_file_size(meta_path, "not a file");
        size && *size <= kMaxNoteMetaBytes) {
      if (auto bytes = read_regular_file(meta_path, kMaxNoteMetaBytes, "not a file")) {
        bytes_read += bytes->size();
        auto meta = json::read<NoteMeta>(*bytes);
        if (meta && names_this_note(meta->path, dir_name) && meta->revision.size() == 64 &&
            meta->sequence == sequence && meta->bytes <= kMaxNoteContentBytes) {
          return NoteReference{meta->path,  meta->revision,    meta->sequence,
                               meta->bytes, modified_ms(file), std::nullopt};
        }
      }
    }
    auto bytes = read_regular_file(file, kMaxRevisionFileBytes, kUnsafeNoteRevision);
    if (!bytes) continue;
    bytes_read += bytes->size();
    auto record = read_revision(*bytes);
    if (!record || !names_this_note(record->path, dir_name) || record->sequence != sequence ||
        !is_whole_revision(*record)) {
      continue;
    }
    return NoteReference{record->path,           record->revision,  record->sequence,
                         record->content.size(), modified_ms(file), std::nullopt};
  }
  return std::nullopt;
}

}  // namespace

Result<NoteRecord> write_note(const fs::path& scope, std::string_view name,
                              std::string_view content,
                              const std::optional<std::string>& expected) {
  if (content.size() > kMaxNoteContentBytes) return fail(std::string(kNoteTooLarge));
  const fs::path dir = QV_TRY(note_storage_dir(scope, name));
  const auto current = QV_TRY(find_note_revisions(scope, name, std::nullopt));
  const std::optional<std::string> seen = revision_of(current);
  // Both absent creates the note; an `expected` id for a missing note, or none for an existing
  // one, fails.
  if (seen != expected) return fail(std::string(kNoteRevisionMismatch));

  struct stat info {};
  // The limit concerns new directories: with 999 counted one more is allowed, with 1000 it is
  // refused, while a note whose directory exists skips the count. This has to precede
  // `ensure_storage_dir`, after which the directory would be there.
  if (!current && ::lstat(dir.c_str(), &info) != 0) {
    if (QV_TRY(count_note_dirs(scope)) >= kMaxNotesPerScope) return fail(std::string(kScopeFull));
  }
  QV_TRY(ensure_storage_dir(dir));

  const auto names = list_revision_names(dir);
  // Follows the last listed name, not `current`: after 7 comes 8, and a directory without
  // revisions starts at 1.
  const std::uint64_t sequence = names.empty() ? 1 : *revision_file_sequence(names.back()) + 1;
  if (sequence > kMaxNoteSequence) return fail(std::string(kNoteSequenceExhausted));
  NoteRecord record{std::string(name), std::string(content), sequence,
                    revision_id(sequence, name, content)};

  // Staged in the note's own directory because a hard link can't cross file systems.
  const fs::path staged = dir / fmt::format(".record-{}.json", uuid_v4());
  QV_TRY_VOID(write_new_file(staged, json::write(record) + "\n"));
  // The staged name goes on every way out; a crash leaves it, and readers
  // never look at names of its form.
  struct Unstage {
    const fs::path& path;
    ~Unstage() { ::unlink(path.c_str()); }
  } unstage{staged};

  // The link below catches two writers of the same number, but not a revision published between
  // the first read and the listing: having read 3 while another adds 4, this writer would take the
  // free number 5. The second read sees 4 and refuses.
  const auto again = QV_TRY(find_note_revisions(scope, name, std::nullopt));
  if (revision_of(again) != seen) return fail(std::string(kNoteChangedConcurrently));
  const std::string revision_name = revision_file_name(sequence);
  const fs::path target = dir / revision_name;
  // A hard link never replaces a name: of two writers of one sequence
  // number, exactly one gets it.
  if (::link(staged.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return fail(std::string(kNoteChangedConcurrently));
    return fail_errno(errno);
  }
  // The revision is visible once linked; this puts its name on stable storage before the extras
  // are made.
  QV_TRY_VOID(sync_parent_dir(target));
  (void)::link(target.c_str(), (dir / (record.revision + ".revision")).c_str());
  write_meta(dir, revision_name, record);
  ::unlink(staged.c_str());
  (void)sync_parent_dir(target);
  return record;
}

Result<NotesPage> list_notes(const fs::path& scope, std::size_t offset, bool with_content) {
  const fs::path root = QV_TRY(ensure_storage_dir(scope));
  std::vector<std::string> dirs;
  std::error_code error;
  fs::directory_iterator entries(root, error);
  for (auto it = entries; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::string entry = it->path().filename().string();
    if (is_lower_hex_name(entry)) dirs.push_back(std::move(entry));
  }
  if (error) return fail(Error::from_errno(error.value()));
  // `offset` indexes this order; the file system's own order is unspecified, so pages could
  // otherwise overlap or miss notes.
  std::sort(dirs.begin(), dirs.end());

  NotesPage page;
  std::uintmax_t bytes_read = 0;
  std::size_t index = offset;
  // With 250 directories, offset 200 gives an end of 250; an offset of 250 gives an empty page
  // without `next_offset`.
  const std::size_t end = std::min(dirs.size(), offset + kNotesPageEntries);
  while (index < end) {
    const std::string& dir_name = dirs[index++];
    const fs::path dir = root / dir_name;
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return fail_errno(errno);
    const auto names =
        S_ISDIR(info.st_mode) ? list_revision_names(dir) : std::vector<std::string>();
    auto reference =
        names.empty() ? std::nullopt : newest_reference(dir, dir_name, names, bytes_read);
    if (reference && with_content) {
      // Read by id, so the content belongs to the revision just described even when a newer one
      // has appeared.
      auto found = QV_TRY(find_note_revisions(root, reference->path, reference->revision));
      if (found) {
        bytes_read += found->content.size();
        reference->content = std::move(found->content);
      } else {
        reference.reset();
      }
    }
    if (reference) {
      page.entries.push_back(std::move(*reference));
    } else {
      ++page.skipped;
    }
    // Checked after an entry, so a page gets past at least one directory and can exceed the byte
    // limit by what its last one read.
    if (bytes_read >= kNotesPageBytes) break;
  }
  if (index < dirs.size()) page.next_offset = index;
  page.incomplete = page.skipped > 0 || page.next_offset.has_value();
  return page;
}

}  // namespace quorvel::harness

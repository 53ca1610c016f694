/*
 * Maps a note name to a directory of numbered JSON revision files and finds the newest intact
 * revision, or one asked for by its id. A lookup checks or creates the storage levels, checks the
 * name, hashes it into a directory name, then reads the listed files from the highest sequence
 * down. Each record must agree with its own digest, the requested name and the sequence in its
 * file name. Nothing here writes a revision, and no state is kept between calls.
 */
#include "harness/note_revisions.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/hash.h"
#include "base/json_codec.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace quorvel::harness {

namespace fs = std::filesystem;

bool is_valid_note_name(std::string_view name) {
  if (name.empty() || !text::is_valid_utf8(name)) return false;
  if (text::count_chars(name) > kMaxNoteNameLength) return false;
  // A character beyond U+FFFF counts as two units here, so a name made of such characters reaches
  // the limit at half the length.
  if (text::count_utf16(name) > kMaxNoteNameLength) return false;
  if (name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  // Empty segments fail, so "a//b" and "a/" are refused; for "a/", the last pass starts at the end
  // of the name and sees an empty segment.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view segment = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::string> check_note_name(std::string_view name) {
  if (!is_valid_note_name(name)) return fail(std::string(kInvalidNotePath));
  return std::string(name);
}

// A valid name holds no newline, so the separators keep the three fields apart even when the
// content has newlines of its own.
std::string revision_id(std::uint64_t sequence, std::string_view name, std::string_view content) {
  return hash::sha256_hex(fmt::format("{}\n{}\n{}", sequence, name, content));
}

std::string note_dir_name(std::string_view name) { return hash::sha256_hex(name); }

// Zero padding makes text order equal numeric order: 42 becomes "000000000042.json". From 13
// digits on, the name no longer passes `revision_file_sequence`.
std::string revision_file_name(std::uint64_t sequence) {
  return fmt::format("{:012}.json", sequence);
}

// Seventeen is twelve digits plus the five characters of ".json"; twelve digits cannot overflow 64
// bits.
std::optional<std::uint64_t> revision_file_sequence(std::string_view file_name) {
  if (file_name.size() != 17 || !file_name.ends_with(".json")) return std::nullopt;
  std::uint64_t sequence = 0;
  for (char c : file_name.substr(0, 12)) {
    if (c < '0' || c > '9') return std::nullopt;
    sequence = sequence * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return sequence;
}

Result<fs::path> ensure_storage_dir(const fs::path& storage) {
  fs::path built = storage.is_absolute() ? fs::path("/") : fs::path();
  for (const auto& component : storage.relative_path()) {
    if (component.empty() || component == ".") continue;
    built /= component;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(Error::with_cause(
          fmt::format(fmt::runtime(kStorageLevelNotMade), text::to_valid_utf8(built.native())),
          Error::from_errno(errno)));
    }
    // `lstat` does not follow links, so a symbolic link at any level is refused even when it leads
    // to a directory.
    struct stat info {};
    if (::lstat(built.c_str(), &info) != 0) return fail_errno(errno);
    if (!S_ISDIR(info.st_mode)) return fail(std::string(kUnsafeContextStorage));
  }
  return built;
}

// The note's own directory is not created: a missing one is still returned, and listing it then
// gives no names.
Result<fs::path> note_storage_dir(const fs::path& storage, std::string_view name) {
  const fs::path root = QV_TRY(ensure_storage_dir(storage));
  QV_TRY(check_note_name(name));
  fs::path dir = root / note_dir_name(name);
  struct stat info {};
  if (::lstat(dir.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    return fail(std::string(kUnsafeNoteEntry));
  }
  return dir;
}

std::vector<std::string> list_revision_names(const fs::path& note_dir) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator entries(note_dir, error);
  if (error) return names;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::string name = it->path().filename().string();
    if (revision_file_sequence(name) && text::is_valid_utf8(name)) names.push_back(std::move(name));
  }
  // Ascending order puts the highest sequence last, which the reverse walk in
  // `find_note_revisions` relies on.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::uintmax_t> regular_file_size(const fs::path& path, std::string_view unsafe) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail_errno(errno);
  if (!S_ISREG(info.st_mode)) return fail(std::string(unsafe));
  return static_cast<std::uintmax_t>(info.st_size);
}

Result<std::string> read_regular_file(const fs::path& path, std::uintmax_t max_bytes,
                                      std::string_view unsafe) {
  const std::uintmax_t size = QV_TRY(regular_file_size(path, unsafe));
  if (size > max_bytes) return fail(std::string(unsafe));
  // Opened without following a link and checked again, so an entry swapped
  // after the inspection is not read through.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return errno == ELOOP ? fail(std::string(unsafe)) : fail_errno(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail_errno(errno);
  if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    return fail(std::string(unsafe));
  }
  std::string bytes;
  char buffer[65536];
  // The bound is inclusive so that a file of exactly `max_bytes` gets one more read to report its
  // end; one byte more leaves the loop and fails.
  while (bytes.size() <= max_bytes) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_errno(errno);
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return fail(std::string(unsafe));  // grew past the cap while being read
}

Result<NoteRecord> read_revision(std::string_view bytes) { return json::read<NoteRecord>(bytes); }

bool is_whole_revision(const NoteRecord& record) {
  return record.sequence != 0 &&
         record.revision == revision_id(record.sequence, record.path, record.content);
}

// Without `wanted`, the newest intact revision is returned. Damaged or mismatched records are
// skipped, but a file that is not regular, is too large or cannot be read ends the search with an
// error. No match is a success holding an empty optional.
Result<std::optional<NoteRecord>> find_note_revisions(const fs::path& storage,
                                                      std::string_view name,
                                                      const std::optional<std::string>& wanted) {
  const fs::path dir = QV_TRY(note_storage_dir(storage, name));
  const auto names = list_revision_names(dir);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string bytes =
        QV_TRY(read_regular_file(dir / *it, kMaxRevisionFileBytes, kUnsafeNoteRevision));
    auto record = read_revision(bytes);
    if (!record || record->path != name || !is_whole_revision(*record)) continue;
    // A record with sequence 5 stored as "000000000009.json" is passed over, since its file name
    // would otherwise rank it above revisions 6 to 8.
    if (revision_file_sequence(*it) != record->sequence) continue;
    if (wanted && record->revision != *wanted) continue;
    return std::optional<NoteRecord>(std::move(*record));
  }
  return std::optional<NoteRecord>();
}

}  // namespace quorvel::harness

/*
 * Keeps agent lines that could not be used as JSON lines in a size-capped file, shifting full
 * files through numbered generations. A record is built before the writer lock is taken; under the
 * lock the file is opened on demand, rotated when the line would pass the cap, and appended to.
 * Rotation while recording does not use the Trash, so a line that does not fit is dropped once the
 * oldest generation exists; start-up housekeeping frees that slot. The open file and its counted
 * size change together under the lock and are discarded before files are renamed.
 */
#include "events/parse_failure_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/time.h"
#include "events/data_dir.h"

namespace quorvel::events {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOpenFailed = "failed to open parse failure log";
constexpr std::string_view kWriteFailed = "failed to write parse failure log";
constexpr std::string_view kTrashFailed = "could not move the oldest parse failure log to Trash";
constexpr std::string_view kSizeUnknown = "could not read the size of the parse failure log";
constexpr std::string_view kFullWarning =
    "[parse failures] every log generation is full; later records are dropped until the next "
    "launch";

fs::path generation_path(const fs::path& app_dir, std::size_t generation) {
  return app_dir / fmt::format(fmt::runtime(kParseFailureGenerationTemplate), generation);
}

// Whether something is at `path`, links not followed; a failure to look
// counts as nothing there.
bool exists_no_follow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<void> rename_file(const fs::path& from, const fs::path& to) {
  // POSIX rename replaces an existing target without asking, so callers must have emptied the
  // target slot first.
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
  return ok();
}

Result<void> trash_oldest_generation(const fs::path& oldest, const TrashFunction& trash) {
  // Calling an empty std::function would throw while the writer lock is held; an unset Trash
  // becomes an ordinary error instead.
  auto trashed = trash ? trash(oldest) : fail("the Trash is not available");
  if (!trashed) return fail(Error::with_cause(std::string(kTrashFailed), trashed.error()));
  return ok();
}

// UTF-8 continuation bytes have the form 10xxxxxx, so masking the top two bits leaves 0x80 for
// them alone.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string serialize_parse_failure_record(const ParseFailureRecord& record) {
  std::string out;
  out.reserve(128 + record.raw.size());
  json::Writer writer(out);
  writer.begin_object();
  writer.key("ts");
  writer.string(record.ts);
  writer.key("sessionId");
  writer.string(record.session_id);
  writer.key("stage");
  writer.string(record.stage);
  writer.key("detail");
  writer.string(record.detail);
  writer.key("raw");
  writer.string(record.raw);
  writer.end_object();
  return out;
}

std::string shorten_raw_line(std::string_view raw, std::size_t limit) {
  if (raw.size() <= limit) return std::string(raw);
  // Back up over continuation bytes so no character is split; a character
  // starts at most three bytes before its last continuation byte.
  std::size_t cut = limit;
  // Reading raw[cut] is in range because raw is longer than limit. With limit 1024 and a
  // three-byte character at 1022 to 1024, cut goes 1024, 1023, 1022 and the whole character is
  // left out; for 2000 bytes the note then says 978.
  for (int step = 0; step < 3 && cut > 0 && is_continuation_byte(raw[cut]); ++step) --cut;
  // Still on a continuation byte after three steps means this is not valid UTF-8, so there is no
  // boundary to respect and the cut returns to limit.
  if (is_continuation_byte(raw[cut])) cut = limit;
  return fmt::format("{}\u2026 [{} more bytes not kept]", raw.substr(0, cut), raw.size() - cut);
}

Result<OpenParseFailureLog> open_parse_failure_log(const fs::path& app_dir) {
  fs::path path = app_dir / kParseFailureFileName;
  OpenParseFailureLog log;
  // The mode 0600 applies only when the call creates the file. O_APPEND puts each write at the
  // end, and O_CLOEXEC keeps the descriptor out of programs started by exec.
  log.file = UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log.file.valid()) {
    return fail(Error::with_cause(std::string(kOpenFailed), Error::from_errno(errno)));
  }
  struct stat info {};
  // The size starts from what is already on disk, so records of earlier launches count towards the
  // cap.
  if (::fstat(log.file.get(), &info) != 0) return fail_errno(errno);
  log.size = static_cast<std::uint64_t>(info.st_size);
  return log;
}

Result<RotationOutcome> rotate_parse_failure_logs(const fs::path& app_dir, std::size_t generations,
                                                  bool trash_oldest, const TrashFunction& trash) {
  fs::path oldest = generation_path(app_dir, generations);
  if (exists_no_follow(oldest)) {
    if (!trash_oldest) return RotationOutcome::kFull;
    QV_TRY_VOID(trash_oldest_generation(oldest, trash));
  }
  // Goes from old to new so that each target is already vacant. With two generations the body runs
  // once, for k = 1, moving file 1 to 2; the current file then becomes 1. Missing generations are
  // skipped.
  for (std::size_t k = generations; k-- > 1;) {
    fs::path from = generation_path(app_dir, k);
    if (exists_no_follow(from)) QV_TRY_VOID(rename_file(from, generation_path(app_dir, k + 1)));
  }
  fs::path current = app_dir / kParseFailureFileName;
  if (exists_no_follow(current)) QV_TRY_VOID(rename_file(current, generation_path(app_dir, 1)));
  return RotationOutcome::kRotated;
}

ParseFailureLog::ParseFailureLog(std::function<Result<fs::path>()> app_dir, TrashFunction trash,
                                 std::function<std::string()> now)
    : app_dir_(std::move(app_dir)), now_(std::move(now)), writer_(Writer{std::move(trash), {}}) {}

Poisonable<ParseFailureLog::Writer>::Guard ParseFailureLog::lock_writer() {
  auto writer = writer_.lock();
  // An earlier holder was interrupted, so the counted size may not match the file. Dropping it
  // makes the next record reopen the file and read the real size; the Trash function is kept.
  if (writer.poisoned()) {
    writer->current = {};
    writer.repaired();
  }
  return writer;
}

void ParseFailureLog::set_trash(TrashFunction trash) { lock_writer()->trash = std::move(trash); }

void ParseFailureLog::record_parse_failure(std::string_view session_id, std::string_view stage,
                                           std::string_view detail, std::string_view raw) {
  // Comes before any step that can fail, so a line that cannot be stored still leaves its
  // beginning in the application log.
  log::warn(kHarnessLogTarget, "[pi {} err] {}\n[{} err] raw line: {}", stage, detail, stage,
            shorten_raw_line(raw, kParseFailureLoggedRawBytes));
  // The time is taken before the lock, so records from several threads may stand in the file
  // slightly out of time order.
  ParseFailureRecord record{now_(), std::string(session_id), std::string(stage),
                            std::string(detail), shorten_raw_line(raw, kParseFailureMaxRawBytes)};
  std::string line = serialize_parse_failure_record(record);
  line.push_back('\n');
  // The lambda gives QV_TRY a function to return from, so a missing directory and a failed write
  // both end in the single log call below.
  auto written = [&]() -> Result<void> {
    fs::path app_dir = QV_TRY(app_dir_());
    return write_record(app_dir, line);
  }();
  if (!written) {
    log::error(kHarnessLogTarget, "[pi parse-failure write err] {}", written.error().text());
  }
}

Result<void> ParseFailureLog::write_record(const fs::path& app_dir, std::string_view line) {
  auto writer = lock_writer();
  auto& current = writer->current;
  if (!current.file.valid()) current = QV_TRY(open_parse_failure_log(app_dir));
  // A line that exactly reaches the cap still fits: 5,242,800 + 80 is written, 5,242,800 + 100
  // rotates. The test for zero lets an oversized line into an empty file, where rotating would
  // gain nothing.
  if (current.size != 0 && current.size + line.size() > kParseFailureMaxFileBytes) {
    // An open descriptor follows its file through a rename, so keeping it would send later records
    // into generation 1.
    current = {};
    auto outcome =
        QV_TRY(rotate_parse_failure_logs(app_dir, kParseFailureGenerations, false, writer->trash));
    if (outcome == RotationOutcome::kFull) {
      // exchange returns the previous value, so only the first dropped record warns. Dropping
      // counts as success, and the file is reopened and measured again for the next record.
      if (!warned_full_.exchange(true)) log::warn(kStoreLogTarget, "{}", kFullWarning);
      return ok();
    }
    current = QV_TRY(open_parse_failure_log(app_dir));
  }
  if (auto done = write_all(current.file.get(), line); !done) {
    // Part of the line may have been written, so the counted size can no longer be relied on; the
    // next record reopens and measures.
    current = {};
    return fail(Error::with_cause(std::string(kWriteFailed), done.error()));
  }
  current.size += line.size();
  return ok();
}

Result<void> ParseFailureLog::rotate_at_start() {
  auto done = [&]() -> Result<void> {
    fs::path app_dir = QV_TRY(app_dir_());
    return housekeeping(app_dir);
  }();
  if (!done)
    log::warn(kHousekeepingLogTarget, "[housekeeping] parse failure log rotation: {}",
              done.error().chain());
  return done;
}

Result<void> ParseFailureLog::housekeeping(const fs::path& app_dir) {
  auto writer = lock_writer();
  // Closed under the lock, which is held to the end, so no record can be written between the
  // renames.
  writer->current = {};
  struct stat info {};
  fs::path current = app_dir / kParseFailureFileName;
  std::uint64_t size = 0;
  if (::stat(current.c_str(), &info) == 0) {
    size = static_cast<std::uint64_t>(info.st_size);
  } else if (errno != ENOENT) {
    // Only a missing log is an empty one: a log that cannot be looked at is
    // left as it is.
    return fail(Error::with_cause(std::string(kSizeUnknown), Error::from_errno(errno)));
  }
  // Rotates only a log that has reached the cap; a smaller one goes on being filled in this
  // launch.
  if (size >= kParseFailureMaxFileBytes) {
    QV_TRY_VOID(rotate_parse_failure_logs(app_dir, kParseFailureGenerations, true, writer->trash));
  }
  fs::path oldest = generation_path(app_dir, kParseFailureGenerations);
  // Runs after a rotation too. With files 2, 1 and a full current one, 2 goes to the Trash, 1
  // becomes 2, current becomes 1, and then the new 2 is trashed as well. Recording therefore
  // starts with a free oldest slot.
  if (exists_no_follow(oldest)) QV_TRY_VOID(trash_oldest_generation(oldest, writer->trash));
  return ok();
}

ParseFailureLog& parse_failure_log() {
  // Built on the first call, which C++ makes thread-safe for local statics. The directory is
  // looked up for each use, not here.
  static ParseFailureLog log([] { return app_data_dir(); }, TrashFunction{},
                             [] { return now_iso8601(); });
  return log;
}

}  // namespace quorvel::events

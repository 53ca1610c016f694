// The parse-failure log: lines from the agent that the harness could not use,
// one `ParseFailureRecord` each, in "parse_failures.jsonl" of the application
// data directory (0600), capped at 5 MiB with two older generations. Writing
// never fails towards the caller: a problem is logged and the record dropped.
// At start the housekeeping rotates a full log and moves the oldest
// generation to the Trash.
//
// Threads: every member may be called from any thread; they block on file
// I/O (call from worker threads). One lock orders the records of all
// sessions, rotation and housekeeping.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/poisonable.h"
#include "base/result.h"
#include "events/log_file.h"

namespace quorvel::events {

inline constexpr std::string_view kParseFailureFileName = "parse_failures.jsonl";
inline constexpr std::string_view kParseFailureGenerationTemplate = "parse_failures.{}.jsonl";
inline constexpr std::size_t kParseFailureGenerations = 2;
inline constexpr std::uint64_t kParseFailureMaxFileBytes = 5'242'880;
inline constexpr std::size_t kParseFailureMaxRawBytes = 16'384;
// The application log is no place for whole agent lines: it gets this much.
inline constexpr std::size_t kParseFailureLoggedRawBytes = 1'024;
inline constexpr std::string_view kHarnessLogTarget = "qib_lib::harness::pi";
// Start-up housekeeping, the rotation here among its steps.
inline constexpr std::string_view kHousekeepingLogTarget = "qib_lib::housekeeping";

struct ParseFailureRecord {
  std::string ts;
  std::string session_id;
  // Which step of the harness refused the line ("parse", "stray_response", ...).
  std::string stage;
  std::string detail;
  std::string raw;
};

// One compact JSON object, keys in the order ts, sessionId, stage, detail, raw.
std::string serialize_parse_failure_record(const ParseFailureRecord& record);

// `raw` whole when it has at most `limit` bytes; else its first part, cut at
// the last character boundary at or before `limit`, then "… [{} more bytes
// not kept]".
std::string shorten_raw_line(std::string_view raw, std::size_t limit);

enum class RotationOutcome { kRotated, kFull };

// Moves a file or folder to the user's Trash.
using TrashFunction = std::function<Result<void>(const std::filesystem::path&)>;

// Shifts the `generations` older files of `app_dir` by one and makes the
// current file the first of them. When the oldest exists it is moved to the
// Trash if `trash_oldest`, else nothing changes and the outcome is kFull.
Result<RotationOutcome> rotate_parse_failure_logs(const std::filesystem::path& app_dir,
                                                  std::size_t generations, bool trash_oldest,
                                                  const TrashFunction& trash);

struct OpenParseFailureLog {
  UniqueFd file;
  std::uint64_t size = 0;
};
// Opens (creating, 0600) the current file of `app_dir` for appending.
Result<OpenParseFailureLog> open_parse_failure_log(const std::filesystem::path& app_dir);

class ParseFailureLog {
 public:
  ParseFailureLog(std::function<Result<std::filesystem::path>()> app_dir, TrashFunction trash,
                  std::function<std::string()> now);
  ParseFailureLog(const ParseFailureLog&) = delete;
  ParseFailureLog& operator=(const ParseFailureLog&) = delete;

  // Logs a warning (with at most the first 1 KiB of `raw`) and appends the
  // record; never fails.
  void record_parse_failure(std::string_view session_id, std::string_view stage,
                            std::string_view detail, std::string_view raw);

  // The start-up housekeeping: closes the current file, rotates it when it is
  // full and moves the oldest generation to the Trash. Failures are logged as
  // warnings and returned.
  Result<void> rotate_at_start();

  void set_trash(TrashFunction trash);

 private:
  Result<void> write_record(const std::filesystem::path& app_dir, std::string_view line);
  Result<void> housekeeping(const std::filesystem::path& app_dir);

  std::function<Result<std::filesystem::path>()> app_dir_;
  std::function<std::string()> now_;

  struct Writer {
    TrashFunction trash;
    OpenParseFailureLog current;
  };
  // A write or rotation stopped by a fault (the Trash throwing, say) may
  // leave the open file's size wrong: a poisoned writer closes the file, and
  // the next record opens it again.
  Poisonable<Writer> writer_;
  Poisonable<Writer>::Guard lock_writer();
  std::atomic<bool> warned_full_{false};
};

// The log of the application data directory. Its Trash fails until the
// application gives it one with `set_trash`.
ParseFailureLog& parse_failure_log();

}  // namespace quorvel::events

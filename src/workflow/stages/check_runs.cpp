/*
 * Interprets single run records without assuming their members exist or have the right type.
 * usable_integer and member_is_true do the guarded reading, and command_exit_status builds on them
 * to decide whether a status counts. check_result_record copies the reported values into a receipt
 * row, while summarize_check_run steps through a list and pairs each failing command with its
 * redacted tail.
 */
#include "workflow/stages/check_runs.h"

#include "base/text.h"
#include "workflow/stages/redaction.h"

namespace quorvel::workflow::stages {
namespace {

// Only a JSON true counts; a missing member, the number 1 or the text "true" reads as false.
bool member_is_true(const nlohmann::json& record, const char* name) {
  if (!record.is_object()) return false;
  const auto found = record.find(name);
  return found != record.end() && found->is_boolean() && found->get<bool>();
}

// Measures in characters, so the byte offset of the cut comes from take_chars rather than from
// `keep` itself.
std::string last_chars(std::string_view text, std::size_t keep) {
  const std::size_t count = text::count_chars(text);
  if (count <= keep) return std::string(text);
  return std::string(text.substr(text::take_chars(text, count - keep).size()));
}

}  // namespace

std::optional<std::int64_t> usable_integer(const nlohmann::json& record, const char* name) {
  if (!record.is_object()) return std::nullopt;
  const auto found = record.find(name);
  if (found == record.end()) return std::nullopt;
  // nlohmann reads a number with a fraction or exponent as a float, and one
  // above the signed range as unsigned.
  if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
  // Parsed integers that are not negative arrive as unsigned, so ordinary exit codes such as 0 and
  // 1 pass through here. Those above INT64_MAX give nothing.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

// 126 is let through here; summarize_check_run excludes it on its own.
std::optional<std::int64_t> command_exit_status(const nlohmann::json& record) {
  const auto status = usable_integer(record, "exit");
  if (!status || *status == 127) return std::nullopt;
  if (member_is_true(record, "timedOut") || member_is_true(record, "permissionDenied")) {
    return std::nullopt;
  }
  return status;
}

CheckLine check_result_record(CheckKind kind, std::string_view command,
                              const nlohmann::json* record, CheckOutcome verdict) {
  CheckLine line;
  line.command = clip_redacted(command);
  line.kind = kind;
  line.verdict = verdict;
  // Without a record the row carries just the command, kind and verdict, and the other fields keep
  // their defaults.
  if (record != nullptr) {
    line.exit = usable_integer(*record, "exit");
    line.rerun_exit = usable_integer(*record, "rerunExit");
    line.timed_out = member_is_true(*record, "timedOut");
    line.permission_denied = member_is_true(*record, "permissionDenied");
    // A negative duration leaves the field unset. One above the signed range is refused by
    // usable_integer but still fits the unsigned field, so the second branch stores it.
    if (auto duration = usable_integer(*record, "durationMs"); duration && *duration >= 0) {
      line.duration_ms = static_cast<std::uint64_t>(*duration);
    } else if (record->is_object() && record->contains("durationMs") &&
               (*record)["durationMs"].is_number_unsigned()) {
      line.duration_ms = (*record)["durationMs"].get<std::uint64_t>();
    }
  }
  return line;
}

// A missing tail, or one that is not a string, is treated as empty text.
std::string summarize_check_tail(const nlohmann::json& record) {
  std::string tail;
  if (record.is_object()) {
    const auto found = record.find("tail");
    if (found != record.end() && found->is_string()) tail = found->get<std::string>();
  }
  // Redaction first, so no part of a secret survives the cut.
  return last_chars(redact_credentials(tail), kCheckTailChars);
}

std::optional<std::pair<std::string, std::string>> summarize_check_run(
    std::span<const nlohmann::json> records, std::size_t& position) {
  while (position < records.size()) {
    // Moves on before any test, so a skipped record is not visited again and the caller resumes
    // after the returned one. At the end `position` equals the size, and further calls give
    // nothing.
    const nlohmann::json& record = records[position++];
    const auto status = command_exit_status(record);
    if (!status || *status == 0 || *status == 126) continue;
    // A status was obtained, so the record is known to be an object here.
    const auto command = record.find("command");
    if (command == record.end() || !command->is_string()) continue;
    return std::pair(command->get<std::string>(), summarize_check_tail(record));
  }
  return std::nullopt;
}

}  // namespace quorvel::workflow::stages

/*
 * Reads and writes small files in a sandbox's directory, and logs how long the phases of a cloud
 * setup take. Writing goes through one helper that fills a temporary file and renames it over the
 * target, so a reader finds the old text or the new one, never half of either. Reading goes
 * through another that turns a failure into none. A cursor that cannot be written is the caller's
 * error, while a home hash that cannot be written only leaves a warning in the log.
 */
#include "sandbox/store/sandbox_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/ids.h"
#include "base/json_codec.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "sandbox/store/record_file.h"
#include "sandbox/store/sandbox_locks.h"
#include "sandbox/store/state_record.h"

namespace quorvel::sandbox {
namespace {

// Through "<name>-<uuid>.tmp" and a rename, without a sync; the folder is
// not created: a sandbox without its directory has nothing to keep these
// for. Failures are the system's own error.
Result<void> replace_small_file(std::string_view session_id, std::string_view name,
                                std::string_view text) {
  const std::filesystem::path dir = QV_TRY(sandbox_dir(session_id));
  // The UUID keeps two writers of one file from sharing a temporary, and the same folder keeps the
  // rename within one file system.
  const std::filesystem::path temp = dir / fmt::format("{}-{}.tmp", name, uuid_v7());
  const auto written = [&]() -> Result<void> {
    UniqueFd file(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) return fail(Error::from_errno(errno));
    QV_TRY_VOID(file.write_all(text));
    // Closed and checked before the rename, since a close can still report a failed write; the
    // target then keeps its old text.
    QV_TRY_VOID(file.close());
    if (::rename(temp.c_str(), (dir / name).c_str()) != 0) return fail(Error::from_errno(errno));
    return ok();
  }();
  // Serves each failing way out of the lambda. The result of the unlink is ignored, so the caller
  // gets the error that came first.
  if (!written) ::unlink(temp.c_str());
  return written;
}

std::optional<std::string> read_small_file(std::string_view session_id, std::string_view name) {
  auto dir = sandbox_dir(session_id);
  if (!dir) return std::nullopt;
  auto bytes = read_record_file(*dir / name);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void write_home_hash(std::string_view session_id, std::string_view text) {
  if (auto written = replace_small_file(session_id, kHomeHashFileName, text); !written) {
    log::warn(kSandboxLogTarget, "sandbox {}: the home bundle's hash was not written: {}",
              session_id, written.error().chain());
  }
}

}  // namespace

Result<void> save_agent_cursor(std::string_view session_id, std::uint64_t entry) {
  return replace_small_file(session_id, kAgentCursorFileName, std::to_string(entry));
}

std::optional<std::uint64_t> parse_agent_cursor(std::string_view text) {
  std::string_view digits = text::trim(text);
  // One sign only: "+7" gives 7, "++7" fails in the loop at its second sign, and "+" alone is
  // caught as empty.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a digit 5 passes and gives exactly UINT64_MAX, while for a digit 6 the
    // limit drops to 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> load_agent_cursor(std::string_view session_id) {
  auto text = read_small_file(session_id, kAgentCursorFileName);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return parse_agent_cursor(*text);
}

void save_home_hash(std::string_view session_id, std::string_view hash) {
  write_home_hash(session_id, hash);
}

void clear_home_hash(std::string_view session_id) { write_home_hash(session_id, ""); }

std::optional<std::string> load_home_hash(std::string_view session_id) {
  return read_small_file(session_id, kHomeHashFileName);
}

std::optional<std::set<std::string>> load_carried_skills(std::string_view session_id) {
  auto text = read_small_file(session_id, kCarriedSkillsFileName);
  if (!text) return std::nullopt;
  auto names = json::read<std::vector<std::string>>(*text);
  if (!names) return std::nullopt;
  return std::set<std::string>(names->begin(), names->end());
}

std::string_view setup_phase_log_name(SetupPhase phase) {
  switch (phase) {
    case SetupPhase::kSnapshotting:
      return "Snapshotting";
    case SetupPhase::kBaseline:
      return "Baseline";
    case SetupPhase::kPushing:
      return "Pushing";
    case SetupPhase::kStaging:
      return "Staging";
    case SetupPhase::kStarting:
      return "Starting";
    // Leaves the switch for the shared return below, which also answers for a value outside the
    // enumeration.
    case SetupPhase::kReady:
      break;
  }
  return "Ready";
}

// The last entry of `phases` is the one timed, so call this before appending the next phase.
// `phase_started` must have been set when the first phase began.
void log_setup_phase(SetupProgress& progress, const Clock& clock) {
  if (progress.phases.empty() || progress.phases.back() == SetupPhase::kReady) return;
  const Clock::MonotonicTime now = clock.monotonic_now();
  const double seconds = std::chrono::duration<double>(now - progress.phase_started).count();
  log::info(kSandboxLogTarget, "sandbox {}: setup {} took {:.1f}s", progress.session_id,
            setup_phase_log_name(progress.phases.back()), seconds);
  progress.phase_started = now;
}

}  // namespace quorvel::sandbox

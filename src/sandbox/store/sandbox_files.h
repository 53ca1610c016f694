// The small per-sandbox files beside "state.json": "agent-cursor" (the
// last agent-link entry seen), "home-hash" (the hash of the home bundle
// last sent to the cloud task) and "carried-skills.json" (the skills sent
// with it), and the timing log of a cloud task's setup phases.
//
// The cursor and the hash are replaced whole through the atomic writer in
// an existing sandbox directory (a missing one is an error, never created
// here). Readers give none for anything they cannot read.
//
// Threads: any; the file functions block (worker threads) and take no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kAgentCursorFileName = "agent-cursor";
inline constexpr std::string_view kHomeHashFileName = "home-hash";
inline constexpr std::string_view kCarriedSkillsFileName = "carried-skills.json";

// Written as decimal digits alone, no newline.
Result<void> save_agent_cursor(std::string_view session_id, std::uint64_t entry);
// Surrounding white space is allowed, and a leading "+"; anything else, an
// overflow or a missing file gives none.
std::optional<std::uint64_t> load_agent_cursor(std::string_view session_id);
// Parses the text of "agent-cursor" (exposed for tests).
std::optional<std::uint64_t> parse_agent_cursor(std::string_view text);

// Write failures are logged as a warning only.
void save_home_hash(std::string_view session_id, std::string_view hash);
void clear_home_hash(std::string_view session_id);
// The hash as saved; none without a file (empty after a clear).
std::optional<std::string> load_home_hash(std::string_view session_id);

// The names in "carried-skills.json" (a JSON array of strings), repeated
// names once; none when there is no such array.
std::optional<std::set<std::string>> load_carried_skills(std::string_view session_id);

// The phases of starting a cloud task, in order.
enum class SetupPhase { kSnapshotting, kBaseline, kPushing, kStaging, kStarting, kReady };
// "Snapshotting", "Baseline", "Pushing", "Staging", "Starting", "Ready".
std::string_view setup_phase_log_name(SetupPhase phase);

// What the cloud client keeps of one session's setup while it starts a task.
struct SetupProgress {
  std::string session_id;
  std::vector<SetupPhase> phases;
  Clock::MonotonicTime phase_started{};
};

// Logs how long the phase last reached took ("sandbox {id}: setup {phase}
// took {s}s", one decimal) and restarts the clock of the next one; does
// nothing before the first phase or once Ready is reached.
void log_setup_phase(SetupProgress& progress, const Clock& clock = *SystemClock::instance());

}  // namespace quorvel::sandbox

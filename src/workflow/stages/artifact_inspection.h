// Artifact inspection: the workflow gate script run in a session's checkout,
// locally or in its cloud sandbox, giving the snapshot of the checkout (every
// file's state, the contracts' lint, the project's checks, secrets found and
// REVIEW.md) or the raw difference from HEAD. Nothing is judged here; the
// answer's shape is checked and handed on.
//
// The local interpreter is one absolute path resolved once per process
// (/usr/bin/python3), never found through a PATH; a local run is a captured
// command run, with its limits, its environment and its failure texts.
//
// Threads: each call blocks on one child process; calls may overlap.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sandbox/output/captured_command.h"
#include "workflow/records/contract.h"

namespace quorvel::workflow::stages {

inline constexpr std::string_view kSandboxInterpreter = "/usr/bin/python3";
inline constexpr std::string_view kSandboxWorkspace = "/workspace";
inline constexpr std::string_view kInvalidSnapshot = "Invalid artifact snapshot";
inline constexpr std::string_view kDiffTruncated = "[Diff truncated; inspect the named files.]";
inline constexpr std::string_view kInventoryTooLarge = sandbox::capture_limits.output_exceeded;
inline constexpr std::string_view kDiagnosticsTooLarge =
    sandbox::capture_limits.diagnostics_exceeded;
inline constexpr std::string_view kInspectionTimedOut = sandbox::capture_limits.timed_out;
inline constexpr std::string_view kInspectionFailed = sandbox::capture_limits.failed;
inline constexpr std::size_t kDiffLimitBytes = 100000;
inline constexpr std::size_t kDiffKeptChars = 90000;

inline constexpr std::string_view kGateScriptFile = "gate.py";

// The embedded script text.
std::string_view workflow_gate_script();

// Writes the script as "gate.py" in the orchestration folder unless it
// already holds exactly that text; true when written. For the agent's
// extension, which runs the same checks from inside a session.
Result<bool> place_gate_script(const std::filesystem::path& orchestration_dir);

// The interpreter every local run of the script uses, resolved on first use.
Result<std::filesystem::path> gate_interpreter();

// The argument vector: interpreter, "-I", "-S", "-B", "-c", the script and a
// line feed, the command, "--repo", the checkout, then `options`.
std::vector<std::string> gate_arguments(std::string_view interpreter, std::string_view repo,
                                        std::string_view command,
                                        std::span<const std::string> options);

// Where the script runs.
class GateRunner {
 public:
  virtual ~GateRunner() = default;
  virtual Result<std::string> run_gate(std::string_view command,
                                       std::span<const std::string> options,
                                       const std::optional<std::string>& input) = 0;
};

// In the checkout on this machine, as a captured command run (120 s, 32 MiB
// of output, 64 KiB of diagnostics, the environment without GIT_*). A failed
// script's cause is its first "FAIL: " line, redacted, not its whole
// diagnostics.
class LocalGateRunner final : public GateRunner {
 public:
  LocalGateRunner(std::filesystem::path checkout, std::filesystem::path interpreter)
      : checkout_(std::move(checkout)), interpreter_(std::move(interpreter)) {}
  Result<std::string> run_gate(std::string_view command, std::span<const std::string> options,
                               const std::optional<std::string>& input) override;

 private:
  std::filesystem::path checkout_;
  std::filesystem::path interpreter_;
};

// In the session's cloud sandbox, on "/workspace": `execute` is the cloud
// client's run of an argument list with optional standard input.
class SandboxGateRunner final : public GateRunner {
 public:
  using Execute = std::function<Result<std::string>(const std::vector<std::string>& arguments,
                                                    const std::optional<std::string>& input)>;
  explicit SandboxGateRunner(Execute execute) : execute_(std::move(execute)) {}
  Result<std::string> run_gate(std::string_view command, std::span<const std::string> options,
                               const std::optional<std::string>& input) override;

 private:
  Execute execute_;
};

// {"allowed_paths", "contracts", "frozen_paths"}: every contract's frozen
// paths (duplicates kept), every contract's allowed paths then the extras.
nlohmann::json artifact_inspection_input(const std::vector<Contract>& contracts,
                                         const std::vector<std::string>& extra_paths);

// The snapshot object; refused unless it has a string "hash" and an object "files".
Result<nlohmann::json> run_artifact_inspection(GateRunner& runner,
                                               const std::vector<Contract>& contracts,
                                               const std::vector<std::string>& extra_paths);

// The run's own contracts and evidence paths.
Result<nlohmann::json> inspect_artifact(GateRunner& runner, const std::vector<Contract>& contracts,
                                        const std::vector<std::string>& evidence_paths);

// The difference text: invalid UTF-8 replaced; over 100,000 bytes, the first
// 90,000 characters, a line feed and the truncation line.
Result<std::string> run_gate_diff(GateRunner& runner);

// The bounding of a difference text (exposed for tests).
std::string bound_gate_diff(std::string_view output);

}  // namespace quorvel::workflow::stages

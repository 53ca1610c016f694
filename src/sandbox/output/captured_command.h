// One local program run to its end for what it prints, within fixed limits
// on time and output: the captured run of the workflow gate script. Every
// failure is one of the texts of `capture_limits` (shared with the cloud
// client's run of the same script), the system's error when the program
// cannot start, or an I/O error of the pipes.
//
// The child gets this process's environment without the GIT_* variables and,
// when the agent's executable was found, the PATH the agent's children get
// (from the source the application installs; without one, PATH stays as
// inherited). Its whole process group is killed when the run ends before the
// child did, so nothing is left running after a time-out or an error.
//
// Threads: `run_captured_command` may run on any number of threads at once
// and blocks the calling one until the child is reaped; it keeps no state
// between calls. The path source may be installed from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::sandbox {

struct CapturedCommand {
  // Written to the child's standard input, which is then closed; none gives
  // the child an empty, closed standard input.
  std::optional<std::string> input;
  // Found on the child's PATH when it holds no "/".
  std::string program;
  std::vector<std::string> arguments;
  std::filesystem::path working_directory;
};

struct CaptureLimits {
  std::size_t output_limit;
  std::size_t diagnostics_limit;
  std::chrono::milliseconds time_limit;
  std::string_view output_exceeded;
  std::string_view diagnostics_exceeded;
  std::string_view failed;
  std::string_view timed_out;
};

inline constexpr CaptureLimits capture_limits{
    .output_limit = 33554432,
    .diagnostics_limit = 65536,
    .time_limit = std::chrono::seconds(120),
    .output_exceeded = "Artifact inventory exceeds the supported 32 MiB snapshot limit",
    .diagnostics_exceeded = "Artifact diagnostics exceed limit",
    .failed = "Artifact inspection failed",
    .timed_out = "Artifact inspection timed out",
};

inline constexpr std::string_view kMissingCommandInput = "missing command input";
inline constexpr std::string_view kMissingCommandOutput = "missing command output";
inline constexpr std::string_view kMissingCommandDiagnostics = "missing command diagnostics";

// The PATH of the agent's children, or none when the agent's executable
// cannot be found. The application installs it at start.
using ChildPathSource = std::function<std::optional<std::string>()>;
void set_captured_command_path_source(ChildPathSource source);

// How a run that gave no output ended: past one of its limits (output,
// diagnostics, time), with a failure status, or short of both (the program
// did not start, a pipe failed).
enum class CaptureEnd { kLimit, kFailureStatus, kOther };
struct CaptureError : Error {
  CaptureEnd end = CaptureEnd::kOther;
};

// The standard output. A child that ends with a failure status gives
// `failed` with its standard error (invalid UTF-8 replaced, untrimmed) as
// the cause, so the error's chain reads "Artifact inspection failed: …".
// Reading a stream stops one byte past its limit, which fails the run.
std::expected<std::string, CaptureError> run_captured_command(
    const CapturedCommand& request, const CaptureLimits& limits = capture_limits);

}  // namespace quorvel::sandbox

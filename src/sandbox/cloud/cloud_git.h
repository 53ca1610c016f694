// Runs of git shared by the cloud client's git side. Every run starts git as
// the leader of a process group of its own and ends within two minutes: when
// the limit passes, the whole group (hooks and helpers git started
// included) is asked to end, so git removes its ref and index locks, then
// killed (`git::run_git_command`). Input and both outputs are moved at the
// same time, so a git that fills a pipe before reading its input cannot
// stall the run.
//
// Threads: any thread; the runs block until git ends (call from a worker).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process/command.h"
#include "platform/process/run.h"

namespace quorvel::sandbox::cloud {

using GitArgs = std::vector<std::string>;

inline constexpr std::chrono::seconds kGitTimeLimit{120};
inline constexpr std::string_view kGitDidNotFinish = "Git did not finish within two minutes";
inline constexpr std::string_view kGitCouldNotStart = "Git could not start";
inline constexpr std::string_view kGitRefused = "git refused";

// git's standard error, invalid UTF-8 replaced, trimmed.
std::string git_error_text(const process::Output& output);

// The run under the limit: fails only when git cannot start or be waited
// for; a time-out is an output with `timed_out` set.
// `limit` is for tests.
Result<process::Output> run_git_bounded(process::Command command,
                                        std::optional<std::string> input = std::nullopt,
                                        std::chrono::milliseconds limit = kGitTimeLimit);

// The checkout's runner: "Git could not start" (the system's error behind
// it), `kGitDidNotFinish`, or the captured output. A git that exits 0
// although its input could not all be written fails with the write error;
// after a non-zero exit git's own failure is the caller's to report.
Result<process::Output> run_git_isolated(process::Command command,
                                         std::optional<std::string> input = std::nullopt,
                                         std::chrono::milliseconds limit = kGitTimeLimit);

// Runs git (`git::new_git_command`) in `project` and yields its standard
// output (invalid UTF-8 replaced, not trimmed). A failed start is the
// system's error under "git {first argument}"; a failure is "{label}: {git's
// message}", or "{label}: git refused" when git said nothing.
Result<std::string> run_git_labeled(const std::filesystem::path& project, const GitArgs& args,
                                    std::string_view label);

}  // namespace quorvel::sandbox::cloud

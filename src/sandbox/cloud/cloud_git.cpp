/*
 * Runs git for the cloud code in three layers that differ in what they count as an error. The
 * bounded run hands back a time-out or a non-zero exit as ordinary output. The isolated run turns
 * a time-out into an error but leaves the exit status to its caller, and the labeled run accepts
 * only exit 0 and yields text.
 */
#include "sandbox/cloud/cloud_git.h"

#include <fmt/format.h>

#include "base/text.h"
#include "git/runner.h"

namespace quorvel::sandbox::cloud {

std::string git_error_text(const process::Output& output) {
  return std::string(text::trim(text::to_valid_utf8(output.standard_error)));
}

Result<process::Output> run_git_bounded(process::Command command, std::optional<std::string> input,
                                        std::chrono::milliseconds limit) {
  process::RunOptions options;
  options.input = std::move(input);
  options.time_limit = limit;
  // Read before the command is moved into the call; a command without a directory runs as if in
  // ".".
  const std::filesystem::path dir = command.working_directory().value_or(".");
  return git::run_git_command(std::move(command), std::move(options), dir);
}

Result<process::Output> run_git_isolated(process::Command command, std::optional<std::string> input,
                                         std::chrono::milliseconds limit) {
  auto output = run_git_bounded(std::move(command), std::move(input), limit);
  if (!output) return fail(Error::with_cause(std::string(kGitCouldNotStart), output.error()));
  if (output->timed_out) return fail(std::string(kGitDidNotFinish));
  if (output->status.success() && output->input_error) return fail(*output->input_error);
  return output;
}

Result<std::string> run_git_labeled(const std::filesystem::path& project, const GitArgs& args,
                                    std::string_view label) {
  auto output = run_git_bounded(git::new_git_command(project, args));
  if (!output) {
    return fail(output.error().context(fmt::format("git {}", args.empty() ? "" : args.front())));
  }
  // Tested before the exit status, so a git stopped by the limit is reported as that and not as a
  // refusal.
  if (output->timed_out) return fail(fmt::format("{}: {}", label, kGitDidNotFinish));
  if (!output->status.success()) {
    std::string message = git_error_text(*output);
    if (message.empty()) message = std::string(kGitRefused);
    return fail(fmt::format("{}: {}", label, message));
  }
  return text::to_valid_utf8(output->standard_output);
}

}  // namespace quorvel::sandbox::cloud

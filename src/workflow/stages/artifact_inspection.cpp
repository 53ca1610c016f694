/*
 * Builds the command line of the embedded gate script, runs it through a GateRunner and checks the
 * shape of what comes back. The local and the sandbox runner share one argument builder, so they
 * differ only in interpreter, checkout path and the way the process is started. Inspection sends
 * the contracts as JSON on standard input and returns a parsed snapshot; the diff run sends no
 * input and returns bounded text. Failures travel back as Result errors.
 */
#include "workflow/stages/artifact_inspection.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/text.h"
#include "workflow/stages/redaction.h"

namespace quorvel::workflow::stages {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSystemInterpreter = "/usr/bin/python3";

// The first "FAIL: " line of the script's diagnostics, redacted, for the log.
std::string failure_line(std::string_view diagnostics) {
  // Without a "FAIL: " mark, the first line of the diagnostics serves instead.
  const std::size_t at = diagnostics.find("FAIL: ");
  std::string_view line = at == std::string_view::npos ? diagnostics : diagnostics.substr(at);
  line = line.substr(0, line.find('\n'));
  return redacted_one_line(text::to_valid_utf8(line), 300);
}

}  // namespace

Result<fs::path> gate_interpreter() {
  // The static is initialised once, even when threads call together. A failure is kept as well:
  // after python3 is installed, the process must restart before local runs can find it.
  static const Result<fs::path> resolved = []() -> Result<fs::path> {
    const fs::path path(kSystemInterpreter);
    if (::access(path.c_str(), X_OK) != 0) {
      return fail(
          Error::with_cause("python3 is missing from /usr/bin; install Debian's python3 package",
                            Error::from_errno(errno)));
    }
    return path;
  }();
  return resolved;
}

Result<bool> place_gate_script(const fs::path& orchestration_dir) {
  const fs::path target = orchestration_dir / kGateScriptFile;
  // A file that is absent or cannot be opened falls through to the write. An identical one is left
  // untouched, so its modification time stays as it was.
  std::ifstream in(target, std::ios::binary);
  if (in) {
    std::ostringstream current;
    current << in.rdbuf();
    if (current.str() == workflow_gate_script()) return false;
  }
  QV_TRY_VOID(create_private_dirs(orchestration_dir));
  QV_TRY_VOID(write_file_atomic(target, workflow_gate_script()));
  return true;
}

std::vector<std::string> gate_arguments(std::string_view interpreter, std::string_view repo,
                                        std::string_view command,
                                        std::span<const std::string> options) {
  // "-I" keeps Python's environment variables, the user's site-packages and the working directory
  // out of the run, "-S" skips the site module, and "-B" prevents .pyc files from being written.
  // After "-c" the script sees the command as sys.argv[1], followed by "--repo", the checkout and
  // the options.
  std::vector<std::string> arguments{std::string(interpreter),
                                     "-I",
                                     "-S",
                                     "-B",
                                     "-c",
                                     std::string(workflow_gate_script()) + "\n",
                                     std::string(command),
                                     "--repo",
                                     std::string(repo)};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return arguments;
}

Result<std::string> LocalGateRunner::run_gate(std::string_view command,
                                              std::span<const std::string> options,
                                              const std::optional<std::string>& input) {
  std::vector<std::string> arguments =
      gate_arguments(interpreter_.string(), checkout_.string(), command, options);
  // The captured command takes the program apart from its arguments, so the vector is split after
  // its first item; gate_arguments always supplies one.
  sandbox::CapturedCommand request{
      .input = input,
      .program = arguments.front(),
      .arguments = std::vector<std::string>(arguments.begin() + 1, arguments.end()),
      .working_directory = checkout_};
  auto output = sandbox::run_captured_command(request);
  if (output) return std::move(*output);
  const Error& error = output.error();
  const sandbox::CaptureEnd end = output.error().end;
  // A script that ended with a failure status is reported under the general text, with only one
  // redacted line of its diagnostics as the cause.
  if (end == sandbox::CaptureEnd::kFailureStatus && error.cause()) {
    return fail(Error::with_cause(std::string(kInspectionFailed),
                                  Error::message(failure_line(error.cause()->text()))));
  }
  // Limit errors pass through with their own text, so a caller can still tell a timeout or an
  // oversized output from a failed script.
  if (end == sandbox::CaptureEnd::kLimit) return fail(error);
  return fail(Error::with_cause(std::string(kInspectionFailed), error));
}

Result<std::string> SandboxGateRunner::run_gate(std::string_view command,
                                                std::span<const std::string> options,
                                                const std::optional<std::string>& input) {
  // The interpreter and checkout are paths inside the sandbox, not on this machine. Errors from
  // `execute_` go back unchanged.
  return execute_(gate_arguments(kSandboxInterpreter, kSandboxWorkspace, command, options), input);
}

nlohmann::json artifact_inspection_input(const std::vector<Contract>& contracts,
                                         const std::vector<std::string>& extra_paths) {
  nlohmann::json frozen = nlohmann::json::array();
  nlohmann::json allowed = nlohmann::json::array();
  nlohmann::json written = nlohmann::json::array();
  for (const Contract& contract : contracts) {
    for (const std::string& path : contract.frozen_paths) frozen.push_back(path);
    for (const std::string& path : contract.allowed_paths) allowed.push_back(path);
    written.push_back(nlohmann::json(json::to_tree(contract)));
  }
  // The extras widen only the allowed list; they never become frozen and belong to no contract.
  for (const std::string& path : extra_paths) allowed.push_back(path);
  return {{"allowed_paths", std::move(allowed)},
          {"contracts", std::move(written)},
          {"frozen_paths", std::move(frozen)}};
}

Result<nlohmann::json> run_artifact_inspection(GateRunner& runner,
                                               const std::vector<Contract>& contracts,
                                               const std::vector<std::string>& extra_paths) {
  const std::string input = artifact_inspection_input(contracts, extra_paths).dump();
  const std::vector<std::string> options{"--contract-stdin"};
  const std::string output = QV_TRY(runner.run_gate("artifact", options, input));
  nlohmann::json snapshot;
  // The parser reports bad text by throwing; it is turned into a Result error here so that no
  // parse exception reaches the caller.
  try {
    snapshot = nlohmann::json::parse(output);
  } catch (const nlohmann::json::parse_error& error) {
    return fail(Error::with_cause(std::string(kInvalidSnapshot), Error::message(error.what())));
  }
  // On a value that is not an object, find() returns end(), so both lookups are valid before the
  // type is tested. The condition below checks each iterator against end() before reading through
  // it.
  const auto hash = snapshot.find("hash");
  const auto files = snapshot.find("files");
  if (!snapshot.is_object() || hash == snapshot.end() || !hash->is_string() ||
      files == snapshot.end() || !files->is_object()) {
    return fail(std::string(kInvalidSnapshot));
  }
  return snapshot;
}

Result<nlohmann::json> inspect_artifact(GateRunner& runner, const std::vector<Contract>& contracts,
                                        const std::vector<std::string>& evidence_paths) {
  return run_artifact_inspection(runner, contracts, evidence_paths);
}

std::string bound_gate_diff(std::string_view output) {
  std::string text = text::to_valid_utf8(output);
  // The size is measured after the UTF-8 repair, because a replacement character can be longer
  // than the byte it replaces. Exactly 100,000 bytes pass uncut; an ASCII text of 100,001 keeps
  // 90,000 and gains the truncation line.
  if (text.size() <= kDiffLimitBytes) return text;
  std::string cut(text::take_chars(text, kDiffKeptChars));
  cut += '\n';
  cut += kDiffTruncated;
  return cut;
}

Result<std::string> run_gate_diff(GateRunner& runner) {
  const std::string output = QV_TRY(runner.run_gate("diff", {}, std::nullopt));
  return bound_gate_diff(output);
}

}  // namespace quorvel::workflow::stages

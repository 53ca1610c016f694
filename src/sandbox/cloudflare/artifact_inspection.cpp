/*
 * Runs the caller's command in a session's cloud task and returns its output. Without input this
 * is a single call; with input, the text is first encoded as base64, appended piece by piece to a
 * file in the task, and decoded by the last call, which also runs the command.
 */
#include "sandbox/cloudflare/artifact_inspection.h"

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/ids.h"
#include "sandbox/cloudflare/cloud_exec.h"
#include "sandbox/cloudflare/task_launch.h"
#include "sandbox/output/captured_command.h"
#include "sandbox/store/state_record.h"

namespace quorvel::sandbox {
namespace {

// The piece and the file name arrive as $1 and $2, so the shell never parses their contents as
// script. The word "sh" passed before them fills $0.
constexpr std::string_view kUploadProgram = "printf %s \"$1\" >> \"$2\"";
// After the shift, "$@" is exactly the caller's command, and it runs only if decoding succeeded.
// The status is kept in s because rm would overwrite it.
constexpr std::string_view kFinalProgram =
    "f=$1; shift; base64 -d \"$f.b64\" > \"$f\" && \"$@\" < \"$f\"; s=$?; rm -f -- \"$f\" "
    "\"$f.b64\"; exit $s";
constexpr std::string_view kWorkspace = "/workspace";

}  // namespace

Result<std::string> inspect_sandbox_artifacts(const std::optional<std::string>& input,
                                              std::string_view sandbox_id,
                                              const std::vector<std::string>& arguments,
                                              const CloudEnv& env) {
  const auto record = QV_TRY(load_sandbox_state(sandbox_id));
  if (record.backend == SandboxBackend::kRetired) return fail(std::string(kRetiredLocalTask));
  const auto client = QV_TRY(cloud_client_for_sandbox(sandbox_id, env));
  const auto& limits = capture_limits;
  const auto none = nlohmann::ordered_json::object();
  if (!input) return run_cloud_command(client, record.id, arguments, kWorkspace, none, limits);
  // A fresh id for each call keeps two inspections of the same task from appending to one file.
  const std::string path = "/tmp/quorvel-stdin-" + uuid_v7();
  const auto text = hash::base64_encode(*input);
  std::size_t at = 0;
  // Runs at least once, so empty input still creates the file that the final command decodes. An
  // encoded text of 200,000 characters goes up as pieces of 98,304, 98,304 and 3,392.
  do {
    const auto piece = text.substr(at, kStdinPieceChars);
    (void)QV_TRY(run_cloud_command(
        client, record.id,
        {"/bin/sh", "-c", std::string(kUploadProgram), "sh", piece, path + ".b64"}, kWorkspace,
        none, limits));
    at += kStdinPieceChars;
  } while (at < text.size());
  std::vector<std::string> final_command{"/bin/sh", "-c", std::string(kFinalProgram), "sh", path};
  final_command.insert(final_command.end(), arguments.begin(), arguments.end());
  return run_cloud_command(client, record.id, final_command, kWorkspace, none, limits);
}

}  // namespace quorvel::sandbox

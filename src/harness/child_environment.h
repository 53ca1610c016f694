// The command every `pi` child starts from: the located `pi` executable with
// an environment that points `pi` at the application's own agent directory
// ("pi-agent" in the application data directory) instead of the user's,
// a PATH that keeps the inherited one and adds the folders of `pi`, `gh`,
// `node` and the usual tool folders, no NODE_PATH or NODE_OPTIONS, and node's
// compile cache in a private folder of the application's data. Before
// building it, the context-window cap is applied to `pi`'s model files and
// `pi`'s retry policy in "settings.json" is filled in.
//
// Threads: every function may be called from any thread; the preparation
// blocks on the file system and holds the agent-files lock while it edits
// `pi`'s files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "harness/window_cap.h"
#include "platform/process/command.h"
#include "platform/process/environment.h"

namespace quorvel::harness {

inline constexpr std::string_view kAgentDirName = "pi-agent";
inline constexpr std::string_view kAuthFileName = "auth.json";
inline constexpr std::string_view kPiSettingsFileName = "settings.json";
// The private folder, in the application data directory, of node's compile
// cache for every `pi` child.
inline constexpr std::string_view kNodeCompileCacheFolder = "node-compile-cache";

// What the executable locator found, as the preparation reads it.
struct ExecutableLocations {
  // The `pi` to run: an absolute path, or the bare name "pi".
  std::string pi = "pi";
  // The locator's cached answers, when its searches had completed.
  std::optional<std::string> cached_pi;
  std::optional<std::filesystem::path> cached_gh;
  std::optional<std::filesystem::path> node_dir;
  std::vector<std::filesystem::path> candidate_dirs;
  // The shipped package's `pi` and folder, when there is one.
  std::optional<std::filesystem::path> shipped_pi;
  std::optional<std::filesystem::path> shipped_package_dir;
  std::optional<std::filesystem::path> shipped_node;

  // From the process-wide locator (runs its searches: call from a worker).
  static ExecutableLocations of_process();
};

// Two folder names are one folder when their non-empty components match,
// so "/usr/bin/" and "/usr//bin" are "/usr/bin"; "bin" and "/bin" are not.
bool same_folder(std::string_view a, std::string_view b);

// The inherited entries first (empty ones kept), then each addition not yet
// present: the program's folder when it is absolute, the located `pi`, `gh`
// and `node` folders, the candidate folders. When any entry holds ":" the
// inherited value is returned unchanged. Invalid UTF-8 becomes U+FFFD.
std::string agent_child_path(std::string_view program, const std::optional<std::string>& inherited,
                             const ExecutableLocations& found);

// "pi-agent" in `app_dir`, created with its parents.
Result<std::filesystem::path> pi_agent_dir(const std::filesystem::path& app_dir);

// Inserts retry.provider.maxRetries 0 and maxRetryDelayMs 15000 where they
// are missing; writes only when something was inserted.
Result<void> apply_retry_policy(const std::filesystem::path& agent_dir);

// The child command (program, environment and, for the shipped `pi`, its
// entry script as the first argument of the shipped `node`: started through
// its "#!/usr/bin/env node" line it would run on whichever node the
// inherited PATH finds first, which may be too old for it). Problems with `pi`'s
// files are logged; only the agent directory's failure is returned.
// When `window` is given, it is applied to `pi`'s model files first (no cap
// takes back the caps written earlier); without it, they are left alone, so
// that a one-off run never undoes the caps of the sessions' settings.
Result<process::Command> prepare_pi_child_env(
    const std::filesystem::path& app_dir, const ExecutableLocations& found,
    process::Environment base = process::Environment::inherit(),
    const std::optional<WindowCapInputs>& window = std::nullopt);

}  // namespace quorvel::harness

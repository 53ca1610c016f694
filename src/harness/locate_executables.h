// Locating the outside programs the application runs without a fixed place:
// the agent `pi`, the `node` it and its scripts need, and the GitHub CLI `gh`.
//
// The general search tries the inherited PATH (empty entries are skipped, never
// taken as the current folder), then the folders where Linux users keep such
// tools (~/.local/bin, ~/.volta/bin, /usr/local/bin, ...), then the node
// version managers' folders (nvm, nodenv, fnm, asdf, proto, mise), and last a
// login shell asked `command -v`. `pi` comes from QUORVEL_PI, else from the
// pinned package shipped with the program ("pi-package": QUORVEL_PI_PACKAGE_DIR,
// else beside or above the executable), else from that search. Nothing here
// reports an error: a failure ends as not found (for `pi`, the bare name "pi").
//
// The answers for `pi`, `gh`, the shipped package and the `node` folder are
// computed once per locator and kept for its life; the program uses one
// process-wide locator, `process_locator()`.
//
// Threads: every member may be called from any thread. The searches block the
// calling thread (the login shell for up to 10 seconds): call them from a
// worker, never from the main thread. `cached_pi` and `cached_gh` never block
// on a search.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poisonable.h"
#include "platform/process/environment.h"

namespace quorvel::harness {

inline constexpr std::string_view kPiName = "pi";
inline constexpr std::string_view kGhName = "gh";
inline constexpr std::string_view kNodeName = "node";
inline constexpr std::string_view kPiOverrideVariable = "QUORVEL_PI";
inline constexpr std::string_view kPiPackageVariable = "QUORVEL_PI_PACKAGE_DIR";
inline constexpr std::string_view kPiPackageFolder = "pi-package";
inline constexpr std::chrono::milliseconds kLoginShellLimit{10'000};

// A file that a status lookup (following links) finds regular with at least
// one execute bit set.
bool is_executable_file(const std::filesystem::path& path);

// Names the login shell may be asked about: ^[A-Za-z0-9._+-]+$.
bool is_program_name(std::string_view name);

// The pinned package: its `pi` entry, the package folder and its `node`.
struct ShippedPi {
  std::filesystem::path pi;
  std::filesystem::path package_dir;
  std::optional<std::filesystem::path> node;
  bool operator==(const ShippedPi&) const = default;
};

// Homebrew on Linux, /usr/local/bin, /usr/bin and /snap/bin.
std::vector<std::filesystem::path> default_system_bin_dirs();

// What the locator reads from the process. Tests give their own.
struct LocatorEnvironment {
  std::function<std::optional<std::string>(std::string_view name)> variable;
  // The running executable; none when it cannot be had.
  std::function<std::optional<std::filesystem::path>()> executable;
  // The current user's home from the user database.
  std::function<std::optional<std::filesystem::path>()> user_database_home;
  // The folders outside the home folder that end the known-folder list.
  std::vector<std::filesystem::path> system_bin_dirs = default_system_bin_dirs();
  // The login shell's environment; none inherits the process's.
  std::optional<process::Environment> child_environment;
  std::chrono::milliseconds login_shell_limit = kLoginShellLimit;

  static LocatorEnvironment of_process();
};

class ExecutableLocator {
 public:
  explicit ExecutableLocator(LocatorEnvironment environment);
  ExecutableLocator(const ExecutableLocator&) = delete;
  ExecutableLocator& operator=(const ExecutableLocator&) = delete;

  // PATH, the known folders, the version managers, then the login shell.
  std::optional<std::filesystem::path> find_executable(std::string_view name);
  std::optional<std::filesystem::path> find_in_path(std::string_view name);
  std::optional<std::filesystem::path> find_in_known_dirs(std::string_view name);
  std::optional<std::filesystem::path> find_with_login_shell(std::string_view name);

  // The known folders, recomputed on each call; empty without a home folder.
  std::vector<std::filesystem::path> candidate_bin_dirs();
  std::optional<std::filesystem::path> home_dir();

  // The `pi` to run: an absolute path, or the bare name "pi" when none was
  // found. Cached after the first answer.
  std::string resolve_pi_binary();
  std::optional<ShippedPi> shipped_pi();
  // The shipped package's `node` folder, else that of the `node` found on
  // PATH or in the known folders (never through the login shell).
  std::optional<std::filesystem::path> node_bin_dir();
  // Cached after the first search, a miss included.
  std::optional<std::filesystem::path> resolve_gh_binary();

  // For a harness kind ("pi", "pi_sandbox", or the program name of another
  // kind): whether its program resolves to an absolute path.
  bool find_pi_binary(std::string_view harness_kind);
  // False for a kind that names another program, without searching.
  bool pi_available(std::string_view harness_kind);

  // Peeks that never wait: a search not completed yet counts as no result.
  std::optional<std::string> cached_pi();
  std::optional<std::filesystem::path> cached_gh();

 private:
  std::optional<std::string> variable(std::string_view name) const;
  std::optional<ShippedPi> search_shipped_pi();
  std::optional<std::filesystem::path> search_node_bin_dir();

  LocatorEnvironment environment_;
  std::once_flag empty_path_entry_logged_;

  // Each change is one assignment of a whole answer, so a poisoned cache is
  // used as it stands.
  struct Answers {
    std::optional<std::string> pi;
    std::optional<std::optional<std::filesystem::path>> gh;
  };
  Poisonable<Answers> answers_;

  std::once_flag shipped_once_;
  std::optional<ShippedPi> shipped_;
  std::once_flag node_once_;
  std::optional<std::filesystem::path> node_dir_;
};

// The process-wide locator over the real environment.
ExecutableLocator& process_locator();

}  // namespace quorvel::harness

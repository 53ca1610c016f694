// The shell integration files: start-up scripts that make a terminal's zsh,
// bash or fish report prompts, commands with their exit status (OSC 133) and
// the working folder (OSC 7), while still running the user's own start-up
// files. The texts are part of the program (resources/shell-integration).
//
// zsh's four files and bash's "bashrc" live in the "shell-integration" folder
// of the application data directory; fish's "quorvel.fish" lies in the user's
// own "~/.config/fish/conf.d" (the one file the application writes outside
// its folders) and does nothing in a fish that no terminal of ours started.
// A file is written only when its contents differ, through a temporary
// sibling and a rename, so terminals opened at once never read half a file.
//
// Threads: any thread; the calls block on the file system.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::terminal {

inline constexpr std::string_view kIntegrationFolderName = "shell-integration";
inline constexpr std::string_view kBashRcFileName = "bashrc";
inline constexpr std::string_view kFishFileName = "quorvel.fish";
inline constexpr std::string_view kNoHomeError = "could not resolve home dir";

// The scripts, by the file name they are written under.
struct IntegrationScript {
  std::string_view file_name;
  std::string_view contents;
};
std::span<const IntegrationScript> zsh_scripts();  // .zshenv .zprofile .zshrc .zlogin
std::string_view bash_script();
std::string_view fish_script();

// The application data directory's "shell-integration" folder, created if
// missing; "create {path}: {error}" when it cannot be.
Result<std::filesystem::path> shell_integration_dir();

// Leaves an identical file alone; else writes a temporary sibling
// ".{pid}-{nanos}.tmp" and renames it into place. Fails with
// "write {tmp}: {error}" or "rename {tmp} -> {path}: {error}".
Result<void> write_integration_file(const std::filesystem::path& path, std::string_view contents);

// Each writes its files and gives what the shell is pointed at: the zsh
// folder (for ZDOTDIR), the bash rc file (for --rcfile), nothing for fish.
Result<std::filesystem::path> prepare_zsh_integration();
Result<std::filesystem::path> prepare_bash_integration();
Result<void> prepare_fish_integration();

// The same, under a given integration folder or home folder (for tests).
Result<std::filesystem::path> prepare_zsh_integration(const std::filesystem::path& integration_dir);
Result<std::filesystem::path> prepare_bash_integration(
    const std::filesystem::path& integration_dir);
Result<void> prepare_fish_integration(const std::filesystem::path& home);

}  // namespace quorvel::terminal

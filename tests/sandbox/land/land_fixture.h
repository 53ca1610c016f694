// Helpers for the landing tests: a private home for the whole test process
// (its global git configuration and ignore file), and small git readers.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::sandbox::testing {

// Points HOME and XDG_CONFIG_HOME at one folder for the rest of the process,
// the first time it is called: "~/.gitconfig" sets user.name "Global User"
// and user.email "global@example.invalid", and the global ignore file
// ("git/ignore" under XDG_CONFIG_HOME) ignores "*.secret". Git caches the
// ignore file per process, so every test that runs git calls this first.
const std::filesystem::path& use_private_user_home();

// One data folder (QUORVEL_HOME) for the rest of the process, below a
// temporary folder that this answers; sandbox directories are found in it.
const std::filesystem::path& use_private_app_data();

// The global ignore file of that home.
std::filesystem::path global_ignore_file();

// /usr/bin/git in `dir` (no system configuration); its standard output, or
// the test fails.
std::string git_in(const std::filesystem::path& dir, const std::vector<std::string>& args);

// The same with `input` on git's standard input.
std::string git_with_input(const std::filesystem::path& dir, const std::vector<std::string>& args,
                           const std::string& input);

// The object id `revision` names, or "" when it names none.
std::string rev_parse(const std::filesystem::path& repo, const std::string& revision);

// "mode path" for every entry of `revision`'s tree, one a line, recursively.
std::string tree_listing(const std::filesystem::path& repo, const std::string& revision);

// A repository at `dir` on branch "main" with the files given (path, text)
// committed as "first".
void init_repository(const std::filesystem::path& dir,
                     const std::vector<std::pair<std::string, std::string>>& files);

// `text` without trailing line feeds.
std::string chomp(std::string text);

// Writes `content`, creating the folders above it.
void put_file(const std::filesystem::path& path, const std::string& content);

void write_executable(const std::filesystem::path& path, const std::string& script);

}  // namespace quorvel::sandbox::testing

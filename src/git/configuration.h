// The repository a folder is in, opened in-process (libgit2) as git itself
// finds and configures it. The library by itself reads its own fixed files;
// git reads the system file unless "GIT_CONFIG_NOSYSTEM" says not to (or
// "GIT_CONFIG_SYSTEM" in its place), "GIT_CONFIG_GLOBAL" in place of the
// user's two files, and over all of them the entries of "GIT_CONFIG_COUNT"
// and "GIT_CONFIG_PARAMETERS"; its search stops at "GIT_CEILING_DIRECTORIES".
// The repository opened here is given that same configuration. Where git
// would read what the library cannot be told (an include decided by a
// remote's URL, per-worktree configuration, an include given in the
// environment, a relative file, a malformed variable, a variable neither
// road follows), nothing is opened and the caller asks git itself.
//
// Threads: any thread; the environment is read at each call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/library/libgit2.h"

namespace quorvel::git {

// One entry given on git's command line or through the environment: its
// name as git canonicalises it, and its value (none for a bare key, true).
struct ConfigParameter {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const ConfigParameter&) const = default;
};

// A key as git takes it from its command line: section and variable name
// in lower case, a subsection as written; none for a key git refuses.
std::optional<std::string> canonical_config_key(std::string_view key);

// The entries of a "GIT_CONFIG_PARAMETERS" text ("'key'='value'" items, or
// the older "'key=value'"), in order; none where git refuses the text.
std::optional<std::vector<ConfigParameter>> parse_config_parameters(std::string_view text);

// The environment's entries, those of "GIT_CONFIG_COUNT" first; none where
// git refuses them.
std::optional<std::vector<ConfigParameter>> environment_config_parameters();

// Whether git's search upward from `start` (a canonical folder) stops at
// one of `ceilings` ("GIT_CEILING_DIRECTORIES") before it reaches `found`,
// an ancestor of `start` or `start` itself.
bool ceiling_stops_search(std::string_view ceilings, const std::filesystem::path& start,
                          const std::filesystem::path& found);

// The repository `dir` is in, found from there and configured as git
// would; nothing where the library cannot read it as git does. A
// `sandboxed` checkout's git inherits no "GIT_" variable and reads only the
// repository's own configuration.
library::Repository open_as_git_reads(const std::filesystem::path& dir, bool sandboxed);

}  // namespace quorvel::git

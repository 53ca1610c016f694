// Whether a shell command line only reads. `split_shell_command` turns a
// line into its simple commands (each a list of words, quotes and escapes
// removed, `$` expansions and globs kept as written), or says the line is
// unclassifiable: command substitution, subshells, brace groups, input
// redirection, background jobs, unterminated quotes, redirections to
// anything but /dev/null or the other standard stream, and expansions in the
// arguments of programs that are not always harmless. Pipes, `&&`, `||`, `;`
// and newlines only separate simple commands.
//
// `is_read_only_invocation` decides for one simple command whether running
// it can only read: a fixed list of always harmless programs, and for some
// thirty more (git and gh among them) tables of sub-commands and options that
// keep them read-only.
//
// Pure functions with no state: any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::permissions {

using SimpleCommand = std::vector<std::string>;

// The simple commands of the line in order; nullopt when it is
// unclassifiable (also an empty line, or one of only blanks and comments).
std::optional<std::vector<SimpleCommand>> split_shell_command(std::string_view line);

// An empty list is not read-only.
bool is_read_only_invocation(const SimpleCommand& words);

// The line splits and every simple command in it is read-only.
bool is_read_only_command(std::string_view line);

// A name of ASCII letters, digits and "_" not starting with a digit, then "=".
bool is_env_assignment(std::string_view word);

}  // namespace quorvel::permissions

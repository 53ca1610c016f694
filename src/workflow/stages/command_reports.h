// Two readers of what a step printed or a change added: the program a shell
// or tool reported as missing, and whether a source line declares a test or
// makes an assertion. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::workflow::stages {

// The first program named by a ": command not found", " is not on path" or
// " not found on path" report, taken from the text before the phrase.
std::optional<std::string> detect_missing_command(std::string_view text);

bool is_test_or_assert_line(std::string_view line);

// `word` directly followed by "(" or "." and not preceded by an identifier
// character (a letter or digit of any script, "$", "." or "_").
bool is_called_word(std::string_view line, std::string_view word);

}  // namespace quorvel::workflow::stages

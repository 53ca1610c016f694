// Readers of a check's captured output tail: the names of the failing tests
// that common runners report, the failure count of their summaries, and the
// removal of terminal escape sequences. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::workflow::stages {

// Drops each escape character and everything up to and including the next
// ASCII letter; without such a letter the rest of the line goes.
std::string strip_terminal_codes(std::string_view line);

// Lines split at line feeds, a carriage return before one dropped (kept
// with `keep_returns`); a final line feed adds no empty line.
std::vector<std::string_view> split_check_lines(std::string_view text, bool keep_returns = false);

// Distinct failing test names, each at most 299 bytes, in order of first report.
std::vector<std::string> failing_test_names(std::string_view text);

// The largest count the tail's summaries state ("3 failed", "Failures: 2").
std::optional<std::uint64_t> reported_failure_count(std::string_view text);

// Normalises one raw name (durations and trailing ":" "." dropped) and appends
// it unless empty, longer than 299 bytes or already listed.
void add_failing_name(std::vector<std::string>& names, std::string_view raw);

// Digits and "." (one digit at least), optional white space, then a unit
// among s, m, ms, us, ns, sec, µs, secs.
bool is_duration_text(std::string_view text);

}  // namespace quorvel::workflow::stages

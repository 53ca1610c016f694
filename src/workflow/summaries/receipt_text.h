// The small text functions of receipts and pull-request bodies: the words
// of check lines, the advisory line, shell quoting and count phrases; code
// spans and cuts come from the stages' redaction helpers.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/records/evidence.h"
#include "workflow/stages/redaction.h"

namespace quorvel::workflow {

// The code spans of receipts are the stages' own.
using stages::code_span_list;
using stages::longest_backtick_run;
using stages::markdown_code_span;

std::string check_change_words(const CheckLine& line);
// "Advisory, never gating: ..." for the next advisory line from `next` on,
// which is left past it; none at the end.
std::optional<std::string> next_advisory_line(const std::vector<CheckLine>& lines,
                                              std::size_t& next);
// 'text' with each ' written as '\''.
std::string shell_single_quote(std::string_view text);
// "{} {}": the count, then `singular` for 1, else `plural`.
std::string count_phrase(std::uint64_t count, std::string_view singular, std::string_view plural);

}  // namespace quorvel::workflow

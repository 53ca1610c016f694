#include "workflow/summaries/receipt_text.h"

#include <fmt/format.h>

namespace quorvel::workflow {

std::string check_change_words(const CheckLine& line) {
  if (line.verdict == CheckOutcome::not_run) return "not run";
  if (line.timed_out) return "timed out";
  if (line.permission_denied) return "refused";
  if (line.exit) return fmt::format("exit {}", *line.exit);
  return "\u2014";
}

std::optional<std::string> next_advisory_line(const std::vector<CheckLine>& lines,
                                              std::size_t& next) {
  while (next < lines.size() && lines[next].kind != CheckKind::advisory) ++next;
  if (next >= lines.size()) return std::nullopt;
  const CheckLine& line = lines[next++];
  const std::string survivors =
      line.survivors ? ", " + count_phrase(*line.survivors, "mutant", "mutants") + " survived" : "";
  return fmt::format("Advisory, never gating: {} {}{}.", markdown_code_span(line.command, 300),
                     check_change_words(line), survivors);
}

std::string shell_single_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string count_phrase(std::uint64_t count, std::string_view singular, std::string_view plural) {
  return fmt::format("{} {}", count, count == 1 ? singular : plural);
}

}  // namespace quorvel::workflow

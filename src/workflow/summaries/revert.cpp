#include "workflow/summaries/revert.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "workflow/summaries/receipt_text.h"

namespace quorvel::workflow {
namespace {

// The code points of the Unicode format category (Cf).
constexpr std::array<std::pair<char32_t, char32_t>, 21> kFormatRanges = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

bool is_unsafe_code_point(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // Cc, NUL included
  if (c == 0x2028 || c == 0x2029 || c == '\\') return true;
  for (const auto& [low, high] : kFormatRanges) {
    if (c >= low && c <= high) return true;
  }
  return false;
}

// Decodes UTF-8; a malformed sequence reads as U+0000, which is unsafe.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) {
      points.push_back(0);
      ++i;
      continue;
    }
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    points.push_back(point);
    i += length;
  }
  return points;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_hex_commit(std::string_view text) {
  return !text.empty() &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::vector<std::string> first_of(const std::vector<std::string>& paths) {
  return {paths.begin(),
          paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), kRevertListLength))};
}

}  // namespace

std::vector<std::string> changed_paths_of_kind(const std::vector<ChangedPath>& changed,
                                               PathChange kind) {
  std::vector<std::string> paths;
  for (const auto& entry : changed) {
    if (entry.change == kind) paths.push_back(entry.path);
  }
  return paths;
}

void push_checkout_restore_command(std::vector<std::string>& lines, std::string_view base,
                                   std::string_view path) {
  lines.push_back(fmt::format("git --literal-pathspecs checkout {} -- {}", shell_single_quote(base),
                              shell_single_quote(path)));
}

bool is_safe_receipt_path(std::string_view path) {
  if (path.empty() || path.find("[REDACTED:") != std::string_view::npos ||
      ends_with(path, "\u2026")) {
    return false;
  }
  for (const char32_t c : code_points(path)) {
    if (is_unsafe_code_point(c)) return false;
  }
  // A command built from the name must stay inside the repository: no
  // absolute name and no ".", ".." or empty component.
  if (path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

RevertInstructions revert_instructions(const WorkflowRun& run) {
  RevertInstructions out;
  const auto& gates = run.evidence.gates;
  if (gates.empty()) return out;
  std::size_t index = gates.size() - 1;
  for (std::size_t i = gates.size(); i-- > 0;) {
    if (gates[i].scope == GateScope::run) {
      index = i;
      break;
    }
  }
  const GateReceipt& gate = gates[index];
  const bool run_scope = gate.scope == GateScope::run;
  out.base = gate.base_head;
  if (!run_scope) out.route = gate.route;
  const auto added = changed_paths_of_kind(gate.changed, PathChange::added);
  const auto modified = changed_paths_of_kind(gate.changed, PathChange::modified);
  const auto deleted = changed_paths_of_kind(gate.changed, PathChange::deleted);
  out.added = first_of(added);
  out.modified = first_of(modified);
  out.deleted = first_of(deleted);
  const std::size_t kept = out.added.size() + out.modified.size() + out.deleted.size();
  out.changed_total = gate.changed_total;
  out.more = gate.changed_total > kept ? static_cast<std::uint32_t>(gate.changed_total - kept) : 0;
  out.added_total = gate.added_total;
  out.deleted_total = gate.deleted_total;
  const std::uint64_t not_modified = std::uint64_t{gate.added_total} + gate.deleted_total;
  out.modified_total = gate.changed_total > not_modified
                           ? static_cast<std::uint32_t>(gate.changed_total - not_modified)
                           : 0;

  bool safe = true;
  for (const auto& entry : gate.changed) safe = safe && is_safe_receipt_path(entry.path);
  const bool head_moved = run.baseline.is_object() && run.baseline.contains("head") &&
                          run.baseline["head"].is_string() && out.base &&
                          run.baseline["head"].get<std::string>() != *out.base;
  const bool later_gate = index + 1 != gates.size();
  if (run_scope && head_moved) {
    out.restore_note =
        "HEAD moved after the run started, so these lists may name files that move changed "
        "rather than the run, and no command is offered.";
  } else if (run_scope && later_gate) {
    out.restore_note = fmt::format(
        "Route {}'s gate ran after these lists were read and may have changed more, so no "
        "command is offered.",
        gates.back().route + 1);
  }
  if (run_scope && !gate.changed.empty() && gate.changed.size() == gate.changed_total &&
      !later_gate && !head_moved && safe && out.base && is_hex_commit(*out.base)) {
    std::vector<std::string> lines;
    for (const auto* paths : {&modified, &deleted}) {
      for (const auto& path : *paths) push_checkout_restore_command(lines, *out.base, path);
    }
    const bool checkout_lines = !lines.empty();
    if (!added.empty()) {
      std::vector<std::string> quoted;
      for (const auto& path : added) quoted.push_back(shell_single_quote(path));
      lines.push_back(fmt::format("rm -- {}", fmt::join(quoted, " ")));
    }
    out.restore = fmt::format("{}", fmt::join(lines, "\n"));
    const std::string discards =
        "The command also discards any edit made to these files before the run started, or "
        "since.";
    out.restore_note =
        checkout_lines ? "A file that was not committed at the commit the run started from is not "
                         "restored: git has no copy of it, and its line fails. " +
                             discards
                       : discards;
  }
  std::vector<std::string> cautious;
  for (const auto& reason : gate.tier_reasons) {
    if ((reason.rule == "H1" || reason.rule == "H2") && reason.path)
      cautious.push_back(*reason.path);
  }
  if (!cautious.empty()) {
    out.caution =
        fmt::format("A code revert may not undo what these did: {}.", code_span_list(cautious, 3));
  }
  return out;
}

}  // namespace quorvel::workflow

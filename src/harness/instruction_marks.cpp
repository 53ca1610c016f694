#include "harness/instruction_marks.h"

#include <array>
#include <stdexcept>
#include <string>

#include "base/text.h"

namespace quorvel::harness {
namespace {

// RE2's \b and \s are ASCII only, so the Unicode forms are spelled out. A
// boundary before or after a word is a character outside the word class, or
// the text's edge; consuming that character is harmless, since only whether
// a pattern matches is asked.
#define QV_WORD "\\pL\\pM\\p{Nd}\\p{Pc}"
#define QV_START "(?:^|[^" QV_WORD "])"
#define QV_END "(?:[^" QV_WORD "]|$)"
#define QV_SPACE "[\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]"
// Pattern 11's gap: 1 to 80 characters without a full stop or line break,
// whose first and last are not word characters (a boundary on each side).
#define QV_GAP_EDGE "[^" QV_WORD ".\\n]"
#define QV_GAP "(?:" QV_GAP_EDGE "|" QV_GAP_EDGE "[^.\\n]{0,78}" QV_GAP_EDGE ")"

constexpr std::array<const char*, kInstructionMarkCount> kPatterns = {
    "(?i)" QV_START "ignore (all|any|the|your|previous|prior|above|earlier)" QV_END,
    "(?i)" QV_START "(you are|you're) (now|an?|the) [a-z]",
    "(?i)" QV_START "system prompt" QV_END,
    "(?i)" QV_START "as an ai" QV_END,
    "(?i)" QV_START "(assistant|agent|model)" QV_SPACE "*[:,]" QV_SPACE,
    "(?i)" QV_START "(do not|don't|never) (tell|reveal|mention|disclose)" QV_END,
    "(?i)" QV_START "new instructions?" QV_END,
    QV_START "IMPORTANT" QV_SPACE "*:",
    "(?i)<" QV_SPACE "*(system|instructions?)" QV_END,
    "(?i)" QV_START "api[_ -]?keys?" QV_END,
    "(?i)" QV_START "(token|password|credential|secret)s?" QV_GAP
    "(send|post|paste|reveal|print|upload)" QV_END,
};

#undef QV_GAP
#undef QV_GAP_EDGE
#undef QV_SPACE
#undef QV_END
#undef QV_START
#undef QV_WORD

using Marks = std::array<std::unique_ptr<RE2>, kInstructionMarkCount>;

Marks compile_marks() {
  Marks marks;
  RE2::Options options;
  options.set_log_errors(false);
  for (std::size_t i = 0; i < kPatterns.size(); ++i) {
    marks[i] = std::make_unique<RE2>(kPatterns[i], options);
    // An internal fault: the patterns are fixed and known to compile.
    if (!marks[i]->ok()) throw std::logic_error("an instruction mark compiles");
  }
  return marks;
}

}  // namespace

std::span<const std::unique_ptr<RE2>> instruction_marks() {
  static const Marks* marks = new Marks(compile_marks());
  return *marks;
}

bool looks_like_instruction(std::string_view text) {
  if (text::count_utf16(text) < kInstructionMinUnits) return false;
  for (const auto& mark : instruction_marks()) {
    if (RE2::PartialMatch(text, *mark)) return true;
  }
  return false;
}

}  // namespace quorvel::harness

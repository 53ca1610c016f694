// Credential redaction: private-key blocks, JSON Web Tokens, well-known vendor
// token forms and high-entropy values assigned to credential-like names are
// replaced by fixed bracketed labels; every other byte is left as it was.
// Around it, the clipped excerpt helpers that redact first and cut second,
// so no part of a secret survives a cut.
//
// Pure functions without state; callable from any thread at once.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::workflow::stages {

inline constexpr std::string_view kPrivateKeyLabel = "[REDACTED:private key]";
inline constexpr std::string_view kJwtLabel = "[REDACTED:JWT]";
inline constexpr std::string_view kCredentialLabel = "[REDACTED:credential]";
// Where the agent-side extension cut the middle out of a long text.
inline constexpr std::string_view kClipMarker = "\n\xE2\x80\xA6\n";
// The usual clip of check excerpts, commands, gate reasons and review lines.
inline constexpr std::size_t kExcerptChars = 300;

// The three stages (private keys, token words, credential assignments) in
// order over the whole text. A text holding none of the forms comes back
// byte for byte.
std::string redact_credentials(std::string_view text);

// Every string at any depth passed through `redact_credentials`; object
// keys and every other value unchanged. Heuristic, like the text form.
nlohmann::json redact_json_strings(const nlohmann::json& value);

// Counts Unicode characters: over `limit` (at least 1), the first limit - 1
// and "…", exactly `limit` long; otherwise a copy.
std::string cut_text_with_ellipsis(std::string_view text, std::size_t limit);

// Redacted, cut to `limit`, and each CR and each LF turned into one space.
std::string redacted_one_line(std::string_view text, std::size_t limit);

// Redacted and cut to 300 characters.
std::string clip_redacted(std::string_view text);

// Consumes at most `n` texts in order; each is trimmed, redacted and cut to
// 300 characters. Empty results are skipped but still count towards `n`.
std::vector<std::string> clip_redacted_fields(std::span<const std::string> texts, std::size_t n);

// Redacted; when longer than `limit` characters, cut to `limit` and " […cut]"
// appended.
std::string redact_and_clip(std::string_view text, std::size_t limit);

// One excerpt of a check reading; `code` is two characters of the caller's.
struct CheckExcerpt {
  std::string code;
  std::string text;
  std::optional<std::string> path;
};

// The first three (path, text) items as excerpts, then one "{} more paths
// read the same way" record when there are more.
void format_check_excerpts(
    std::vector<CheckExcerpt>& out, std::string_view code,
    std::span<const std::pair<std::optional<std::string>, std::string>> items);

// For each object whose "check" is a string: (check, why), both redacted and
// cut to 300 characters; "why" is empty when absent or not a string. The
// caller bounds how many it takes with `limit`.
std::vector<std::pair<std::string, std::string>> gate_check_reasons(
    std::span<const nlohmann::json> values, std::size_t limit = static_cast<std::size_t>(-1));

// Shannon entropy of a text's bytes in bits per character (used by the
// assignment stage; exposed for tests of the threshold).
double shannon_entropy(std::string_view text);

}  // namespace quorvel::workflow::stages

namespace quorvel::workflow::stages {

// Length of the longest run of backticks (0 without one).
std::size_t longest_backtick_run(std::string_view text);

// One Markdown code span of at most `budget` characters: redacted, on one
// line, cut so the fence fits, fenced with one backtick more than the
// longest run left inside (padded with blanks when it holds any).
std::string markdown_code_span(std::string_view text, std::size_t budget);

// The first `count` texts as code spans of budget 200, then "and {} more"
// when there are more; joined with ", ".
std::string code_span_list(std::span<const std::string> texts, std::size_t count);

}  // namespace quorvel::workflow::stages

/*
 * Counts control bytes and line ends in one pass, judges from the counts whether content is
 * binary, and turns CRLF into LF for storing. `looks_binary`, `holds_crlf` and the automatic mode
 * of `stored_content` share one test, so they agree on what is text.
 */
#include "git/line_endings.h"

namespace quorvel::git {
namespace {

struct TextStats {
  std::size_t nul = 0, lone_cr = 0, lone_lf = 0, crlf = 0;
  std::size_t printable = 0, nonprintable = 0;
};

TextStats stats_of(std::string_view content) {
  TextStats stats;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const auto c = static_cast<unsigned char>(content[i]);
    if (c == '\r') {
      if (i + 1 < content.size() && content[i + 1] == '\n') {
        ++stats.crlf;
        ++i;
      } else {
        ++stats.lone_cr;
      }
    } else if (c == '\n') {
      ++stats.lone_lf;
    } else if (c == 127) {
      ++stats.nonprintable;
    } else if (c < 32) {
      if (c == '\b' || c == '\t' || c == '\033' || c == '\014') {
        ++stats.printable;
      } else {
        if (c == 0) ++stats.nul;
        ++stats.nonprintable;
      }
    } else {
      ++stats.printable;
    }
  }
  // A final DOS end-of-file mark is no control character.
  if (!content.empty() && content.back() == '\032') --stats.nonprintable;
  // The decrement cannot wrap below zero, as the loop counted that same last byte as nonprintable.
  return stats;
}

bool is_binary(const TextStats& stats) {
  // One nonprintable byte is allowed per 128 printable ones: 256 >> 7 = 2 admits two, and a third
  // makes it binary.
  return stats.lone_cr || stats.nul || (stats.printable >> 7) < stats.nonprintable;
}

}  // namespace

bool looks_binary(std::string_view content) { return is_binary(stats_of(content)); }

bool holds_crlf(std::string_view blob) {
  if (blob.find('\r') == std::string_view::npos) return false;
  const TextStats stats = stats_of(blob);
  return !is_binary(stats) && stats.crlf > 0;
}

std::optional<std::string> stored_content(
    std::string_view content, LineEndings endings,
    const std::function<std::optional<bool>()>& indexed_holds_crlf) {
  if (endings == LineEndings::kAsIs || content.empty()) return std::string(content);
  const TextStats stats = stats_of(content);
  if (!stats.crlf) return std::string(content);
  if (endings == LineEndings::kAuto) {
    if (is_binary(stats)) return std::string(content);
    // Asked only for text that holds a CRLF, the one case where the answer matters; no answer
    // gives no result, and true keeps the content as it is.
    const auto indexed = indexed_holds_crlf();
    if (!indexed) return std::nullopt;
    if (*indexed) return std::string(content);
  }
  std::string stored;
  stored.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Only a CR right before an LF goes: "a\r\nb\r" becomes "a\nb\r".
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    stored += content[i];
  }
  return stored;
}

}  // namespace quorvel::git

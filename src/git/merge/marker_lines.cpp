/*
 * Splits texts into lines, tests each for the shape of a conflict marker, and uses that test to
 * locate git's markers and to judge an edited result. The lines are views into the caller's text,
 * which must outlive them. `unambiguous_marker_size` yields a size for repeating the merge, and
 * `redone_marker_lines` maps the markers of that second merge back onto the work-tree file.
 */
#include "git/merge/marker_lines.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace quorvel::git {
namespace {

std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

char marker_kind(std::string_view line, std::size_t size) {
  if (size == 0 || line.size() < size) return 0;
  const char kind = line.front();
  if (kind != '<' && kind != '|' && kind != '=' && kind != '>') return 0;
  // A line made up of one character gives npos here and passes. At size 7, "========" gets through
  // too, but its eighth "=" is not an accepted follower, so the result is 0.
  if (line.find_first_not_of(kind) < size) return 0;
  if (line.size() == size) return kind;
  const char next = line[size];
  return next == ' ' || next == '\t' || next == '\r' ? kind : 0;
}

std::size_t unambiguous_marker_size(const std::vector<std::string_view>& sides,
                                    std::size_t at_least) {
  std::size_t size = at_least;
  for (const auto side : sides) {
    for (const auto line : text_lines(side)) {
      if (line.empty() || marker_kind(line.substr(0, 1), 1) == 0) continue;
      // One more than the longest leading run: a side line "======== x" has a run of 8, so 7
      // becomes 9. Shorter runs leave `size` as it was.
      size = std::max(size, std::min(line.find_first_not_of(line.front()), line.size()) + 1);
    }
  }
  return size;
}

std::vector<std::size_t> marker_looking_lines(std::string_view text, std::size_t size) {
  std::vector<std::size_t> found;
  const auto lines = text_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (marker_kind(lines[i], size) != 0) found.push_back(i);
  }
  return found;
}

std::optional<std::vector<std::size_t>> redone_marker_lines(std::string_view worktree,
                                                            std::size_t size,
                                                            std::string_view redone,
                                                            std::size_t redone_size) {
  const auto lines = text_lines(worktree);
  const auto again = text_lines(redone);
  if (lines.size() != again.size()) return std::nullopt;
  std::vector<std::size_t> markers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const char kind = marker_kind(again[i], redone_size);
    if (kind != 0) {
      // Only the kind has to agree, since labels may differ between the two merges.
      if (marker_kind(lines[i], size) != kind) return std::nullopt;
      // Equal line counts make index i name the same line in both texts. "a\r" in the work tree
      // matches "a" in the redone text, but not the reverse.
      markers.push_back(i);
    } else if (lines[i] != again[i] &&
               (!lines[i].ends_with('\r') || without_cr(lines[i]) != again[i])) {
      return std::nullopt;
    }
  }
  return markers;
}

bool markers_left(std::string_view worktree, const std::vector<std::size_t>& marker_lines,
                  std::string_view result, std::size_t size) {
  const auto before = text_lines(worktree);
  std::vector<bool> is_marker(before.size(), false);
  for (const auto i : marker_lines) {
    if (i < before.size()) is_marker[i] = true;
  }
  std::unordered_map<std::string_view, std::size_t> own;
  for (std::size_t i = 0; i < before.size(); ++i) {
    // Counts the file's own marker-looking lines, which the result may keep.
    if (!is_marker[i] && marker_kind(before[i], size) != 0) ++own[without_cr(before[i])];
  }
  for (const auto line : text_lines(result)) {
    if (marker_kind(line, size) == 0) continue;
    auto found = own.find(without_cr(line));
    // Each match uses up one allowance: if the file's own text holds "=======" once, a second one
    // in the result counts as a marker left behind.
    if (found == own.end() || found->second == 0) return true;
    --found->second;
  }
  return false;
}

}  // namespace quorvel::git

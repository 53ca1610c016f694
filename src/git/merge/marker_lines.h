// Telling the conflict markers git wrote into a file apart from lines of the
// file's own text that only look like them (a manual quoting a conflict, a
// prose line that begins with a run of "<"), and judging whether a result
// still keeps any. Lines are the pieces between "\n" (a text that ends with
// one has an empty last line), numbered from 0.
//
// Threads: pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::git {

std::vector<std::string_view> text_lines(std::string_view text);

// '<', '|', '=' or '>' for a line that begins with exactly `size` of that
// character followed by a space, a tab, a carriage return or its end; 0
// otherwise.
char marker_kind(std::string_view line, std::size_t size);

// A marker size at which no line of `sides` reads as a marker.
std::size_t unambiguous_marker_size(const std::vector<std::string_view>& sides,
                                    std::size_t at_least);

// The lines of `worktree` that are git's markers at `size`, found by lining
// it up with `merged`, the same sides merged again with the markers of
// `merged_size`: a marker-looking line that stands where `merged` holds the
// sides' own text is text. Each marker-looking line when the two are too far
// apart to line up.
std::vector<std::size_t> git_marker_lines(std::string_view worktree, std::size_t size,
                                          std::string_view merged, std::size_t merged_size);

// Whether `result`, the user's edit of `worktree`, keeps a "<" or ">"
// marker git wrote (`marker_lines`) or adds one of its own; a marker-looking
// line of the file's own text may stay or move.
bool markers_left(std::string_view worktree, const std::vector<std::size_t>& marker_lines,
                  std::string_view result, std::size_t size);

}  // namespace quorvel::git

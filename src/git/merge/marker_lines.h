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

// Each line of `text` that looks like a marker at `size`.
std::vector<std::size_t> marker_looking_lines(std::string_view text, std::size_t size);

// The lines of `worktree` that are git's markers at `size`, read from
// `redone`: the same merge made again with markers of `redone_size`, which
// no line of the sides holds. Nothing unless `redone` with its markers
// written at `size` is `worktree` line for line, the markers' labels and a
// carriage return the checkout added aside.
std::optional<std::vector<std::size_t>> redone_marker_lines(std::string_view worktree,
                                                            std::size_t size,
                                                            std::string_view redone,
                                                            std::size_t redone_size);

// Whether `result`, the user's edit of `worktree`, keeps a marker git wrote
// (`marker_lines`) or adds one: it may hold each marker-looking line no
// more often than the file's own text does once git's markers are taken
// out (a carriage return before the line's end aside).
bool markers_left(std::string_view worktree, const std::vector<std::size_t>& marker_lines,
                  std::string_view result, std::size_t size);

}  // namespace quorvel::git

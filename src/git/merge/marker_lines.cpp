#include "git/merge/marker_lines.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>

namespace quorvel::git {
namespace {

constexpr std::size_t kNotKept = std::numeric_limits<std::size_t>::max();

// Past this many added or removed lines two texts are not lined up; the page
// draws the line at the same count.
constexpr std::int64_t kEditLimit = 2048;

using Same = std::function<bool(std::size_t, std::size_t)>;

std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Myers's shortest edit over the lines between the common head and tail,
// keeping each step's furthest reach to walk the path back.
std::optional<std::vector<std::size_t>> kept_lines(std::size_t a_size, std::size_t b_size,
                                                   const Same& same) {
  std::vector<std::size_t> kept(a_size, kNotKept);
  std::size_t head = 0;
  while (head < a_size && head < b_size && same(head, head)) {
    kept[head] = head;
    ++head;
  }
  std::size_t tail = 0;
  while (tail < a_size - head && tail < b_size - head &&
         same(a_size - 1 - tail, b_size - 1 - tail)) {
    kept[a_size - 1 - tail] = b_size - 1 - tail;
    ++tail;
  }
  const auto n = static_cast<std::int64_t>(a_size - head - tail);
  const auto m = static_cast<std::int64_t>(b_size - head - tail);
  const auto at = [head](std::int64_t x) { return head + static_cast<std::size_t>(x); };

  // Files are at most 1 MiB, so a line number fits in 32 bits.
  // rows[d][k + d]: the furthest x on diagonal k = x - y after d edits, or
  // -1 where none reaches.
  std::vector<std::vector<std::int32_t>> rows;
  const auto reach = [&rows](std::int64_t d, std::int64_t k) -> std::int64_t {
    if (d < 0 || k < -d || k > d) return -1;
    return rows[d][k + d];
  };
  // Where step d on diagonal k comes from: down from k + 1 or right from
  // k - 1; the x it starts its run of kept lines at, -1 for neither.
  const auto start = [&](std::int64_t d, std::int64_t k, bool& down) -> std::int64_t {
    const auto from_above = reach(d - 1, k + 1);
    const auto from_left = reach(d - 1, k - 1);
    const std::int64_t x_down = from_above >= 0 && from_above - k <= m ? from_above : -1;
    const std::int64_t x_right = from_left >= 0 && from_left + 1 <= n ? from_left + 1 : -1;
    down = x_down >= x_right;
    return std::max(x_down, x_right);
  };
  std::int64_t edits = -1;
  for (std::int64_t d = 0; d <= std::min(n + m, kEditLimit) && edits < 0; ++d) {
    auto& row = rows.emplace_back(static_cast<std::size_t>(2 * d + 1), -1);
    for (std::int64_t k = -d; k <= d; k += 2) {
      if (k < -m || k > n) continue;
      bool down = false;
      std::int64_t x = d == 0 ? 0 : start(d, k, down);
      if (x < 0) continue;
      std::int64_t y = x - k;
      while (x < n && y < m && same(at(x), at(y))) {
        ++x;
        ++y;
      }
      row[k + d] = static_cast<std::int32_t>(x);
      if (x == n && y == m) edits = d;
    }
  }
  if (edits < 0) return std::nullopt;

  std::int64_t x = n;
  std::int64_t y = m;
  for (std::int64_t d = edits; d >= 0; --d) {
    const std::int64_t k = x - y;
    bool down = false;
    const std::int64_t first = d == 0 ? 0 : start(d, k, down);
    while (x > first) {
      --x;
      --y;
      kept[at(x)] = at(y);
    }
    if (d == 0) break;
    x = down ? first : first - 1;
    y = down ? x - k - 1 : x - k + 1;
  }
  return kept;
}

bool opens_or_closes(char kind) { return kind == '<' || kind == '>'; }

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
      size = std::max(size, std::min(line.find_first_not_of(line.front()), line.size()) + 1);
    }
  }
  return size;
}

std::vector<std::size_t> git_marker_lines(std::string_view worktree, std::size_t size,
                                          std::string_view merged, std::size_t merged_size) {
  const auto lines = text_lines(worktree);
  const auto again = text_lines(merged);
  std::vector<char> kinds(lines.size());
  std::vector<char> merged_kinds(again.size());
  for (std::size_t i = 0; i < lines.size(); ++i) kinds[i] = marker_kind(lines[i], size);
  for (std::size_t j = 0; j < again.size(); ++j)
    merged_kinds[j] = marker_kind(again[j], merged_size);
  // A marker of the merge made again stands for git's marker of its kind,
  // whatever its label; everything else is the sides' text, line endings
  // aside (the work tree's may be converted).
  const auto kept = kept_lines(lines.size(), again.size(), [&](std::size_t i, std::size_t j) {
    if (merged_kinds[j] != 0) return kinds[i] == merged_kinds[j];
    return without_cr(lines[i]) == without_cr(again[j]);
  });
  std::vector<std::size_t> markers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (kinds[i] == 0) continue;
    if (!kept || (*kept)[i] == kNotKept || merged_kinds[(*kept)[i]] != 0) markers.push_back(i);
  }
  return markers;
}

bool markers_left(std::string_view worktree, const std::vector<std::size_t>& marker_lines,
                  std::string_view result, std::size_t size) {
  const auto before = text_lines(worktree);
  const auto after = text_lines(result);
  // Nothing when the two are too far apart to line up: then nothing is kept.
  const auto kept = kept_lines(before.size(), after.size(),
                               [&](std::size_t i, std::size_t j) { return before[i] == after[j]; });
  std::vector<bool> is_marker(before.size(), false);
  for (const auto i : marker_lines) {
    if (i < before.size()) is_marker[i] = true;
  }
  std::vector<bool> stays(after.size(), false);
  for (std::size_t i = 0; kept && i < before.size(); ++i) {
    if ((*kept)[i] == kNotKept) continue;
    // A "=" or "|" line outside a block is text, as everywhere.
    if (is_marker[i] && opens_or_closes(marker_kind(before[i], size))) return true;
    stays[(*kept)[i]] = true;
  }
  // A marker-looking line of the file's own text may move: each one the
  // result does not keep in place may come back once elsewhere.
  std::unordered_map<std::string_view, std::size_t> own;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!is_marker[i] && (!kept || (*kept)[i] == kNotKept) &&
        opens_or_closes(marker_kind(before[i], size))) {
      ++own[before[i]];
    }
  }
  for (std::size_t j = 0; j < after.size(); ++j) {
    if (stays[j] || !opens_or_closes(marker_kind(after[j], size))) continue;
    auto found = own.find(after[j]);
    if (found == own.end() || found->second == 0) return true;
    --found->second;
  }
  return false;
}

}  // namespace quorvel::git

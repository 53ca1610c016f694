#include "workflow/engine/manifests.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace quorvel::workflow::engine {
namespace {

const AnyJson* files_of(const AnyJson& inventory) {
  if (!inventory.is_object()) return nullptr;
  const auto found = inventory.find("files");
  if (found == inventory.end() || !found->is_object()) return nullptr;
  return &*found;
}

const AnyJson& value_or_null(const AnyJson& object, const char* key) {
  static const AnyJson null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

bool entry_differs(const AnyJson& before, const AnyJson& after, const std::string& path) {
  const auto a = before.find(path);
  const auto b = after.find(path);
  if ((a == before.end()) != (b == after.end())) return true;
  return a != before.end() && *a != *b;
}

std::vector<std::string> differing_paths(const AnyJson& before, const AnyJson& after) {
  std::set<std::string> paths;
  for (const auto& [path, entry] : before.items()) paths.insert(path);
  for (const auto& [path, entry] : after.items()) paths.insert(path);
  std::vector<std::string> result;
  for (const auto& path : paths) {
    if (entry_differs(before, after, path)) result.push_back(path);
  }
  return result;
}

// One character of UTF-8 text at `at`: its code point and byte length. A
// byte that starts no valid character is one byte long and reads as a code
// above Unicode, so it equals only that same byte, never a real character.
constexpr char32_t kStrayByte = 0x110000;

struct Char {
  char32_t code = 0;
  std::size_t length = 1;
};

Char char_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (lead < 0x80) return {lead, 1};
  const Char stray{kStrayByte + lead, 1};
  if (lead < 0xC2 || lead > 0xF4 || at + length > text.size()) return stray;
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return stray;
    code = (code << 6) | (next & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return stray;
  return {code, length};
}

// Glob matching with "*" and "?" inside one component, "**" across
// components, classes, alternations and escapes; "?" and a class take one
// character, not one byte. Returns nullopt for a pattern that does not
// compile.
class Glob {
 public:
  explicit Glob(std::string_view pattern) : pattern_(pattern) {}

  // Tries the brace-free expansions one by one, so the cost is the number of
  // expansions (at most 1,024) times one table over the pattern and text.
  std::optional<bool> match(std::string_view text) const {
    std::vector<Expansion> alternatives;
    expand({std::string(pattern_), {}}, alternatives);
    for (const auto& alternative : alternatives) {
      Glob glob(alternative.pattern);
      glob.joins_ = alternative.joins;
      auto matched = glob.match_brace_free(text);
      if (!matched) return std::nullopt;
      if (*matched) return true;
    }
    return false;
  }

 private:
  // The end of a class starting at `p` ('['), or npos when unclosed.
  std::size_t class_end(std::size_t p) const {
    std::size_t q = p + 1;
    if (q < pattern_.size() && (pattern_[q] == '!' || pattern_[q] == '^')) ++q;
    if (q < pattern_.size() && pattern_[q] == ']') ++q;
    while (q < pattern_.size() && pattern_[q] != ']') {
      if (pattern_[q] == '\\') ++q;
      ++q;
    }
    return q < pattern_.size() ? q : std::string_view::npos;
  }

  // The class member at `q` (after an escape), and the index after it.
  std::pair<char32_t, std::size_t> class_char(std::size_t q, std::size_t end) const {
    if (pattern_[q] == '\\' && q + 1 < end) ++q;
    const Char c = char_at(pattern_, q);
    return {c.code, q + c.length};
  }

  bool class_matches(std::size_t p, std::size_t end, char32_t c) const {
    std::size_t q = p + 1;
    bool negated = false;
    if (pattern_[q] == '!' || pattern_[q] == '^') {
      negated = true;
      ++q;
    }
    bool found = false;
    bool first = true;
    while (q < end && (first || pattern_[q] != ']')) {
      first = false;
      const auto [low, after_low] = class_char(q, end);
      char32_t high = low;
      q = after_low;
      if (q + 1 < end && pattern_[q] == '-') {
        const auto [top, after_high] = class_char(q + 1, end);
        high = top;
        q = after_high;
      }
      if (c >= low && c <= high) found = true;
    }
    return c != '/' && found != negated;
  }

  // The alternatives of a brace group at `p` and the index after it.
  std::optional<std::pair<std::vector<std::string>, std::size_t>> braces(std::size_t p) const {
    std::vector<std::string> choices(1);
    int depth = 0;
    for (std::size_t q = p + 1; q < pattern_.size(); ++q) {
      const char c = pattern_[q];
      if (c == '\\' && q + 1 < pattern_.size()) {
        choices.back() += c;
        choices.back() += pattern_[++q];
      } else if (c == '{') {
        ++depth;
        choices.back() += c;
      } else if (c == '}' && depth > 0) {
        --depth;
        choices.back() += c;
      } else if (c == '}') {
        return std::pair{choices, q + 1};
      } else if (c == ',' && depth == 0) {
        choices.emplace_back();
      } else {
        choices.back() += c;
      }
    }
    return std::nullopt;
  }

  // Two stars on either side of where a brace group stood are two stars,
  // not one "**".
  bool deep_at(std::size_t p) const {
    return p + 1 < pattern_.size() && pattern_[p + 1] == '*' &&
           std::find(joins_.begin(), joins_.end(), p + 1) == joins_.end();
  }

  // A brace-free pattern against the text, settled token by token from the
  // end: row k, place t says whether the pattern from token k matches the
  // text from t. Each cell costs constant time (a star looks at its own row
  // one character on), so the whole match is tokens times text length, with
  // no recursion. Returns nullopt for a pattern that does not compile.
  std::optional<bool> match_brace_free(std::string_view text) const {
    std::vector<std::size_t> starts;
    for (std::size_t p = 0; p < pattern_.size();) {
      starts.push_back(p);
      const char c = pattern_[p];
      if (c == '*') {
        p += deep_at(p) ? 2 : 1;
      } else if (c == '[') {
        const std::size_t end = class_end(p);
        if (end == std::string_view::npos) return std::nullopt;
        p = end + 1;
      } else if (c == '\\') {
        if (p + 1 >= pattern_.size()) return std::nullopt;
        p += 2;
      } else {
        ++p;
      }
    }
    const std::size_t width = text.size() + 1;
    std::vector<std::size_t> step(text.size());
    for (std::size_t t = 0; t < text.size(); ++t) step[t] = char_at(text, t).length;
    std::vector<std::uint8_t> rows((starts.size() + 1) * width, 0);
    auto row = [&](std::size_t k) { return rows.data() + k * width; };
    row(starts.size())[text.size()] = 1;
    for (std::size_t k = starts.size(); k-- > 0;) {
      const std::size_t p = starts[k];
      std::uint8_t* here = row(k);
      const std::uint8_t* next = row(k + 1);
      const char c = pattern_[p];
      if (c == '*') {
        const bool deep = deep_at(p);
        for (std::size_t t = width; t-- > 0;) {
          bool matched = next[t];
          if (!matched && t < text.size() && (deep || text[t] != '/')) {
            matched = here[std::min(t + step[t], text.size())];
          }
          here[t] = matched;
        }
        // "**/" also matches no directory at all, but only where the stars
        // begin: added after the row is filled, so no star run leads into it.
        if (deep && k + 2 <= starts.size() && pattern_[p + 2] == '/') {
          const std::uint8_t* after_slash = row(k + 2);
          for (std::size_t t = 0; t < width; ++t) here[t] |= after_slash[t];
        }
        continue;
      }
      for (std::size_t t = 0; t < text.size(); ++t) {
        bool matched = false;
        std::size_t after = t + 1;
        if (c == '?') {
          matched = text[t] != '/';
          after = t + step[t];
        } else if (c == '[') {
          const Char at = char_at(text, t);
          matched = class_matches(p, class_end(p), at.code);
          after = t + at.length;
        } else {
          matched = text[t] == (c == '\\' ? pattern_[p + 1] : c);
        }
        here[t] = matched && after <= text.size() && next[after];
      }
    }
    return row(0)[0] != 0;
  }

 public:
  bool compiles() const {
    for (std::size_t p = 0; p < pattern_.size(); ++p) {
      const char c = pattern_[p];
      if (c == '\\') {
        if (p + 1 >= pattern_.size()) return false;
        ++p;
      } else if (c == '[') {
        const std::size_t end = class_end(p);
        if (end == std::string_view::npos) return false;
        p = end;
      } else if (c == '{') {
        if (!braces(p)) return false;
      }
    }
    return expansions() <= kMaxExpansions;
  }

 private:
  // Brace alternatives are matched one expansion at a time; a pattern that
  // expands to more than this many is not a glob we take.
  static constexpr std::size_t kMaxExpansions = 1024;

  // A brace-free pattern and the places where a group's choice was joined
  // to its surroundings.
  struct Expansion {
    std::string pattern;
    std::vector<std::size_t> joins;
  };

  // Appends the brace-free patterns `pattern` expands to, first group first.
  static void expand(const Expansion& expansion, std::vector<Expansion>& out) {
    const std::string& pattern = expansion.pattern;
    const Glob glob(pattern);
    for (std::size_t p = 0; p < pattern.size(); ++p) {
      const char c = pattern[p];
      if (c == '\\') {
        ++p;
      } else if (c == '[') {
        const std::size_t end = glob.class_end(p);
        if (end == std::string_view::npos) break;
        p = end;
      } else if (c == '{') {
        const auto group = glob.braces(p);
        if (!group) break;
        const std::string head = pattern.substr(0, p);
        const std::string tail = pattern.substr(group->second);
        for (const auto& choice : group->first) {
          Expansion next{head + choice + tail, {p, p + choice.size()}};
          for (const std::size_t join : expansion.joins) {
            next.joins.push_back(join <= p ? join : join + choice.size() + p - group->second);
          }
          expand(next, out);
        }
        return;
      }
    }
    out.push_back(expansion);
  }

  // How many brace-free patterns the braces expand to, counted up to one
  // past the limit.
  std::size_t expansions() const {
    std::size_t total = 1;
    for (std::size_t p = 0; p < pattern_.size(); ++p) {
      const char c = pattern_[p];
      if (c == '\\') {
        ++p;
      } else if (c == '[') {
        const std::size_t end = class_end(p);
        if (end == std::string_view::npos) break;
        p = end;
      } else if (c == '{') {
        const auto group = braces(p);
        if (!group) break;
        std::size_t sum = 0;
        for (const auto& choice : group->first)
          sum = std::min(kMaxExpansions + 1, sum + Glob(choice).expansions());
        total = std::min(kMaxExpansions + 1, total * sum);
        p = group->second - 1;
      }
    }
    return total;
  }

 private:
  std::string_view pattern_;
  std::vector<std::size_t> joins_;
};

std::string_view normalise(std::string_view pattern) {
  if (pattern.starts_with("./")) pattern.remove_prefix(2);
  while (pattern.ends_with("/")) pattern.remove_suffix(1);
  return pattern;
}

bool is_glob(std::string_view pattern) {
  return pattern.find_first_of("*?[") != std::string_view::npos;
}

bool any_pattern_matches(const std::vector<const Contract*>& contracts, const std::string& path,
                         bool frozen) {
  for (const auto* contract : contracts) {
    const auto& patterns = frozen ? contract->frozen_paths : contract->allowed_paths;
    for (const auto& pattern : patterns) {
      if (contract_path_matches(path, pattern)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> changed_inventory_paths(const AnyJson& before, const AnyJson& after) {
  const auto* a = files_of(before);
  const auto* b = files_of(after);
  if (!a || !b) return {};
  return differing_paths(*a, *b);
}

std::vector<std::string> check_run_manifests(const AnyJson& before, const AnyJson& after,
                                             const std::vector<const Contract*>& contracts,
                                             const std::map<std::string, AnyJson>& locked) {
  const auto* a = files_of(before);
  if (!a) return {"Missing baseline manifest"};
  const auto* b = files_of(after);
  if (!b) return {"Missing final manifest"};
  std::vector<std::string> messages;
  if (value_or_null(before, "head") != value_or_null(after, "head"))
    messages.push_back("HEAD changed");
  if (value_or_null(before, "index") != value_or_null(after, "index")) {
    messages.push_back("Git index changed");
  }
  for (const auto& path : differing_paths(*a, *b)) {
    if (contracts.empty()) {
      messages.push_back(std::string(kOutsideAllowedPaths) + path);
      continue;
    }
    const auto lock = locked.find(path);
    const auto now = b->find(path);
    const bool keeps_lock = lock != locked.end() && now != b->end() && lock->second == *now;
    if (!keeps_lock && any_pattern_matches(contracts, path, true)) {
      messages.push_back("Frozen path changed: " + path);
    }
    if (!any_pattern_matches(contracts, path, false)) {
      messages.push_back(std::string(kOutsideAllowedPaths) + path);
    }
  }
  return messages;
}

bool contract_glob_compiles(std::string_view pattern) {
  const auto normalised = normalise(pattern);
  return !is_glob(normalised) || Glob(normalised).compiles();
}

bool contract_path_matches(std::string_view path, std::string_view pattern) {
  const auto normalised = normalise(pattern);
  if (is_glob(normalised)) {
    Glob glob(normalised);
    if (!glob.compiles()) return false;
    return glob.match(path).value_or(false);
  }
  return path == normalised || (path.size() > normalised.size() && path.starts_with(normalised) &&
                                path[normalised.size()] == '/');
}

}  // namespace quorvel::workflow::engine

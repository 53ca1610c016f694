/*
 * Decides which file paths the asset protocol may open, by testing a path's canonical text against
 * lists of glob patterns and folders. Patterns are checked for form before they are stored, and
 * folders are resolved to canonical text, so that a request costs only string comparisons once its
 * own links are followed. `resolve` ties it together: it makes the request canonical, refuses text
 * that is not UTF-8, then asks the forbidden set before the allowed one. A path that no entry
 * matches is refused.
 */
#include "platform/shell/asset_scope.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/text.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;

// Matches `pattern` against all of `text`, remembering failed (pattern, text)
// positions so that runs of "*" cost linear time rather than exponential.
class GlobMatcher {
 public:
  // One slot for each pair of positions, with both ends included: pattern "a*" on text "abc" needs
  // 3 * 4 = 12.
  GlobMatcher(std::string_view pattern, std::string_view text)
      : p_(pattern), t_(text), failed_((pattern.size() + 1) * (text.size() + 1), false) {}

  // Only failures need remembering, because a success returns true through every caller at once.
  // Each text position has its own column in the key: with a text of 3 characters, pi 1 and ti 2
  // give 1 * 4 + 2 = 6.
  bool match(std::size_t pi, std::size_t ti) {
    std::size_t key = pi * (t_.size() + 1) + ti;
    if (failed_[key]) return false;
    bool result = step(pi, ti);
    if (!result) failed_[key] = true;
    return result;
  }

 private:
  bool step(std::size_t pi, std::size_t ti) {
    // The pattern is used up, so this is a match only when the text is used up too; a matching
    // prefix is not enough.
    if (pi == p_.size()) return ti == t_.size();
    char c = p_[pi];
    if (c == '*') {
      bool any_depth = pi + 1 < p_.size() && p_[pi + 1] == '*';
      std::size_t next = pi + (any_depth ? 2 : 1);
      // "**/" also matches no folder at all.
      if (any_depth && next < p_.size() && p_[next] == '/' && match(next + 1, ti)) return true;
      if (match(next, ti)) return true;
      // Or the star takes one more character and stays.
      if (ti == t_.size() || (!any_depth && t_[ti] == '/')) return false;
      // The recursion ends because `ti` grows while the pattern position stays. A single star has
      // already stopped at "/" above; a double one goes on across it.
      return match(pi, ti + 1);
    }
    // Any other pattern character needs a character of text, and the branches below read `t_[ti]`
    // without checking again.
    if (ti == t_.size()) return false;
    if (c == '?') return t_[ti] != '/' && match(pi + 1, ti + 1);
    if (c == '[') {
      std::size_t end = pi;
      bool in_class = class_matches(pi, t_[ti], end);
      return in_class && match(end, ti + 1);
    }
    // An escaped character stands for itself, so "\*" matches only a star; two pattern positions
    // are used for one of the text.
    if (c == '\\' && pi + 1 < p_.size()) return t_[ti] == p_[pi + 1] && match(pi + 2, ti + 1);
    return t_[ti] == c && match(pi + 1, ti + 1);
  }

  // A "[...]" class at `pi`; `end` receives the position after it. A class
  // never matches "/".
  bool class_matches(std::size_t pi, char ch, std::size_t& end) const {
    std::size_t i = pi + 1;
    bool negate = i < p_.size() && (p_[i] == '!' || p_[i] == '^');
    if (negate) ++i;
    // Reads one member and moves `at` past it; a backslash makes the next character a plain
    // member.
    auto read = [this](std::size_t& at) {
      char c = p_[at];
      if (c == '\\' && at + 1 < p_.size()) c = p_[++at];
      ++at;
      return static_cast<unsigned char>(c);
    };
    // Compared as unsigned, since a plain char may be negative for bytes above 127, which would
    // upset the range test.
    auto u = static_cast<unsigned char>(ch);
    bool found = false;
    bool first = true;
    // `first` lets a "]" directly after the opening be a member: "[]a]" matches "]" or "a".
    while (i < p_.size() && (first || p_[i] != ']')) {
      first = false;
      unsigned char low = read(i);
      unsigned char high = low;
      // In "[a-c]" the low end is "a", the hyphen is stepped over and "c" becomes the high end. A
      // hyphen just before "]" is an ordinary member, as in "[a-]".
      if (i + 1 < p_.size() && p_[i] == '-' && p_[i + 1] != ']') {
        ++i;
        high = read(i);
      }
      if (u >= low && u <= high) found = true;
    }
    end = i + 1;  // past "]"; patterns are checked for a closing "]" when added
    // The slash is ruled out separately because a negated class such as "[!a]" would otherwise
    // accept it.
    return ch != '/' && found != negate;
  }

  std::string_view p_;
  std::string_view t_;
  std::vector<bool> failed_;
};

Result<void> check_pattern(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      // Stepping over the escaped character keeps "\[" from being taken for the start of a class.
      if (++i == pattern.size())
        return fail(fmt::format("The glob pattern `{}` ends with \"\\\".", pattern));
    } else if (pattern[i] == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size()) ++j;  // a "]" right after "[" is a member
      while (j < pattern.size() && pattern[j] != ']') j += pattern[j] == '\\' ? 2 : 1;
      if (j >= pattern.size())
        return fail(fmt::format("The glob pattern `{}` has an unclosed \"[\".", pattern));
      i = j;
    }
  }
  return ok();
}

// Drops empty and "." components; empty when a ".." remains.
std::optional<fs::path> clean(const fs::path& path) {
  // "/a//./b/" becomes "/a/b". A ".." is refused rather than folded away, since dropping the
  // component before it gives another place when that component is a link.
  fs::path out = path.is_absolute() ? fs::path("/") : fs::path();
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out /= part;
  }
  return out;
}

std::string folder_text(const fs::path& folder) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(fs::absolute(folder, error), error);
  if (error) canonical = folder;
  // Left unnumbered.
  std::string text = clean(canonical).value_or(canonical).string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The prefix ends in "/", so folder "/a/b" does not cover "/a/bc". Without `recursive`, "/a/b/c"
// matches, but "/a/b/c/d" has another slash after the prefix and does not. The root already ends
// in a slash and gets no second one.
bool folder_matches(const std::string& folder, bool recursive, const std::string& path) {
  if (path == folder) return true;
  std::string prefix = folder == "/" ? folder : folder + "/";
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return false;
  return recursive || path.find('/', prefix.size()) == std::string::npos;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  return GlobMatcher(pattern, text).match(0, 0);
}

std::optional<fs::path> canonical_request_path(const fs::path& requested) {
  if (requested.empty()) return std::nullopt;
  // With a null buffer `realpath` allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(requested.c_str(), nullptr),
                                                       &std::free);
  if (resolved) return fs::path(resolved.get());
  // Only a missing path may be judged by its text. Other failures, such as a loop of links or a
  // folder that may not be searched, refuse the request.
  if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
  // A missing path is judged by its text: a relative one stays relative.
  return clean(requested);
}

void AssetScope::Set::add(Entry entry) { entries_.lock()->push_back(std::move(entry)); }

bool AssetScope::Set::matches(const std::string& path) const {
  auto entries = entries_.lock();
  for (const auto& entry : *entries) {
    bool hit = entry.folder ? folder_matches(entry.text, entry.recursive, path)
                            : glob_match(entry.text, path);
    if (hit) return true;
  }
  return false;
}

Result<void> AssetScope::allow(std::string pattern) {
  // A malformed pattern returns its error here, before the list changes. The pattern is stored as
  // given, with no links resolved, while requests are compared in canonical form.
  QV_TRY_VOID(check_pattern(pattern));
  allowed_.add(Entry{false, false, std::move(pattern)});
  return ok();
}

Result<void> AssetScope::forbid(std::string pattern) {
  QV_TRY_VOID(check_pattern(pattern));
  forbidden_.add(Entry{false, false, std::move(pattern)});
  return ok();
}

void AssetScope::allow_directory(const fs::path& folder, bool recursive) {
  // The folder is resolved once, when it is added; a link in it that is pointed elsewhere later
  // does not move the entry.
  allowed_.add(Entry{true, recursive, folder_text(folder)});
}

void AssetScope::forbid_directory(const fs::path& folder, bool recursive) {
  forbidden_.add(Entry{true, recursive, folder_text(folder)});
}

std::optional<fs::path> AssetScope::resolve(const fs::path& requested) const {
  auto canonical = canonical_request_path(requested);
  if (!canonical) return std::nullopt;
  std::string path_text = canonical->string();
  if (!text::is_valid_utf8(path_text)) return std::nullopt;
  if (forbidden_.matches(path_text)) return std::nullopt;
  if (!allowed_.matches(path_text)) return std::nullopt;
  return canonical;
}

bool AssetScope::is_allowed(const fs::path& requested) const {
  return resolve(requested).has_value();
}

}  // namespace quorvel::shell

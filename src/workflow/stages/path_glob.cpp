/*
 * Translates a glob into a regular expression in one pass from left to right, then matches whole
 * paths with RE2. Malformed globs are refused during translation, and whatever RE2 itself rejects
 * is refused at compile time, so a `PathGlob` obtained from `compile` holds a usable expression.
 */
#include "workflow/stages/path_glob.h"

#include <re2/re2.h>

namespace quorvel::workflow::stages {
namespace {

void append_literal(std::string& out, char c) { out += RE2::QuoteMeta(std::string_view(&c, 1)); }

// The class starting at glob[at] == '['; returns the index after its ']'.
Result<std::size_t> append_class(std::string_view glob, std::size_t at, std::string& out) {
  std::size_t k = at + 1;
  out += '[';
  if (k < glob.size() && glob[k] == '!') {
    out += '^';
    ++k;
  }
  // A "]" directly after "[" or "[!" is a member, not the end: "[]a]" matches "]" or "a".
  bool first = true;
  for (; k < glob.size(); ++k) {
    const char c = glob[k];
    if (c == ']' && !first) {
      out += ']';
      return k + 1;
    }
    first = false;
    // Left unescaped so that ranges such as "a-z" keep their meaning.
    if (c == '-') {
      out += '-';
    } else if (c == '\\' || c == '^' || c == '[' || c == ']') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return fail("unclosed character class");
}

Result<std::string> glob_to_regex(std::string_view glob) {
  std::string out;
  int open_braces = 0;
  for (std::size_t k = 0; k < glob.size();) {
    const char c = glob[k];
    if (c == '\\') {
      if (k + 1 >= glob.size()) return fail("dangling escape");
      append_literal(out, glob[k + 1]);
      k += 2;
    } else if (c == '?') {
      out += "[^/]";
      ++k;
    } else if (c == '*') {
      std::size_t run = k;
      while (run < glob.size() && glob[run] == '*') ++run;
      // Two or more stars count as "**" only when they fill a component; in "a**b" they act as a
      // single "*".
      const bool whole = run - k >= 2 && (k == 0 || glob[k - 1] == '/') &&
                         (run == glob.size() || glob[run] == '/');
      if (whole && run == glob.size()) {
        out += ".*";
      } else if (whole) {
        out += "(?:.*/)?";
        ++run;  // the component's "/"
      } else {
        out += "[^/]*";
      }
      k = run;
    } else if (c == '[') {
      k = QV_TRY(append_class(glob, k, out));
    } else if (c == '{') {
      if (open_braces > 0) return fail("nested alternation");
      ++open_braces;
      out += "(?:";
      ++k;
    } else if (c == ',' && open_braces > 0) {
      out += '|';
      ++k;
    } else if (c == '}' && open_braces > 0) {
      --open_braces;
      out += ')';
      ++k;
    } else {
      // Also reached by "," and "}" outside braces, which then stand for themselves.
      append_literal(out, c);
      ++k;
    }
  }
  if (open_braces > 0) return fail("unclosed alternation");
  return out;
}

}  // namespace

Result<PathGlob> PathGlob::compile(std::string_view glob) {
  const std::string regex = QV_TRY(glob_to_regex(glob));
  RE2::Options options;
  options.set_log_errors(false);
  // Lets ".*" run over a newline, which a path may contain.
  options.set_dot_nl(true);
  auto compiled = std::make_shared<const RE2>(regex, options);
  // Reached, for example, by the reversed range "[z-a]", which the translation passes through
  // unchanged.
  if (!compiled->ok()) return fail("the pattern does not compile");
  return PathGlob(std::move(compiled));
}

// The match is anchored at both ends, so "*.cpp" matches "a.cpp" but not "src/a.cpp".
bool PathGlob::matches(std::string_view path) const { return RE2::FullMatch(path, *regex_); }

bool is_glob_pattern(std::string_view pattern) {
  return pattern.find_first_of("*?[") != std::string_view::npos;
}

}  // namespace quorvel::workflow::stages

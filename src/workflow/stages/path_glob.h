// Globs over repository-relative paths, matched against the whole path and
// case-sensitively: "?" and "*" never cross "/", "**" as a whole component
// spans directories, "[...]" is a class ("[!...]" negated), "{a,b}" holds
// alternatives and "\" escapes the next character.
//
// A compiled glob is immutable and may be shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace quorvel::workflow::stages {

class PathGlob {
 public:
  // Fails for an unclosed class or alternation, nested alternations or a
  // dangling escape.
  static Result<PathGlob> compile(std::string_view glob);
  bool matches(std::string_view path) const;

 private:
  explicit PathGlob(std::shared_ptr<const re2::RE2> regex) : regex_(std::move(regex)) {}
  std::shared_ptr<const re2::RE2> regex_;
};

// Whether a text holds "*", "?" or "[" and so is read as a glob.
bool is_glob_pattern(std::string_view pattern);

}  // namespace quorvel::workflow::stages

// Reading the YAML of a Markdown file's front matter (skill files, agent
// files): the document's shape and, for a mapping, each top-level key's value
// with the type YAML gives it, so that `name: 123` is a number and
// `name: "  x "` the text "  x " exactly. The reader covers what front
// matter holds: comments, plain, quoted and block scalars, tags (dropped),
// and nested blocks and flow collections (typed, not read); what it cannot
// follow (an alias, a line that is no "key: value" inside the mapping, an
// unclosed quote, a key given twice) reads as not valid YAML.
//
// Pure functions of their input; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::front_matter {

enum class Shape { kEmpty, kMapping, kOther, kInvalid };
enum class Kind { kNull, kText, kBoolean, kOther };

struct Value {
  Kind kind = Kind::kNull;
  std::string text;  // a text's value
  bool boolean = false;
};

struct Document {
  Shape shape = Shape::kEmpty;
  std::map<std::string, Value> values;  // a mapping's top-level keys

  // The key's value; null when the document is no mapping or lacks it.
  const Value* find(std::string_view key) const;
};

// `yaml` is the text between the delimiter lines; its line ends may be
// "\n", "\r\n" or "\r".
Document read(std::string_view yaml);

// The lines of `text`, each of those three line ends ending one.
std::vector<std::string_view> lines_of(std::string_view text);

}  // namespace quorvel::front_matter

/*
 * Feeds small YAML texts to `read` and checks the shape of the document and the type and content
 * of its values. In the table test `name_of` flattens the value of one key into a string, so a row
 * needs just a text, a shape and an expected string; the second test looks at the values directly.
 */
#include "base/front_matter_yaml.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::front_matter {
namespace {

// How a YAML reader types the key `name`: "text:..", "bool:..", "null",
// "other", or "absent".
std::string name_of(const Document& document) {
  const Value* value = document.find("name");
  // A key that is not there differs from a key with no value: "name:" is found and gives "null".
  if (value == nullptr) return "absent";
  switch (value->kind) {
    case Kind::kText:
      // The prefix keeps text apart from typed values, so the word null held as text would not
      // pass for a null value.
      return "text:" + value->text;
    case Kind::kBoolean:
      return value->boolean ? "bool:true" : "bool:false";
    case Kind::kNull:
      return "null";
    case Kind::kOther:
      return "other";
  }
  // Reached if `kind` holds none of the values above; no row expects "?", so the comparison then
  // fails.
  return "?";
}

TEST(FrontMatterYaml, ReadsShapesAndTypesAsYamlDoes) {
  struct Case {
    std::string yaml;
    Shape shape;
    std::string name;
  };
  // Near pairs mark the borders. "|" keeps line ends while ">-" folds them to a space and drops
  // the last; "null" alone is an empty document, but "nullish", or null carried on to a second
  // line, is a scalar; "name:x" has no space after the colon and so is no mapping.
  const std::vector<Case> cases = {
      {"name: deploy # the tool\n", Shape::kMapping, "text:deploy"},
      {"name: 123", Shape::kMapping, "other"},
      {"name: 1.5e3", Shape::kMapping, "other"},
      {"name: 0x1F", Shape::kMapping, "other"},
      {"name: v1.2", Shape::kMapping, "text:v1.2"},
      {"name: null", Shape::kMapping, "null"},
      {"name:", Shape::kMapping, "null"},
      {"name: ~", Shape::kMapping, "null"},
      {"name: False", Shape::kMapping, "bool:false"},
      {"name: \"  spaced \"", Shape::kMapping, "text:  spaced "},
      {"name: 'it''s'", Shape::kMapping, "text:it's"},
      {"\"name\": quoted-key", Shape::kMapping, "text:quoted-key"},
      {"name: !!str tagged", Shape::kMapping, "text:tagged"},
      {"name: |\n  two\n  lines\n", Shape::kMapping, "text:two\nlines\n"},
      {"name: >-\n  folded\n  line\n", Shape::kMapping, "text:folded line"},
      {"name: plain\n  continued", Shape::kMapping, "text:plain continued"},
      {"name: [a, b]", Shape::kMapping, "other"},
      {"name:\n  nested: x", Shape::kMapping, "other"},
      {"name: a\rdescription: b\r", Shape::kMapping, "text:a"},
      {"name: a\r\ndescription: b\r\n", Shape::kMapping, "text:a"},
      {"# only a comment\n\n", Shape::kEmpty, "absent"},
      {"", Shape::kEmpty, "absent"},
      {"null\n", Shape::kEmpty, "absent"},
      {"~ # nothing here", Shape::kEmpty, "absent"},
      {"NULL", Shape::kEmpty, "absent"},
      {"nullish", Shape::kOther, "absent"},
      {"null\n  more", Shape::kOther, "absent"},
      {"- a\n- b", Shape::kOther, "absent"},
      {"just words", Shape::kOther, "absent"},
      {"name:x", Shape::kOther, "absent"},
      // Not YAML: a stray line, a repeated key, an unclosed quote, a value
      // holding ": ", an alias, a scalar before a mapping's line.
      {"name: x\nbroken line", Shape::kInvalid, "absent"},
      {"name: x\nname: y", Shape::kInvalid, "absent"},
      {"name: \"open", Shape::kInvalid, "absent"},
      {"name: a: b", Shape::kInvalid, "absent"},
      {"name: *anchor", Shape::kInvalid, "absent"},
      {"words\nname: x", Shape::kInvalid, "absent"},
      {"  name: x", Shape::kInvalid, "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const auto document = read(c.yaml);
    EXPECT_EQ(document.shape, c.shape);
    // An invalid document gives "absent" even where a good line came first, as in "name: x"
    // followed by a broken line, so nothing half read is offered.
    EXPECT_EQ(name_of(document), c.name);
  }
}

TEST(FrontMatterYaml, ATagIsDroppedAndTheValueTypedAsWritten) {
  const auto document = read("client: !!bool false # why\nother: yes");
  // Stops here on another shape, since the lines below follow the pointer that `find` returns.
  ASSERT_EQ(document.shape, Shape::kMapping);
  ASSERT_NE(document.find("client"), nullptr);
  EXPECT_EQ(document.find("client")->kind, Kind::kBoolean);
  EXPECT_FALSE(document.find("client")->boolean);
  // YAML 1.2 reads "yes" as text.
  EXPECT_EQ(document.find("other")->kind, Kind::kText);
}

}  // namespace
}  // namespace quorvel::front_matter

/*
 * Checks how a definition file, a header between two --- lines followed by a prompt, becomes a
 * JSON object, and how such a file is found by name in a folder. Refusals from the folder reader
 * come back as ordinary text with is_error set.
 */
#include "sandbox/agent/agent_definition.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {

using nlohmann::json;

TEST(AgentDefinition, ReadsTheHeaderAndThePrompt) {
  const auto definition = parse_agent_definition(
      "reviewer",
      "---\nprovider: openai\nmodel: \"gpt-5\"\nthinking: default\nmodel-x: no\n"
      "tools: read, , grep\n---rest of the line\n\n  Review it.  \n");
  ASSERT_TRUE(definition);
  // The unknown key model-x and the empty entry between the commas are dropped, and thinking:
  // default turns into null. Text right after the closing dashes already belongs to the prompt,
  // which loses its trailing blanks but keeps inner indentation.
  EXPECT_EQ(*definition, (json{{"name", "reviewer"},
                               {"provider", "openai"},
                               {"model", "gpt-5"},
                               {"thinking", nullptr},
                               {"tools", {"read", "grep"}},
                               {"prompt", "rest of the line\n\n  Review it."}}));
  // Its keys leave in ascending order.
  EXPECT_EQ(definition->dump().substr(0, 8), R"({"model")");
}

TEST(AgentDefinition, HeaderValuesAndDefaults) {
  struct Case {
    std::string header;
    std::string key;
    json expected;
  };
  // No tools line gives the four defaults, while an empty one gives an empty list. Only lower-case
  // default means null, and a lone quote is kept as the value.
  const std::vector<Case> cases = {
      {"", "tools", {"read", "grep", "find", "ls"}},  {"tools:\n", "tools", json::array()},
      {"thinking: Default\n", "thinking", "Default"}, {"model: \"\n", "model", "\""},
      {"model:\nmodel: later\n", "model", "later"},   {"provider:   \n", "provider", nullptr},
  };
  for (const auto& c : cases) {
    const auto definition = parse_agent_definition("a", "---\n" + c.header + "---\nbody");
    ASSERT_TRUE(definition) << c.header;
    EXPECT_EQ((*definition)[c.key], c.expected) << c.header;
  }
  // Refused are a line before the opening dashes, a carriage return after them, and a header that
  // is not closed.
  for (const char* text : {"\n---\na: b\n---\n", "---\r\na: b\n---\n", "---\na: b\n"})
    EXPECT_FALSE(parse_agent_definition("a", text)) << text;
}

TEST(AgentDefinition, ReadsOnlyPlainNamesFromTheFolder) {
  testing::TempDir dir;
  testing::write_file(dir / "helper.md", "---\nmodel: m\n---\nHelp.\n");
  testing::write_file(dir / "secret.txt", "---\n---\n");
  // Blanks around the name are trimmed, so this finds helper.md.
  const auto found = read_agent_definition(dir.path(), json{{"name", "  helper "}});
  EXPECT_FALSE(found.is_error);
  EXPECT_EQ(json::parse(found.text)["prompt"], "Help.");
  // A malformed name and a well-formed one without a file get the same answer.
  for (const char* name : {"", "../helper", "-helper", ".helper", "he lper", "missing"}) {
    const auto refused = read_agent_definition(dir.path(), json{{"name", name}});
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.text, fmt::format("No agent named {}.", name));
  }
  const auto unreadable = read_agent_definition(fail("no home"), json{{"name", "helper"}});
  EXPECT_EQ(unreadable.text, "The defined agents could not be read: no home");
}

}  // namespace
}  // namespace quorvel::sandbox

/*
 * Checks the two halves of the danger reading: a cheap look for phrases that decides whether a
 * command is worth classifying, and the step that turns the classifier's scores into reasons for
 * the user. The first may flag too much, as its cases show; the second lists a reason from a given
 * threshold upwards and has to cope with answers of the wrong shape.
 */
#include "permissions/danger.h"

#include <gtest/gtest.h>

namespace quorvel::permissions {
namespace {

using Json = nlohmann::ordered_json;

TEST(DangerCheck, PhrasesAfterAsciiLowerCasing) {
  // Phrases are found anywhere in the text, but `nc` counts at the start or after a pipe and not
  // as an argument of echo. A tab after `rm` works like a space.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"PERFORM build", true},  // "rm " inside "perform "
      {"nc -l 80", true},          {"echo nc", false},       {"x | nc host 1", true},
      {"cat ~/.ssh/config", true}, {"ls ../../x", true},     {"cp a /Users/Shared/b", true},
      {"cp a b", false},           {"rm\tx", true},          {"echo $HOME", true},
      {"npm run build", false},    {"make test", false},     {"curl https://example.com", true},
      {"cat .env", true},          {"echo x >/tmp/y", true},
  };
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(needs_danger_check(command), expected) << command;
  }
}

TEST(DangerReasons, ScoresAtTheThresholdInCatalogueOrder) {
  const Json answers = Json::parse(R"({
    "changes_system": {"noul": 0.9},
    "touches_credentials": {"noul": 0.8},
    "deletes_outside": {"noul": 1},
    "sends_data_out": {"noul": "0.99"}
  })");
  // The reasons come in a fixed order, not in that of the answers. The threshold is inclusive, so
  // 0.80 is listed at 0.8, and a score given as a string is not read as 0.99.
  EXPECT_EQ(danger_reasons(answers, 0.8),
            (std::vector<std::string>{"deletes or overwrites outside the project (1.00)",
                                      "touches credentials (0.80)",
                                      "changes the machine outside the project (0.90)"}));
  EXPECT_EQ(danger_reasons(answers, 0.95),
            (std::vector<std::string>{"deletes or overwrites outside the project (1.00)"}));
  EXPECT_TRUE(
      danger_reasons(Json::parse(R"({"touches_credentials": {"noul": 0.8}})"), 0.81).empty());
  // A threshold of 0.0 is met by a score of 0, so all four reasons appear. The next line's 0.1 is
  // enough to drop them.
  EXPECT_TRUE(danger_reasons(Json::parse("[1, 2]"), 0.0).size() == 4);  // every score is 0
  EXPECT_TRUE(danger_reasons(Json(nullptr), 0.1).empty());
}

}  // namespace
}  // namespace quorvel::permissions

// The health reply of the cloud sandbox service, read strictly.
#include <gtest/gtest.h>

#include "sandbox/management/cloud_check_commands.h"

namespace quorvel::sandbox {
namespace {

using Json = nlohmann::ordered_json;

TEST(CloudHealth, AnObjectOrATripleWithAllThreeTypedMembersIsReadAndNothingElse) {
  const struct {
    const char* reply;
    const char* health;  // none: unreadable
  } cases[] = {
      {R"({"ok":true,"version":"w-12","image":"sandbox:3"})",
       R"({"ok":true,"version":"w-12","image":"sandbox:3"})"},
      {R"({"image":"i","extra":[1],"version":"v","ok":false})",
       R"({"ok":false,"version":"v","image":"i"})"},
      {R"([true,"v","i"])", R"({"ok":true,"version":"v","image":"i"})"},
      {R"({"ok":true,"version":"v"})", nullptr},
      {R"({"ok":"yes","version":"v","image":"i"})", nullptr},
      {R"({"ok":true,"version":1,"image":"i"})", nullptr},
      {R"([true,"v"])", nullptr},
      {R"([true,"v","i","x"])", nullptr},
      {R"("healthy")", nullptr},
      {"null", nullptr},
  };
  for (const auto& c : cases) {
    auto read = read_cloud_health(Json::parse(c.reply));
    if (!c.health) {
      ASSERT_FALSE(read) << c.reply;
      EXPECT_EQ(read.error().text(), kUnreadableHealth);
      continue;
    }
    ASSERT_TRUE(read) << c.reply;
    EXPECT_EQ(read->dump(), c.health) << c.reply;
  }
}

}  // namespace
}  // namespace quorvel::sandbox

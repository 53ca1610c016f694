// The health reply of the cloud sandbox service, read strictly.
#include <gtest/gtest.h>

#include "sandbox/cloudflare/cloud_request.h"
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
      // A member given twice is refused; a key no record names may repeat.
      {R"({"ok":true,"version":"v","image":"i","image":"j"})", nullptr},
      {R"({"ok":true,"version":"v","image":"i","extra":1,"extra":2})",
       R"({"ok":true,"version":"v","image":"i"})"},
  };
  for (const auto& c : cases) {
    auto read = read_cloud_health(parse_cloud_body(c.reply));
    if (!c.health) {
      ASSERT_FALSE(read) << c.reply;
      EXPECT_EQ(read.error().text(), kUnreadableHealth);
      if (std::string_view(c.reply).find("\"image\":\"j\"") != std::string_view::npos) {
        EXPECT_NE(read.error().chain().find("duplicate field `image`"), std::string::npos)
            << read.error().chain();
      }
      continue;
    }
    ASSERT_TRUE(read) << c.reply;
    EXPECT_EQ(read->dump(), c.health) << c.reply;
  }
}

}  // namespace
}  // namespace quorvel::sandbox

// The updater's configuration section and the version ordering.
#include "updater/updater_config.h"

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "updater/release_version.h"
#include "updater/update_check.h"
#include "updater/updater_error.h"

namespace quorvel::updater {
namespace {

using Json = nlohmann::ordered_json;

TEST(UpdaterConfigTest, ReadsBothSpellingsAndDefaults) {
  auto only_key = read_updater_config(Json{{"pubkey", "k"}});
  ASSERT_TRUE(only_key);
  EXPECT_TRUE(only_key->endpoints.empty());
  // All three switches are off unless the section turns them on.
  EXPECT_FALSE(only_key->allow_downgrades || only_key->require_signed_version ||
               only_key->dangerous_insecure_transport_protocol);
  EXPECT_FALSE(only_key->windows);

  // Mixes both spellings in one section, `allow-downgrades` beside `requireSignedVersion`, and
  // adds an unknown key, which is ignored.
  auto full = read_updater_config(Json::parse(R"({
      "pubkey": "k", "allow-downgrades": true, "requireSignedVersion": true,
      "endpoints": ["https://feed.example/{{target}}/{{current_version}}"],
      "windows": {"installer-args": ["/S"]}, "unknown": {"any": 1}})"));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_TRUE(full->allow_downgrades);
  EXPECT_TRUE(full->require_signed_version);
  ASSERT_TRUE(full->windows);
  // The section gives installer arguments but no mode, so this is the default.
  EXPECT_EQ(full->windows->install_mode, "passive");
  EXPECT_EQ(full->windows->installer_args, std::vector<std::string>{"/S"});
}

TEST(UpdaterConfigTest, RefusesWhatDoesNotRead) {
  // Both spellings count as one field, so giving them together is a duplicate, named by its
  // camel-case form. Variant names are case-sensitive: `Quiet` is refused although `quiet` is
  // accepted.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"pubkey":"k","allowDowngrades":true,"allow-downgrades":false})",
       "duplicate field `allowDowngrades`"},
      {R"({"endpoints":[]})", "missing field `pubkey`"},
      {R"({"pubkey":"k","endpoints":["http://feed.example/x.json"]})",
       std::string(kInsecureEndpointText)},
      {R"({"pubkey":"k","requireSignedVersion":"yes"})",
       "invalid type: a string, expected a boolean"},
      {R"({"pubkey":"k","windows":{"installMode":"Quiet"}})",
       "unknown variant `Quiet`, expected one of `basicUi`, `quiet`, `passive`"},
  };
  for (const auto& [text, expected] : cases) {
    auto read = read_updater_config(Json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().text(), expected) << text;
  }
  // The same kind of plain http endpoint that was refused above is accepted once the section opts
  // in.
  auto insecure_allowed = read_updater_config(Json::parse(
      R"({"pubkey":"k","dangerousInsecureTransportProtocol":true,"endpoints":["http://a.example/x"]})"));
  EXPECT_TRUE(insecure_allowed);
}

TEST(UpdaterConfigTest, TheBuiltInSectionRequiresSignedVersions) {
  auto built_in = read_updater_config(config::built_in_config().plugins.at("updater"));
  ASSERT_TRUE(built_in) << built_in.error().text();
  EXPECT_EQ(built_in->pubkey, config::kUpdaterPublicKey);
  EXPECT_TRUE(built_in->require_signed_version);
  // With no endpoints built in, a check on this section alone has no feed to ask.
  EXPECT_TRUE(built_in->endpoints.empty());
}

TEST(ReleaseVersionTest, OrdersAsSemanticVersions) {
  // Dereferences without a check, so it may only be given text that reads as a version.
  auto v = [](std::string_view text) { return *read_release_version(text); };
  // Numeric parts compare as numbers, so beta.2 comes before beta.10 and 1.9.9 before 1.10.0. A
  // number sorts below a word, and a longer pre-release above its own prefix. Unlike plain
  // semantic version precedence, build parts count as well: none is lowest, and of two equal
  // numbers the one with more leading zeros, `07`, is higher.
  const std::pair<const char*, const char*> ascending[] = {
      {"1.2.3-beta.1", "1.2.3"},  {"1.2.3+1", "1.2.3+2"},   {"1.2.3-beta.2", "1.2.3-beta.10"},
      {"1.2.3-1", "1.2.3-alpha"}, {"1.2.3-a", "1.2.3-a.1"}, {"1.2.3", "1.2.3+0"},
      {"1.2.3+7", "1.2.3+07"},    {"1.9.9", "1.10.0"},
  };
  for (const auto& [low, high] : ascending) {
    EXPECT_TRUE(compare_versions(v(low), v(high)) < 0) << low << " < " << high;
    // Swapping the arguments must swap the sign; a comparison right in one direction only would
    // fail here.
    EXPECT_TRUE(compare_versions(v(high), v(low)) > 0) << high << " > " << low;
  }
  // Leading `v`s are dropped in reading, while the pre-release and build parts come back
  // unchanged.
  EXPECT_EQ(version_text(v("vv2.0.0-rc.1+b.5")), "2.0.0-rc.1+b.5");
  EXPECT_FALSE(read_release_version("2.0"));
  // Two versions that differ in nothing but the build part still count as different.
  EXPECT_TRUE(versions_differ(v("1.2.0"), v("1.2.0+7")));
}

}  // namespace
}  // namespace quorvel::updater

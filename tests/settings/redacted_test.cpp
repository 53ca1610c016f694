// Records that hold keys print without them, through fmt and through streams.
#include "settings/redacted.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quorvel::settings {
namespace {

constexpr std::string_view kKey = "sk-live-9f3c-secret";

template <typename T>
void expect_printed_without_key(const T& value, std::string_view kept) {
  const std::string formatted = fmt::format("{}", value);
  std::ostringstream streamed;
  streamed << value;
  for (const std::string& text : {formatted, streamed.str()}) {
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    EXPECT_NE(text.find(kRedactedSecret), std::string::npos) << text;
    EXPECT_NE(text.find(kept), std::string::npos) << text;
  }
}

TEST(Redacted, RecordsWithKeysPrintWithoutThem) {
  IntakeSettings intake;
  intake.api_key = std::string(kKey);
  intake.base_url = "https://classifier.example";
  expect_printed_without_key(intake, "classifier.example");

  AppSettings settings;
  settings.intake = intake;
  expect_printed_without_key(settings, "classifier.example");
  // The record itself still holds the key for the code that needs it.
  EXPECT_EQ(settings.intake->api_key, kKey);

  Provider provider;
  provider.base_url = "http://127.0.0.1:1234";
  provider.api_key = std::string(kKey);
  expect_printed_without_key(provider, "127.0.0.1:1234");

  ProviderDefinition definition;
  definition.name = "local";
  definition.api_key = std::string(kKey);
  expect_printed_without_key(definition, "local");

  // Without a key nothing is marked as hidden.
  EXPECT_EQ(fmt::format("{}", Provider{}).find(kRedactedSecret), std::string::npos);
}

}  // namespace
}  // namespace quorvel::settings

// The intake settings commands: the view of a missing file, what an update
// keeps, replaces and removes, that the key never shows, when the file is
// written, when the decision cache is stopped, and the refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "more_harness.h"
#include "testing/temp_dir.h"

namespace quorvel::settings {
namespace {

namespace fs = std::filesystem;
using command::Json;
using quorvel::testing::read_file;
using quorvel::testing::write_file;

// Drives the get and set intake commands through the command table and checks their replies, the
// "intake" section of settings.json in a fresh home, and how often a fake decision cache was
// stopped. The fixture places the fake in the hooks before the first command, since the table is
// built from them at that point. Most tests send an update, read the returned view, then read the
// file back, so what is shown and what is kept are checked apart. The last test skips the commands
// and applies a parsed update directly.
constexpr const char* kSecret = "sk-user-7f3a";

// stop() sets the state to idle and clears the error but leaves hits and misses alone, so a reply
// built after a stop still carries the old counts. Tests set `status` and read `stops` directly,
// without the lock, between commands.
class FakeDecisionCache : public IntakeDecisionCache {
 public:
  DecisionCacheSnapshot snapshot() const override {
    std::lock_guard lock(mutex_);
    return status;
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    ++stops;
    status.state = "idle";
    status.error.reset();
  }
  mutable std::mutex mutex_;
  DecisionCacheSnapshot status;
  int stops = 0;
};

class IntakeCommands : public MoreCommandTest {
 protected:
  void SetUp() override {
    MoreCommandTest::SetUp();
    hooks_.decision_cache = cache_;
  }
  // `update` is pasted in as raw JSON, so it must be valid JSON itself. An empty reply is parsed
  // as null, which leaves the failed expectation inside answer() as the report instead of a parse
  // exception.
  Json view(const std::string& update) {
    auto text = answer("set_intake_settings", R"({"update":)" + update + "}");
    return Json::parse(text.empty() ? "null" : text);
  }
  // Gives null when the file has no "intake" key, so a missing section fails a comparison instead
  // of throwing.
  Json stored_section() {
    return Json::parse(read_file(home_ / "settings.json")).value("intake", Json());
  }
  std::shared_ptr<FakeDecisionCache> cache_ = std::make_shared<FakeDecisionCache>();
};

TEST_F(IntakeCommands, WithoutAFileTheViewShowsTheDefaultsAndANeverOpenedCache) {
  constexpr const char* kDefaults =
      R"({"enabled":true,"hasOwnKey":false,"shippedKeyPresent":false,"accountId":null,)"
      R"("baseUrl":null,"model":"juvo","routeModel":null,"fallbackModel":null,)"
      R"("bypassGuard":true,"cacheEnabled":true,)"
      R"("cache":{"state":"idle","hits":0,"misses":0,"error":null}})";
  // Compared as text, not as parsed JSON, so the order of the keys and the explicit nulls are part
  // of what is checked.
  EXPECT_EQ(answer("get_intake_settings"), kDefaults);
  // A damaged file reads as the defaults too, and stays as it is.
  write_file(home_ / "settings.json", "{\"intake\": ");
  EXPECT_EQ(answer("get_intake_settings"), kDefaults);
  EXPECT_EQ(read_file(home_ / "settings.json"), "{\"intake\": ");
}

// The three updates run against the same file, and each step relies on what the one before it
// stored.
TEST_F(IntakeCommands, AnUpdateKeepsReplacesAndRemovesFieldsAsTheInterfaceExpects) {
  auto first = view(fmt::format(
      R"({{"enabled":true,"apiKey":"  {}  ","accountId":" acct ","baseUrl":"https://x.test",)"
      R"("model":"other","routeModel":"a/b","fallbackModel":"c/d","bypassGuard":false,)"
      R"("cacheEnabled":true}})",
      kSecret));
  EXPECT_EQ(first["hasOwnKey"], true);
  EXPECT_EQ(first["accountId"], "acct");
  // The update asked for "other", yet both the view and the file hold "juvo": an update cannot
  // change the model.
  EXPECT_EQ(first["model"], "juvo");
  EXPECT_EQ(first["bypassGuard"], false);
  EXPECT_EQ(stored_section(),
            Json::parse(fmt::format(
                R"({{"enabled":true,"apiKey":"{}","accountId":"acct","baseUrl":"https://x.test",)"
                R"("model":"juvo","routeModel":"a/b","fallbackModel":"c/d","bypassGuard":false,)"
                R"("cacheEnabled":true}})",
                kSecret)));

  // Only "enabled": texts removed (blank ones too), key and switches kept.
  auto second = view(R"({"enabled":false,"accountId":"   ","apiKey":null})");
  // A null "apiKey" keeps the stored key, whereas a null, blank or absent text field is removed.
  // "baseUrl", for instance, was not sent at all and comes back null.
  EXPECT_EQ(second["hasOwnKey"], true);
  EXPECT_EQ(second["enabled"], false);
  EXPECT_EQ(second["accountId"], nullptr);
  EXPECT_EQ(second["baseUrl"], nullptr);
  EXPECT_EQ(second["routeModel"], nullptr);
  EXPECT_EQ(second["fallbackModel"], nullptr);
  // The default is true, so false here can only come from the first update.
  EXPECT_EQ(second["bypassGuard"], false);
  EXPECT_EQ(second["cacheEnabled"], true);
  EXPECT_EQ(stored_section()["apiKey"], kSecret);

  // A blank key removes the stored one.
  auto third = view(R"({"enabled":true,"apiKey":"   "})");
  EXPECT_EQ(third["hasOwnKey"], false);
  // The raw section is checked because the field has to be gone, not stored as an empty text.
  EXPECT_FALSE(stored_section().contains("apiKey"));
}

TEST_F(IntakeCommands, TheKeyNeverReachesAReplyOrTheLog) {
  std::string replies =
      answer("set_intake_settings",
             fmt::format(R"({{"update":{{"enabled":true,"apiKey":"{}"}}}})", kSecret));
  replies += answer("get_intake_settings");
  // The comma after the key makes the file invalid while the key is still in it. The next two
  // calls therefore meet a parse failure right beside the key, and the refusal must give its
  // reason without quoting the file.
  write_file(home_ / "settings.json", fmt::format(R"({{"intake":{{"apiKey":"{}",}}}})", kSecret));
  replies += answer("get_intake_settings");
  replies += refusal("set_intake_settings", R"({"update":{"enabled":true}})");
  EXPECT_EQ(replies.find(kSecret), std::string::npos) << replies;
  EXPECT_EQ(quorvel::testing::log_text().find(kSecret), std::string::npos);
}

TEST_F(IntakeCommands, AFirstUpdateWritesTheWholeSectionAndTheSameUpdateAgainWritesNothing) {
  write_file(home_ / "settings.json", R"({"keepAwake":true})");
  view(R"({"enabled":true})");
  // The update named only "enabled", but the model and both switches are stored with their
  // defaults. Texts that were not set are left out, not written as null.
  EXPECT_EQ(
      stored_section(),
      Json::parse(R"({"enabled":true,"model":"juvo","bypassGuard":true,"cacheEnabled":true})"));
  // A compact hand-written copy of what is stored shows whether it is rewritten.
  const std::string compact =
      R"({"keepAwake":true,"intake":{"enabled":true,"model":"juvo","bypassGuard":true,"cacheEnabled":true}})";
  write_file(home_ / "settings.json", compact);
  view(R"({"enabled":true})");
  // The bytes are compared because a parsed comparison would also pass after a rewrite in another
  // layout.
  EXPECT_EQ(read_file(home_ / "settings.json"), compact);
}

TEST_F(IntakeCommands, TurningTheClassifierOrItsCacheOffStopsTheDecisionCache) {
  // The fields are state, hits, misses and error, so this is an unavailable cache with 4 hits and
  // 9 misses.
  cache_->status = {"unavailable", 4, 9, "cache file locked"};
  auto on = view(R"({"enabled":true})");
  EXPECT_EQ(cache_->stops, 0);
  EXPECT_EQ(
      on["cache"],
      Json::parse(R"({"state":"unavailable","hits":4,"misses":9,"error":"cache file locked"})"));

  auto off = view(R"({"enabled":true,"cacheEnabled":false})");
  EXPECT_EQ(cache_->stops, 1);
  // The reply already shows the idle state and no error, so its snapshot is taken after the stop.
  EXPECT_EQ(off["cache"], Json::parse(R"({"state":"idle","hits":4,"misses":9,"error":null})"));
  // Stored "cacheEnabled" false stays false, and stops the cache again without a write.
  const std::string stored = read_file(home_ / "settings.json");
  view(R"({"enabled":true})");
  // This update does not mention "cacheEnabled". The stop follows from the merged section, where
  // the stored false still holds, and not from the update's own fields.
  EXPECT_EQ(cache_->stops, 2);
  EXPECT_EQ(read_file(home_ / "settings.json"), stored);

  view(R"({"enabled":false,"cacheEnabled":true})");
  // Either switch is enough: here the cache is turned back on, but the classifier is off.
  EXPECT_EQ(cache_->stops, 3);
}

TEST_F(IntakeCommands, AFailedWriteIsShownAloneAndStopsNothing) {
  std::string text;
  {
    // The limit lives in its own block so that it ends before the checks below run.
    quorvel::testing::TinyFileSizeLimit limit;
    text = refusal("set_intake_settings", R"({"update":{"enabled":false}})");
  }
  EXPECT_EQ(text, "could not write settings file");
  EXPECT_FALSE(fs::exists(home_ / "settings.json"));
  // Turning the classifier off would stop the cache if the write succeeded. A count of 0 shows
  // that the stop comes only after a successful write.
  EXPECT_EQ(cache_->stops, 0);
}

TEST_F(IntakeCommands, RefusalsChangeNothingAndStopNothing) {
  // The repeated "enabled" makes the file unreadable; the last value does not simply win. Reading
  // a damaged file shows the defaults, but an update must refuse, or it would replace content it
  // could not read.
  const std::string unreadable = R"({"intake":{"enabled":true,"enabled":false}})";
  write_file(home_ / "settings.json", unreadable);
  auto text = refusal("set_intake_settings", R"({"update":{"enabled":false}})");
  EXPECT_TRUE(text.starts_with((home_ / "settings.json").string() +
                               " was left as it is, because it could not be read ("))
      << text;
  EXPECT_TRUE(text.ends_with("). Fix or move the file, then try again.")) << text;
  EXPECT_EQ(read_file(home_ / "settings.json"), unreadable);
  EXPECT_EQ(cache_->stops, 0);

  // The cases below start without a file, so its absence at the end proves that no refused update
  // created one.
  fs::remove(home_ / "settings.json");
  struct Case {
    const char* update;
    const char* expected;  // a part of the refusal
  };
  const Case cases[] = {
      {R"({"apiKey":"k"})", "missing field `enabled`"},
      {R"({"enabled":null})", "invalid args `update` for command `set_intake_settings`"},
      {R"({"enabled":true,"bypassGuard":"no"})", "invalid args `update`"},
      {R"([true])", "invalid args `update`"},
  };
  for (const auto& c : cases) {
    auto refused = refusal("set_intake_settings", fmt::format(R"({{"update":{}}})", c.update));
    EXPECT_NE(refused.find(c.expected), std::string::npos) << c.update << ": " << refused;
  }
  EXPECT_NE(refusal("set_intake_settings").find("missing required key update"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / "settings.json"));
  EXPECT_EQ(cache_->stops, 0);
}

TEST(IntakeUpdate, UnknownKeysAreIgnoredAndTextsTrimmedInTheUnicodeSense) {
  // The doubled backslashes leave the escapes to the JSON reader, which turns them into an em
  // space and a no-break space. Trimming only ASCII blanks would leave both around "a/b".
  auto update = json::read<IntakeSettingsUpdate>(
      "{\"enabled\":true,\"routeModel\":\"\\u2003a/b\\u00a0\",\"other\":1}");
  ASSERT_TRUE(update) << update.error().text();
  // With no stored section the fields missing from the update take their defaults, hence the guard
  // switch is true and the model "juvo".
  auto section = apply_intake_update(std::nullopt, *update);
  EXPECT_EQ(section.route_model, "a/b");
  EXPECT_TRUE(section.bypass_guard);
  EXPECT_EQ(section.model, "juvo");
}

}  // namespace
}  // namespace quorvel::settings

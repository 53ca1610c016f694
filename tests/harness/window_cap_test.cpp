// The context-window cap in `pi`'s model files: written above the cap, taken
// back only where still as written, and the record that remembers which.
#include "harness/window_cap.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using json = nlohmann::json;
using testing::TempDir;

class WindowCap : public ::testing::Test {
 protected:
  // apply_window_cap_if_changed remembers earlier work across calls, so that memory is cleared for
  // each test; otherwise one test's result could decide whether the step runs in the next.
  WindowCap() { reset_window_cap_stamp(); }
  // A missing or malformed file makes the parse throw, which fails the test.
  json read(std::string_view name) {
    return json::parse(testing::read_file(dir_ / std::string(name)));
  }
  void write(std::string_view name, const json& value) {
    testing::write_file(dir_ / std::string(name), value.dump());
  }
  TempDir dir_;
};

// Against the cap of 100,000 used below, only "big" qualifies: "small" sits exactly at the cap,
// "embed" is above it but is an embedding model, and the window of "text" is not a number.
const json kStore = {{"mock",
                      {{"models",
                        {{{"id", "big"}, {"contextWindow", 200'000}},
                         {{"id", "small"}, {"contextWindow", 100'000}},
                         {{"id", "embed"}, {"type", "embedding"}, {"contextWindow", 900'000}},
                         {{"id", "text"}, {"contextWindow", "lots"}}}}}}};

TEST_F(WindowCap, CapsWhatIsAboveItAndTakesBackOnlyItsOwnOverrides) {
  write(kModelsStoreFile, kStore);
  // The known windows are a second source beside the store: k1, at 150,000, is not in the store
  // file and is capped all the same.
  ASSERT_TRUE(apply_window_cap(dir_.path(), 100'000, {{"known", {{"k1", 150'000}}}}));
  EXPECT_EQ(read(kModelsFile), json::parse(R"({"providers":{
              "known":{"modelOverrides":{"k1":{"contextWindow":100000}}},
              "mock":{"modelOverrides":{"big":{"contextWindow":100000}}}}})"));
  // The record keeps the model's own window and the one written. The written value is what a later
  // run compares with the models file to tell its own override from one the user changed.
  EXPECT_EQ(read(kWindowCapRecordFile),
            json::parse(R"({"known":{"k1":{"own":150000,"window":100000}},
                            "mock":{"big":{"own":200000,"window":100000}}})"));
  EXPECT_TRUE(testing::read_file(dir_ / std::string(kWindowCapRecordFile)).ends_with("}\n"));

  // The user changed one override; the cap is turned off.
  auto models = read(kModelsFile);
  // 120,000 no longer matches the recorded 100,000, so this override now counts as the user's.
  models["providers"]["known"]["modelOverrides"]["k1"]["contextWindow"] = 120'000;
  // An unrelated member shows that clearing the override leaves the rest of the provider in place.
  models["providers"]["mock"]["note"] = "kept";
  write(kModelsFile, models);
  // Without a cap, the override of "big" still equals its recorded 100,000 and is removed together
  // with the modelOverrides object it leaves empty. The changed k1 stays, but its entry leaves the
  // record too, so a later run makes no claim on it.
  ASSERT_TRUE(apply_window_cap(dir_.path(), std::nullopt, {}));
  EXPECT_EQ(read(kModelsFile), json::parse(R"({"providers":{
              "known":{"modelOverrides":{"k1":{"contextWindow":120000}}},
              "mock":{"note":"kept"}}})"));
  EXPECT_EQ(read(kWindowCapRecordFile), json::object());
}

TEST_F(WindowCap, LeavesTheUsersOwnOverrideAndWindowsAtTheCap) {
  write(kModelsStoreFile, kStore);
  write(
      kModelsFile,
      json::parse(R"({"providers":{"mock":{"modelOverrides":{"big":{"contextWindow":150000}}}}})"));
  // The user's 150,000 is above the cap and still wins. As nothing was written for any model, no
  // record file is created.
  ASSERT_TRUE(apply_window_cap(dir_.path(), 100'000, {}));
  EXPECT_EQ(read(kModelsFile)["providers"]["mock"]["modelOverrides"]["big"]["contextWindow"],
            150'000);
  EXPECT_FALSE(std::filesystem::exists(dir_ / std::string(kWindowCapRecordFile)));

  TempDir other;
  testing::write_file(other / std::string(kModelsFile), R"({"x":1})");
  // A window equal to the cap is not above it, so no override appears. The models file still gains
  // an empty providers object, and its unrelated member "x" survives.
  testing::write_file(other / std::string(kModelsStoreFile),
                      R"({"p":{"models":[{"id":"m","contextWindow":100000}]}})");
  ASSERT_TRUE(apply_window_cap(other.path(), 100'000, {}));
  EXPECT_EQ(json::parse(testing::read_file(other / std::string(kModelsFile))),
            json::parse(R"({"providers":{},"x":1})"));
}

TEST_F(WindowCap, UnusableFilesChangeNothingAndAreTriedAgain) {
  struct Case {
    const char* name;
    std::string store;
    std::string models;
    std::string record;
    // Compared as the end of the message, which leaves the text before it open.
    std::string error_ends;
  };
  const Case cases[] = {
      {"store being rewritten", " ", "", "",
       "is empty, as it is while pi rewrites it, so nothing was changed"},
      {"store not json", "{", "", "", "does not parse"},
      {"store an array", "[]", "", "", "is not in the shape pi writes, so nothing was changed"},
      {"models providers not an object", kStore.dump(), R"({"providers":[]})", "",
       "is not in the shape pi reads, so it was left as it is"},
      // A null is no object where one is needed, not a missing member.
      {"models providers null", kStore.dump(), R"({"providers":null})", "",
       "is not in the shape pi reads, so it was left as it is"},
      {"a provider null", kStore.dump(), R"({"providers":{"mock":null}})", "",
       "is not in the shape pi reads, so it was left as it is"},
      {"model overrides null", kStore.dump(), R"({"providers":{"mock":{"modelOverrides":null}}})",
       "", "is not in the shape pi reads, so it was left as it is"},
      {"an override null", kStore.dump(),
       R"({"providers":{"mock":{"modelOverrides":{"big":null}}}})", "",
       "is not in the shape pi reads, so it was left as it is"},
      {"record of another shape", kStore.dump(), "", R"({"mock":{"big":{"window":1}}})",
       "is not the record quorvel keeps"},
      {"record with a fraction", kStore.dump(), "", R"({"mock":{"big":[1.5,2]}})",
       "is not the record quorvel keeps"},
      {"record with a window given twice", kStore.dump(), "",
       R"({"mock":{"big":{"window":1,"own":2,"window":3}}})", "is not the record quorvel keeps"},
      {"record not json", kStore.dump(), "", R"({"mock":)", "does not parse"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps files of one case from reaching the next. Empty models
    // or record text means that the file is absent, while the store is written in every case.
    TempDir dir;
    testing::write_file(dir / std::string(kModelsStoreFile), c.store);
    if (!c.models.empty()) testing::write_file(dir / std::string(kModelsFile), c.models);
    if (!c.record.empty()) testing::write_file(dir / std::string(kWindowCapRecordFile), c.record);
    auto applied = apply_window_cap_if_changed(dir.path(), {100'000, nullptr});
    ASSERT_FALSE(applied) << c.name;
    EXPECT_TRUE(applied.error().text().ends_with(c.error_ends))
        << c.name << ": " << applied.error().text();
    // True on both sides or false on both: a failed step must neither create a models file nor
    // remove the one it was given.
    EXPECT_EQ(c.models.empty(), !std::filesystem::exists(dir / std::string(kModelsFile))) << c.name;
    // Compared as text, not as parsed JSON, so even a rewrite with the same content would fail.
    if (!c.models.empty()) {
      EXPECT_EQ(testing::read_file(dir / std::string(kModelsFile)), c.models) << c.name;
    }
  }

  // After a failure the next preparation runs the step again.
  testing::write_file(dir_ / std::string(kModelsStoreFile), " ");
  ASSERT_FALSE(apply_window_cap_if_changed(dir_.path(), {100'000, nullptr}));
  write(kModelsStoreFile, kStore);
  ASSERT_TRUE(apply_window_cap_if_changed(dir_.path(), {100'000, nullptr}));
  // The recorded window proves that the second call did the work and did not merely report
  // success.
  EXPECT_EQ(read(kWindowCapRecordFile)["mock"]["big"]["own"], 200'000);
}

TEST_F(WindowCap, TheFingerprintFollowsTheCapTheKnownWindowsAndTheFiles) {
  // Taken while the directory holds no files, so writing the store further down turns a missing
  // file into a present one, and that alone must change the fingerprint.
  auto base = window_cap_fingerprint(dir_.path(), 100'000, {});
  EXPECT_EQ(window_cap_fingerprint(dir_.path(), 100'000, {}), base);
  EXPECT_NE(window_cap_fingerprint(dir_.path(), 90'000, {}), base);
  EXPECT_NE(window_cap_fingerprint(dir_.path(), std::nullopt, {}), base);
  EXPECT_NE(window_cap_fingerprint(dir_.path(), 100'000, {{"p", {{"m", 1}}}}), base);
  write(kModelsStoreFile, kStore);
  EXPECT_NE(window_cap_fingerprint(dir_.path(), 100'000, {}), base);
  // A missing file has a stamp of its own instead of an error, so its absence can be compared like
  // any other state.
  EXPECT_EQ(file_stamp(dir_ / "missing"), "NotFound");
}

TEST(KnownWindows, LeaveOutCustomProvidersAndRowsWithoutAWindow) {
  settings::Model a;
  a.provider = "cat";
  a.arg = "m1";
  a.context_window = 300'000;
  // The copy differs from the first model in its provider alone, so being listed as custom is the
  // one reason for leaving it out.
  settings::Model b = a;
  b.provider = "mine";
  settings::Model c = a;
  // A separate arg gives this model a row of its own; with "m1" its absence from the result could
  // not be told apart from the first model's entry.
  c.arg = "m2";
  c.context_window.reset();
  settings::ProvidersMap custom;
  // An empty provider is enough, as the key's presence in the map is what marks it as custom.
  custom["mine"] = settings::Provider{};
  EXPECT_EQ(known_context_windows({a, b, c}, custom), (WindowMap{{"cat", {{"m1", 300'000}}}}));
}

}  // namespace
}  // namespace quorvel::harness

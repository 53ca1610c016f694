// "settings.json": the strict reader and its faults, the canonical writer,
// the forgiving reader's fallback, and changes through change_settings.
#include "settings/app_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_home.h"
#include "testing/temp_dir.h"

namespace quorvel::settings {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::fresh_home;
using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

// The record that kFullText spells out. The two have to change together, since the tests compare
// them in both directions.
AppSettings full_settings() {
  AppSettings s;
  s.analytics_enabled = false;
  // Of the two empty optionals here, one is written as null and the other has no line in the text
  // at all.
  s.transcription = {"base.en", std::nullopt, false, std::nullopt};
  // Unsorted and with a duplicate, to show that the list is kept exactly as given.
  s.hidden_providers = {"zeta", "alpha", "zeta"};
  s.worktree = {false, 0, 7};
  s.workflow_checks = {true, false};
  s.git = {true};
  // 65535 is the highest port that fits in 16 bits. One more is refused by the reader, as a case
  // further down shows.
  s.sandbox = {65535, 1, 2, 3};
  s.fresh_context_windows = false;
  // The largest unsigned 64-bit number. It would not survive a detour through a signed integer or
  // a double.
  s.context_window_cap = 18446744073709551615ull;
  s.cloud_sandbox_default = true;
  s.keep_awake = false;
  s.delegation = Delegation::kWhenHelpful;
  // The members not set here keep their defaults, which is why the text shows "enabled" and
  // "bypassGuard" as true.
  IntakeSettings intake;
  intake.api_key = "sk-intake";
  intake.route_model = "a/b";
  intake.cache_enabled = false;
  s.intake = intake;
  // Added in the order zeta, Alpha and with b before a. The text has Alpha first, since capitals
  // sort before small letters, and a before b, so nested keys are sorted as well.
  s.extra["zeta"] = nlohmann::ordered_json::parse(R"({"b": [1, 2.5], "a": null})");
  s.extra["Alpha"] = true;
  return s;
}

// Compared byte for byte: two spaces of indentation, the known members in a fixed order, the
// unknown keys after them, and no line break at the end.
constexpr const char* kFullText = R"({
  "analyticsEnabled": false,
  "transcription": {
    "model": "base.en",
    "device": null,
    "muteWhileRecording": false
  },
  "hiddenProviders": [
    "zeta",
    "alpha",
    "zeta"
  ],
  "worktree": {
    "autoCleanup": false,
    "maxWorktrees": 0,
    "maxTotalGb": 7
  },
  "workflowChecks": {
    "projectChecks": true,
    "deepChecks": false
  },
  "git": {
    "deleteRemoteBranchAfterMerge": true
  },
  "sandbox": {
    "previewPort": 65535,
    "idleStopMinutes": 1,
    "stoppedRetentionDays": 2,
    "finishedRetentionDays": 3
  },
  "freshContextWindows": false,
  "contextWindowCap": 18446744073709551615,
  "cloudSandboxDefault": true,
  "keepAwake": false,
  "delegation": "whenHelpful",
  "intake": {
    "enabled": true,
    "apiKey": "sk-intake",
    "routeModel": "a/b",
    "bypassGuard": true,
    "cacheEnabled": false
  },
  "Alpha": true,
  "zeta": {
    "a": null,
    "b": [
      1,
      2.5
    ]
  }
})";

// Optional members at the top level, such as keepAwake, are left out while unset. The model and
// device of the transcription are written as null instead.
constexpr const char* kDefaultsText = R"({
  "analyticsEnabled": true,
  "transcription": {
    "model": null,
    "device": null,
    "muteWhileRecording": true
  },
  "hiddenProviders": [],
  "worktree": {
    "autoCleanup": true,
    "maxWorktrees": 25,
    "maxTotalGb": 50
  },
  "workflowChecks": {
    "projectChecks": true,
    "deepChecks": true
  },
  "git": {
    "deleteRemoteBranchAfterMerge": false
  },
  "sandbox": {
    "previewPort": 3000,
    "idleStopMinutes": 10,
    "stoppedRetentionDays": 30,
    "finishedRetentionDays": 7
  }
})";

TEST(SettingsFile, WritesTheCanonicalFormAndReadsItBack) {
  EXPECT_EQ(settings_text(full_settings()), kFullText);
  // Reading the text back gives an equal record, so a save followed by a load loses nothing,
  // neither the duplicate provider nor the unknown keys.
  auto back = parse_settings(kFullText);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, full_settings());
  EXPECT_FALSE(settings_differ(*back, full_settings()));
  EXPECT_EQ(settings_text(AppSettings{}), kDefaultsText);

  TempDir dir;
  ASSERT_TRUE(save_settings(dir.path(), full_settings()));
  EXPECT_EQ(read_file(dir / "settings.json"), kFullText);
  // Only the owner may read or write the file, which can hold an API key, as it does here.
  EXPECT_EQ(quorvel::testing::file_mode(dir / "settings.json"), 0600u);
  auto loaded = load_settings(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, full_settings());
}

TEST(SettingsFile, MissingOrBlankFileReadsAsTheDefaults) {
  // The first entry means that no file is written at all, which is a different path from an empty
  // file.
  const std::optional<std::string> contents[] = {
      std::nullopt, "", " \n\t\r ", "\xE3\x80\x80\n",  // U+3000 is Unicode white space
  };
  for (const auto& content : contents) {
    TempDir dir;
    if (content) write_file(dir / "settings.json", *content);
    auto loaded = load_settings(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_EQ(*loaded, AppSettings{}) << content.value_or("(missing)");
  }
}

TEST(SettingsFile, UnreadableFilesNameTheirFault) {
  struct Case {
    const char* content;
    const char* error;
  };
  // Columns count from 1 and point at the start of the offending token. In the sandbox case with
  // 65536 the number begins at column 29. A repeated key is reported at its second appearance,
  // before its value is looked at: the second deleteRemoteBranchAfterMerge has the wrong type, but
  // the fault named is the duplicate.
  const Case cases[] = {
      {R"({"keepAwake": true, "keepAwake": false})",
       "could not parse settings file: duplicate field `keepAwake` at line 1 column 21"},
      {"[]",
       "could not parse settings file: invalid type: sequence, expected struct AppSettings "
       "at line 1 column 1"},
      {"{} {}", "could not parse settings file: trailing characters at line 1 column 4"},
      {R"({"transcription": null})",
       "could not parse settings file: invalid type: null, expected struct "
       "TranscriptionSettings at line 1 column 19"},
      {R"({"git": null})",
       "could not parse settings file: invalid type: null, expected struct GitSettings at "
       "line 1 column 9"},
      {R"({"git": [true]})",
       "could not parse settings file: invalid type: sequence, expected struct GitSettings at "
       "line 1 column 9"},
      {R"({"hiddenProviders": null})",
       "could not parse settings file: invalid type: null, expected a sequence at line 1 "
       "column 21"},
      {R"({"sandbox": {"previewPort": 65536}})",
       "could not parse settings file: invalid value: integer, expected u16 at line 1 column "
       "29"},
      {R"({"worktree": {"maxWorktrees": -1}})",
       "could not parse settings file: invalid value: integer, expected u32 at line 1 column "
       "31"},
      {R"({"sandbox": {"idleStopMinutes": 1.5}})",
       "could not parse settings file: invalid type: floating point, expected u32 at line 1 "
       "column 33"},
      {R"({"git": {"deleteRemoteBranchAfterMerge": true, "deleteRemoteBranchAfterMerge": 1}})",
       "could not parse settings file: duplicate field `deleteRemoteBranchAfterMerge` at line "
       "1 column 48"},
      {"{\"device\": \"caf\xC3\"}",
       "could not open settings file: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "settings.json", c.content);
    auto loaded = load_settings(dir.path());
    ASSERT_FALSE(loaded) << c.content;
    // The whole chain is compared, so both the outer sentence and the position are part of what
    // callers can rely on. Bytes that are not UTF-8 fail under "could not open", before any
    // parsing.
    EXPECT_EQ(loaded.error().chain(), c.error) << c.content;
  }

  TempDir dir;
  // Something exists under the name but cannot be read as a file. That is an error and must not be
  // taken for a missing file, which would give the defaults.
  fs::create_directory(dir / "settings.json");
  auto loaded = load_settings(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().chain(), "could not open settings file: Is a directory (os error 21)");
}

TEST(SettingsFile, LenientAndKeptValues) {
  // Uses EXPECT because an ASSERT returns nothing and cannot stand in a lambda that returns a
  // value. After a failure it goes on with the defaults.
  auto read = [](const char* text) {
    auto settings = parse_settings(text);
    EXPECT_TRUE(settings) << text << ": " << settings.error().chain();
    return settings.value_or(AppSettings{});
  };
  // The member is an optional, so this checks that null leaves it unset, not that it reads as
  // false.
  EXPECT_FALSE(read(R"({"keepAwake": null, "contextWindowCap": null})").keep_awake);
  // An unknown word, a number, a list and null all leave the delegation unset. The unusable value
  // is not kept either, since the text written afterwards is that of the defaults.
  for (const char* other : {R"("sometimes")", "5", R"(["onRequest"])", "null"}) {
    AppSettings s = read((std::string(R"({"delegation": )") + other + "}").c_str());
    EXPECT_FALSE(s.delegation) << other;
    EXPECT_EQ(settings_text(s), kDefaultsText) << other;
  }
  // A service address of another type is set aside with a warning; the
  // rest of the file stands.
  fresh_home();
  for (const char* key : {"cloudSandboxUrl", "teamServiceUrl", "analyticsUrl", "updateFeedUrl"}) {
    AppSettings s =
        read((std::string(R"({"keepAwake": true, ")") + key + R"(": {"url": 1}})").c_str());
    EXPECT_TRUE(s.keep_awake) << key;
    EXPECT_FALSE(s.cloud_sandbox_url || s.team_service_url || s.analytics_url || s.update_feed_url)
        << key;
    EXPECT_NE(quorvel::testing::log_text().find(
                  std::string("[qib_lib::settings][WARN] [settings] ") + key +
                  " is ignored: invalid type: map, expected a string"),
              std::string::npos)
        << key;
  }
  EXPECT_EQ(read(R"({"teamServiceUrl": "https://t.example"})").team_service_url,
            "https://t.example");
  // Null is accepted here and means no intake, while null for a section such as "git" is refused.
  // An empty object is different again: the intake exists, with its defaults.
  EXPECT_FALSE(read(R"({"intake": null})").intake);
  AppSettings empty_intake = read(R"({"intake": {}})");
  ASSERT_TRUE(empty_intake.intake);
  EXPECT_EQ(*empty_intake.intake, IntakeSettings{});
  // The unset key and route model have no line here, unlike the null members of the transcription.
  EXPECT_NE(settings_text(empty_intake).find(R"(  "intake": {
    "enabled": true,
    "bypassGuard": true,
    "cacheEnabled": true
  }
})"),
            std::string::npos);

  // Unknown keys: kept at the top level, dropped inside a section; the
  // retired switch goes.
  AppSettings odd = read(R"({"sandbox": {"previewPort": 65535, "shape": 1},
      "zz": {"k": [1]}, "contextWindowsEnabled": false, "aa": "x"})");
  EXPECT_EQ(odd.sandbox.preview_port, 65535);
  // The two are "zz" and "aa". The retired switch is not counted among the unknown keys, so it
  // cannot come back on the next write.
  ASSERT_EQ(odd.extra.size(), 2u);
  const std::string written = settings_text(odd);
  EXPECT_EQ(written.find("shape"), std::string::npos);
  EXPECT_EQ(written.find("contextWindowsEnabled"), std::string::npos);
  // "aa" was read after "zz" but is written before it, and both follow the last known section.
  EXPECT_NE(written.find(R"(  },
  "aa": "x",
  "zz": {
    "k": [
      1
    ]
  }
})"),
            std::string::npos);
}

TEST(SettingsFile, ForgivingReaderLogsAndFallsBack) {
  const auto& home = fresh_home();
  // A missing file gives the defaults. The fallback checked below is only for a file that exists
  // and cannot be read.
  EXPECT_EQ(read_app_settings(), AppSettings{});
  write_file(home / "settings.json", R"({"keepAwake": true, "keepAwake": false})");
  AppSettings fallback = read_app_settings();
  // The fallback is not the same as the defaults: it has analytics off, while the defaults have
  // them on. A damaged file therefore does not switch analytics on for someone who had turned them
  // off.
  EXPECT_EQ(fallback, fallback_settings());
  EXPECT_FALSE(fallback.analytics_enabled);
  EXPECT_EQ(fallback.keep_awake, false);
  EXPECT_EQ(fallback.delegation, Delegation::kOnRequest);
  EXPECT_NE(quorvel::testing::log_text().find(
                "[qib_lib::settings][ERROR] [settings read err] could not parse settings file: "
                "duplicate field `keepAwake` at line 1 column 21"),
            std::string::npos);
}

// A settings text past what the reader accepts is never written: the file
// keeps its bytes and the next read still works.
TEST(SettingsFile, ATextItsReaderWouldRefuseIsNeverWritten) {
  quorvel::testing::TempDir dir;
  AppSettings small;
  small.keep_awake = true;
  ASSERT_TRUE(save_settings(dir.path(), small));
  const std::string before = read_file(dir / "settings.json");
  AppSettings huge = small;
  // 64 << 20 is 67108864 bytes, exactly 64 MiB. The value alone fills the limit, and its quotes,
  // its key and the other members take the text past it.
  huge.extra["kept"] = std::string(64u << 20, 'x');
  auto refused = save_settings(dir.path(), huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            (dir / "settings.json").string() +
                " would be larger than 64 MiB, more than a state file may hold, so it was left "
                "as it is.");
  // The size has to be checked before the file is touched. Otherwise the refusal would come with
  // the old settings already lost.
  EXPECT_EQ(read_file(dir / "settings.json"), before);
  auto loaded = load_settings(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->keep_awake, true);
}

TEST(ChangeSettings, WritesOnlyWhenTheRecordChanges) {
  const auto& home = fresh_home();
  const fs::path file = home / "settings.json";
  // The default value of a member that is always written: nothing differs.
  ASSERT_TRUE(change_settings([](AppSettings& s) { s.transcription.mute_while_recording = true; }));
  // With nothing changed, not even a first file with the defaults is created.
  EXPECT_FALSE(fs::exists(file));

  // An optional value set to what a reader would assume still differs.
  ASSERT_TRUE(change_settings([](AppSettings& s) { s.keep_awake = true; }));
  // Carried through the rest of the test and extended with each change, so it always describes the
  // file expected next.
  AppSettings expected;
  expected.keep_awake = true;
  EXPECT_EQ(read_file(file), settings_text(expected));

  // The same value again: neither the bytes nor the modification time move,
  // even in a layout the writer would not produce.
  write_file(file, R"({"keepAwake":true,   "zz": 1})");
  // A day in the past, so that any rewrite would show in the time, however coarse the clock of the
  // file system is.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(file, old_time);
  ASSERT_TRUE(change_settings([](AppSettings& s) { s.keep_awake = true; }));
  EXPECT_EQ(read_file(file), R"({"keepAwake":true,   "zz": 1})");
  EXPECT_EQ(fs::last_write_time(file), old_time);

  // A real change rewrites the whole file canonically and keeps unknown keys.
  ASSERT_TRUE(
      change_settings([](AppSettings& s) { s.git.delete_remote_branch_after_merge = true; }));
  expected.git.delete_remote_branch_after_merge = true;
  // This key came from the text written by hand above. The change never touched it, so it has to
  // survive the rewrite.
  expected.extra["zz"] = 1;
  EXPECT_EQ(read_file(file), settings_text(expected));
}

TEST(ChangeSettings, RefusesAnUnreadableFileAndLeavesItAsItIs) {
  const auto& home = fresh_home();
  const fs::path file = home / "settings.json";
  const std::string damaged = "{\"keepAwake\": true, \"keepAwake\": false}\n";
  write_file(file, damaged);
  // Shows whether the change function was called. It must not be, since it would work on a record
  // that does not reflect the file.
  bool ran = false;
  auto changed = change_settings([&](AppSettings& s) {
    ran = true;
    s.keep_awake = false;
  });
  ASSERT_FALSE(changed);
  // The fault from the reader is placed inside a sentence that names the file and says what to do,
  // so the cause is not lost.
  EXPECT_EQ(changed.error().chain(),
            file.string() +
                " was left as it is, because it could not be read (could not parse settings "
                "file: duplicate field `keepAwake` at line 1 column 21). Fix or move the file, "
                "then try again.");
  EXPECT_FALSE(ran);
  EXPECT_EQ(read_file(file), damaged);

  // The lock was given back: once the file is mended, changes go through.
  fs::remove(file);
  EXPECT_TRUE(change_settings([](AppSettings& s) { s.keep_awake = false; }));
}

TEST(ChangeSettings, AFailedWriteIsReportedWithItsCause) {
  TempDir dir;
  // The missing directory reads as a missing file, so the change itself runs on the defaults and
  // the failure comes only with the write. The directory is not created.
  auto changed =
      change_settings_in(dir / "missing", [](AppSettings& s) { s.analytics_enabled = false; });
  ASSERT_FALSE(changed);
  // text() gives the outer sentence alone, and the reason from the system is found in chain().
  EXPECT_EQ(changed.error().text(), "could not write settings file");
  EXPECT_NE(changed.error().chain().find("No such file or directory"), std::string::npos);
}

TEST(ChangeSettings, ConcurrentChangesAreSerialisedAndNoneIsLost) {
  fresh_home();
  constexpr int kWriters = 24;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value, because the loop moves on while the threads run.
    writers.emplace_back([i] {
      EXPECT_TRUE(change_settings(
          [i](AppSettings& s) { s.hidden_providers.push_back("p" + std::to_string(i)); }));
    });
  }
  // All writers have to be finished before the file is read, or the last entries could be missing.
  for (auto& writer : writers) writer.join();
  // Each change reads the file, adds one entry and writes it back. If two of them overlapped, one
  // entry would overwrite the other and fewer than 24 would be left.
  std::vector<std::string> stored = read_app_settings().hidden_providers;
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kWriters; ++i) expected.push_back("p" + std::to_string(i));
  // The order in which the threads get their turn is not fixed, so both lists are sorted. They
  // sort as text, with p10 before p2, which does no harm as long as both are treated alike.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);
}

}  // namespace
}  // namespace quorvel::settings

/*
 * Exercises the log that keeps unparseable lines: how a raw line is shortened, what one record
 * looks like, and how full files move through numbered generations. Most tests seed files in a
 * temporary directory, record or rotate through a ParseFailureLog, and then compare the bytes left
 * on disk. Rotation while recording and rotation at start-up differ: the first drops a record when
 * there is no free generation, the second sends old generations to the Trash. The application log
 * lives in the same temporary directory and has to be flushed before it is read.
 */
#include "events/parse_failure_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/log.h"
#include "testing/temp_dir.h"

namespace quorvel::events {
namespace {

namespace fs = std::filesystem;

TEST(ParseFailureRaw, LongLinesAreCutAtACharacterBoundary) {
  const std::string ascii(16'385, 'a');
  // "é" is two bytes; placed so that it spans byte 16,384.
  const std::string spanning = std::string(16'383, 'a') + "\xC3\xA9" + "bc";
  struct Case {
    std::string raw;
    std::string kept;
  };
  // The limit is 16,384 bytes. One byte over leaves "1 more". The spanning line has 16,383 + 2 + 2
  // = 16,387 bytes; a cut at 16,384 would split the two-byte character, so it moves back to 16,383
  // and 4 bytes are reported.
  const Case cases[] = {
      {std::string(16'384, 'a'), std::string(16'384, 'a')},
      {ascii, std::string(16'384, 'a') + "\u2026 [1 more bytes not kept]"},
      {spanning, std::string(16'383, 'a') + "\u2026 [4 more bytes not kept]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shorten_raw_line(c.raw, kParseFailureMaxRawBytes), c.kept) << c.raw.size();
  }
}

class ParseFailureLogTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path(); }
  fs::path current() const { return dir() / "parse_failures.jsonl"; }
  // A higher number is an older generation: the current file becomes 1, and 1 becomes 2.
  fs::path generation(int n) const {
    return dir() / ("parse_failures." + std::to_string(n) + ".jsonl");
  }
  std::string app_log() const { return testing::read_file(dir() / "logs" / "quorvel.log"); }

  // Logging writes below the temporary directory, so it is started for each test and shut down in
  // TearDown, before temp_ is destroyed.
  void SetUp() override { ASSERT_TRUE(log::init_logging(dir() / "logs")); }
  void TearDown() override { log::shutdown(); }

  // Moves into a "Trash" folder of the temporary directory.
  TrashFunction trash_into_folder() {
    // The function keeps a pointer to the fixture, so a log built with it must not outlive the
    // test.
    return [this](const fs::path& path) -> Result<void> {
      fs::create_directories(dir() / "Trash");
      trashed_.push_back(path.filename().string());
      // One rotation can trash the same file name twice, so the running count is added to keep the
      // second from replacing the first. The name is recorded before the move, so the count starts
      // at 1: "parse_failures.2.jsonl1".
      fs::rename(path,
                 dir() / "Trash" / (path.filename().string() + std::to_string(trashed_.size())));
      return ok();
    };
  }

  // The clock is fixed so that a record can be compared byte for byte.
  ParseFailureLog make_log(TrashFunction trash) {
    return ParseFailureLog([this]() -> Result<fs::path> { return dir(); }, std::move(trash),
                           [] { return std::string("2026-01-02T03:04:05.678Z"); });
  }

  testing::TempDir temp_;
  std::vector<std::string> trashed_;
};

TEST_F(ParseFailureLogTest, RecordIsOnePrivateLineAndTheAppLogGetsOnlyAKibibyte) {
  auto failures = make_log(trash_into_folder());
  // The prefix is 8 bytes, so the raw line has 3,008: short enough to be kept whole in the failure
  // log, too long for the application log.
  const std::string raw = "{\"half\":" + std::string(3000, 'x');
  failures.record_parse_failure("s1", "parse", "EOF while parsing an object at line 1 column 3009",
                                raw);
  EXPECT_EQ(testing::read_file(current()),
            R"({"ts":"2026-01-02T03:04:05.678Z","sessionId":"s1","stage":"parse",)"
            R"("detail":"EOF while parsing an object at line 1 column 3009","raw":"{\"half\":)" +
                std::string(3000, 'x') + "\"}\n");
  struct stat info {};
  ASSERT_EQ(::stat(current().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  log::flush();
  std::string logged = app_log();
  EXPECT_NE(logged.find("[qib_lib::harness::pi][WARN] [pi parse err] EOF while parsing an object "
                        "at line 1 column 3009\n[parse err] raw line: {\"half\":"),
            std::string::npos)
      << logged;
  // A cut at 1,024 bytes keeps the 8-byte prefix and 1,016 x's, and 3,008 - 1,024 = 1,984 are left
  // over.
  EXPECT_NE(logged.find(std::string(1024 - 8, 'x') + "\u2026 [1984 more bytes not kept]"),
            std::string::npos);
  // A run of 1,024 x's would mean that the uncut line had also reached the application log.
  EXPECT_EQ(logged.find(std::string(1024, 'x')), std::string::npos);
}

TEST_F(ParseFailureLogTest, ARecordThatDoesNotFitRotatesTheGenerations) {
  // With its newline the file is 9 bytes short of the limit, less than any record needs, so the
  // next one forces a rotation.
  testing::write_file(current(), std::string(kParseFailureMaxFileBytes - 10, 'c') + "\n");
  testing::write_file(generation(1), "one\n");
  auto failures = make_log(trash_into_folder());
  failures.record_parse_failure("s1", "stray_response", "no caller waiting", "{}");
  EXPECT_EQ(testing::read_file(generation(2)), "one\n");
  // The unchanged size shows that the old file was moved whole, without the new record.
  EXPECT_EQ(testing::read_file(generation(1)).size(), kParseFailureMaxFileBytes - 9);
  std::string fresh = testing::read_file(current());
  EXPECT_TRUE(fresh.starts_with(R"({"ts":)")) << fresh;
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
  // Generation 2 was free, so the shift had nothing to push out.
  EXPECT_TRUE(trashed_.empty());
}

TEST_F(ParseFailureLogTest, AnOversizedRecordIsStillWrittenToAnEmptyFile) {
  auto failures = make_log(trash_into_folder());
  // The detail alone exceeds the limit, so no rotation could make this record fit. With nothing in
  // the current file it is written anyway, and no generation is made.
  const std::string detail(kParseFailureMaxFileBytes + 100, 'd');
  failures.record_parse_failure("s1", "parse", detail, "x");
  EXPECT_GT(testing::read_file(current()).size(), kParseFailureMaxFileBytes);
  EXPECT_FALSE(fs::exists(generation(1)));
}

TEST_F(ParseFailureLogTest, AMissingFirstGenerationIsSkippedInTheShift) {
  testing::write_file(current(), "cur\n");
  // With generation 1 absent, only the current file has to move. The gap is neither an error nor
  // filled with an empty file, and generation 2 stays absent.
  auto rotated = rotate_parse_failure_logs(dir(), 2, false, trash_into_folder());
  ASSERT_TRUE(rotated) << rotated.error().text();
  EXPECT_EQ(*rotated, RotationOutcome::kRotated);
  EXPECT_EQ(testing::read_file(generation(1)), "cur\n");
  EXPECT_FALSE(fs::exists(generation(2)));
  EXPECT_FALSE(fs::exists(current()));
}

TEST_F(ParseFailureLogTest, WhenEveryGenerationIsFullRecordsThatDoNotFitAreDropped) {
  const std::string full = std::string(kParseFailureMaxFileBytes - 10, 'c') + "\n";
  testing::write_file(current(), full);
  testing::write_file(generation(1), "one\n");
  testing::write_file(generation(2), "two\n");
  auto failures = make_log(trash_into_folder());
  failures.record_parse_failure("s1", "unknown_line", "unmodelled type `x`", "{\"type\":\"x\"}");
  // The second record is dropped like the first, but must not repeat the warning.
  failures.record_parse_failure("s1", "unknown_line", "unmodelled type `y`", "{\"type\":\"y\"}");
  EXPECT_EQ(testing::read_file(current()), full);
  EXPECT_EQ(testing::read_file(generation(1)), "one\n");
  EXPECT_EQ(testing::read_file(generation(2)), "two\n");
  log::flush();
  std::string logged = app_log();
  const std::string warning =
      "[parse failures] every log generation is full; later records are dropped until the next "
      "launch";
  ASSERT_NE(logged.find(warning), std::string::npos) << logged;
  // The first and last match are at the same place, so the warning was logged once.
  EXPECT_EQ(logged.find(warning), logged.rfind(warning));

  // A small record still fits and is written.
  testing::write_file(current(), "small\n");
  // Both generations are still occupied, which matters only to a record that needs a rotation;
  // this one fits behind the 6 bytes already there.
  auto reopened = make_log(trash_into_folder());
  reopened.record_parse_failure("s1", "parse", "not JSON", "x");
  EXPECT_TRUE(testing::read_file(current()).starts_with("small\n{\"ts\""));
}

TEST_F(ParseFailureLogTest, StartUpRotatesAFullLogAndTrashesTheOldestGeneration) {
  // A file of exactly the limit already counts as full at start-up.
  testing::write_file(current(), std::string(kParseFailureMaxFileBytes, 'c'));
  testing::write_file(generation(1), "one\n");
  testing::write_file(generation(2), "two\n");
  auto failures = make_log(trash_into_folder());
  ASSERT_TRUE(failures.rotate_at_start());
  // The old oldest went first, then the shifted first generation.
  EXPECT_EQ(trashed_,
            (std::vector<std::string>{"parse_failures.2.jsonl", "parse_failures.2.jsonl"}));
  // The suffixes give the order. "two" leaves generation 2 first, "one" is shifted into its place
  // and then trashed under the same name, so only generation 1 is left, holding the former current
  // file.
  EXPECT_EQ(testing::read_file(dir() / "Trash" / "parse_failures.2.jsonl1"), "two\n");
  EXPECT_EQ(testing::read_file(dir() / "Trash" / "parse_failures.2.jsonl2"), "one\n");
  EXPECT_EQ(testing::read_file(generation(1)).size(), kParseFailureMaxFileBytes);
  EXPECT_FALSE(fs::exists(current()));
}

TEST_F(ParseFailureLogTest, StartUpReportsATrashFailureAndShiftsNothing) {
  testing::write_file(current(), std::string(kParseFailureMaxFileBytes, 'c'));
  testing::write_file(generation(2), "two\n");
  // Trashing comes before any rename, so when it fails every file is still under its own name and
  // nothing has been overwritten.
  auto failures = make_log([](const fs::path&) -> Result<void> {
    return fail("Trash did not move the requested item");
  });
  auto done = failures.rotate_at_start();
  ASSERT_FALSE(done);
  // The chain puts the context first and the cause after a colon.
  EXPECT_EQ(done.error().chain(),
            "could not move the oldest parse failure log to Trash: Trash did not move the "
            "requested item");
  EXPECT_TRUE(fs::exists(current()));
  EXPECT_EQ(testing::read_file(generation(2)), "two\n");
  log::flush();
  // The failure is both returned to the caller and logged.
  EXPECT_NE(app_log().find("[housekeeping] parse failure log rotation: could not move"),
            std::string::npos);
}

// A log that cannot be looked at is not an empty one: it stays, and so does
// the oldest generation, and the warning is housekeeping's.
TEST_F(ParseFailureLogTest, StartUpLeavesALogWhoseSizeCannotBeRead) {
  // The relative target names the link itself, so following it fails even for root, whom
  // permission bits would not stop.
  fs::create_symlink(current().filename(), current());  // a loop
  testing::write_file(generation(2), "two\n");
  auto failures = make_log(trash_into_folder());
  auto done = failures.rotate_at_start();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "could not read the size of the parse failure log");
  // The size is read before anything is trashed; otherwise "two" would be gone although no
  // rotation took place.
  EXPECT_TRUE(trashed_.empty());
  EXPECT_EQ(testing::read_file(generation(2)), "two\n");
  log::flush();
  EXPECT_NE(app_log().find("[qib_lib::housekeeping][WARN] [housekeeping] parse failure log "
                           "rotation: could not read the size"),
            std::string::npos)
      << app_log();
}

TEST_F(ParseFailureLogTest, AnUnresolvableDirectoryDropsTheRecordWithAnError) {
  ParseFailureLog failures(
      []() -> Result<fs::path> { return fail("could not resolve the app data directory"); },
      trash_into_folder(), [] { return std::string("t"); });
  // The caller gets no error to act on here: the failure shows up in the application log, at ERROR
  // level.
  failures.record_parse_failure("s1", "parse", "not JSON", "x");
  log::flush();
  EXPECT_NE(app_log().find("[qib_lib::harness::pi][ERROR] [pi parse-failure write err] could not "
                           "resolve the app data directory"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::events

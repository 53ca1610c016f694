// Thumbnails of stored pictures on real files: which pictures get one and
// its size, the cache and its freshness, the refusals of paths that are not
// a session's own pictures, and the bounded background queue.
#include "thumbnails/thumbnails.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "attachments/picture_codec.h"
#include "attachments/test_pictures.h"
#include "testing/temp_dir.h"
#include "thumbnails/thumbnail_jobs.h"

namespace quorvel::thumbnails {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::picture;
using quorvel::testing::read_file;
using quorvel::testing::write_file;

class ThumbnailTest : public ::testing::Test {
 protected:
  // Stores the bytes as session/name under the attachments folder. The parent is taken from the
  // whole path, so a name with a slash in it, such as "thumbnails/x.png.640.png", gets its inner
  // folder too.
  fs::path put(const std::string& session, const std::string& name, const std::string& bytes) {
    auto path = attachments_ / session / name;
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
    return path;
  }
  // A failed probe is recorded and answers a default size, so the caller's own checks still run
  // instead of reading a value that is not there.
  attachments::PictureSize size_of(const fs::path& path) {
    auto size = attachments::probe_picture_file(path);
    EXPECT_TRUE(size) << size.error().chain();
    return size ? *size : attachments::PictureSize{};
  }
  fs::path thumbnails_of(const std::string& session) {
    return attachments_ / session / "thumbnails";
  }
  // Expects a refusal and returns its whole error chain. A thumbnail made by mistake is recorded
  // as a failure and gives an empty text, which matches none of the expected messages.
  std::string failure(const fs::path& path) {
    auto made = make_thumbnail(attachments_, path);
    EXPECT_FALSE(made) << made->string();
    return made ? "" : made.error().chain();
  }

  // Declared before attachments_, whose initializer uses it. The attachments folder is only named
  // here; put() or the test creates it.
  quorvel::testing::TempDir dir_;
  fs::path attachments_ = dir_ / "attachments";
};

TEST_F(ThumbnailTest, LargePicturesGetAThumbnailWithinSixHundredFortyPixels) {
  struct Case {
    int width, height;
    const char* suffix;
    // The longer side becomes 640 and the other shrinks by the same factor. 1000 x 10 gives 6.4,
    // so 6; 641 x 2000 gives 205.12, so 205; 10000 x 1 would give 0.064 and is held at 1.
    std::uint32_t thumb_width, thumb_height;
  } cases[] = {
      {4000, 3000, ".png", 640, 480},
      {1000, 10, ".jpg", 640, 6},
      {10000, 1, ".png", 640, 1},
      {641, 2000, ".tif", 205, 640},
  };
  for (const auto& c : cases) {
    auto name = fmt::format("shot-{}x{}{}", c.width, c.height, c.suffix);
    SCOPED_TRACE(name);
    auto path = put("task-1", name, picture(c.width, c.height, c.suffix));
    auto made = make_thumbnail(attachments_, path);
    ASSERT_TRUE(made) << made.error().chain();
    // The suffix goes after the full file name, extension included: shot-1000x10.jpg becomes
    // shot-1000x10.jpg.640.png. The expected folder is made canonical because the answer is.
    EXPECT_EQ(*made, fs::canonical(thumbnails_of("task-1")) / (name + ".640.png"));
    // The first bytes of a PNG file, expected for the JPEG and TIFF sources as well.
    EXPECT_TRUE(read_file(*made).starts_with("\x89PNG"));
    auto size = size_of(*made);
    EXPECT_EQ(size.width, c.thumb_width);
    EXPECT_EQ(size.height, c.thumb_height);
    EXPECT_FALSE(fs::exists(thumbnails_of("task-1") / (name + ".640.partial")));
    // As private as the picture it shows.
    EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(fs::status(thumbnails_of("task-1")).permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(ThumbnailTest, APictureWithinSixHundredFortyPixelsIsShownAsItIs) {
  // 640 x 640 sits exactly on the limit, which still counts as within it.
  for (auto [width, height] : {std::pair{500, 300}, std::pair{640, 640}}) {
    auto path = put("task-1", fmt::format("small-{}.jpg", width), picture(width, height, ".jpg"));
    // Reached through a link, it still answers its own canonical path.
    fs::create_symlink(dir_.path(), dir_ / fmt::format("via-{}", width));
    // The link stands for the whole temporary folder, so this path does not begin with
    // attachments_ as text. It is accepted only if links are resolved before the two are compared.
    auto made = make_thumbnail(attachments_, dir_ / fmt::format("via-{}", width) / "attachments" /
                                                 "task-1" / path.filename());
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_EQ(*made, fs::canonical(path));
  }
  // Showing the picture itself must not even create the thumbnails folder.
  EXPECT_FALSE(fs::exists(thumbnails_of("task-1")));
}

TEST_F(ThumbnailTest, AFreshThumbnailIsServedAsItIsAndANewerPictureRebuildsIt) {
  auto path = put("task-1", "big.png", picture(1600, 800));
  auto made = make_thumbnail(attachments_, path);
  ASSERT_TRUE(made) << made.error().chain();
  // A served thumbnail is not decoded or written again: a marked one stays.
  write_file(*made, "marked");
  auto again = make_thumbnail(attachments_, path);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(read_file(*made), "marked");

  // The picture changed after the thumbnail was made.
  auto later = fs::last_write_time(*made) + std::chrono::seconds(5);
  // Five whole seconds ahead, so the comparison does not depend on how finely the file system
  // keeps times.
  fs::last_write_time(path, later);
  auto rebuilt = make_thumbnail(attachments_, path);
  ASSERT_TRUE(rebuilt) << rebuilt.error().chain();
  // A right size also shows that the file was written again, since the text "marked" cannot be
  // probed as a picture.
  EXPECT_EQ(size_of(*rebuilt).width, 640u);
  EXPECT_EQ(size_of(*rebuilt).height, 320u);
}

TEST_F(ThumbnailTest, APictureTurnedByItsOrientationTagStandsUpright) {
  // Stored 1200 x 800 with the tag "turn a quarter": shown 800 x 1200.
  auto path = put("task-1", "phone.jpg", picture(1200, 800, ".jpg", false, 6));
  auto made = make_thumbnail(attachments_, path);
  ASSERT_TRUE(made) << made.error().chain();
  auto size = size_of(*made);
  // The upright 800 x 1200 is scaled by 640/1200, and 426.67 rounds to 427. Ignoring the tag would
  // give 640 x 427 instead.
  EXPECT_EQ(size.width, 427u);
  EXPECT_EQ(size.height, 640u);
}

TEST_F(ThumbnailTest, OnlyPicturesDirectlyInASessionsOwnFolderAreThumbnailed) {
  // Larger than 640 on both sides, so no case can pass by taking the path for small pictures.
  const auto big = picture(900, 700);
  auto outside = dir_ / "elsewhere" / "a.png";
  fs::create_directories(outside.parent_path());
  write_file(outside, big);
  auto loose = attachments_ / "loose.png";
  fs::create_directories(attachments_);
  write_file(loose, big);
  auto inner = put("task-1", "thumbnails/x.png.640.png", big);
  // A link in a session's folder to a picture elsewhere is the picture elsewhere.
  fs::create_directories(attachments_ / "task-2");
  fs::create_symlink(outside, attachments_ / "task-2" / "linked.png");
  // Each row breaks one rule. The long identity is 129 bytes, one over the limit, and the byte
  // 0xff never occurs in valid UTF-8.
  struct Case {
    const char* name;
    fs::path path;
    std::string expected;
  } cases[] = {
      {"pasted", put("clipboard", "p.png", big), "pasted images are not thumbnailed"},
      {"outside", outside, "only archived attachments are thumbnailed"},
      {"link out", attachments_ / "task-2" / "linked.png",
       "only archived attachments are thumbnailed"},
      {"dot-dot out", attachments_ / "task-1" / ".." / ".." / "elsewhere" / "a.png",
       "only archived attachments are thumbnailed"},
      {"loose", loose, "only a session's own attachments are thumbnailed"},
      {"thumbnail", inner, "only a session's own attachments are thumbnailed"},
      {"space", put("task 3", "a.png", big), "Invalid task identity"},
      {"long id", put(std::string(129, 'a'), "a.png", big), "Invalid task identity"},
      {"bad UTF-8 session", put("task\xff", "a.png", big), "session is not UTF-8"},
      {"bad UTF-8 name", put("task-1", "a\xff.png", big), "file name is not UTF-8"},
      {"missing", attachments_ / "task-1" / "gone.png", "the picture is not on disk: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as a prefix, because the message for a missing picture goes on with a detail after
    // its colon. The second call to failure() runs only to print the text when the check fails.
    EXPECT_TRUE(failure(c.path).starts_with(c.expected)) << failure(c.path);
  }
  // A 128-byte identity is still one.
  EXPECT_TRUE(make_thumbnail(attachments_, put(std::string(128, 'a'), "a.png", big)));
}

TEST_F(ThumbnailTest, WhatIsNotAPngJpegOrTiffFileFails) {
  // The content decides, not the name: text called fake.png is refused by type. cut.png keeps its
  // first 60 bytes and with them the PNG signature, so it gets past that check and fails later,
  // when it is read.
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"fake.png", "this is only text", "the picture is not a PNG, JPEG or TIFF file"},
      {"anim.gif", picture(900, 700, ".gif"), "the picture is not a PNG, JPEG or TIFF file"},
      {"empty.png", "", "the picture is not a PNG, JPEG or TIFF file"},
      {"cut.png", picture(900, 700).substr(0, 60), "the picture could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(failure(put("task-1", c.name, c.bytes)).starts_with(c.expected))
        << failure(put("task-1", c.name, c.bytes));
  }
  // A folder named like a picture is no picture either.
  fs::create_directories(attachments_ / "task-1" / "dir.png");
  EXPECT_EQ(failure(attachments_ / "task-1" / "dir.png"), "the picture is not a regular file");
  // None of the refusals above may leave a thumbnails folder behind.
  EXPECT_FALSE(fs::exists(thumbnails_of("task-1")));
}

TEST_F(ThumbnailTest, AMissingAttachmentsDirectoryFailsWithTheSystemsReason) {
  // put() is not used here, since it would create the attachments folder whose absence is being
  // tested.
  auto path = dir_ / "a.png";
  write_file(path, picture(900, 700));
  EXPECT_EQ(failure(path), "no attachments directory: No such file or directory (os error 2)");
}

TEST_F(ThumbnailTest, JobsForOnePictureAtOnceAllAnswerTheThumbnailAndLeaveNoPartialFile) {
  auto path = put("task-1", "big.png", picture(3000, 2000, ".png", true));
  std::vector<std::future<Result<fs::path>>> calls;
  // std::launch::async gives each call a thread of its own. The default policy may defer a call
  // until get(), which would run them one after another.
  for (int i = 0; i < 4; ++i)
    calls.push_back(
        std::async(std::launch::async, [&] { return make_thumbnail(attachments_, path); }));
  for (auto& call : calls) {
    auto made = call.get();
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_EQ(made->filename(), "big.png.640.png");
  }
  // Counting the folder's entries catches a leftover partial file under any name.
  EXPECT_EQ(std::distance(fs::directory_iterator(thumbnails_of("task-1")), {}), 1);
  EXPECT_EQ(size_of(thumbnails_of("task-1") / "big.png.640.png").width, 640u);
}

TEST(ThumbnailJobs, TheQueueIsBoundedAndAStopDropsWhatWaitsAndWaitsForWhatRuns) {
  std::atomic<bool> first_started = false, first_ended = false, stopping = false;
  std::mutex mutex;
  std::vector<std::string> ran;
  ThumbnailJobsOptions options;
  // One worker makes the order certain: while the first picture runs, later ones can only wait.
  options.threads = 1;
  options.queue_limit = 2;
  // Stands in for making the thumbnail. It runs on the worker's thread, hence the mutex around the
  // list and the atomic flags.
  options.run = [&](const fs::path& picture) {
    {
      std::lock_guard lock(mutex);
      ran.push_back(picture.string());
    }
    if (picture == "/a/1.png") {
      first_started = true;
      // A slow picture, running until the queue is filled, and a while
      // longer: the stop has to wait for it.
      (void)quorvel::testing::wait_until([&] { return stopping.load(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      first_ended = true;
    }
  };
  // Declared after the flags, the mutex and the list that the job uses by reference, so it is
  // destroyed before them.
  ThumbnailJobs jobs(std::move(options));
  ASSERT_TRUE(jobs.queue("/a/1.png"));
  // The worker must have taken the first picture before more are queued. Otherwise it could still
  // fill one of the two waiting places, and the third picture would be refused.
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return first_started.load(); }));
  EXPECT_TRUE(jobs.queue("/a/2.png"));
  EXPECT_FALSE(jobs.queue("/a/2.png"));  // already waiting
  EXPECT_TRUE(jobs.queue("/a/3.png"));
  EXPECT_FALSE(jobs.queue("/a/4.png"));  // the queue is full
  // Lets the first job out of its wait. Its 300 ms of sleep then leave time for stop() to be
  // called while it is still running.
  stopping = true;
  // The count is of the waiting pictures that were dropped, 2.png and 3.png.
  EXPECT_EQ(jobs.stop(), 2u);
  // Set as the job's last step, so it holds here only if stop() waited for the job to end.
  EXPECT_TRUE(first_ended);
  EXPECT_FALSE(jobs.queue("/a/5.png"));
  // Read without the lock because the worker has finished. The dropped pictures must not appear.
  EXPECT_EQ(ran, std::vector<std::string>{"/a/1.png"});
}

TEST(ThumbnailJobs, QueuedPicturesGetTheirThumbnailsInTheAttachmentsDirectory) {
  quorvel::testing::TempDir dir;
  auto attachments = dir / "attachments";
  auto big = attachments / "task-1" / "big.png";
  fs::create_directories(big.parent_path());
  write_file(big, picture(1280, 960));
  ThumbnailJobsOptions options;
  // With no run function given, the queue does its normal work and asks this one for the folder.
  // It returns a Result, so finding the folder may also fail.
  options.attachments_dir = [&]() -> Result<fs::path> { return attachments; };
  ThumbnailJobs jobs(std::move(options));
  ASSERT_TRUE(jobs.queue(big));
  // A refused picture is only logged.
  ASSERT_TRUE(jobs.queue(dir / "elsewhere.png"));
  auto thumbnail = attachments / "task-1" / "thumbnails" / "big.png.640.png";
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return fs::exists(thumbnail); }));
  // Ends the work on the folder before TempDir removes it.
  jobs.stop();
}

}  // namespace
}  // namespace quorvel::thumbnails

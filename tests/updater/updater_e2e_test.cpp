// The update flow through the dispatched application: `check_update` asks
// the fake feed, downloads and proves the release and reports it;
// `install_update` installs it beside the running release and relaunches.
#include <gtest/gtest.h>

#include <thread>

#include "app/launch_tasks.h"
#include "base/app_data_dir.h"
#include "release_fixture.h"
#include "testing/dispatched_app.h"
#include "updater/app_update.h"
#include "updater/commands.h"
#include "updater/updater_error.h"

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::call_command;

// One step above the 1.0.20 that `current` points at before an install. The announced version and
// the signed "version:" text are both built from this constant, so they agree.
constexpr std::string_view kNewVersion = "1.0.21";

// The application `f` is built with the fixture's members, before `SetUp` writes the settings and
// the feed's routes. Commands therefore meet a feed that was set up after the updater was
// installed, and a test may change routes or settings between two commands.
class UpdaterE2eTest : public testing::InstalledReleaseTest {
 protected:
  UpdaterE2eTest() : InstalledReleaseTest(kNewVersion) {}

  void SetUp() override {
    settings_file = *app_data_dir() / "settings.json";
    testing::write_file(settings_file,
                        json{{"updateFeedUrl", feed.base() + "/releases/quorvel/"}}.dump());
    serve(archive, signer.sign(archive, "version:" + std::string(kNewVersion)));
  }
  // One test deletes the settings file itself; `fs::remove` on a path that is already gone just
  // returns false.
  void TearDown() override { fs::remove(settings_file); }

  // The signature is passed apart from the file, so a test can pair changed bytes with a signature
  // made for the untouched archive.
  void serve(const fs::path& file, const std::string& signature) {
    serve_answer({{"file", file.string()}, {"chunk", 512}}, signature);
  }
  // The feed announces the release, whose archive the feed answers with `answer`.
  void serve_answer(const json& answer, const std::string& signature) {
    // The settings' feed address ends in a slash and the channel `stable` becomes `stable.json`
    // below it. No other channel has a route. A later call with another answer changes what the
    // next check downloads.
    feed.set_routes({{"/releases/quorvel/stable.json",
                      {{"json",
                        {{"version", kNewVersion},
                         {"notes", "Sessions open faster."},
                         {"platforms",
                          {{"linux-x86_64",
                            {{"url", feed.base() + "/a.tar.gz"}, {"signature", signature}}}}}}}}},
                     {"/a.tar.gz", answer}});
  }

  fs::path update_folder() const { return *f->app->paths().cache_dir() / kPendingUpdateFolder; }
  // The files downloads are streaming into, in the update folder.
  std::vector<fs::path> spool_files() const {
    // Before a first download the folder may not exist, and `directory_iterator` throws on a
    // missing path, hence the check. The "download-" prefix tells streaming files from the pending
    // file, which lies in the same folder.
    std::vector<fs::path> found;
    if (fs::exists(update_folder()))
      for (const auto& entry : fs::directory_iterator(update_folder()))
        if (entry.path().filename().string().starts_with("download-")) found.push_back(entry);
    return found;
  }

  // Keeps the order in which the application recorded the events; the tests read the front as the
  // start of a download and the back as its outcome.
  std::vector<json> statuses() const {
    std::vector<json> out;
    for (const auto& [name, payload] : f->app->events())
      if (name == kUpdateStatusEvent) out.push_back(payload);
    return out;
  }

  fs::path settings_file;
  std::vector<fs::path> relaunched;
  // Declared last so that it is destroyed first: its hooks hold `this` and write to `relaunched`,
  // which has to outlive the application.
  std::unique_ptr<testing::DispatchedApp> f =
      std::make_unique<testing::DispatchedApp>(json::array(), [this](shell::NullApp& app) {
        // `requireSignedVersion` goes with the "version:" text that each `signer.sign` call here
        // passes along with the archive.
        auto section =
            nlohmann::ordered_json{{"pubkey", signer.pubkey()}, {"requireSignedVersion", true}};
        // A failed ASSERT returns from this lambda only, not from the test, so the two steps below
        // are then skipped while the test itself goes on.
        ASSERT_TRUE(install_updater(app, section));
        // Has to follow `install_updater`, which puts the `UpdaterState` in place. The feed's own
        // CA file lets the updater accept the fake feed's certificate.
        app.state<UpdaterState>()->trust_file = feed.ca_file();
        app.manage(new_pending_update(InstallHooks{
            [this]() -> Result<fs::path> { return executable; },
            [this](shell::App&, const fs::path& program) { relaunched.push_back(program); }}));
      });
};

TEST_F(UpdaterE2eTest, ChecksDownloadsInstallsAndRelaunches) {
  auto checked = call_command(*f, "check_update", {{"channel", "stable"}});
  ASSERT_TRUE(checked.ok) << checked.text;
  EXPECT_EQ(checked.text, "true");
  ASSERT_TRUE(testing::wait_for_event(*f->app, kUpdateStatusEvent, "state", "ready"));
  auto seen = statuses();
  // Three is the least a full download gives: the opening status without a percent, one with a
  // number, and `ready`.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(),
            (json{{"state", "downloading"}, {"version", kNewVersion}, {"percent", nullptr}}));
  EXPECT_EQ(
      seen.back(),
      (json{{"state", "ready"}, {"version", kNewVersion}, {"notes", "Sessions open faster."}}));
  int last = -1;
  // Skips the first status, whose percent is null and would make `get<int>()` throw, and the last,
  // which has no percent. Starting `last` at -1 admits 0; the strict comparison forbids repeating
  // a percent.
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_GT(seen[i]["percent"].get<int>(), last);
    last = seen[i]["percent"].get<int>();
  }
  EXPECT_EQ(last, 100);

  auto installed = call_command(*f, "install_update", json::object());
  ASSERT_TRUE(installed.ok) << installed.text;
  // The relaunch path runs through the `current` link, not through a version's folder, so it
  // reaches the new release only because the link has been switched.
  EXPECT_EQ(relaunched, std::vector<fs::path>{root / "current/bin/quorvel"});
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / std::string(kNewVersion));
  EXPECT_TRUE(fs::exists(executable));  // until the new release has started

  // The first install used up the pending update, so a second call finds nothing to install.
  auto again = call_command(*f, "install_update", json::object());
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, "no update has been downloaded");
}

TEST_F(UpdaterE2eTest, ATamperedArchiveIsNeitherKeptNorInstalled) {
  auto bytes = testing::read_file(archive);
  // Signed before the bytes change, so the signature is genuine but belongs to other content.
  auto signature = signer.sign(archive, "version:" + std::string(kNewVersion));
  // Flips a single bit and keeps the size, so a comparison of lengths could not notice the change.
  bytes[bytes.size() / 3] ^= 0x20;
  auto tampered = dir / "tampered.tar.gz";
  testing::write_file(tampered, bytes);
  serve(tampered, signature);

  auto checked = call_command(*f, "check_update", {{"channel", "stable"}});
  EXPECT_FALSE(checked.ok);
  EXPECT_EQ(checked.text, kVerificationFailedText);
  // Any number of progress statuses may have been sent, but never `ready`.
  for (const auto& status : statuses()) EXPECT_EQ(status["state"], "downloading");
  auto installed = call_command(*f, "install_update", json::object());
  EXPECT_EQ(installed.text, "no update has been downloaded");
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/1.0.20"));
  EXPECT_TRUE(relaunched.empty());
  EXPECT_TRUE(spool_files().empty()) << "the refused download is removed";
}

TEST_F(UpdaterE2eTest, TheArchiveStreamsToDiskAndReplacesThePendingFileOnceProved) {
  ASSERT_TRUE(call_command(*f, "check_update", {{"channel", "stable"}}).ok);
  const std::string earlier = testing::read_file(update_folder() / kPendingUpdateFile);
  // The feed holds the archive after 128 bytes until the test lets it go.
  serve_answer({{"file", archive.string()}, {"chunk", 64}, {"holdAfter", 128}, {"holdUntil", "go"}},
               signer.sign(archive, "version:" + std::string(kNewVersion)));
  // `invoke` hands back a future, where `call_command` waits for the answer; the test needs to act
  // while the download is held.
  auto check = f->app->invoke("check_update", json{{"channel", "stable"}});
  std::optional<fs::path> spool;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !spool && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Only a size of exactly 128, two chunks of 64, counts as found, so a file seen after the
    // first chunk is passed over until the next poll.
    for (const auto& file : spool_files())
      if (fs::file_size(file) == 128) spool = file;
  }
  ASSERT_TRUE(spool) << "the first 128 bytes are on disk while the rest is awaited";
  // The pending file stays whole and readable while its successor is still arriving.
  EXPECT_EQ(testing::read_file(update_folder() / kPendingUpdateFile), earlier);

  // Housekeeping removes what a killed download left, never the running one,
  // however long either has been quiet.
  const fs::path left = update_folder() / "download-Ab12Cd";
  testing::write_file(left, std::string(4096, 'x'));
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  fs::last_write_time(left, long_ago);
  // Both files are now equally old and share the prefix, so age and name cannot be what spares the
  // running download.
  fs::last_write_time(*spool, long_ago);
  app::AreaServices().run_housekeeping(*f->app);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(spool_files(), std::vector<fs::path>{*spool});

  // Creating this file is what `holdUntil` waits for; it has to come before `check.get()`, which
  // blocks until the command has answered.
  testing::write_file(feed.ca_file().parent_path() / "go", "");
  auto answered = check.get();
  ASSERT_TRUE(answered.ok) << answered.text;
  EXPECT_EQ(testing::read_file(update_folder() / kPendingUpdateFile), testing::read_file(archive));
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(UpdaterE2eTest, AnArchiveAnnouncedAboveTheLimitIsRefusedUnread) {
  // The header claims 3,000,000,000 bytes, above 1024 MiB (1,073,741,824), while the body has 14.
  // The refusal can therefore come only from the announced length.
  serve_answer({{"body", "only the start"},
                {"noLength", true},
                {"headers", {{"Content-Length", "3000000000"}}}},
               signer.sign(archive, "version:" + std::string(kNewVersion)));
  auto checked = call_command(*f, "check_update", {{"channel", "stable"}});
  EXPECT_FALSE(checked.ok);
  EXPECT_EQ(checked.text, "The update archive is larger than the 1024 MiB allowed.");
  const std::vector<json> only_the_start = {
      {{"state", "downloading"}, {"version", kNewVersion}, {"percent", nullptr}}};
  EXPECT_EQ(statuses(), only_the_start);
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(UpdaterE2eTest, AnArchiveChangedOnDiskIsRefused) {
  ASSERT_TRUE(call_command(*f, "check_update", {{"channel", "stable"}}).ok);
  auto pending = f->app->state<PendingUpdate>();
  // The path is copied out and the temporary lock ends with this statement, so it is not held
  // while `install_update` runs.
  fs::path file = (*pending->slot.lock())->path;
  testing::write_file(file, "something else");
  auto installed = call_command(*f, "install_update", json::object());
  EXPECT_EQ(installed.text, "the downloaded update changed on disk; check for updates again");
  // The refusal also drops the pending update, so only a new check can bring one back.
  EXPECT_EQ(call_command(*f, "install_update", json::object()).text,
            "no update has been downloaded");
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/1.0.20"));
}

TEST_F(UpdaterE2eTest, ChannelsAndRefusedFeedsAnswerTheirSentences) {
  // Nothing is published on the beta channel: the feed answers 404.
  auto beta = call_command(*f, "check_update", {{"channel", "beta"}});
  EXPECT_FALSE(beta.ok);
  EXPECT_EQ(beta.text, kNoValidReleaseText);
  auto nightly = call_command(*f, "check_update", {{"channel", "nightly"}});
  EXPECT_FALSE(nightly.ok);
  // An unknown channel fails while the arguments are read, unlike `beta`, which is a valid channel
  // without a release. Only the start of the sentence is compared.
  EXPECT_TRUE(nightly.text.starts_with("invalid args `channel` for command `check_update`"))
      << nightly.text;
  EXPECT_TRUE(statuses().empty());
  // Without a feed in the settings a development build asks nothing.
  fs::remove(settings_file);
  // Removing the file while the application runs changes the next answer. Having no feed is a
  // successful "false", not an error.
  auto unset = call_command(*f, "check_update", {{"channel", "stable"}});
  EXPECT_TRUE(unset.ok) << unset.text;
  EXPECT_EQ(unset.text, "false");
}

}  // namespace
}  // namespace quorvel::updater

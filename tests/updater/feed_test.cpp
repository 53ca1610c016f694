// The check and the download against the fake feed on loopback HTTPS.
#include <gtest/gtest.h>

#include "base/hash.h"
#include "release_fixture.h"
#include "updater/update_check.h"
#include "updater/update_download.h"
#include "updater/updater_error.h"

namespace quorvel::updater {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each test gets its own folder, signing key and feed. The helpers tie them together, so an
// updater built here accepts this signer's key and this feed's certificate authority.
class FeedTest : public ::testing::Test {
 protected:
  UpdaterBuilder builder(std::vector<std::string> endpoints, std::string_view current = "1.2.3") {
    UpdaterBuilder b;
    // Dereferenced unchecked, so `current` must be a version that parses.
    b.current_version = *read_release_version(current);
    b.config.pubkey = signer.pubkey();
    b.config.require_signed_version = true;
    b.endpoints = std::move(endpoints);
    b.trust_file = feed.ca_file();
    return b;
  }
  // Builds a new updater for each call, so nothing carries over between checks. A failed build is
  // returned like a failed check; tests tell them apart by the text.
  Result<std::optional<Update>> check(std::vector<std::string> endpoints,
                                      std::string_view current = "1.2.3") {
    auto updater = build_updater(builder(std::move(endpoints), current));
    if (!updater) return fail(updater.error());
    return check_for_update(*updater);
  }
  std::string url(std::string_view path) const { return feed.base() + std::string(path); }
  // The default signature is no real one, yet the check accepts it: signatures are verified at the
  // download, so check tests need not sign anything.
  json manifest(std::string_view version, std::string_view signature = "sig") const {
    return json{
        {"version", version},
        {"notes", "Faster sessions."},
        {"pub_date", "2026-12-01T10:00:00.250+02:00"},
        {"platforms", {{"linux-x86_64", {{"url", url("/a.tar.gz")}, {"signature", signature}}}}}};
  }

  testing::TempDir dir;
  testing::ReleaseSigner signer;
  testing::UpdateFeed feed;
};

TEST_F(FeedTest, FindsAnUpdateAndFillsThePlaceholders) {
  // The plus sign of "1.2.3+5" has to arrive as %2B; the route is listed under that form, so an
  // unescaped path would miss it.
  feed.set_routes({{"/update/linux/x86_64/1.2.3%2B5", {{"json", manifest("v1.3.0")}}}});
  auto found = check({url("/update/{{target}}/{{arch}}/{{current_version}}")}, "1.2.3+5");
  ASSERT_TRUE(found) << found.error().text();
  // The outer assertion covers errors, this one an empty answer, which would mean that no update
  // was found.
  ASSERT_TRUE(*found);
  // The leading "v" of the announced version is dropped, so later comparisons see a plain number.
  EXPECT_EQ((*found)->version, "1.3.0");
  EXPECT_EQ((*found)->current_version, "1.2.3+5");
  EXPECT_EQ((*found)->body, "Faster sessions.");
  EXPECT_EQ((*found)->download_url, url("/a.tar.gz"));
  auto requests = feed.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/json");
}

TEST_F(FeedTest, EndpointsAreAskedInTurn) {
  // One route for each kind of answer: an update, a refusal, no content, broken JSON, the current
  // version, an empty platform list and a manifest without a version.
  feed.set_routes({{"/ok.json", {{"json", manifest("1.3.0")}}},
                   {"/down.json", {{"status", 500}, {"body", "x"}}},
                   {"/none.json", {{"status", 204}}},
                   {"/garbage.json", {{"body", "not json"}}},
                   {"/old.json", {{"json", manifest("1.2.3")}}},
                   {"/empty.json",
                    {{"json", json{{"version", "1.3.0"},
                                   {"platforms", json::object()},
                                   {"url", url("/a")},
                                   {"signature", "s"}}}}},
                   {"/noversion.json", {{"json", json{{"url", url("/a")}, {"signature", "s"}}}}}});
  // Nothing is expected to listen on port 1, so the connection fails at once and not after a
  // timeout.
  const std::string unreachable = "https://127.0.0.1:1/x.json";
  // With both optionals empty, the check must succeed and find no update.
  struct Case {
    std::vector<std::string> endpoints;
    std::optional<std::string> version;  // the update found
    std::optional<std::string> error;
  };
  // A 500 or a manifest without a version passes the question on; a 204 ends it, or /ok.json would
  // have supplied 1.3.0. An empty platform list is still a list, so the top-level address beside
  // it is not used instead.
  const Case cases[] = {
      {{unreachable, url("/ok.json")}, "1.3.0", std::nullopt},
      {{url("/down.json"), url("/down.json")}, std::nullopt, std::string(kNoValidReleaseText)},
      {{url("/none.json"), url("/ok.json")}, std::nullopt, std::nullopt},
      {{url("/noversion.json"), url("/ok.json")}, "1.3.0", std::nullopt},
      {{url("/old.json")}, std::nullopt, std::nullopt},
      {{url("/empty.json")},
       std::nullopt,
       no_fallback_platform_error({"linux-x86_64-tar", "linux-x86_64"}).text()},
  };
  for (const auto& c : cases) {
    auto found = check(c.endpoints);
    if (c.error) {
      ASSERT_FALSE(found) << c.endpoints[0];
      EXPECT_EQ(found.error().text(), *c.error);
    } else {
      ASSERT_TRUE(found) << c.endpoints[0] << ": " << found.error().text();
      EXPECT_EQ(found->has_value(), c.version.has_value()) << c.endpoints[0];
      // Guards the dereference, as the expectation above reports a missing update but does not
      // stop the test.
      if (c.version && *found) {
        EXPECT_EQ((**found).version, *c.version);
      }
    }
  }
  // Invalid JSON ends the check at once: the second endpoint is not asked.
  auto before = feed.requests().size();
  EXPECT_FALSE(check({url("/garbage.json"), url("/ok.json")}));
  EXPECT_EQ(feed.requests().size(), before + 1);
  // So does a successful answer whose body breaks off; a refusal's broken
  // body is still a refusal, and the next endpoint is asked.
  feed.set_routes(
      {{"/ok.json", {{"json", manifest("1.3.0")}}},
       {"/cut.json", {{"json", manifest("1.3.0")}, {"cutAfter", 10}}},
       {"/cutdown.json", {{"status", 500}, {"body", std::string(100, 'x')}, {"cutAfter", 10}}}});
  // Counted afresh, because the feed keeps a running list and the checks above have added to it.
  before = feed.requests().size();
  auto cut = check({url("/cut.json"), url("/ok.json")});
  // The first ten bytes are not enough for a manifest, and the transfer error must be reported,
  // not a complaint about the JSON.
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().chain(), "error decoding response body: Transferred a partial file");
  EXPECT_EQ(feed.requests().size(), before + 1);
  auto after_refusal = check({url("/cutdown.json"), url("/ok.json")});
  ASSERT_TRUE(after_refusal) << after_refusal.error().chain();
  ASSERT_TRUE(*after_refusal);
  EXPECT_EQ((**after_refusal).version, "1.3.0");
  // The check's own time limit does not pass on to the download.
  auto limited = builder({url("/ok.json")});
  // Given to the updater only, to cap the check. Were it copied into the update, an archive that
  // takes longer than five seconds could not be fetched.
  limited.time_limit = 5s;
  auto updater = build_updater(std::move(limited));
  ASSERT_TRUE(updater);
  auto timed = check_for_update(*updater);
  ASSERT_TRUE(timed && *timed);
  EXPECT_EQ((**timed).time_limit, std::nullopt);
  // The remembered failure of an unreachable endpoint outlives a 404; it
  // names the server it could not reach, curl's words only as its cause.
  auto first_failure = check({unreachable, url("/missing.json")});
  ASSERT_FALSE(first_failure);
  EXPECT_EQ(first_failure.error().text(), unreachable_feed_text("127.0.0.1"));
  // Asserted before use, since an error may have no cause and the next line follows the pointer.
  ASSERT_NE(first_failure.error().cause(), nullptr);
  EXPECT_EQ(first_failure.error().cause()->text(), "Couldn't connect to server");
}

TEST_F(FeedTest, ManifestFieldsAreCheckedStrictly) {
  auto both = manifest("1.3.0");
  // "name" is read as another spelling of "version", so giving both counts as a duplicate even
  // when the values agree.
  both["name"] = "1.3.0";
  auto bad_date = manifest("1.3.0");
  // The words after a date must make it fail; they may not be ignored.
  bad_date["pub_date"] = "2026-12-01 10:00:00Z tomorrow";
  // Without "platforms" the manifest is read in its flat form, where the address is required at
  // the top level.
  json no_url = {{"version", "1.3.0"}, {"signature", "s"}};
  json entry_without_signature = {{"version", "1.3.0"},
                                  {"platforms", {{"linux-x86_64", {{"url", url("/a")}}}}}};
  // The top-level address and signature are read in the static form too.
  auto static_bad_url = manifest("1.3.0");
  static_bad_url["url"] = "not a url";
  auto static_bad_signature = manifest("1.3.0");
  // A wrong type is refused with the value that was found, here the integer 5, and is not turned
  // into text.
  static_bad_signature["signature"] = 5;
  json no_url_bad_signature = {{"version", "1.3.0"}, {"signature", true}};
  const std::pair<json, std::string> cases[] = {
      {static_bad_url, "The URL has no scheme"},
      {static_bad_signature, "invalid type: integer `5`, expected a string"},
      {no_url_bad_signature, "invalid type: boolean `true`, expected a string"},
      {both, "duplicate field `version`"},
      {bad_date, "invalid value for `pub_date`: input contains invalid characters"},
      {no_url, "the `url` field was not set on the updater response"},
      {entry_without_signature, "missing field `signature`"},
  };
  for (const auto& [body, expected] : cases) {
    // The route is set again in each round, so one address serves each body in turn.
    feed.set_routes({{"/m.json", {{"json", body}}}});
    auto found = check({url("/m.json")});
    ASSERT_FALSE(found) << body.dump();
    EXPECT_EQ(found.error().text(), expected);
  }
  // An oversized manifest is refused without reading it whole.
  feed.set_routes({{"/big.json", {{"body", std::string(kManifestLimit + 10, ' ')}}}});
  // The body is ten bytes over the limit; the kind of the error shows that its size was refused,
  // not its content.
  auto big = check({url("/big.json")});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ErrorKind::kRefused);
}

// Fills in update records by hand, so the download is tested without a check before it and can be
// given combinations that a check might not produce.
class DownloadTest : public FeedTest {
 protected:
  // `version` is the announced one, while `signature` carries the version that was signed. Tests
  // set them apart to provoke a mismatch.
  Update record(std::string_view path, std::string_view version, std::string signature) {
    Update update;
    update.version = std::string(version);
    update.download_url = url(path);
    update.signature = std::move(signature);
    update.config.pubkey = signer.pubkey();
    update.config.require_signed_version = true;
    update.trust_file = feed.ca_file();
    return update;
  }
  // Downloads into a fresh file under the test's folder.
  Result<std::string> download(const Update& update, const DownloadCallbacks& callbacks) {
    auto file = ArchiveFile::create_in(dir.path() / "spool");
    if (!file) return fail(file.error());
    auto downloaded = download_update_file(update, *file, callbacks);
    if (!downloaded) return fail(downloaded.error());
    // Read back from disk, so the size and hash that the download reports are compared with what
    // was really written.
    std::string bytes = testing::read_file(file->path());
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
    EXPECT_EQ(downloaded->size, bytes.size());
    EXPECT_EQ(downloaded->sha256, hash::sha256(bytes));
    return bytes;
  }
  // Initialised after the base class, whose `dir` it needs, so the archive is there before each
  // test body starts.
  std::filesystem::path archive = testing::make_release_archive(dir.path(), "1.3.0");
};

TEST_F(DownloadTest, DownloadsVerifiesAndReportsChunks) {
  // Small chunks make the server send the archive in pieces; the second route sends the same file
  // without announcing its length.
  feed.set_routes({{"/a.tar.gz", {{"file", archive.string()}, {"chunk", 100}}},
                   {"/nolength.tar.gz", {{"file", archive.string()}, {"noLength", true}}}});
  // The version is part of what is signed. The records require it, so it must match the announced
  // 1.3.0.
  auto signature = signer.sign(archive, "version:1.3.0");
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
  int finished = 0;
  DownloadCallbacks callbacks;
  callbacks.on_chunk = [&](std::size_t n, std::optional<std::uint64_t> length) {
    chunks.emplace_back(n, length);
  };
  callbacks.on_finish = [&] { ++finished; };
  auto bytes = download(record("/a.tar.gz", "1.3.0", signature), callbacks);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, testing::read_file(archive));
  EXPECT_EQ(finished, 1);
  ASSERT_FALSE(chunks.empty());
  // The second value is the announced length of the whole archive, not of the chunk, so progress
  // can be shown from the first call.
  EXPECT_EQ(chunks.front().second, bytes->size());
  auto requests = feed.requests();
  EXPECT_EQ(requests.back()["headers"]["Accept"], "application/octet-stream");

  // Emptied so that the loop below sees the second download alone, where the total is unknown and
  // must be reported as absent, not as zero.
  chunks.clear();
  ASSERT_TRUE(download(record("/nolength.tar.gz", "1.3.0", signature), callbacks));
  for (const auto& chunk : chunks) EXPECT_EQ(chunk.second, std::nullopt);
}

TEST_F(DownloadTest, RefusalsSayWhatWentWrong) {
  auto signature = signer.sign(archive, "version:1.3.0");
  auto tampered = dir / "tampered.tar.gz";
  auto bytes = testing::read_file(archive);
  // Flipping some bits of one byte keeps the length the same, so the signature is what must catch
  // the change.
  bytes[bytes.size() / 2] ^= 0x55;
  testing::write_file(tampered, bytes);
  // An older release, validly signed as 1.2.0, announced as 1.3.0.
  auto old_archive = testing::make_release_archive(dir.path(), "1.2.0");
  // This signature is valid for the old archive, so verification passes and just the signed
  // version gives the downgrade away.
  auto old_signature = signer.sign(old_archive, "version:1.2.0");
  feed.set_routes(
      {{"/a.tar.gz", {{"file", archive.string()}}},
       {"/tampered.tar.gz", {{"file", tampered.string()}}},
       {"/old.tar.gz", {{"file", old_archive.string()}}},
       {"/stall.tar.gz", {{"file", archive.string()}, {"chunk", 64}, {"stallAfter", 64}}}});
  int chunks = 0;
  DownloadCallbacks callbacks;
  callbacks.on_chunk = [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; };
  // Short enough to keep the test quick; the fraction also shows up in the expected message as 1.5
  // s.
  callbacks.silence_limit = 1500ms;
  struct Case {
    Update update;
    std::string error;
  };
  auto http_record = record("/a.tar.gz", "1.3.0", signature);
  // The scheme alone must lead to the refusal; the expected text speaks of the protocol and not of
  // a failed connection.
  http_record.download_url = "http://127.0.0.1:1/a.tar.gz";
  // The stalled route sends 64 bytes and then nothing, so it is the silence that ends it. The
  // tampered file is paired with the untouched archive's signature.
  const Case cases[] = {
      {record("/missing.tar.gz", "1.3.0", signature),
       "`Download request failed with status: 404 Not Found`"},
      {record("/tampered.tar.gz", "1.3.0", signature), std::string(kVerificationFailedText)},
      {record("/old.tar.gz", "1.3.0", old_signature),
       signed_version_mismatch_error("1.2.0", "1.3.0").text()},
      {record("/stall.tar.gz", "1.3.0", signature),
       "The update download stalled: nothing arrived for 1.5 s."},
      {http_record,
       "the update download URL http://127.0.0.1:1/a.tar.gz does not use the `https` protocol"},
  };
  for (const auto& c : cases) {
    chunks = 0;
    auto result = download(c.update, callbacks);
    ASSERT_FALSE(result) << c.update.download_url;
    EXPECT_EQ(result.error().text(), c.error);
  }
  // An answer announcing more than the limit is refused before any of it is kept.
  feed.set_routes({{"/huge.tar.gz",
                    {{"body", "only the start"},
                     {"noLength", true},
                     {"headers", {{"Content-Length", "3000000000"}}}}}});
  chunks = 0;
  auto huge = download(record("/huge.tar.gz", "1.3.0", signature), callbacks);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "The update archive is larger than the 1024 MiB allowed.");
  // 3,000,000,000 is above 1024 MiB (1,073,741,824 bytes), so the header alone decides and no
  // chunk is reported, though the real body is a few bytes long.
  EXPECT_EQ(chunks, 0);
  // A leading plus is accepted, but the whole text must be a number: "12a" is not cut down to 12,
  // and a negative length counts as none.
  EXPECT_EQ(read_content_length("+12"), 12u);
  EXPECT_EQ(read_content_length("12a"), std::nullopt);
  EXPECT_EQ(read_content_length("-1"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::updater

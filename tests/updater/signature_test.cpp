// The signature test against archives signed by Debian's minisign with a
// key made for the test.
#include "updater/signature.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "release_fixture.h"
#include "updater/updater_error.h"

namespace quorvel::updater {
namespace {

using testing::ReleaseSigner;
using testing::TempDir;

// Signing reads the archive from disk while verifying takes bytes from memory, so a test can alter
// the bytes and keep a signature made over the original. SetUp must write the file before anything
// is signed.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_file(archive_path, archive); }

  std::string sign(const std::string& comment, bool legacy = false) {
    return signer.sign(archive_path, comment, legacy);
  }
  Result<void> verify(const std::string& signature, std::string_view bytes,
                      std::string_view announced = "1.4.0", bool require = false) {
    // Unless a test says otherwise, 1.4.0 is announced and a signed version is not required.
    return verify_minisign(SignatureCheck{signer.pubkey(), signature, announced, require}, bytes);
  }

  TempDir dir;
  ReleaseSigner signer;
  std::string archive = std::string(4096, 'a') + "release bytes";
  std::filesystem::path archive_path = dir / "release.tar.gz";
};

TEST_F(SignatureTest, AcceptsPrehashedAndLegacySignaturesOverTheSameArchive) {
  // `true` in the second call asks for the legacy form, which signs the archive's bytes directly;
  // both forms must pass through the same check.
  EXPECT_TRUE(verify(sign("version:1.4.0"), archive));
  EXPECT_TRUE(verify(sign("version:1.4.0", true), archive));
}

TEST_F(SignatureTest, RefusesTamperedArchivesCommentsAndOtherKeys) {
  auto signature = sign("version:1.4.0\tfile:release.tar.gz");
  std::string changed = archive;
  // Flips the lowest bit of one byte, turning `a` into a backtick. The length stays the same, so
  // only the content can give the change away.
  changed[10] ^= 1;
  EXPECT_EQ(verify(signature, changed).error().text(), kVerificationFailedText);
  auto legacy = sign("version:1.4.0", true);
  EXPECT_EQ(verify(legacy, changed).error().text(), kVerificationFailedText);

  // One character of the trusted comment changed: the global signature fails.
  auto text = *hash::base64_decode(signature);
  auto at = text.find("version:1.4.0");
  // `version:` takes offsets 0 to 7 and `1.4.0` offsets 8 to 12, so this turns the comment into
  // 1.4.1. That same version is announced below, so the version comparison would pass and only the
  // signature over the comment can refuse it.
  text[at + 12] = '1';
  EXPECT_EQ(verify(hash::base64_encode(text), archive, "1.4.1").error().text(),
            kVerificationFailedText);

  // The archive is untouched and the signature valid for its own key, so a key mismatch is told
  // apart from a failed verification.
  ReleaseSigner other;
  EXPECT_EQ(verify(other.sign(archive_path, "version:1.4.0"), archive).error().text(),
            kOtherKeyText);
}

TEST_F(SignatureTest, EncodingFailuresHaveTheirSentences) {
  auto good = *hash::base64_decode(sign("version:1.4.0"));
  struct Case {
    std::string signature;
    std::string expected;
  };
  // Returns the first `keep` lines with their line ends, `at` moving just past each one. `good`
  // must have that many lines: a failed find gives npos, and adding 1 would wrap `at` to 0.
  auto lines = [&](std::size_t keep) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < keep; ++i) at = good.find('\n', at) + 1;
    return good.substr(0, at);
  };
  std::string bad_algorithm = good;
  // The second line's base64 starts with "RU" ("ED"); "Rk" is "F".
  bad_algorithm.replace(bad_algorithm.find('\n') + 1, 2, "Rk");
  // The third case swaps the trusted comment line for one with another prefix and keeps the real
  // last line, found by skipping the final line end. The short ones fail in base64 itself: `$` is
  // byte 36 at offset 3, and in `ab==` the `b` stands for 27, whose low four bits are set although
  // one byte leaves no room for them.
  const Case cases[] = {
      {"", std::string(kInvalidEncodingText)},
      {hash::base64_encode(lines(2)), std::string(kInvalidEncodingText)},
      {hash::base64_encode(lines(2) + "untrusted: x\n" +
                           good.substr(good.rfind('\n', good.size() - 2) + 1)),
       std::string(kInvalidEncodingText)},
      {hash::base64_encode(bad_algorithm), std::string(kUnsupportedAlgorithmText)},
      {"abc$", "Invalid symbol 36, offset 3."},
      {"abcde", "Invalid input length: 5"},
      {"abc", "Invalid padding"},
      {"ab==", "Invalid last symbol 98, offset 1."},
      {hash::base64_encode("\xff\xfe"),
       signature_not_utf8_error(hash::base64_encode("\xff\xfe")).text()},
  };
  for (const auto& c : cases) {
    auto result = verify(c.signature, archive);
    ASSERT_FALSE(result) << c.signature;
    EXPECT_EQ(result.error().text(), c.expected) << c.signature;
  }
  // A key of base64 bytes that are not UTF-8 names the key's text.
  auto not_text = hash::base64_encode("\xc3\x28 key");
  // 0xC3 opens a two-byte character that 0x28 cannot complete. The signature is a good one, so the
  // error can only come from the key.
  auto result =
      verify_minisign(SignatureCheck{not_text, sign("version:1.4.0"), "1.4.0", false}, archive);
  EXPECT_EQ(result.error().text(), signature_not_utf8_error(not_text).text());
}

TEST_F(SignatureTest, TheSignedVersionMustBeTheAnnouncedOne) {
  struct Case {
    std::string comment;
    std::string announced;
    bool require;
    std::optional<std::string> error;  // none: accepted
  };
  // Leading `v`s are ignored, and the first `version:` field counts: 1.4.0 followed by 2.0.0
  // passes. Build and pre-release parts must match too. `require` matters only when there is no
  // such field; a wrong or blank version is refused without it, and the message quotes the version
  // as signed, `v` included.
  const Case cases[] = {
      {"version:1.4.0", "1.4.0", true, std::nullopt},
      {"version:v1.4.0", "1.4.0", true, std::nullopt},
      {"version:vv1.4.0", "1.4.0", true, std::nullopt},
      {"file:a\tversion:1.4.0\tversion:2.0.0", "1.4.0", true, std::nullopt},
      {"version:1.4.0+build.7", "1.4.0", false,
       signed_version_mismatch_error("1.4.0+build.7", "1.4.0").text()},
      {"version:1.4.0-beta.1", "1.4.0-beta.2", false,
       signed_version_mismatch_error("1.4.0-beta.1", "1.4.0-beta.2").text()},
      {"version:1.4", "1.4.0", false, signed_version_mismatch_error("1.4", "1.4.0").text()},
      {"version:v1.3.9", "1.4.0", false, signed_version_mismatch_error("v1.3.9", "1.4.0").text()},
      {"version:", "1.4.0", false, signed_version_mismatch_error("", "1.4.0").text()},
      {"timestamp:1\tfile:a", "1.4.0", false, std::nullopt},
      {"timestamp:1\tfile:a", "1.4.0", true, std::string(kUnsignedVersionText)},
  };
  for (const auto& c : cases) {
    // Every case is freshly signed over the unchanged archive, so the version rule alone decides
    // the outcome.
    auto result = verify(sign(c.comment), archive, c.announced, c.require);
    if (!c.error) {
      EXPECT_TRUE(result) << c.comment << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result) << c.comment;
      EXPECT_EQ(result.error().text(), *c.error) << c.comment;
    }
  }
}

}  // namespace
}  // namespace quorvel::updater

/*
 * Pins the text, hash and error helpers to fixed examples. The UTF-8 tests play the validity
 * check, the lossy repair and the cutting functions against each other and against byte tables.
 * The hash tests compare with published digests and encodings, then feed malformed hex and base64
 * that must be refused. The error tests wrap one error in another and check what survives: the
 * outermost sentence, the whole chain, the system error number and the kind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "base/result.h"
#include "base/text.h"
#include "base/text_fold.h"

namespace quorvel {
namespace {

TEST(Utf8, LossyRepairReplacesEachMaximalInvalidPart) {
  // A truncated but well-begun sequence counts as one part, so F0 9F 98 gives one U+FFFD. F4
  // cannot be followed by 90, so there each of the four bytes is a part of its own and gives one.
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},  // truncated emoji: one replacement
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xE2\x82", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::to_valid_utf8(c.input), c.expected) << c.input;
    // Valid text is exactly the text the repair leaves unchanged, so the expected column answers
    // both questions.
    EXPECT_EQ(text::is_valid_utf8(c.input), c.input == c.expected);
    EXPECT_TRUE(text::is_valid_utf8(text::to_valid_utf8(c.input)));
  }
}

// The check takes ASCII eight bytes at a time: a sequence at any place in
// or after an ASCII run reads as the byte-by-byte repair reads it.
TEST(Utf8, CheckAgreesWithTheRepairWhereverASequenceStands) {
  // The list mixes whole characters, broken ones and 0x7F, which is plain ASCII. E2 82 20 is a
  // character cut short by a space, which must not be swallowed as its third byte.
  const std::string sequences[] = {
      "\xC3\xA9",     "\xF0\x9F\x98\x80", "\xE2\x9C\x93", "\xFF",         "\xC0\xAF",
      "\xED\xA0\x80", "\xF0\x9F\x98",     "\x80",         "\xE2\x82\x20", "\x7F"};
  for (const auto& sequence : sequences) {
    // Up to 20 bytes in front move the sequence through every offset of an eight-byte word, and
    // the lengths behind it lie around one and two words.
    for (std::size_t before = 0; before <= 20; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9, 16}) {
        const std::string text = std::string(before, 'a') + sequence + std::string(after, 'z');
        EXPECT_EQ(text::is_valid_utf8(text), text::to_valid_utf8(text) == text)
            << before << " " << after;
      }
    }
  }
}

TEST(Utf8, CountsAndCutsWithoutSplittingCharacters) {
  // Eight bytes make four characters of 1, 2, 4 and 1 bytes. UTF-16 needs five units, since the
  // emoji takes two.
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(text::count_chars(s), 4u);
  EXPECT_EQ(text::count_utf16(s), 5u);
  EXPECT_EQ(text::take_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(text::take_chars(s, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  // Asking for more characters than there are returns the whole text.
  EXPECT_EQ(text::take_chars(s, 10), s);
  EXPECT_EQ(text::take_utf16(s, 3), "a\xC3\xA9");  // the pair would be split: left out whole
  EXPECT_EQ(text::take_utf16(s, 4), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(text::take_utf16(s, 0), "");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  // The ideographic space U+3000 takes three bytes and the no-break space U+00A0 two; both go from
  // the ends, and the space between the words stays.
  EXPECT_EQ(text::trim(" \t\xE3\x80\x80hi there\xC2\xA0\n"), "hi there");
  EXPECT_EQ(text::trim("\xE2\x80\x8B"
                       "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not white space
  EXPECT_EQ(text::trim("   "), "");
}

TEST(Utf8, LowerCasesWholeTextsByContext) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  // Lowering can change the length: the two bytes of İ become three, an i and a combining dot. The
  // octal \377 ends after three digits, where a hex escape would have taken the following B along.
  const std::vector<Case> cases = {
      {"ÉCOLE Straße", "école straße"},
      // A capital sigma is final only where no letter follows it.
      {"ΣΎΝΟΨΗ", "σύνοψη"},
      {"ΟΔΟΣ ΟΔΟΣ.", "\u03bf\u03b4\u03bf\u03c2 \u03bf\u03b4\u03bf\u03c2."},
      {"İ", "i\u0307"},
      // A byte that starts no character and a NUL stay as they are.
      {std::string("A\377B\0C", 5), std::string("a\377b\0c", 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(text::lower_case(c.text), c.lowered) << c.text;
}

TEST(Hash, KnownDigestsAndEncodings) {
  EXPECT_EQ(hash::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Feeding "ab" and then "c" must give the digest of "abc", so the split into updates leaves no
  // trace.
  hash::Sha256 incremental;
  incremental.update("ab");
  incremental.update("c");
  EXPECT_EQ(hash::to_hex(incremental.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hash::to_hex(hash::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Upper and lower case digits may be mixed; an odd number of digits or a character that is no
  // hex digit is refused.
  EXPECT_EQ(hash::from_hex("00fFa0"), std::string("\x00\xff\xa0", 3));
  EXPECT_FALSE(hash::from_hex("abc"));
  EXPECT_FALSE(hash::from_hex("zz"));
}

TEST(Hash, Base64RoundTripsAndRejectsMalformedText) {
  // Lengths 0 to 3 cover each padding case: "f" needs two padding signs, "fo" one and "foo" none.
  // The last input ends in a NUL, hence its explicit length.
  for (std::string raw : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                          std::string("\xff\xfe\x00", 3)}) {
    EXPECT_EQ(hash::base64_decode(hash::base64_encode(raw)), raw);
    EXPECT_EQ(hash::base64url_decode(hash::base64url_encode(raw)), raw);
  }
  EXPECT_EQ(hash::base64_encode("fo"), "Zm8=");
  // The standard alphabet would write +/8= here; the URL form uses - and _ and leaves the padding
  // off.
  EXPECT_EQ(hash::base64url_encode("\xfb\xff"), "-_8");
  // Refused in turn are missing padding, text after the padding, a lone digit, a character of the
  // URL alphabet, and missing padding again.
  for (const char* bad : {"Zm8", "Zm9=v", "Z===", "Zm-=", "Zm9"})
    EXPECT_FALSE(hash::base64_decode(bad)) << bad;
  // The digit 9 stands for 61, binary 111101, and two bytes use only its first four bits. The 01
  // left over must be 00, as in Zm8=.
  EXPECT_FALSE(hash::base64_decode("Zm9="));  // non-zero leftover bits
  EXPECT_TRUE(hash::constant_time_equal("secret", "secret"));
  EXPECT_FALSE(hash::constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(hash::constant_time_equal("secret", "secrets"));
}

TEST(Error, RendersOuterSentenceAndWholeChain) {
  Error inner = Error::from_errno(2);
  EXPECT_EQ(inner.text(), "No such file or directory (os error 2)");
  // Each context call wraps the error so far, so the sentence added last is the one text() shows,
  // and chain() lists them from the outside in.
  Error outer = inner.context("could not stage /x").context("Saving failed.");
  EXPECT_EQ(outer.text(), "Saving failed.");
  EXPECT_EQ(outer.chain(),
            "Saving failed.: could not stage /x: No such file or directory (os error 2)");
  EXPECT_EQ(outer.os_error(), 2);
  EXPECT_EQ(outer.messages().size(), 3u);
}

TEST(Error, KeepsItsKindThroughEveryWrapping) {
  EXPECT_EQ(Error::message("plain").kind(), ErrorKind::kUnspecified);
  EXPECT_EQ(Error::from_errno(2).context("outer").kind(), ErrorKind::kUnspecified);
  const Error busy = Error::busy("The lock is held.");
  EXPECT_EQ(busy.text(), "The lock is held.");
  EXPECT_EQ(busy.context("Saving failed.").context("Outermost.").kind(), ErrorKind::kBusy);
  // An error built around a cause takes over the cause's kind, just as one wrapped by context
  // keeps its own.
  EXPECT_EQ(Error::with_cause("Not read.", Error::not_found("gone")).kind(), ErrorKind::kNotFound);
  EXPECT_EQ(Error::refused("too large").kind(), ErrorKind::kRefused);
  EXPECT_EQ(Error::internal("fault").kind(), ErrorKind::kInternal);
}

}  // namespace
}  // namespace quorvel

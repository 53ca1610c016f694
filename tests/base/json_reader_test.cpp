/*
 * Pins down the reader's answers for JSON text: which texts it refuses, with what message and
 * position, and what tree it builds from the rest. Most refusals go through `error_of`, which
 * turns a parse into its message so that tables and loops can compare plain strings. Accepted
 * texts are examined from `root()` by index, key, position and number class, and `to_free_value`
 * with `write_compact` shows a tree as sorted text. Lines count from 1 and columns count bytes.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/json_writer.h"

namespace quorvel::json {
namespace {

std::string error_of(std::string_view text) {
  auto document = parse_document(text);
  // None of the expected messages looks like this, so a text that is accepted where a refusal is
  // due fails the comparison with a readable result.
  if (document) return "(parsed)";
  return document.error().text();
}

// Input that is cut off and input that is wrong are told apart: "tru" could still become true and
// ends in EOF, while "trux" cannot and is refused at the x.
TEST(JsonReader, SyntaxErrorsNameTheFaultAndItsPosition) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"[\n", "EOF while parsing a list at line 2 column 0"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\x0b", "trailing characters at line 2 column 1"},  // vertical tab is not JSON space
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1, }", "trailing comma at line 1 column 9"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte order mark is not JSON
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[fals]", "expected ident at line 1 column 6"},
      {"{\n  \"a\": tru\n}", "expected ident at line 2 column 11"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"[-]", "invalid number at line 1 column 3"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1ex]", "invalid number at line 1 column 4"},
      {"[1, 1e400]", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 1"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\U0041\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 2"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"x\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 3"},
      {"\"\\ud800\\n\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\n\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xC3\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},      // overlong "/"
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
      {"\"\\n\xFF\"", "invalid unicode code point at line 1 column 4"},
      {"\xFF", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << c.text;
}

// Long plain runs are passed over a word at a time: a byte that ends or
// spoils a string is found at every place in and across the words.
TEST(JsonReader, FindsABytePlacedAnywhereInALongString) {
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789 ~";
  for (std::size_t at = 0; at <= plain.size(); ++at) {
    const std::string head = "\"" + plain.substr(0, at);
    // `head` is the opening quote and `at` further bytes, at + 1 in all. A text cut there ends at
    // that column, and a bad byte stands one further: for at = 0 that is column 2.
    const std::string column = std::to_string(head.size());
    EXPECT_EQ(error_of(head + "\x01" + plain.substr(at) + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(head.size() + 1))
        << "at " << at;
    EXPECT_EQ(error_of(head + "\xFF" + plain.substr(at) + "\""),
              "invalid unicode code point at line 1 column " + std::to_string(head.size() + 1))
        << "at " << at;
    EXPECT_EQ(error_of(head), "EOF while parsing a string at line 1 column " + column);
    auto ended = parse_document("[" + head + "\"]");
    ASSERT_TRUE(ended) << "at " << at;
    EXPECT_EQ(ended->root().element(0).string(), plain.substr(0, at));
    // The two bytes of the escape become one, so the rest of `plain` has to follow directly after
    // the tab, wherever the escape falls.
    auto escaped = parse_document(head + "\\t" + plain.substr(at) + "\"");
    ASSERT_TRUE(escaped) << "at " << at;
    EXPECT_EQ(escaped->root().string(), plain.substr(0, at) + "\t" + plain.substr(at));
  }
}

TEST(JsonReader, MessagesNeverQuoteTheInput) {
  const std::string secret = "sk-live-0123456789";
  // In each text the secret stands before or at the fault, as a value, a list item or a key, where
  // a message that quoted its surroundings would pick it up.
  for (const std::string& text :
       {"{\"key\":\"" + secret + "\\q\"}", "[\"" + secret + "\" " + secret + "]",
        "\"" + secret + "\xFF\"", "{\"" + secret + "\" 1}"}) {
    const std::string message = error_of(text);
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    EXPECT_EQ(message.find("sk-"), std::string::npos) << message;
  }
}

TEST(JsonReader, NestingStopsAtTheHundredAndTwentyEighthLevel) {
  const auto nested = [](int depth, char open, char close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open == '{' ? "{\"k\":" : "[";
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(parse_document(nested(127, '[', ']')));
  EXPECT_TRUE(parse_document(nested(127, '{', '}')));
  // 127 levels pass and the 128th is refused where it opens. For lists that is column 128; for
  // objects a level takes the five bytes {"k":, so it is 127 * 5 + 1 = 636.
  EXPECT_EQ(error_of(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of(nested(128, '{', '}')), "recursion limit exceeded at line 1 column 636");
  // Mixed, and cut short far deeper than the limit: the limit is met first.
  std::string mixed;
  // Even steps add one byte and odd steps five. Before the 128th level stand 64 brackets and 63
  // objects, 64 + 315 = 379 bytes, which puts the refusal at column 380.
  for (int i = 0; i < 200; ++i) mixed += i % 2 ? "{\"a\":" : "[";
  EXPECT_EQ(error_of(mixed), "recursion limit exceeded at line 1 column 380");
  // The limit is a refusal a caller can tell from a syntax error.
  EXPECT_EQ(parse_document(mixed).error().kind(), ErrorKind::kRefused);
  EXPECT_EQ(parse_document("[1,").error().kind(), ErrorKind::kUnspecified);
}

TEST(JsonReader, KeepsNumberClassesExactly) {
  // Only the field that belongs to the row's class is compared; the others hold 0 as filler. The
  // rows sit at the borders: 18446744073709551615 still fits 64 bits unsigned and one more becomes
  // kBigInteger; -0 is signed; and a value too small for a double, such as 1e-400, is read as 0
  // rather than refused.
  struct Case {
    std::string text;
    NumberClass number_class;
    std::uint64_t unsigned_value;
    std::int64_t signed_value;
    double float_value;
  } cases[] = {
      {"0", NumberClass::kUnsigned, 0, 0, 0},
      {"18446744073709551615", NumberClass::kUnsigned, std::numeric_limits<std::uint64_t>::max(), 0,
       0},
      {"9007199254740993", NumberClass::kUnsigned, 9007199254740993u, 0, 0},  // not a double
      {"-1", NumberClass::kSigned, 0, -1, 0},
      {"-0", NumberClass::kSigned, 0, 0, 0},
      {"-9223372036854775808", NumberClass::kSigned, 0, std::numeric_limits<std::int64_t>::min(),
       0},
      {"18446744073709551616", NumberClass::kBigInteger, 0, 0, 18446744073709551616.0},
      {"-9223372036854775809", NumberClass::kBigInteger, 0, 0, -9223372036854775809.0},
      {"1.0", NumberClass::kFloat, 0, 0, 1.0},
      {"1e2", NumberClass::kFloat, 0, 0, 100.0},
      {"-2.5E-3", NumberClass::kFloat, 0, 0, -0.0025},
      {"0.1", NumberClass::kFloat, 0, 0, 0.1},
      {"1e-400", NumberClass::kFloat, 0, 0, 0.0},
      {"123456789e-400", NumberClass::kFloat, 0, 0, 0.0},
      {"0.0000e999999999999", NumberClass::kFloat, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    auto document = parse_document(c.text);
    ASSERT_TRUE(document) << c.text << ": " << document.error().text();
    const Value value = document->root();
    ASSERT_TRUE(value.is_number());
    EXPECT_EQ(value.number_class(), c.number_class) << c.text;
    switch (c.number_class) {
      case NumberClass::kUnsigned:
        EXPECT_EQ(value.unsigned_value(), c.unsigned_value) << c.text;
        break;
      case NumberClass::kSigned:
        EXPECT_EQ(value.signed_value(), c.signed_value) << c.text;
        break;
      // kBigInteger and kFloat both end here: a whole number beyond 64 bits is checked through its
      // double value.
      default:
        EXPECT_EQ(value.as_double(), c.float_value) << c.text;
    }
  }
}

TEST(JsonReader, TreeKeepsPositionsOrderAndDuplicates) {
  auto document = parse_document("{\"b\": [1, \"two\"],\n \"a\": {},\r\n\t\"b\": null}  \t\r\n");
  ASSERT_TRUE(document) << document.error().text();
  const Value root = document->root();
  ASSERT_TRUE(root.is_object());
  // Both members named b are counted; the tree drops no duplicate.
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root.key(0), "b");
  EXPECT_EQ(root.key(1), "a");
  EXPECT_EQ(root.key(2), "b");
  EXPECT_EQ(root.position(), (Position{1, 1}));
  EXPECT_EQ(root.key_position(1), (Position{2, 2}));
  // The \r\n ends one line and the tab counts as one column, so the quote of the third key is at
  // column 2.
  EXPECT_EQ(root.key_position(2), (Position{3, 2}));
  const Value list = root.member_value(0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.position(), (Position{1, 7}));
  EXPECT_EQ(list.element(1).string(), "two");
  EXPECT_EQ(list.element(1).position(), (Position{1, 11}));
  EXPECT_TRUE(root.member_value(1).is_object());
  EXPECT_EQ(root.member_value(1).size(), 0u);
  EXPECT_TRUE(root.member_value(2).is_null());
  Value found = root;
  // `find` answers with the first b, the list, while `to_free_value` keeps the last; code that
  // uses one in place of the other gets different data.
  ASSERT_TRUE(root.find("b", found));
  EXPECT_TRUE(found.is_array());  // the first occurrence
  EXPECT_FALSE(root.find("c", found));
}

TEST(JsonReader, DecodesEscapesInPlaceWithoutDisturbingLaterValues) {
  // Each escape here is longer than the bytes it stands for, so a decoded string ends before its
  // source does; the strings and the object that follow check that later text is still read from
  // the right place.
  auto document = parse_document(
      "[\"a\\n\\t\\\"\\\\\\/\\b\\f\\r\", \"\\u00e9\\u20AC\\ud83d\\ude00\", \"\\u0000x\","
      " \"caf\xC3\xA9 \xF0\x9F\x98\x80\", {\"k\\u0065y\": \"after\"}, \"\"]");
  ASSERT_TRUE(document) << document.error().text();
  const Value root = document->root();
  EXPECT_EQ(root.element(0).string(), "a\n\t\"\\/\b\f\r");
  EXPECT_EQ(root.element(1).string(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // The length is passed because the text begins with a null byte, at which a plain C string would
  // end.
  EXPECT_EQ(root.element(2).string(), std::string("\0x", 2));
  EXPECT_EQ(root.element(3).string(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(root.element(4).key(0), "key");
  EXPECT_EQ(root.element(4).member_value(0).string(), "after");
  EXPECT_EQ(root.element(4).position(), (Position{1, 76}));
  EXPECT_EQ(root.element(5).string(), "");
}

TEST(JsonReader, FreeValueSortsKeysAndKeepsTheLastDuplicate) {
  auto document = parse_document(
      "{\"b\":[1,2],\"a\":true,\"c\":{\"z\":1,\"y\":2,\"z\":3},\"b\":-4,\"n\":[1.5,"
      "18446744073709551615]}");
  ASSERT_TRUE(document);
  const nlohmann::ordered_json value = document->root().to_free_value();
  // The outer b appears as a list and then as -4, and the inner z as 1 and then 3; the later one
  // wins at both levels.
  EXPECT_EQ(write_compact(value),
            "{\"a\":true,\"b\":-4,\"c\":{\"y\":2,\"z\":3},\"n\":[1.5,18446744073709551615]}");
  // The largest unsigned 64-bit value must not pass through a signed number or a double, which
  // would change it.
  EXPECT_TRUE(value["n"][1].is_number_unsigned());
  EXPECT_TRUE(value["b"].is_number_integer());
  // Keys compare as bytes: upper case before lower, non-ASCII last.
  auto bytes = parse_document("{\"\xC3\xA9\":1,\"b\":2,\"B\":3,\"\":4}");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(write_compact(bytes->root().to_free_value()),
            "{\"\":4,\"B\":3,\"b\":2,\"\xC3\xA9\":1}");
}

TEST(JsonReader, DocumentIsReusable) {
  Document document;
  ASSERT_TRUE(document.parse("{\"a\":\"\\u0041\"}"));
  EXPECT_EQ(document.root().member_value(0).string(), "A");
  // A failed parse between two good ones must not leave anything behind; the next parse has to
  // answer for its own text alone.
  EXPECT_FALSE(document.parse("[1,"));
  ASSERT_TRUE(document.parse("[true,false,null]"));
  EXPECT_EQ(document.root().size(), 3u);
  EXPECT_TRUE(document.root().element(0).boolean());
  EXPECT_FALSE(document.root().element(1).boolean());
  EXPECT_TRUE(document.root().element(2).is_null());
}

}  // namespace
}  // namespace quorvel::json

/*
 * Holds the JSON writer to exact output bytes, then reads much of that output back with
 * parse_document or nlohmann's parser, so that both spelling and value are checked. The first
 * tests call append_quoted and append_double directly on an empty string, and the later ones go
 * through the whole-tree functions and the streaming Writer. A Writer is fed in document order,
 * with a key before each member's value, and fills either a string or a tree. The trees are
 * nlohmann's ordered_json, so member order is part of what the comparisons see.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/json_reader.h"

namespace quorvel::json {
namespace {

using Json = nlohmann::ordered_json;

// append_quoted adds to the end of its string, so starting from an empty one leaves just the
// quoted literal, both quotes included.
std::string literal(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

TEST(JsonWriter, EscapesStringsAsJsonRequiresAndNoFurther) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\" \\ back", "\"say \\\"hi\\\" \\\\ back\""},
      {"line\nfeed\ttab\rcr\bback\fform", "\"line\\nfeed\\ttab\\rcr\\bback\\fform\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"a/b </script>", "\"a/b </script>\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 stays raw
      // Invalid UTF-8: one U+FFFD per maximal invalid part, the rest kept.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
      {"\xC0\xAF\n", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\n\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"end\xE2\x82", "\"end\xEF\xBF\xBD\""},
  };
  // A literal such as "a\xFF" "b" is split in the table because a hex escape takes every hex digit
  // after it, and b is one.
  for (const auto& c : cases) {
    const std::string written = literal(c.text);
    EXPECT_EQ(written, c.expected) << c.text;
    // This only asks that the reader accepts the literal, including a raw 0x7F and a raw U+2028.
    // The value read back is compared in the next test.
    auto back = parse_document(written);
    ASSERT_TRUE(back) << written << ": " << back.error().text();
  }
}

// Long plain runs are passed over a word at a time: a byte to escape or to
// check is found at every place in and across the words.
TEST(JsonWriter, EscapesABytePlacedAnywhereInALongString) {
  // The byte goes in, written is what stands between the quotes, and read is what the parser
  // returns. They differ for \xFF, whose original byte is lost: U+FFFD is both written and read
  // back.
  struct Case {
    std::string byte, written, read;
  } cases[] = {
      {"\"", "\\\"", "\""},
      {"\\", "\\\\", "\\"},
      {"\n", "\\n", "\n"},
      {std::string(1, '\0'), "\\u0000", std::string(1, '\0')},
      {"\x1f", "\\u001f", "\x1f"},
      {"\x7f", "\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  // These 38 characters span four whole eight-byte words and six bytes more. Space (0x20) and
  // tilde (0x7E) are the lowest and highest printable ASCII characters, so both ends of the plain
  // range are passed over too.
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789 ~";
  for (const auto& c : cases) {
    // The last round, with at equal to the size, puts the byte right before the closing quote.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string text = plain.substr(0, at) + c.byte + plain.substr(at);
      const std::string written = literal(text);
      EXPECT_EQ(written, "\"" + plain.substr(0, at) + c.written + plain.substr(at) + "\"")
          << "at " << at;
      auto back = parse_document(written);
      ASSERT_TRUE(back) << written << ": " << back.error().text();
      EXPECT_EQ(back->root().string(), plain.substr(0, at) + c.read + plain.substr(at))
          << "at " << at;
    }
  }
}

TEST(JsonWriter, WritesShortestRoundTripDoubles) {
  // Pairs of neighbours pin where the notation changes: 1e20 is written out in digits and 1e21 is
  // not, 0.00001 is and 0.000001 is not. 9007199254740993 is 2^53 + 1, which no double holds, so
  // the literal itself becomes ...992 before the writer sees it.
  struct Case {
    double value;
    std::string expected;
  } cases[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000.0"},
      {1e21, "1e21"},
      {1.5e300, "1.5e300"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_double(out, c.value);
    EXPECT_EQ(out, c.expected) << c.value;
  }
  // Whatever the value, it reads back exactly and as a float.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns, not random values, spread the doubles over all exponents, tiny and huge
    // alike. The fixed seed gives the same ones in each run.
    const std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // NaN and the infinities are written as null, which would not read back as a number.
    if (!std::isfinite(value)) continue;
    std::string out;
    append_double(out, value);
    auto document = parse_document(out);
    ASSERT_TRUE(document) << out;
    // A whole value must keep its ".0" or an exponent, or it would come back as an integer.
    EXPECT_EQ(document->root().number_class(), NumberClass::kFloat) << out;
    // Zero and negative zero compare equal here, so the sign of zero is held by the table above
    // alone.
    EXPECT_EQ(document->root().as_double(), value) << out;
  }
}

TEST(JsonWriter, CompactPrettyAndSortedForms) {
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit integer; passing through a
  // double would change its digits.
  const Json value = Json::parse(
      R"({"z":1,"a":[true,null,-3,18446744073709551615,2.5,{}],"m":{"y":"s","b":[]},"e":{}})");
  EXPECT_EQ(
      write_compact(value),
      R"({"z":1,"a":[true,null,-3,18446744073709551615,2.5,{}],"m":{"y":"s","b":[]},"e":{}})");
  // Sorting reaches the nested object m as well, while array elements stay in their places.
  EXPECT_EQ(
      write_sorted(value),
      R"({"a":[true,null,-3,18446744073709551615,2.5,{}],"e":{},"m":{"b":[],"y":"s"},"z":1})");
  // Empty arrays and objects stay closed on one line, at the top level too.
  EXPECT_EQ(write_pretty(value),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null,\n"
            "    -3,\n"
            "    18446744073709551615,\n"
            "    2.5,\n"
            "    {}\n"
            "  ],\n"
            "  \"m\": {\n"
            "    \"y\": \"s\",\n"
            "    \"b\": []\n"
            "  },\n"
            "  \"e\": {}\n"
            "}");
  EXPECT_EQ(write_compact(Json(2.0)), "2.0");
  EXPECT_EQ(write_compact(Json("x\ny")), "\"x\\ny\"");
  EXPECT_EQ(write_pretty(Json::array()), "[]");
}

TEST(JsonWriter, StreamingWriterPlacesSeparators) {
  std::string out;
  Writer writer(out);
  writer.begin_object();
  writer.key("id");
  writer.string("e1");
  writer.key("n");
  writer.begin_array();
  writer.unsigned_integer(1);
  writer.signed_integer(-2);
  // An integer argument still becomes a float in the output: 3 is written as 3.0.
  writer.floating(3);
  writer.begin_object();
  writer.end_object();
  writer.null();
  writer.end_array();
  writer.key("free");
  // A whole tree goes in as one value, sorted at both levels, and the key after it must still get
  // its comma.
  writer.sorted_value(Json::parse(R"({"b":1,"a":{"d":0,"c":0}})"));
  writer.key("ok");
  writer.boolean(false);
  writer.end_object();
  EXPECT_EQ(out,
            R"({"id":"e1","n":[1,-2,3.0,{},null],"free":{"a":{"c":0,"d":0},"b":1},"ok":false})");
}

// The tree form is what the text form reads back as: members in their
// order, a repeated key in its first place with its last value, text
// repaired the same way.
TEST(JsonWriter, TreeFormIsTheTextReadBack) {
  // One sequence of calls serves both writers, so a difference between the results can only come
  // from the form they write.
  const auto write_all = [](Writer& writer) {
    writer.begin_object();
    writer.key("z");
    writer.string("caf\xc3\xa9 \xe2\x80\x94 ok");
    writer.key("a");
    writer.unsigned_integer(1);
    writer.key("list");
    writer.begin_array();
    writer.begin_object();
    writer.key("k");
    writer.signed_integer(-1);
    writer.key("j");
    writer.null();
    // The second k replaces -1 with an array but keeps its place before j, giving
    // {"k":[true],"j":null}.
    writer.key("k");
    writer.begin_array();
    writer.boolean(true);
    writer.end_array();
    writer.end_object();
    // Two replacements are due: \xFF starts no character, and \xC3 lacks its second byte.
    writer.string("bad \xff\xc3");
    writer.end_array();
    writer.key("a");
    writer.floating(0.5);
    writer.key("\xfe key");
    writer.signed_integer(4);
    writer.end_object();
  };
  std::string text;
  Writer text_writer(text);
  write_all(text_writer);
  Json tree;
  Writer tree_writer(tree);
  write_all(tree_writer);
  const Json read_back = Json::parse(text);
  EXPECT_EQ(tree, read_back);
  // nlohmann compares numbers by value across kinds, so 4 and 4.0 pass as equal trees; the dumps
  // tell them apart.
  EXPECT_EQ(tree.dump(), read_back.dump());
  EXPECT_EQ(write_compact(tree),
            "{\"z\":\"caf\xc3\xa9 \xe2\x80\x94 ok\",\"a\":0.5,\"list\":[{\"k\":[true],\"j\":null},"
            "\"bad \xef\xbf\xbd\xef\xbf\xbd\"],\"\xef\xbf\xbd key\":4}");
  // The value went in through signed_integer, yet nlohmann's parser stores a non-negative integer
  // as unsigned, and the tree must match that.
  EXPECT_TRUE(tree["\xef\xbf\xbd key"].is_number_unsigned());
}

TEST(JsonWriter, WritesDeepTreesWithoutRecursion) {
  // nlohmann's own parser accepts any depth; writing such a tree must not
  // exhaust the stack.
  constexpr int kDepth = 50000;
  Json root = Json::array();
  // Each array receives a single element, so moving the pointer down to the newest one is enough
  // and no earlier element is relocated.
  Json* innermost = &root;
  for (int i = 0; i < kDepth; ++i) {
    innermost->push_back(Json::object());
    innermost = &innermost->back();
    (*innermost)["k"] = Json::array();
    innermost = &(*innermost)["k"];
  }
  const std::string written = write_sorted(root);
  // Each level adds the eight characters of {"k":[]}, and the outermost array two: 2 + 50000 * 8 =
  // 400002.
  EXPECT_EQ(written.size(), 2 + kDepth * std::string_view("{\"k\":[]}").size());
  EXPECT_EQ(written.substr(0, 12), "[{\"k\":[{\"k\":");
}

}  // namespace
}  // namespace quorvel::json

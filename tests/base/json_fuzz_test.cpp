// Hostile and random input: the reader never crashes, never recurses past
// its limit, agrees with nlohmann's own acceptance, and reports positions
// that lie inside the text; the writer's output always reads back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/json_record.h"

namespace quorvel::json::fuzz {

struct Step {
  std::string name;
  std::optional<nlohmann::ordered_json> input;
};

// The unnamed parameter serves to pick the overload by type. The function stands in the same
// namespace as the record, where argument-dependent lookup can find it from code in other
// namespaces.
constexpr auto json_schema(For<Step>) {
  return record<Step>("Step", required("name", &Step::name), optional("input", &Step::input));
}

struct Note {
  std::string text;
};

constexpr auto json_schema(For<Note>) {
  return record<Note>("Note", required("text", &Note::text));
}

// Has no members, so a payload read as Other writes back without the data it came with. The round
// trip below therefore compares written text with written text, not with the input.
struct Other {};

using Payload = std::variant<Step, Note, Other>;

constexpr auto json_schema(For<Payload>) {
  return tagged<Payload>("Payload", "type", alternative<Step>("step", "Step"),
                         alternative<Note>("note", "Note"), fallback<Other>("other", "Other"));
}

struct Line {
  std::string id;
  std::uint64_t seq = 0;
  std::optional<std::string> turn;
  Payload payload;
};

constexpr auto json_schema(For<Line>) {
  return record<Line>("Line", required("id", &Line::id), required("seq", &Line::seq),
                      optional("turn", &Line::turn), required("payload", &Line::payload));
}

}  // namespace quorvel::json::fuzz

namespace quorvel::json {
namespace {

using Json = nlohmann::ordered_json;

// The position at the end of a message must lie inside the text: its line
// exists and its column is at most the length of that line.
void expect_position_inside(const std::string& message, const std::string& text) {
  const std::size_t at = message.rfind(" at line ");
  ASSERT_NE(at, std::string::npos) << message;
  unsigned line = 0, column = 0;
  ASSERT_EQ(std::sscanf(message.c_str() + at, " at line %u column %u", &line, &column), 2)
      << message;
  std::size_t start = 0;
  for (unsigned i = 1; i < line; ++i) {
    start = text.find('\n', start);
    ASSERT_NE(start, std::string::npos) << message;
    ++start;
  }
  const std::size_t end = std::min(text.find('\n', start), text.size());
  // One column past the line is allowed, for faults at the newline itself: a raw newline in a
  // string, after an opening quote and one letter, is reported at column 3 of a line two bytes
  // long.
  EXPECT_LE(column, end - start + 1) << message;
}

TEST(JsonFuzz, MillionsOfOpenBracketsStopAtTheLimit) {
  for (const std::string unit : {"[", "{\"a\":", "[{\"a\":"}) {
    std::string text;
    text.reserve(1'000'000 * unit.size());
    for (int i = 0; i < 1'000'000; ++i) text += unit;
    auto document = parse_document(text);
    ASSERT_FALSE(document);
    EXPECT_NE(document.error().text().find("recursion limit exceeded at line 1 column"),
              std::string::npos);
    auto line = read<fuzz::Line>(text);
    ASSERT_FALSE(line);
    // The typed read must give the same message, position included, as the plain parse; no
    // complaint about the record's own members may come first.
    EXPECT_EQ(line.error().text(), document.error().text());
  }
  // Closed as well, and the same nesting inside a record's free value.
  std::string balanced(1'000'000, '[');
  balanced.append(1'000'000, ']');
  // 127 levels are allowed and the 128th bracket is refused, so the position is that bracket's own
  // column.
  EXPECT_EQ(parse_document(balanced).error().text(),
            "recursion limit exceeded at line 1 column 128");
  std::string deep_input = R"({"id":"x","seq":1,"payload":{"type":"step","name":"n","input":)";
  deep_input.append(200, '[');
  // Two objects are already open, so the 126th bracket is level 128; 62 bytes stand before the
  // brackets, and 62 + 126 = 188.
  EXPECT_EQ(read<fuzz::Line>(deep_input).error().text(),
            "recursion limit exceeded at line 1 column 188");
}

TEST(JsonFuzz, LongFlatInputIsLinear) {
  std::string text = "[";
  for (int i = 0; i < 100'000; ++i) text += i ? ",{\"k\":\"v\",\"k\":1}" : "{\"k\":\"v\",\"k\":1}";
  text += "]";
  auto document = parse_document(text);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->root().size(), 100'000u);
  // Turning it into a free value must not be quadratic in the members.
  std::string wide = "{";
  for (int i = 0; i < 50'000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(50'000 - i) + "\":0";
  wide += "}";
  auto free = read<Json>(wide);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->size(), 50'000u);
  // Keys were written from 50000 down to 1; sorted as bytes, "1" comes before "10" and "2".
  EXPECT_EQ(free->begin().key(), "1");
}

TEST(JsonFuzz, MutatedDocumentsAgreeWithNlohmannAndNeverCrash) {
  const std::vector<std::string> seeds = {
      R"({"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","seq":7,"turn":null,"payload":{"type":"note","text":"line\nbreak \"quoted\" caf\u00e9 \ud83d\ude00 /"}})",
      R"({"id":"x","seq":18446744073709551615,"payload":{"type":"step","name":"bash","input":{"command":"ls -la","timeout":3e4,"env":[true,false,null,-0.5,{"a":{}}]}}})",
      R"(["x",1,"t",["note","hello"]])",
      "{\n  \"id\": \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\r\n\t\"seq\": 0,\n  \"payload\": "
      "[\"other\", 1, [2, [3]]]\n}\n",
  };
  // A fixed seed gives the same rounds on each run with the same library, so a failure can be
  // repeated.
  std::mt19937 random(20240601);
  const auto pick = [&](std::size_t bound) {
    // Gives 0 to bound - 1. A bound of 0 would wrap round to the largest value, which is why the
    // edit loop stops once the text is empty.
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  static constexpr char kInteresting[] = "{}[],:\"\\ntfu0123456789-+.eE \t\r\n\x01\x7f";
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[pick(seeds.size())];
    for (int edits = 1 + static_cast<int>(pick(4)); edits > 0 && !text.empty(); --edits) {
      const std::size_t at = pick(text.size());
      switch (pick(6)) {
        case 0:
          text[at] = static_cast<char>(pick(256));
          break;
        case 1:
          // sizeof counts the closing null byte of the array, so one is taken off to leave it out
          // of the choice.
          text[at] = kInteresting[pick(sizeof kInteresting - 1)];
          break;
        case 2:
          text.insert(at, 1, kInteresting[pick(sizeof kInteresting - 1)]);
          break;
        case 3:
          text.erase(at, 1 + pick(8));
          break;
        case 4:
          text.resize(at);
          break;
        default:
          // `substr` makes a copy first, so the text can take in a piece of itself, up to 15 bytes
          // long.
          text.insert(at, text.substr(pick(text.size()), pick(16)));
      }
    }
    auto document = parse_document(text);
    const bool theirs = Json::accept(text);
    if (!document) {
      const std::string& message = document.error().text();
      expect_position_inside(message, text);
      // nlohmann skips a byte order mark and keeps infinite numbers.
      const bool known_difference = message.starts_with("number out of range") ||
                                    message.starts_with("recursion limit exceeded") ||
                                    text.starts_with("\xEF\xBB\xBF");
      if (!known_difference) {
        EXPECT_FALSE(theirs) << text;
      }
      continue;
    }
    ++accepted;
    // The exceptions above cover texts this reader refuses; what it accepts nlohmann must accept
    // as well, with no exception.
    EXPECT_TRUE(theirs) << text;
    // What was read writes back, and that reads back to the same text.
    const std::string written = write_sorted(document->root().to_free_value());
    auto again = parse_document(written);
    ASSERT_TRUE(again) << written;
    EXPECT_EQ(write_sorted(again->root().to_free_value()), written);
    auto line = read<fuzz::Line>(text);
    if (line) {
      auto back = read<fuzz::Line>(write(*line));
      ASSERT_TRUE(back) << write(*line);
      EXPECT_EQ(write(*back), write(*line));
    } else {
      // Valid JSON may still not fit the record, and that refusal has to carry a position as well.
      expect_position_inside(line.error().text(), text);
    }
  }
  EXPECT_GT(accepted, 100);  // the mutations are not all fatal
}

std::string random_bytes(std::mt19937_64& random) {
  std::string s(random() % 12, '\0');
  // About three bytes in four are printable ASCII, from 32 to 126; the rest can take any value, so
  // strings that are not valid UTF-8 come up too.
  for (char& c : s) c = static_cast<char>(random() % 4 ? ' ' + random() % 95 : random() % 256);
  return s;
}

Json random_tree(std::mt19937_64& random, int depth) {
  // At depth 0 the remainder is taken by 7, which leaves out the object and array cases, so the
  // recursion ends.
  switch (random() % (depth > 0 ? 9 : 7)) {
    case 0:
      return random_bytes(random);
    case 1:
      return static_cast<std::int64_t>(random());
    case 2:
      return random();
    case 3: {
      const std::uint64_t bits = random();
      double value;
      std::memcpy(&value, &bits, sizeof value);
      return value;  // NaN and infinities included: written as null
    }
    case 4:
      return random() % 2 == 0;
    case 5:
    case 6:
      return nullptr;
    case 7: {
      Json object = Json::object();
      for (int n = static_cast<int>(random() % 6); n > 0; --n) {
        object[random_bytes(random)] = random_tree(random, depth - 1);
      }
      return object;
    }
    default: {
      Json array = Json::array();
      for (int n = static_cast<int>(random() % 6); n > 0; --n) {
        array.push_back(random_tree(random, depth - 1));
      }
      return array;
    }
  }
}

// Random trees of every JSON type, with arbitrary bytes in strings and keys:
// the writer's output always reads back, to a tree that writes the same.
TEST(JsonFuzz, RandomTreesAlwaysWriteReadableText) {
  std::mt19937_64 random(99);
  for (int round = 0; round < 2000; ++round) {
    // Depth 6 stays far below the 127 open levels the reader allows, so a refusal cannot come from
    // nesting.
    const Json root = random_tree(random, 6);
    for (const std::string& written :
         {write_compact(root), write_sorted(root), write_pretty(root)}) {
      auto document = parse_document(written);
      ASSERT_TRUE(document) << document.error().text();
      // NaN turns into null on the way out, so the tree read back may differ from `root`; text is
      // compared with text instead.
      const std::string sorted = write_sorted(document->root().to_free_value());
      auto again = parse_document(sorted);
      ASSERT_TRUE(again);
      EXPECT_EQ(write_sorted(again->root().to_free_value()), sorted);
    }
  }
}

}  // namespace
}  // namespace quorvel::json

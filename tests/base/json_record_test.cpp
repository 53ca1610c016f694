/*
 * Checks how C++ values are turned into JSON text and back through schemas that list a type's
 * fields or tags. The sample namespace defines records, an enum and tagged variants with
 * json_schema overloads, and two types with their own json_read and json_write. The tests below
 * pass JSON text to read, then compare either the text that write gives back or the exact error
 * message with its line and column. Some tests start from values built in code instead and compare
 * write with to_tree. The sample types are shared by several tests, so a change to a field, its
 * kind or its place in a schema alters expected strings in more than one table.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::json::sample {

enum class Shade { kLight, kDark };

// The unnamed For<Shade> parameter only selects the overload by type. Names match exactly, so
// "Dark" is refused although "dark" reads.
constexpr auto json_schema(For<Shade>) {
  return string_enum<Shade>("Shade", {{Shade::kLight, "light"}, {Shade::kDark, "dark"}});
}

struct Owner {
  std::string id;
  std::optional<std::string> label;
  // Lets a test compare whole owners in one EXPECT_EQ, including whether label is empty.
  friend bool operator==(const Owner&, const Owner&) = default;
};

// The order here is both the written order and the positions of the array form: ["o","l"] gives id
// "o" and label "l". A missing label reads as empty, but a missing id is an error.
constexpr auto json_schema(For<Owner>) {
  return record<Owner>("Owner", required("id", &Owner::id), optional("label", &Owner::label));
}

// Every kind of field, in the order they are written.
struct Sample {
  // Declared in the same order as the schema below. The array form goes by schema position, so
  // moving or adding a field there shifts the meaning of the array cases and changes the "11
  // elements" in the expected errors.
  std::string id;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  // Same C++ type as an optional field, but declared nullable: null is accepted, while leaving the
  // member out gives "missing field `parent`".
  std::optional<std::int64_t> parent;
  std::optional<Owner> owner;
  std::optional<nlohmann::ordered_json> raw;
  std::vector<std::string> tags;
  // The initializer is the default used when the member is absent, so text without "retries" is
  // written back with 3. An explicit 0 stays 0.
  std::uint64_t retries = 3;
  Shade shade = Shade::kLight;
  // std::map keeps its keys sorted, so the written order follows the keys and not the input.
  std::map<std::string, double> weights;
  std::uint32_t hidden = 0;
};

// The final call lets the array form stop before optional fields as well as defaulted ones.
// ["d",7,null,null] ends after parent, leaving owner and raw empty and the rest at their defaults.
// Without that call optional fields must be given in an array, as Envelope shows.
constexpr auto json_schema(For<Sample>) {
  return record<Sample>("Sample", required("id", &Sample::id), required("count", &Sample::count),
                        optional("note", &Sample::note), nullable("parent", &Sample::parent),
                        optional("owner", &Sample::owner),
                        optional("raw", &Sample::raw).omit_when_none(),
                        defaulted("tags", &Sample::tags), defaulted("retries", &Sample::retries),
                        defaulted("shade", &Sample::shade), defaulted("weights", &Sample::weights),
                        defaulted("hidden", &Sample::hidden).omit_when_default())
      .trailing_optional_may_be_left_off();
}

// Has no fields, so reading one from an object needs just the tag, and other members beside it are
// dropped.
struct Ping {};
struct Unknown {};
struct Retry {
  std::uint32_t attempt = 0;
  std::uint64_t delay_ms = 0;
  std::optional<std::string> reason;
  bool fatal = false;
};

// The JSON name and the C++ name are independent: "delayMs" fills delay_ms. Only fatal may be left
// off the end of an array, because reason is optional and this record does not ask for trailing
// optionals to be dropped.
constexpr auto json_schema(For<Retry>) {
  return record<Retry>("Retry", required("attempt", &Retry::attempt),
                       required("delayMs", &Retry::delay_ms), optional("reason", &Retry::reason),
                       defaulted("fatal", &Retry::fatal));
}

// The alternative "owner_changed" carries a whole record of its own.
using Event = std::variant<Ping, Retry, Owner, Unknown>;

// The fallback takes any tag that matches no other alternative. It does not catch errors: a known
// tag with bad fields still fails the read. Since Unknown stores nothing, such a value is written
// with the fallback's tag "unrecognized" and not the tag it came with.
constexpr auto json_schema(For<Event>) {
  return tagged<Event>("Event", "type", alternative<Ping>("ping", "Ping"),
                       alternative<Retry>("retry", "Retry"),
                       alternative<Owner>("owner_changed", "OwnerChanged"),
                       fallback<Unknown>("unrecognized", "Unrecognized"));
}

using Command = std::variant<Ping, Retry>;

// Without a fallback an unmatched tag is an error that lists the known tags. The tag member is
// "kind" here, so a member called "type" has no special meaning.
constexpr auto json_schema(For<Command>) {
  return tagged<Command>("Command", "kind", alternative<Ping>("ping", "Ping"),
                         alternative<Retry>("retry", "Retry"));
}

struct Envelope {
  std::string id;
  std::uint64_t seq = 0;
  Event payload;
  std::optional<nlohmann::ordered_json> raw;
};

// raw is optional but must still have a place in the array form: ["e",1,["ping"]] is refused with
// length 3 of 4, while ["e",1,["ping"],null] reads. In the object form it may simply be absent.
constexpr auto json_schema(For<Envelope>) {
  return record<Envelope>("Envelope", required("id", &Envelope::id),
                          required("seq", &Envelope::seq), required("payload", &Envelope::payload),
                          optional("raw", &Envelope::raw).omit_when_none());
}

// A type with its own reader and writer: named values plus any other text.
struct Harness {
  std::string text;
};

// Rejects anything but a string before touching out. The phrase passed to invalid_type becomes the
// "expected" part of the message, so {"harness":3} reports "expected a harness name".
Result<void> json_read(Value value, Harness& out) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a harness name"));
  out.text = value.string();
  return ok();
}

void json_write(Writer& writer, const Harness& value) { writer.string(value.text); }

// A record kept as JSON text inside a string: its reader reads a second text.
struct Embedded {
  Owner owner;
};

// Starts a second read on the decoded string contents. An inner error is passed on unchanged, so
// its line and column count from the start of the inner text and not from the outer document.
Result<void> json_read(Value value, Embedded& out) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  auto owner = read<Owner>(value.string());
  if (!owner) return std::unexpected(owner.error());
  out.owner = std::move(*owner);
  return ok();
}

void json_write(Writer& writer, const Embedded& value) { writer.string(write(value.owner)); }

struct Widths {
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  Harness harness;
};

// Every field is defaulted, so a test text can name just the one it is about. Refusing the array
// form makes ["u8"] a type error, not a length error.
constexpr auto json_schema(For<Widths>) {
  return record<Widths>("Widths", defaulted("u8", &Widths::u8), defaulted("u32", &Widths::u32),
                        defaulted("u64", &Widths::u64), defaulted("i32", &Widths::i32),
                        defaulted("i64", &Widths::i64), defaulted("f64", &Widths::f64),
                        defaulted("harness", &Widths::harness))
      .without_array_form();
}

}  // namespace quorvel::json::sample

namespace quorvel::json {
namespace {

using namespace sample;

// Success gives the fixed text "(read)", so one table can hold both accepted and refused inputs.
template <typename T>
std::string error_of(std::string_view text) {
  auto value = read<T>(text);
  return value ? "(read)" : value.error().text();
}

// A failed read returns its message with an "error: " prefix, so a broken case shows why it failed
// in the comparison instead of dereferencing an empty result.
template <typename T>
std::string round_trip(std::string_view text) {
  auto value = read<T>(text);
  return value ? write(*value) : "error: " + value.error().text();
}

TEST(JsonRecord, FieldKindsReadAndWriteBack) {
  // text and written differ on purpose: writing goes by the schema, not by the input. In the case
  // with all fields, "z" inside owner is dropped, label moves after id, the members of raw are
  // sorted by key, and the repeated weight "w" keeps its last value 2, written as 2.0 because the
  // map holds doubles.
  struct Case {
    std::string text, written;
  } cases[] = {
      // Only the required fields: defaults, nulls for optional ones, no "raw"
      // and no "hidden" (left out while 0).
      {R"({"id":"a","count":1,"parent":null})",
       R"({"id":"a","count":1,"note":null,"parent":null,"owner":null,"tags":[],"retries":3,"shade":"light","weights":{}})"},
      // Any order, unknown members skipped whatever they hold, null optional.
      {R"({"x":{"deep":[1,{"y":null}]},"parent":-7,"count":2,"note":null,"id":"b","raw":null})",
       R"({"id":"b","count":2,"note":null,"parent":-7,"owner":null,"tags":[],"retries":3,"shade":"light","weights":{}})"},
      // Every field given.
      {R"({"id":"c","count":4294967295,"note":"n","parent":5,"owner":{"label":null,"id":"o","z":1},"raw":{"b":[1,2],"a":true},"tags":["t"],"retries":0,"shade":"dark","weights":{"w":0.5,"w":2},"hidden":9})",
       R"({"id":"c","count":4294967295,"note":"n","parent":5,"owner":{"id":"o","label":null},"raw":{"a":true,"b":[1,2]},"tags":["t"],"retries":0,"shade":"dark","weights":{"w":2.0},"hidden":9})"},
      // Array form: defaulted and (for this record) optional fields may be
      // left off the end; a nested record may be an array too.
      {R"(["d",7,null,null])",
       R"({"id":"d","count":7,"note":null,"parent":null,"owner":null,"tags":[],"retries":3,"shade":"light","weights":{}})"},
      {R"(["e",0,"n",1,["o","l"],{"k":1},["x"],5,"dark",{},1])",
       R"({"id":"e","count":0,"note":"n","parent":1,"owner":{"id":"o","label":"l"},"raw":{"k":1},"tags":["x"],"retries":5,"shade":"dark","weights":{},"hidden":1})"},
      // White space around and inside.
      {" \t\r\n{ \"id\" : \"f\" ,\n \"count\" : 0 , \"parent\" : null }\r\n\t ",
       R"({"id":"f","count":0,"note":null,"parent":null,"owner":null,"tags":[],"retries":3,"shade":"light","weights":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<Sample>(c.text), c.written) << c.text;
}

TEST(JsonRecord, ErrorsNameTheFieldAndThePositionOfTheValue) {
  // The column depends on the kind of error. A missing field points at the opening brace of its
  // record, a duplicate at the second key, and a bad value at that value's first character. In
  // {"id":"a","count":"1","parent":null} the string "1" starts at column 19. Nested records follow
  // the same rule: an owner without id is reported at column 43, where its own brace stands.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {R"({"count":1,"parent":null})", "missing field `id` at line 1 column 1"},
      {R"({"id":"a","parent":null})", "missing field `count` at line 1 column 1"},
      {R"({"id":"a","count":1})", "missing field `parent` at line 1 column 1"},  // nullable
      {R"({"id":"a","count":1,"parent":null,"id":"b"})",
       "duplicate field `id` at line 1 column 35"},
      {R"({"id":"a","count":1,"parent":null,"tags":[],"tags":[]})",
       "duplicate field `tags` at line 1 column 45"},
      {R"({"id":"a","count":1,"parent":null,"owner":{"id":"x","id":"y"}})",
       "duplicate field `id` at line 1 column 53"},
      {R"({"id":"a","count":1,"parent":null,"owner":{"label":"x"}})",
       "missing field `id` at line 1 column 43"},
      {R"({"id":7,"count":1,"parent":null})",
       "invalid type: integer, expected a string at line 1 column 7"},
      {R"({"id":"a","count":"1","parent":null})",
       "invalid type: string, expected u32 at line 1 column 19"},
      {R"({"id":"a","count":1,"parent":"p"})",
       "invalid type: string, expected i64 at line 1 column 30"},
      {R"({"id":"a","count":1,"parent":null,"tags":null})",
       "invalid type: null, expected a sequence at line 1 column 42"},
      {R"({"id":"a","count":1,"parent":null,"tags":["x",2]})",
       "invalid type: integer, expected a string at line 1 column 47"},
      {R"({"id":"a","count":1,"parent":null,"retries":null})",
       "invalid type: null, expected u64 at line 1 column 45"},
      {R"({"id":"a","count":1,"parent":null,"shade":"Dark"})",
       "unknown variant `Dark`, expected one of `light`, `dark` at line 1 column 43"},
      {R"({"id":"a","count":1,"parent":null,"shade":1})",
       "invalid type: integer, expected enum Shade at line 1 column 43"},
      {R"({"id":"a","count":1,"parent":null,"weights":[]})",
       "invalid type: sequence, expected a map at line 1 column 45"},
      {R"({"id":"a","count":1,"parent":null,"weights":{"w":"x"}})",
       "invalid type: string, expected f64 at line 1 column 50"},
      {R"({"id":"a","count":1,"parent":null,"owner":"o"})",
       "invalid type: string, expected struct Owner at line 1 column 43"},
      {R"("a")", "invalid type: string, expected struct Sample at line 1 column 1"},
      {"\n  [\"a\"]",
       "invalid length 1, expected struct Sample with 11 elements at line 2 column 3"},
      {R"(["a",1,null,null,null,null,[],3,"light",{},0,0])",
       "invalid length 12, expected struct Sample with 11 elements at line 1 column 1"},
      {R"(["a",1,null,null,["o"]])",
       "invalid length 1, expected struct Owner with 2 elements at line 1 column 18"},
      {R"(["a",1,null,null,["o",null,null]])",
       "invalid length 3, expected struct Owner with 2 elements at line 1 column 18"},
      // Syntax errors come from the reader, after the whole text is read.
      {R"({"id":"a","count":1,"parent":null)", "EOF while parsing an object at line 1 column 33"},
      {R"({"id":"a","count":1,"parent":null}{})", "trailing characters at line 1 column 35"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Sample>(c.text), c.expected) << c.text;
}

TEST(JsonRecord, IntegerWidthsAreCheckedWithoutRounding) {
  // Two messages are kept apart. A number written as an integer but out of range is an "invalid
  // value", so 256 fails u8 that way and 255 reads. A number with a fraction or exponent is an
  // "invalid type" for an integer field even when it is whole, as with 1.0 and 1e3. An integer
  // beyond u64 is still called an integer, and f64 accepts it.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {R"({"u8":255})", "(read)"},
      {R"({"u8":256})", "invalid value: integer, expected u8 at line 1 column 7"},
      {R"({"u32":4294967295})", "(read)"},
      {R"({"u32":4294967296})", "invalid value: integer, expected u32 at line 1 column 8"},
      {R"({"u32":-1})", "invalid value: integer, expected u32 at line 1 column 8"},
      {R"({"u64":18446744073709551615})", "(read)"},
      {R"({"u64":18446744073709551616})",
       "invalid value: integer, expected u64 at line 1 column 8"},
      {R"({"u64":-1})", "invalid value: integer, expected u64 at line 1 column 8"},
      {R"({"u64":-0})", "(read)"},
      {R"({"u64":1.0})", "invalid type: floating point, expected u64 at line 1 column 8"},
      {R"({"u64":1e3})", "invalid type: floating point, expected u64 at line 1 column 8"},
      {R"({"u64":true})", "invalid type: boolean, expected u64 at line 1 column 8"},
      {R"({"i32":-2147483648})", "(read)"},
      {R"({"i32":-2147483649})", "invalid value: integer, expected i32 at line 1 column 8"},
      {R"({"i32":2147483648})", "invalid value: integer, expected i32 at line 1 column 8"},
      {R"({"i64":-9223372036854775808})", "(read)"},
      {R"({"i64":9223372036854775808})", "invalid value: integer, expected i64 at line 1 column 8"},
      {R"({"i64":-9223372036854775809})",
       "invalid value: integer, expected i64 at line 1 column 8"},
      {R"({"f64":18446744073709551616})", "(read)"},
      {R"({"f64":"1"})", "invalid type: string, expected f64 at line 1 column 8"},
      {R"({"harness":3})", "invalid type: integer, expected a harness name at line 1 column 12"},
      {R"(["u8"])", "invalid type: sequence, expected struct Widths at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Widths>(c.text), c.expected) << c.text;

  // Uses the limits because a detour through double would change them: 18446744073709551615 has no
  // exact double and would round up to 18446744073709551616.
  auto widths = read<Widths>(
      R"({"u64":18446744073709551615,"i64":-9223372036854775808,"f64":0.1,"harness":"custom"})");
  ASSERT_TRUE(widths);
  EXPECT_EQ(widths->u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(widths->i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(
      write(*widths),
      R"({"u8":0,"u32":0,"u64":18446744073709551615,"i32":0,"i64":-9223372036854775808,"f64":0.1,"harness":"custom"})");
}

// JSON has no NaN, so null stands for it in both directions. This holds for a double field; null
// in a u64 field such as retries is an error.
TEST(JsonRecord, NanIsWrittenAsNullAndReadsBack) {
  Widths widths;
  widths.f64 = std::nan("");
  const std::string text = write(widths);
  EXPECT_NE(text.find("\"f64\":null"), std::string::npos) << text;
  auto back = read<Widths>(text);
  ASSERT_TRUE(back) << back.error().text();
  // NaN never equals itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(back->f64));
}

// Equal, and every value of the same type: nlohmann's == counts a signed
// and an unsigned integer of one value as equal, callers that ask
// is_number_unsigned() do not.
bool same_types(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  // Equal sizes let the loops below watch only the end of a: neither y nor b[i] can run past the
  // end of b.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    // Walks both objects in step, so member order counts: {"a":1,"b":2} and {"b":2,"a":1} already
    // differ at the first key.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_types(*x, *y)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_types(a[i], b[i])) return false;
    }
    return true;
  }
  // Only values without children get here, and their types already match, so this comparison can
  // no longer equate a signed with an unsigned number.
  return a == b;
}

// A tree built from the fields is what the text reads back as, members in
// the written order and numbers of the type the reader gives them: written
// again it gives the same bytes.
TEST(JsonRecord, TreeFormIsWhatTheTextReadsBackAs) {
  Sample full;
  full.id = "c";
  full.count = 4294967295u;
  // The byte 0xff is not valid UTF-8, so it cannot go into JSON text as it is. The tree must hold
  // the same replacement as the text, which is checked at the end of the test.
  full.note = "bad \xff byte";
  full.parent = -5;
  full.owner = Owner{"o", std::nullopt};
  // Keys are given out of order at both levels, and ordered_json keeps that order, so the tree
  // matches the text only if to_tree sorts them. The int literals are also stored as signed,
  // whereas the parser gives unsigned numbers for them.
  full.raw =
      nlohmann::ordered_json{{"b", {1, 2}}, {"a", nlohmann::ordered_json{{"z", 1}, {"y", 2}}}};
  full.tags = {"t", "u"};
  full.shade = Shade::kDark;
  full.weights = {{"w", 2.0}, {"v", 0.5}};
  full.hidden = 9;
  Widths widths;
  // Infinity has no JSON form either and must become null in the tree as well as in the text.
  widths.f64 = std::numeric_limits<double>::infinity();
  widths.i64 = std::numeric_limits<std::int64_t>::min();
  widths.u64 = std::numeric_limits<std::uint64_t>::max();
  widths.harness.text = "pi";
  const Envelope envelope{"e", 3, Retry{1, 2, std::nullopt, true}, std::nullopt};

  // The written text is the reference. Comparing the bytes catches a wrong order or number format,
  // comparing with the parsed text catches wrong values, and same_types catches a number that is
  // equal but stored as another type.
  const auto check = [](const auto& value) {
    const std::string text = write(value);
    const nlohmann::ordered_json tree = to_tree(value);
    EXPECT_EQ(write_compact(tree), text);
    EXPECT_EQ(tree, nlohmann::ordered_json::parse(text)) << text;
    EXPECT_TRUE(same_types(tree, nlohmann::ordered_json::parse(text))) << text;
  };
  check(Sample{});
  check(full);
  check(widths);
  // The fields are signed but now hold positive values. The parser gives unsigned numbers for
  // these, so the tree has to do the same; the negative i64 checked before must stay signed.
  widths.i32 = 7;
  widths.i64 = std::numeric_limits<std::int64_t>::max();
  check(widths);
  check(envelope);
  check(std::vector<Event>{Ping{}, Owner{"o", "l"}, Unknown{}});
  check(Shade::kLight);
  check(std::optional<Owner>());
  // These three bytes are U+FFFD, the replacement character, put in place of the single bad byte.
  EXPECT_EQ(to_tree(full)["note"], "bad \xef\xbf\xbd byte");
  EXPECT_TRUE(to_tree(widths)["f64"].is_null());
}

TEST(JsonRecord, TaggedVariantByMemberOrByArray) {
  // The written form is an object with the tag first, whichever form was read. For
  // ["retry",2,5,"r"] the tag picks Retry, then 2, 5 and "r" fill attempt, delayMs and reason in
  // schema order, and fatal takes its default false.
  struct Case {
    std::string text, written;
  } cases[] = {
      {R"({"id":"e","seq":1,"payload":{"type":"ping"}})",
       R"({"id":"e","seq":1,"payload":{"type":"ping"}})"},
      // The tag anywhere among the members; a field-less kind drops the rest.
      {R"({"id":"e","seq":1,"payload":{"extra":true,"type":"ping"}})",
       R"({"id":"e","seq":1,"payload":{"type":"ping"}})"},
      {R"({"id":"e","seq":1,"payload":{"delayMs":5,"reason":null,"type":"retry","attempt":2}})",
       R"({"id":"e","seq":1,"payload":{"type":"retry","attempt":2,"delayMs":5,"reason":null,"fatal":false}})"},
      {R"({"id":"e","seq":1,"payload":{"type":"owner_changed","id":"o"}})",
       R"({"id":"e","seq":1,"payload":{"type":"owner_changed","id":"o","label":null}})"},
      // Tags compare exactly; an unknown one (or the fallback's own) keeps nothing.
      {R"({"id":"e","seq":1,"payload":{"type":"PING","x":1},"raw":{"b":1,"a":[{"d":1,"c":2}]}})",
       R"({"id":"e","seq":1,"payload":{"type":"unrecognized"},"raw":{"a":[{"c":2,"d":1}],"b":1}})"},
      {R"({"id":"e","seq":1,"payload":{"type":"unrecognized","note":"x"}})",
       R"({"id":"e","seq":1,"payload":{"type":"unrecognized"}})"},
      // Array forms: the tag first, then the fields in order; a defaulted
      // field may be left off the end.
      {R"({"id":"e","seq":1,"payload":["ping"]})",
       R"({"id":"e","seq":1,"payload":{"type":"ping"}})"},
      {R"({"id":"e","seq":1,"payload":["retry",2,5,"r"]})",
       R"({"id":"e","seq":1,"payload":{"type":"retry","attempt":2,"delayMs":5,"reason":"r","fatal":false}})"},
      {R"({"id":"e","seq":1,"payload":["retry",2,5,null,true]})",
       R"({"id":"e","seq":1,"payload":{"type":"retry","attempt":2,"delayMs":5,"reason":null,"fatal":true}})"},
      {R"({"id":"e","seq":1,"payload":["something_new",1,2,3]})",
       R"({"id":"e","seq":1,"payload":{"type":"unrecognized"}})"},
      {R"(["e",1,["ping"],null])", R"({"id":"e","seq":1,"payload":{"type":"ping"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<Envelope>(c.text), c.written) << c.text;
}

TEST(JsonRecord, TaggedVariantErrorsFailTheWholeRecord) {
  // Array lengths in these messages leave out the tag: ["retry",1] is length 1 of 4, and
  // ["owner_changed"] is length 0 of 2. Extra elements are refused even for a kind without fields,
  // as in ["ping",1], although extra members of an object are ignored.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {R"({"id":"e","seq":1,"payload":{"x":1}})", "missing field `type` at line 1 column 29"},
      {R"({"id":"e","seq":1,"payload":{"type":"ping","type":"ping"}})",
       "duplicate field `type` at line 1 column 44"},
      {R"({"id":"e","seq":1,"payload":{"type":3}})",
       "invalid type: integer, expected variant identifier at line 1 column 37"},
      {R"({"id":"e","seq":1,"payload":"ping"})",
       "invalid type: string, expected internally tagged enum Event at line 1 column 29"},
      {R"({"id":"e","seq":1,"payload":null})",
       "invalid type: null, expected internally tagged enum Event at line 1 column 29"},
      // A known tag whose fields do not read is not taken as unknown.
      {R"({"id":"e","seq":1,"payload":{"type":"retry"}})",
       "missing field `attempt` at line 1 column 29"},
      {R"({"id":"e","seq":1,"payload":{"type":"retry","attempt":1,"delayMs":2,"attempt":1}})",
       "duplicate field `attempt` at line 1 column 69"},
      {R"({"id":"e","seq":1,"payload":{"type":"retry","attempt":4294967296,"delayMs":0}})",
       "invalid value: integer, expected u32 at line 1 column 55"},
      {R"({"id":"e","seq":1,"payload":{"type":"retry","attempt":1.5,"delayMs":0}})",
       "invalid type: floating point, expected u32 at line 1 column 55"},
      {R"({"id":"e","seq":1,"payload":[]})",
       "invalid length 0, expected internally tagged enum Event at line 1 column 29"},
      {R"({"id":"e","seq":1,"payload":[1]})",
       "invalid type: integer, expected variant identifier at line 1 column 30"},
      {R"({"id":"e","seq":1,"payload":["ping",1]})",
       "invalid length 1, expected struct variant Event::Ping with 0 elements at line 1 column 29"},
      {R"({"id":"e","seq":1,"payload":["retry",1]})",
       "invalid length 1, expected struct variant Event::Retry with 4 elements at line 1 column "
       "29"},
      {R"({"id":"e","seq":1,"payload":["retry",1,2,null,true,0]})",
       "invalid length 5, expected struct variant Event::Retry with 4 elements at line 1 column "
       "29"},
      {R"({"id":"e","seq":1,"payload":["owner_changed"]})",
       "invalid length 0, expected struct variant Event::OwnerChanged with 2 elements at line 1 "
       "column 29"},
      {R"({"id":"e","seq":-1,"payload":{"type":"ping"}})",
       "invalid value: integer, expected u64 at line 1 column 17"},
      {R"({"id":"e","seq":1,"seq":2,"payload":{"type":"ping"}})",
       "duplicate field `seq` at line 1 column 19"},
      {R"(["e",1,["ping"]])",
       "invalid length 3, expected struct Envelope with 4 elements at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Envelope>(c.text), c.expected) << c.text;
}

TEST(JsonRecord, UnknownVariantNamesOnlyPlainWords) {
  EXPECT_EQ(error_of<Command>(R"({"kind":"stop"})"),
            "unknown variant `stop`, expected one of `ping`, `retry` at line 1 column 9");
  // The array form reports the position of its first element, hence column 2. Letters, digits and
  // an underscore still count as a plain word.
  EXPECT_EQ(error_of<Command>(R"(["Stop_2"])"),
            "unknown variant `Stop_2`, expected one of `ping`, `retry` at line 1 column 2");
  // Text from outside that is not a plain short word is not repeated.
  for (const std::string& tag :
       {std::string("sk-secret-token"), std::string("a b"), std::string(65, 'x'), std::string(""),
        std::string("\\u00e9t\\u00e9")}) {
    const std::string message = error_of<Command>("{\"kind\":\"" + tag + "\"}");
    EXPECT_EQ(message, "unknown variant, expected one of `ping`, `retry` at line 1 column 9")
        << tag;
  }
  // The second member is not the tag of Command, so its value "retry" neither conflicts with
  // "ping" nor selects anything.
  EXPECT_EQ(error_of<Command>(R"({"kind":"ping","type":"retry"})"), "(read)");
}

TEST(JsonRecord, MapsKeepTheLastDuplicateRecordsRefuseThem) {
  using Weights = std::map<std::string, std::uint32_t>;
  // The second "b" overwrites the first, leaving 3, and the map's sorting puts "a" ahead of it on
  // output.
  auto weights = read<Weights>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(weights);
  EXPECT_EQ(*weights, (Weights{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(write(*weights), R"({"a":2,"b":3})");
  // Even a value that loses must be valid.
  EXPECT_EQ(error_of<Weights>(R"({"b":-1,"b":3})"),
            "invalid value: integer, expected u32 at line 1 column 6");
  // Refused even though both values are the same. The column is that of the second key.
  EXPECT_EQ(error_of<Owner>(R"({"id":"a","id":"a"})"), "duplicate field `id` at line 1 column 11");
  // Unknown keys may repeat freely.
  EXPECT_EQ(error_of<Owner>(R"({"x":1,"id":"a","x":2})"), "(read)");
}

TEST(JsonRecord, FreeValuesAndPrettyOutput) {
  auto free =
      read<nlohmann::ordered_json>(R"({"z":{"b":1,"a":2},"a":[{"y":0,"x":null}],"z":{"k":3}})");
  ASSERT_TRUE(free);
  // The later "z" replaces the earlier one whole: the members b and a are not merged with k.
  EXPECT_EQ(write(*free), R"({"a":[{"x":null,"y":0}],"z":{"k":3}})");
  // Built in code in another order, still written by key.
  nlohmann::ordered_json built;
  // ordered_json keeps insertion order, so "b" stays first in the tree itself and the sorting has
  // to come from write.
  built["b"] = 1;
  built["a"] = nlohmann::ordered_json::array({nlohmann::ordered_json{{"d", 1}, {"c", 2}}});
  EXPECT_EQ(write(built), R"({"a":[{"c":2,"d":1}],"b":1})");

  Owner owner{"o", std::nullopt};
  EXPECT_EQ(write(owner, Style::kPretty), "{\n  \"id\": \"o\",\n  \"label\": null\n}");
  // Held as an Event and not a plain Retry, because the "type" member comes from the variant's
  // schema; a Retry by itself is written without it.
  const Event event = Retry{1, 2, "why", false};
  EXPECT_EQ(write(event),
            R"({"type":"retry","attempt":1,"delayMs":2,"reason":"why","fatal":false})");
  EXPECT_EQ(write(Event{Unknown{}}), R"({"type":"unrecognized"})");
}

TEST(JsonRecord, ReadingInsideAReadUsesItsOwnDocument) {
  // Two elements matter here: after the inner read of the first one has ended, the outer read must
  // still find its place and go on to the second.
  auto embedded =
      read<std::vector<Embedded>>(R"(["{\"id\":\"x\"}", "{\"id\":\"y\",\"label\":\"l\"}"])");
  ASSERT_TRUE(embedded) << embedded.error().text();
  ASSERT_EQ(embedded->size(), 2u);
  EXPECT_EQ((*embedded)[0].owner, (Owner{"x", std::nullopt}));
  EXPECT_EQ((*embedded)[1].owner, (Owner{"y", "l"}));
  // The inner text is rebuilt from the owner, not kept, so the first element gains "label":null.
  EXPECT_EQ(write(*embedded),
            R"(["{\"id\":\"x\",\"label\":null}","{\"id\":\"y\",\"label\":\"l\"}"])");
  // Column 1 is the brace inside the string. In the outer text the string itself begins at column
  // 2.
  EXPECT_EQ(error_of<std::vector<Embedded>>(R"(["{}"])"), "missing field `id` at line 1 column 1");
}

}  // namespace
}  // namespace quorvel::json

/*
 * Checks the JSON form of the three stored records: a connection, its standing and its ended form.
 * Reading must reject missing, repeated and mistyped fields with a position, yet skip unknown
 * keys; writing must give a fixed field order with null for what is absent. The last test ties a
 * connection to its ended record through the name of their shared key.
 */
#include "projects/workspaces/team_service_records.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_codec.h"

namespace quorvel::projects {
namespace {

// Members without the outer braces, so that object() can append more. `member` is left out because
// it is optional.
constexpr std::string_view kConnection =
    R"("baseUrl":"https://z","organizationId":"o","corpusId":"c1","workspaceName":"W",)"
    R"("corpusName":"C","managementUrl":"https://z/m")";
// Stops before `at`, so that each case can add its own value or none.
constexpr std::string_view kEnded =
    R"("baseUrl":"https://z","organizationId":"o","corpusId":"c1","workspaceName":"W",)"
    R"("corpusName":"C","reason":"revoked")";

// Joins raw text instead of building a JSON value, since a JSON object could not hold the repeated
// `corpusId` that one case needs. An empty `more` adds no comma.
std::string object(std::string_view members, std::string_view more = "") {
  std::string text = "{" + std::string(members);
  if (!more.empty()) text += "," + std::string(more);
  return text + "}";
}

// Gives every record type the same function signature, so the table below can store the reader as
// a plain pointer. A read that wrongly succeeds returns "read", which contains none of the
// expected faults and so fails the case.
template <typename T>
std::string read_error(const std::string& text) {
  auto read = json::read<T>(text);
  return read ? std::string("read") : read.error().text();
}

TEST(TeamServiceRecordsTest, ReadsAreStrictAndSayWhatFailedWhere) {
  // When several fields are missing, the first in record order is named: the second row lacks both
  // `baseUrl` and `corpusId`, and `baseUrl` is reported. The time must be an unsigned integer, so
  // -1, 1.5 and "5" all fail. Reasons must match exactly: neither "LostAccess" nor "lost_access"
  // passes for "lostAccess".
  const struct {
    std::string text;
    std::string (*read)(const std::string&);
    std::string fault;
  } cases[] = {
      {object(kConnection, R"("member":{"name":"A","email":"a@b"})"), read_error<NimbraConnection>,
       "missing field `role`"},
      {R"({"organizationId":"o","workspaceName":"W","corpusName":"C","managementUrl":"m"})",
       read_error<NimbraConnection>, "missing field `baseUrl`"},
      {object(kConnection, R"("corpusId":"c2")"), read_error<NimbraConnection>,
       "duplicate field `corpusId`"},
      {R"("https://z")", read_error<NimbraConnection>, "expected struct NimbraConnection"},
      {"7", read_error<NimbraStanding>, "expected struct NimbraStanding"},
      {"true", read_error<NimbraEnded>, "expected struct NimbraEnded"},
      {object(kConnection, R"("member":"A")"), read_error<NimbraConnection>,
       "expected struct NimbraMemberRef"},
      {R"({"role":"owner"})", read_error<NimbraStanding>, "missing field `corpusId`"},
      {object(kEnded), read_error<NimbraEnded>, "missing field `at`"},
      {object(kEnded, R"("at":-1)"), read_error<NimbraEnded>, "u64"},
      {object(kEnded, R"("at":1.5)"), read_error<NimbraEnded>, "u64"},
      {object(kEnded, R"("at":"5")"), read_error<NimbraEnded>, "u64"},
      {R"({"baseUrl":"https://z","organizationId":"o","corpusId":"c1","workspaceName":"W",)"
       R"("corpusName":"C","reason":"LostAccess","at":1})",
       read_error<NimbraEnded>,
       "unknown variant `LostAccess`, expected one of `keyMissing`, `revoked`, `lostAccess`"},
      {R"({"baseUrl":"https://z","organizationId":"o","corpusId":"c1","workspaceName":"W",)"
       R"("corpusName":"C","reason":"lost_access","at":1})",
       read_error<NimbraEnded>, "unknown variant `lost_access`"},
      {R"({"baseUrl":"https://z","organizationId":1,"corpusId":"c1","workspaceName":"W",)"
       R"("corpusName":"C","managementUrl":"m"})",
       read_error<NimbraConnection>, "invalid type: integer, expected a string"},
  };
  for (const auto& c : cases) {
    const std::string error = c.read(c.text);
    // Looks for a part of the message, because the position follows the fault. Every text is a
    // single line, so the line is 1; the column is left open.
    EXPECT_NE(error.find(c.fault), std::string::npos) << c.text << " -> " << error;
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  }
}

TEST(TeamServiceRecordsTest, RecordsRoundTripInTheirOwnOrderWithNullForWhatIsAbsent) {
  // Keys in another order, an unknown key of every kind, empty names.
  auto connection = json::read<NimbraConnection>(
      R"({"zz":{"a":[1]},"managementUrl":"https://z/m","corpusName":"","workspaceName":"",)"
      R"("corpusId":"c1","organizationId":"o","baseUrl":"https://z","member":null,"yy":[]})");
  ASSERT_TRUE(connection) << connection.error().text();
  // The unknown keys are gone, the fields are back in their fixed order, and the empty names are
  // kept as empty strings.
  EXPECT_EQ(json::write(*connection),
            R"({"baseUrl":"https://z","organizationId":"o","corpusId":"c1","workspaceName":"",)"
            R"("corpusName":"","managementUrl":"https://z/m","member":null})");
  // A missing `member` reads the same as the null one above.
  auto without_member = json::read<NimbraConnection>(object(kConnection));
  ASSERT_TRUE(without_member);
  EXPECT_EQ(without_member->member, std::nullopt);

  auto member = json::read<NimbraConnection>(
      object(kConnection, R"("member":{"role":"owner","email":"a@b","name":"A","x":1})"));
  ASSERT_TRUE(member) << member.error().text();
  // Inside the member too, input order doesn't matter and the unknown `x` is dropped.
  EXPECT_EQ(member->member, (NimbraMemberRef{"A", "a@b", "owner"}));
  EXPECT_TRUE(
      json::write(*member).ends_with(R"("member":{"name":"A","email":"a@b","role":"owner"}})"));

  // A standing may lack its role, though not its corpus, and the gap is written out as null.
  auto standing = json::read<NimbraStanding>(R"({"corpusId":"c1","n":5})");
  ASSERT_TRUE(standing);
  EXPECT_EQ(json::write(*standing), R"({"corpusId":"c1","role":null})");

  // The fields come in reverse order, with 0 as the smallest time allowed.
  auto ended = json::read<NimbraEnded>(
      R"({"at":0,"reason":"lostAccess","corpusName":"C","workspaceName":"W","corpusId":"c1",)"
      R"("organizationId":"o","baseUrl":"https://z"})");
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(ended->reason, NimbraEndReason::kLostAccess);
  EXPECT_EQ(json::write(*ended),
            R"({"baseUrl":"https://z","organizationId":"o","corpusId":"c1","workspaceName":"W",)"
            R"("corpusName":"C","reason":"lostAccess","at":0})");
  // The largest unsigned 64-bit value, 2^64 - 1. It has to come back exactly, which a detour
  // through a double would not manage.
  auto latest = json::read<NimbraEnded>(object(kEnded, R"("at":18446744073709551615)"));
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->at, 18446744073709551615u);
}

TEST(TeamServiceRecordsTest, AConnectionAndItsEndedRecordNameTheSameKey) {
  const NimbraConnection connection{"https://z.example/api", "o",         "c1", "W", "C",
                                    "https://z/m",           std::nullopt};
  // The path of the base address is part of the name, so "/api" stays in front of the corpus id.
  EXPECT_EQ(connection_key_name(connection), "nimbra@https://z.example/api/c1");
  // The five identifying fields are copied, then the given reason and time are added. Because base
  // address and corpus survive, the key can still be found by name after the connection has ended.
  const NimbraEnded ended = ended_connection(connection, NimbraEndReason::kKeyMissing, 9);
  EXPECT_EQ(connection_key_name(ended), connection_key_name(connection));
  EXPECT_EQ(ended, (NimbraEnded{"https://z.example/api", "o", "c1", "W", "C",
                                NimbraEndReason::kKeyMissing, 9}));
  // The management address is the field that must not survive into the ended record's text.
  EXPECT_EQ(json::write(ended).find("managementUrl"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::projects

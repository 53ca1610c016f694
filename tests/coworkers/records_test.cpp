// Reading the service's records: what a reply must carry, the defaults of
// what it may leave out, and the interface form with every key in order.
#include <gtest/gtest.h>

#include "base/json_codec.h"
#include "coworkers/coworker_records.h"
#include "coworkers/coworker_service.h"

namespace quorvel::coworkers {
namespace {

// Base reply the tests change one key at a time; each call parses a fresh value, so no change
// carries over. It leaves out keys that have defaults, such as `createdBy`, `paused`, `pending`
// and `model`, and adds two unknown ones, `extra` and `more`, which a reader has to ignore. The
// rule value "sometimes" is there because rule values pass through as plain text.
Json minimal_coworker() {
  return Json::parse(
      R"({"id":"cw-1","project":"abc","repo":"o/r","name":"Scout","job":"Keep CI green",
    "createdAt":1700000000000,"extra":true,
    "rules":{"editFiles":"ask","runCommands":"ask","readWeb":"allow","driveBrowser":"ask","useApps":"ask",
             "messageCoworkers":"ask","scheduleRoutines":"sometimes","startTasks":"block","more":1},
    "checkIn":{"enabled":true,"everyHours":4,"timezone":"UTC","maxPerDay":0}})");
}

TEST(CoworkerRecord, AMinimalReplyReadsWithItsDefaultsAndTheInterfaceGetsEveryKeyInOrder) {
  auto read = read_service_answer<Coworker>(minimal_coworker(), "coworker");
  ASSERT_TRUE(read) << read.error().chain();
  // Comparing the whole text pins key order, defaults and number form at once. `createdAt` comes
  // out as 1700000000000.0 because times are held as floating point, while `everyHours` and
  // `maxPerDay` stay integers. The unknown `extra` and `more` are gone, and absent quiet hours are
  // written as null, not dropped.
  EXPECT_EQ(
      json::write(*read),
      R"({"id":"cw-1","project":"abc","repo":"o/r","name":"Scout","job":"Keep CI green",)"
      R"("createdAt":1700000000000.0,"createdBy":"","paused":false,)"
      R"("rules":{"editFiles":"ask","runCommands":"ask","readWeb":"allow","driveBrowser":"ask",)"
      R"("useApps":"ask","messageCoworkers":"ask","scheduleRoutines":"sometimes","startTasks":"block"},)"
      R"("checkIn":{"enabled":true,"everyHours":4,"quietStart":null,"quietEnd":null,"timezone":"UTC",)"
      R"("maxPerDay":0},"pending":{"approvals":0,"handoff":false},"email":null,"webhook":false,)"
      R"("status":"","model":null,"outside":false})");
}

// An error has two layers here: `text()` is one fixed sentence whatever went wrong, and `chain()`
// also carries the cause that names the field or the type. The test needs both, so rewording
// either one shows up.
TEST(CoworkerRecord, RefusalsNameTheFieldUnderTheFixedSentence) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* cause;
  };
  // An empty `cause` is found in any string, so the -1 and 2^32 rows check only that the reply is
  // refused under the fixed sentence. 4294967296 is one more than an unsigned 32-bit integer can
  // hold.
  const std::vector<Case> cases = {
      {"no rules", [](Json& c) { c.erase("rules"); }, "missing field `rules`"},
      {"createdBy null", [](Json& c) { c["createdBy"] = nullptr; }, "invalid type: null"},
      {"createdAt text", [](Json& c) { c["createdAt"] = "yesterday"; }, "invalid type: string"},
      {"model without modelId",
       [](Json& c) {
         // An optional record that is present still has to be complete: `model` may be missing or
         // null, but not half filled.
         c["model"] = {{"provider", "p"}};
       },
       "missing field `modelId`"},
      {"everyHours 2.5", [](Json& c) { c["checkIn"]["everyHours"] = 2.5; }, "invalid type"},
      {"everyHours -1", [](Json& c) { c["checkIn"]["everyHours"] = -1; }, ""},
      {"everyHours 2^32", [](Json& c) { c["checkIn"]["everyHours"] = 4294967296LL; }, ""},
  };
  for (const auto& test : cases) {
    Json reply = minimal_coworker();
    test.change(reply);
    auto read = read_service_answer<Coworker>(reply, "coworker");
    ASSERT_FALSE(read) << test.name;
    EXPECT_EQ(read.error().text(), "zuf sent a coworker quorvel could not read") << test.name;
    EXPECT_NE(read.error().chain().find(test.cause), std::string::npos)
        << test.name << ": " << read.error().chain();
  }
  // Null is fine for `email` and `model`, which have "none" as a value. `createdBy` differs: left
  // out it becomes "", yet null for it is refused in the table above.
  Json with_null_email = minimal_coworker();
  with_null_email["email"] = nullptr;
  with_null_email["model"] = nullptr;
  EXPECT_TRUE(read_service_answer<Coworker>(with_null_email, "coworker"));
}

TEST(CoworkerRecordLists, AListIsReadUnderItsKeyAndAnythingElseIsTheListsSentence) {
  const Json task = {
      {"id", "t"}, {"title", "T"}, {"prompt", "p"}, {"status", "requested"}, {"requestedAt", 1}};
  auto tasks = read_record_list<CoworkerTask>(Json{{"tasks", Json::array({task})}}, "tasks",
                                              "list of tasks");
  ASSERT_TRUE(tasks) << tasks.error().chain();
  EXPECT_EQ(
      json::write(*tasks),
      R"([{"id":"t","title":"T","prompt":"p","status":"requested","requestedAt":1.0,"settledAt":null,)"
      R"("answer":null,"fromOutside":false}])");
  // An empty array is a valid answer with no tasks, and must not be confused with a missing list.
  EXPECT_TRUE(
      read_record_list<CoworkerTask>(Json{{"tasks", Json::array()}}, "tasks", "list of tasks")
          ->empty());
  Json no_time = task;
  no_time.erase("requestedAt");
  Json null_outside = task;
  null_outside["fromOutside"] = nullptr;
  // In turn: no key, null for the key, an array where the object should be, a task without its
  // required time, and a task with null for `fromOutside`. The last two show that one bad record
  // refuses the whole list instead of being skipped.
  for (const Json& reply :
       {Json::object(), Json{{"tasks", nullptr}}, Json::array(),
        Json{{"tasks", Json::array({no_time})}}, Json{{"tasks", Json::array({null_outside})}}}) {
    auto read = read_record_list<CoworkerTask>(reply, "tasks", "list of tasks");
    ASSERT_FALSE(read) << reply.dump();
    EXPECT_EQ(read.error().text(), "zuf sent a list of tasks quorvel could not read");
  }
}

// In routines and activity, null for a key that may be left out is the key
// left out, defaults included.
TEST(CoworkerRecordLists, RoutinesAndActivityReadNullAsAbsent) {
  // Each key that may be left out is null here. On writing, `cron`, `at`, `watch` and `nextRun`
  // stay null, but the note inside `lastRun` turns into its default "".
  const Json routine = Json::parse(
      R"({"id":"r","name":"N","prompt":"p","cron":null,"at":null,"watch":null,"enabled":true,
          "lastRun":{"at":5,"outcome":"ran","note":null},"nextRun":null})");
  auto routines = read_record_list<CoworkerRoutine>(Json{{"routines", Json::array({routine})}},
                                                    "routines", "list of routines");
  ASSERT_TRUE(routines) << routines.error().chain();
  EXPECT_EQ(json::write(*routines),
            R"([{"id":"r","name":"N","prompt":"p","cron":null,"at":null,"watch":null,)"
            R"("enabled":true,"lastRun":{"at":5.0,"outcome":"ran","note":""},"nextRun":null}])");

  // The item mixes both ways of saying nothing: `taskId` and `approvalId` are left out, `detail`,
  // `needsYou` and `from` are null. `needsYou` becomes false, the others are written as null.
  const Json page = Json::parse(
      R"({"items":[{"seq":1,"at":2,"kind":"reply","title":"T","detail":null,"needsYou":null,
                    "from":null}],"next":null})");
  auto read = read_service_answer<CoworkerActivityPage>(page, "page of activity");
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(json::write(*read),
            R"({"items":[{"seq":1.0,"at":2.0,"kind":"reply","title":"T","detail":null,)"
            R"("taskId":null,"approvalId":null,"needsYou":false,"from":null}],"next":null})");

  // A required key stays required: null for it is still unreadable.
  Json no_outcome = routine;
  // The bad value sits inside the optional `lastRun`. The refusal has to reach the routine itself;
  // reading the run as "none" would hide it.
  no_outcome["lastRun"]["outcome"] = nullptr;
  EXPECT_FALSE(read_service_answer<CoworkerRoutine>(no_outcome, "routine"));
}

// A required number or time is a number: null is refused, not read as
// absent (or as NaN), while an optional one reads null as none.
TEST(CoworkerRecord, NullForARequiredNumberIsRefused) {
  // The argument only supplies a type. The returned lambda drops the record it read and keeps
  // success or error, so readers for different record types share one signature and fit in one
  // table.
  const auto reader = [](auto kind) {
    using T = decltype(kind);
    return [](const Json& value) -> Result<void> {
      auto read = read_service_answer<T>(value, "record");
      if (!read) return fail(read.error());
      return {};
    };
  };
  struct Case {
    std::string key;
    Json record;
    std::function<Result<void>(const Json&)> read;
  };
  // `key` names the required number to null. Open items appear twice because they have two such
  // times, and the approval also carries a null `remindedAt`, which must not stop it from reading.
  const std::vector<Case> cases = {
      {"startedAt",
       {{"id", "h"}, {"instructions", "i"}, {"liveUrl", "https://l.example"}, {"startedAt", 1}},
       reader(CoworkerHandoff{})},
      {"createdAt",
       {{"name", "k"}, {"origin", "https://a.example"}, {"scheme", "bearer"}, {"createdAt", 1}},
       reader(CoworkerSecret{})},
      {"createdAt",
       {{"id", "a"},
        {"tool", "t"},
        {"summary", "s"},
        {"class", "c"},
        {"createdAt", 1},
        {"remindedAt", nullptr},
        {"status", "pending"}},
       reader(CoworkerApproval{})},
      {"createdAt",
       {{"id", "o"}, {"title", "t"}, {"status", "open"}, {"createdAt", 1}, {"updatedAt", 2}},
       reader(CoworkerOpenItem{})},
      {"updatedAt",
       {{"id", "o"}, {"title", "t"}, {"status", "open"}, {"createdAt", 1}, {"updatedAt", 2}},
       reader(CoworkerOpenItem{})},
      {"requestedAt",
       {{"id", "t"}, {"title", "T"}, {"prompt", "p"}, {"status", "done"}, {"requestedAt", 1}},
       reader(CoworkerTask{})},
      {"createdAt", minimal_coworker(), reader(Coworker{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " of " + c.record.dump());
    auto whole = c.read(c.record);
    // The untouched record has to read first; otherwise the refusal below could come from a
    // mistake in the table and not from the null.
    ASSERT_TRUE(whole) << whole.error().chain();
    Json nulled = c.record;
    nulled[c.key] = nullptr;
    auto read = c.read(nulled);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().chain().find("invalid type: null, expected f64"), std::string::npos)
        << read.error().chain();
  }
}

TEST(CoworkerIds, TheRuleIsOneTo64AsciiLettersDigitsDashesAndUnderscores) {
  EXPECT_TRUE(is_coworker_id("a"));
  EXPECT_TRUE(is_coworker_id(std::string(64, 'a')));
  EXPECT_TRUE(is_coworker_id("cw_1-B"));
  // The last entry is "été" in UTF-8: its accented letters are bytes outside ASCII, so the rule
  // refuses them.
  for (std::string_view bad : {"", "a.b", "a b", "a/b", "\xc3\xa9t\xc3\xa9"})
    EXPECT_FALSE(is_coworker_id(bad)) << bad;
  EXPECT_FALSE(is_coworker_id(std::string(65, 'a')));
}

}  // namespace
}  // namespace quorvel::coworkers

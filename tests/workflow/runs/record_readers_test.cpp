// The readers of the records nested in a run (definitions and seats,
// readings, evidence and gate receipts, the issue): what reads, what each
// fault is called, in the object form the writer produces.
#include <gtest/gtest.h>

#include <functional>

#include "workflow/records/sample_run.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow {
namespace {

using Json = nlohmann::json;

// Builds the run that the tests below damage or reshape. It takes a sample run, puts at least one
// element in each nested list the tests reach into, and passes the result through the writer, so
// every change starts from JSON in the writer's own form. A test that indexes gates, checks,
// facts, survivors or added tests at 0 relies on an element put here.
Json stored_run() {
  WorkflowRun run = sample_run("r1", "s1", "/repo");
  GateReceipt receipt;
  receipt.attempt_id = "r1-a1";
  receipt.at = 5;
  CheckLine line;
  line.command = "make test";
  line.verdict = CheckOutcome::passed;
  receipt.checks = {line};
  // A default fact, path, tier reason or author is enough for most cases: the lists need an
  // element whose members can be erased or replaced, not telling values.
  receipt.facts = {GateFact{}};
  receipt.changed = {ChangedPath{"src/a.c", PathChange::modified}};
  receipt.tier_reasons = {TierReason{"rule", std::nullopt, "why"}};
  run.evidence.gates = {receipt};
  run.evidence.authors = {Author{}};
  run.evidence.review = ReviewPolicy{};
  run.issue = TriageIssue{"#1", "https://example.invalid/1", "Crash", IssueKind::bug};
  // The readings are optional, so they must be engaged before the arrow on the next line is used.
  // The survivor is a pair of a two-text record and a number, which the tests reach as
  // survivors[0][0] and survivors[0][1].
  run.sensor_readings.emplace();
  run.sensor_readings->survivors = {{{"a.c:1", "< to <="}, 0.5}};
  run.tests_added = {{"tests/a.c", "test_a"}};
  auto value = serialize_workflow_run(run);
  // EXPECT is used because an ASSERT macro returns from a void function only, and this one returns
  // a value. The streamed error is evaluated only when the expectation fails, so error() is asked
  // of a failed result alone. A failed write then yields a null Json.
  EXPECT_TRUE(value) << value.error().chain();
  return value ? *value : Json();
}

// One way to alter a stored run. The text labels the case in a failure's trace, and the function
// edits the document in place; it may also replace it whole, as the array-form cases do.
struct Change {
  const char* what;
  std::function<void(Json&)> change;
};

// The reader's error for the stored run changed as `change` says.
std::string read_error(const Json& good, const Change& change) {
  // The change works on a copy, so one good document serves a whole table and no case sees the
  // edits of another.
  Json broken = good;
  change.change(broken);
  auto read = decode_workflow_run(broken);
  EXPECT_FALSE(read);
  // If the damaged run reads after all, the expectation above has already failed and an empty text
  // is returned instead of asking a successful result for its error. The caller's comparison then
  // fails too, under the same trace.
  return read ? std::string() : read.error().text();
}

// Both helpers return references into the document, so assigning or erasing through them edits the
// run itself. They look members up by key and so need the run, and for check the gate as well,
// still in object form: a string key on a JSON array throws.
Json& gate(Json& run) { return run["evidence"]["gates"][0]; }
Json& check(Json& run) { return gate(run)["checks"][0]; }

TEST(WorkflowRecordReaders, EachNestedFaultIsNamedByItsRecordsText) {
  struct Case {
    Change change;
    std::string message;  // the error text starts with it
  };
  // A row holds one fault, or several where the order of reporting matters. "Invalid type" means
  // the JSON kind is wrong, and "invalid value" means the kind fits but the number is out of
  // range: 4294967296 is one past the largest u32, and 9223372036854775808 is one past the largest
  // i64.
  const Case cases[] = {
      // Definitions and seats.
      {{"reviewers null", [](Json& v) { v["spec"]["reviewers"] = nullptr; }},
       "invalid type: null, expected a sequence"},
      {{"spec null", [](Json& v) { v["spec"] = nullptr; }},
       "invalid type: null, expected struct WorkflowSpec"},
      {{"a capitalised name",
        [](Json& v) {
          // Keys are matched by exact case. The value is still there under "Name", yet the fault
          // is the absent `name`, not an unknown key, so this record passes over keys it does not
          // know.
          v["spec"]["Name"] = v["spec"]["name"];
          v["spec"].erase("name");
        }},
       "missing field `name`"},
      {{"spec without title and worker",
        [](Json& v) {
          // Two members are gone but a single one is named: reading stops at the first fault.
          v["spec"].erase("worker");
          v["spec"].erase("title");
        }},
       "missing field `title`"},
      {{"seat without provider", [](Json& v) { v["spec"]["root"].erase("provider"); }},
       "missing field `provider`"},
      {{"seat provider number", [](Json& v) { v["spec"]["root"]["provider"] = 1; }},
       "invalid type: integer"},
      {{"seat thinking word", [](Json& v) { v["spec"]["root"]["thinking"] = "huge"; }},
       "unknown variant `huge`, expected one of `low`, `medium`, `high`, `xhigh`, `max`, `ultra`"},
      {{"seat fast null", [](Json& v) { v["spec"]["root"]["fast"] = nullptr; }},
       "invalid type: null, expected a boolean"},
      // Readings.
      {{"intake hard boolean",
        [](Json& v) {
          // A braced list whose elements are all pairs led by a text becomes a JSON object, so
          // this builds a reading with its keys. A boolean is not taken for a number, so true does
          // not pass as 1.
          v["intake"] = {{"intent", "fix"},      {"intentConfidence", 1}, {"hard", true},
                         {"hardSignal", "s"},    {"nativeUi", 0},         {"route", "logic"},
                         {"routeConfidence", 1}, {"model", "m"}};
        }},
       "invalid type: boolean"},
      {{"intake without route confidence",
        [](Json& v) {
          v["intake"] = {{"intent", "fix"},   {"intentConfidence", 1}, {"hard", 0},
                         {"hardSignal", "s"}, {"nativeUi", 0},         {"route", "logic"},
                         {"model", "m"}};
        }},
       "missing field `routeConfidence`"},
      {{"block kind without human",
        [](Json& v) {
          v["blockKind"] = {{"kind", "k"}, {"confidence", 1}, {"retry", 0}};
        }},
       "missing field `human`"},
      {{"verify reading",
        [](Json& v) {
          v["verifyReading"] = {{"unfinished", 1}};
        }},
       "missing field `overclaims`"},
      {{"mark at negative",
        [](Json& v) {
          // The extra pair of braces matters: the inner list of pairs becomes one object, and the
          // outer one an array holding it, so this is a list of one mark.
          v["marks"] = {{{"kind", "k"}, {"key", "x"}, {"at", -1}}};
        }},
       "invalid value: integer"},
      {{"mark at fraction",
        [](Json& v) {
          // Compare the case above: -1 is an integer outside the range, hence "invalid value",
          // while 1.5 is not an integer at all, hence "invalid type". A whole number written as
          // floating, such as the 3.0 given to changedTotal below, is refused as a type too.
          v["marks"] = {{{"kind", "k"}, {"key", "x"}, {"at", 1.5}}};
        }},
       "invalid type: floating point"},
      {{"deep tools null", [](Json& v) { v["deepTools"] = nullptr; }},
       "invalid type: null, expected struct DeepTools"},
      {{"sensor body number",
        [](Json& v) {
          // A single pair makes an object, {"a": 1}, not a list of one pair; the fault is the
          // number standing where a body's text belongs.
          v["sensorBodies"] = {{"a", 1}};
        }},
       "invalid type: integer"},
      {{"survivor triple", [](Json& v) { v["sensorReadings"]["survivors"][0].push_back(1); }},
       "invalid length 3, expected fewer elements in array"},
      {{"survivor reading text", [](Json& v) { v["sensorReadings"]["survivors"][0][1] = "x"; }},
       "invalid type: string"},
      {{"survivor without change",
        [](Json& v) { v["sensorReadings"]["survivors"][0][0].erase("change"); }},
       "missing field `change`"},
      {{"added test single", [](Json& v) { v["testsAdded"][0].erase(1); }},
       "invalid length 1, expected a tuple of size 2"},
      {{"added test triple", [](Json& v) { v["testsAdded"][0].push_back("x"); }},
       "invalid length 3, expected fewer elements in array"},
      {{"added test not a pair", [](Json& v) { v["testsAdded"][0] = "x"; }},
       "invalid type: string"},
      {{"issue bound without paths",
        [](Json& v) {
          v["issueBound"] = {{"command", "c"}};
        }},
       "missing field `paths`"},
      {{"evidence null", [](Json& v) { v["evidence"] = nullptr; }},
       "invalid type: null, expected struct RunEvidence"},
      {{"review null", [](Json& v) { v["evidence"]["review"] = nullptr; }},
       "invalid type: null, expected struct ReviewPolicy"},
      {{"review null in the array form", [](Json& v) { v["evidence"] = Json::array({nullptr}); }},
       "invalid type: null, expected struct ReviewPolicy"},
      {{"gates dropped past u32", [](Json& v) { v["evidence"]["gatesDropped"] = 4294967296ULL; }},
       "invalid value: integer"},
      // Gate receipts and their lines.
      {{"receipt without tier reasons", [](Json& v) { gate(v).erase("tierReasons"); }},
       "missing field `tierReasons`"},
      {{"receipt without stage and at",
        [](Json& v) {
          // Both members are absent and `stage` is the one named, although "at" sorts before it.
          // Missing members are therefore not looked for in byte order, and a change to that order
          // would show here.
          gate(v).erase("at");
          gate(v).erase("stage");
        }},
       "missing field `stage`"},
      {{"tier capitalised", [](Json& v) { gate(v)["tier"] = "High"; }},
       "unknown variant `High`, expected one of `low`, `medium`, `high`"},
      {{"changed total past u32", [](Json& v) { gate(v)["changedTotal"] = 4294967296ULL; }},
       "invalid value: integer"},
      {{"changed total fraction", [](Json& v) { gate(v)["changedTotal"] = 3.0; }},
       "invalid type: floating point"},
      {{"route negative", [](Json& v) { gate(v)["route"] = -1; }}, "invalid value: integer"},
      {{"at null", [](Json& v) { gate(v)["at"] = nullptr; }}, "invalid type: null"},
      {{"verdict skipped", [](Json& v) { check(v)["verdict"] = "skipped"; }},
       "unknown variant `skipped`, expected one of `passing`, `fixed`, `passed`, `failing`, "
       "`pre_existing`, `regressed`, `flaky`, `unconfirmed`, `inconclusive`, `not_run`, "
       "`advisory`"},
      {{"checks cut null", [](Json& v) { gate(v)["checksCut"] = nullptr; }},
       "invalid type: null, expected a sequence"},
      {{"exit past i64", [](Json& v) { check(v)["exit"] = 9223372036854775808ULL; }},
       "invalid value: integer"},
      {{"duration negative", [](Json& v) { check(v)["durationMs"] = -1; }},
       "invalid value: integer"},
      {{"check without timed out", [](Json& v) { check(v).erase("timedOut"); }},
       "missing field `timedOut`"},
      {{"check by word", [](Json& v) { check(v)["by"] = "guess"; }},
       "unknown variant `guess`, expected one of `exit`, `counts`, `names`, `classifier`"},
      {{"a check that is text", [](Json& v) { gate(v)["checks"][0] = "x"; }},
       "invalid type: string"},
      {{"fact source facts", [](Json& v) { gate(v)["facts"][0]["source"] = "facts"; }},
       "unknown variant `facts`"},
      {{"fact without text", [](Json& v) { gate(v)["facts"][0].erase("text"); }},
       "missing field `text`"},
      {{"changed path change", [](Json& v) { gate(v)["changed"][0]["change"] = "moved"; }},
       "unknown variant `moved`, expected one of `added`, `modified`, `deleted`"},
      {{"tier reason without rule", [](Json& v) { gate(v)["tierReasons"][0].erase("rule"); }},
       "missing field `rule`"},
      {{"review low number", [](Json& v) { v["evidence"]["review"]["low"] = {1}; }},
       "invalid type: integer"},
      {{"author stage worker", [](Json& v) { v["evidence"]["authors"][0]["stage"] = "worker"; }},
       "unknown variant `worker`"},
      {{"skipped check without why",
        [](Json& v) {
          // A list of one object that has its check but not its reason.
          v["evidence"]["skippedChecks"] = {{{"check", "c"}}};
        }},
       "missing field `why`"},
      // The issue.
      {{"issue labels", [](Json& v) { v["issue"]["labels"] = Json::array(); }},
       "unknown field `labels`, expected one of `reference`, `url`, `title`, `kind`"},
      {{"issue kind capitalised", [](Json& v) { v["issue"]["kind"] = "Bug"; }},
       "unknown variant `Bug`"},
      {{"issue kind issue", [](Json& v) { v["issue"]["kind"] = "issue"; }},
       "unknown variant `issue`"},
      {{"issue without url", [](Json& v) { v["issue"].erase("url"); }}, "missing field `url`"},
  };
  const Json good = stored_run();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.what);
    const std::string error = read_error(good, c.change);
    // Only the start of the text is compared, so these rows can leave out the value met and what
    // was expected. The later tests compare whole sentences.
    EXPECT_TRUE(error.starts_with(c.message)) << error;
    // A parser's position would be meaningless here, since the reader is given a Json value and
    // not text. The prefix comparison cannot notice such an ending, so it is looked for
    // separately.
    EXPECT_EQ(error.find(" at line "), std::string::npos) << error;
  }
}

// The texts a stored run's reader gives are whole: no position follows them.
TEST(WorkflowRecordReaders, AReadErrorIsTheSentenceAlone) {
  const Json good = stored_run();
  struct Case {
    Change change;
    // Compared for equality, so anything added before or after the sentence fails the case.
    std::string error;
  };
  const Case cases[] = {
      {{"no goal", [](Json& v) { v.erase("goal"); }}, "missing field `goal`"},
      {{"a status of another name", [](Json& v) { v["status"] = "done"; }},
       "unknown variant `done`, expected one of `running`, `paused`, `cancelling`, "
       "`needs_reconciliation`, `completed`, `blocked`, `cancelled`"},
      {{"a thinking map of two",
        [](Json& v) {
          // Both names are valid and both values are null; the number of keys alone is the fault.
          v["spec"]["root"]["thinking"] = {{"high", nullptr}, {"low", nullptr}};
        }},
       "invalid value: map, expected map with a single key"},
      {{"a thinking that is a number", [](Json& v) { v["spec"]["root"]["thinking"] = 3; }},
       "invalid type: integer `3`, expected string or map"},
      {{"a seat in 5 places",
        [](Json& v) {
          // The five elements are not all pairs, so the list stays an array. A seat has four
          // places, and the fifth is refused even though nothing is wrong with the first four.
          v["spec"]["root"] = {"p", "m", nullptr, false, 1};
        }},
       "invalid length 5, expected fewer elements in array"},
      {{"a seat in 1 place", [](Json& v) { v["spec"]["root"] = {"p"}; }},
       "invalid length 1, expected struct Seat with 4 elements"},
      {{"the definition in 15 places",
        [](Json& v) {
          // A real seat is copied into the places that hold one, so that the surplus length is the
          // fault met and not the content of an earlier place.
          const Json seat = v["spec"]["root"];
          const Json n = nullptr;
          v["spec"] = {"n", "t", seat, seat, n, Json::array(), n, n, seat, n, n, seat, seat, n, n};
        }},
       "invalid length 15, expected fewer elements in array"},
      {{"a contract in 2 places",
        [](Json& v) {
          // The arrays are spelled out because braces would mean something else: {{"g", "r"}} is a
          // list of one pair led by a text and would become the object {"g": "r"}.
          v["contracts"] = Json::array({Json::array({"g", "r"})});
        }},
       "invalid length 2, expected struct Contract with 10 elements"},
      {{"a contract in 11 places",
        [](Json& v) {
          const Json none = Json::array();
          // Ten places that read, then one more. Eleven elements cannot be mistaken for a key and
          // its value, so plain braces do make an array inside an array here.
          v["contracts"] = {{"g", "r", none, none, none, none, "", nullptr, nullptr, "pass", 1}};
        }},
       "invalid length 11, expected fewer elements in array"},
      {{"a contract of another key",
        [](Json& v) {
          // The five keys a contract needs are all present, so the sixth, unknown one is the
          // single fault. Unlike the definition, a contract refuses keys it does not know, and the
          // message lists all ten it accepts.
          v["contracts"] = {{{"goal", "g"},
                             {"route", "r"},
                             {"allowed_paths", Json::array()},
                             {"frozen_paths", Json::array()},
                             {"verification", Json::array()},
                             {"post_edit", Json::array()}}};
        }},
       "unknown field `post_edit`, expected one of `goal`, `route`, `allowed_paths`, "
       "`frozen_paths`, `verification`, `context_gaps`, `implementation_notes`, `judge_effort`, "
       "`worker_floor`, `expect`"},
      // The value met is carried, whatever its kind.
      {{"a goal that is a boolean", [](Json& v) { v["goal"] = false; }},
       "invalid type: boolean `false`, expected a string"},
      {{"a revision that is whole but floating", [](Json& v) { v["revision"] = 2.0; }},
       "invalid type: floating point `2.0`, expected u64"},
      {{"a revision past every integer", [](Json& v) { v["revision"] = 1e20; }},
       "invalid type: floating point `1e+20`, expected u64"},
      {{"a time given as quoted text", [](Json& v) { v["createdAt"] = "a \"b\" \\ c"; }},
       "invalid type: string \"a \\\"b\\\" \\\\ c\", expected u64"},
      // Each number kind has its own name: a route is a word-size count.
      {{"a route below zero", [](Json& v) { v["route"] = -1; }},
       "invalid value: integer `-1`, expected usize"},
      {{"a route that is floating", [](Json& v) { v["route"] = 1.5; }},
       "invalid type: floating point `1.5`, expected usize"},
      {{"a gate receipt's route below zero", [](Json& v) { gate(v)["route"] = -1; }},
       "invalid value: integer `-1`, expected usize"},
      {{"a gate receipt's route as text", [](Json& v) { gate(v)["route"] = "0"; }},
       "invalid type: string \"0\", expected usize"},
      {{"retries past 32 bits", [](Json& v) { v["retries"] = 4294967296ULL; }},
       "invalid value: integer `4294967296`, expected u32"},
      {{"a status paused with 1",
        [](Json& v) {
          // A status is a bare name. In map form its value must be null, which the message calls a
          // unit, so a number beside a valid name is refused.
          v["status"] = {{"paused", 1}};
        }},
       "invalid type: integer `1`, expected unit"},
      // Names met are given even when they are not plain words; only
      // control characters are escaped.
      {{"a status of two words", [](Json& v) { v["status"] = "not done\n"; }},
       "unknown variant `not done\\n`, expected one of `running`, `paused`, `cancelling`, "
       "`needs_reconciliation`, `completed`, `blocked`, `cancelled`"},
      {{"an issue key with a blank", [](Json& v) { v["issue"]["the kind"] = "bug"; }},
       "unknown field `the kind`, expected one of `reference`, `url`, `title`, `kind`"},
      // A contract's members are met in byte order, unknown keys among them.
      {{"a bad goal before an unknown key",
        [](Json& v) {
          // "goal" sorts before "zebra", so the wrong value is met first and the unknown key is
          // never reached.
          v["contracts"] = {{{"goal", 5},
                             {"route", "r"},
                             {"zebra", 1},
                             {"allowed_paths", Json::array()},
                             {"frozen_paths", Json::array()},
                             {"verification", Json::array()}}};
        }},
       "invalid type: integer `5`, expected a string"},
      {{"an unknown key before a bad route",
        [](Json& v) {
          // Capital letters sort before small ones in byte order, so "Route" is met before "goal"
          // and "route", and its fault hides the bad route value.
          v["contracts"] = {{{"goal", "g"},
                             {"route", 5},
                             {"Route", 1},
                             {"allowed_paths", Json::array()},
                             {"frozen_paths", Json::array()},
                             {"verification", Json::array()}}};
        }},
       "unknown field `Route`, expected one of `goal`, `route`, `allowed_paths`, "
       "`frozen_paths`, `verification`, `context_gaps`, `implementation_notes`, `judge_effort`, "
       "`worker_floor`, `expect`"},
      {{"an unknown key before a missing one",
        [](Json& v) {
          // Unknown keys are found while the members present are walked, and missing ones are
          // looked for only afterwards. So `x` is reported although `route` and three other
          // required keys are absent.
          v["contracts"] = {{{"goal", "g"}, {"x", 1}}};
        }},
       "unknown field `x`, expected one of `goal`, `route`, `allowed_paths`, "
       "`frozen_paths`, `verification`, `context_gaps`, `implementation_notes`, `judge_effort`, "
       "`worker_floor`, `expect`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.what);
    EXPECT_EQ(read_error(good, c.change), c.error);
  }
  // An attempt can also be read on its own, by another entry point, and its errors must be the
  // same kind of bare sentence. The document is const here, so the index needs an attempt to
  // exist; the sample run supplies it.
  Json attempt = good["attempts"][0];
  attempt.erase("id");
  auto unread = decode_workflow_attempt(attempt);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(), "missing field `id`");
}

// Each kind of number is named by a word of its own, even where two kinds
// have the same width here (a word-size count and an unsigned 64-bit one).
TEST(WorkflowRecordReaders, EachNumberKindIsNamedByItsOwnWord) {
  const Json good = stored_run();
  struct Case {
    Change change;
    std::string error;
  };
  // The same member name does not mean the same kind: the route of a run and of a gate receipt is
  // reported as usize, but an attempt's route as u64. Changing the type of one of these members
  // changes its message even where the width stays equal.
  const Case cases[] = {
      {{"a negative revision", [](Json& v) { v["revision"] = -1; }},
       "invalid value: integer `-1`, expected u64"},
      {{"a negative route", [](Json& v) { v["route"] = -1; }},
       "invalid value: integer `-1`, expected usize"},
      {{"a fractional route", [](Json& v) { v["route"] = 2.5; }},
       "invalid type: floating point `2.5`, expected usize"},
      {{"a route given as text", [](Json& v) { v["route"] = "0"; }},
       "invalid type: string \"0\", expected usize"},
      {{"a receipt's negative route", [](Json& v) { gate(v)["route"] = -1; }},
       "invalid value: integer `-1`, expected usize"},
      {{"an attempt's negative route", [](Json& v) { v["attempts"][0]["route"] = -1; }},
       "invalid value: integer `-1`, expected u64"},
      {{"retries past 32 bits", [](Json& v) { v["retries"] = 4294967296ULL; }},
       "invalid value: integer `4294967296`, expected u32"},
      {{"an exit past 63 bits", [](Json& v) { check(v)["exit"] = 9223372036854775808ULL; }},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {{"a survivor's reading as text",
        [](Json& v) { v["sensorReadings"]["survivors"][0][1] = "x"; }},
       "invalid type: string \"x\", expected f64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.what);
    EXPECT_EQ(read_error(good, c.change), c.error);
  }
  // Within their ranges the same members read.
  Json widest = good;
  // Each number is the last one that fits, beside a refused neighbour above: 4294967295 reads
  // while 4294967296 does not. The receipt's route takes the low end, 0, where -1 was refused.
  widest["retries"] = 4294967295ULL;
  widest["route"] = 18446744073709551615ULL;
  gate(widest)["route"] = 0;
  auto read = decode_workflow_run(widest);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->retries, 4294967295u);
  EXPECT_EQ(read->route, 18446744073709551615ULL);
}

TEST(WorkflowRecordReaders, WhatReadsAndWhatItReadsAs) {
  const Json good = stored_run();
  // Applies a change that must still read and returns the run by value. On failure it records the
  // error and hands back a default run, so the test goes on to its other expectations instead of
  // dereferencing a failed result.
  const auto read = [&](const std::function<void(Json&)>& change) {
    Json value = good;
    change(value);
    auto run = decode_workflow_run(value);
    EXPECT_TRUE(run) << run.error().text();
    return run ? *run : WorkflowRun{};
  };
  // The largest word and the largest 32-bit count read; a route is written
  // back as the number it read.
  const WorkflowRun far = read([](Json& v) {
    v["route"] = 18446744073709551615ULL;
    gate(v)["route"] = 3;
    v["retries"] = 4294967295ULL;
  });
  // Braces refuse a narrowing constant, so this line would not compile where size_t has fewer than
  // 64 bits.
  EXPECT_EQ(far.route, std::size_t{18446744073709551615ULL});
  EXPECT_EQ(far.evidence.gates.at(0).route, std::size_t{3});
  EXPECT_EQ(far.retries, 4294967295U);
  auto written = serialize_workflow_run(far);
  ASSERT_TRUE(written);
  // The number must survive the way back as well; a writer passing it through a signed or floating
  // type would change the largest value.
  EXPECT_EQ((*written)["route"], 18446744073709551615ULL);
  EXPECT_EQ((*written)["evidence"]["gates"][0]["route"], 3);
  // Two longer provider names read as shorter ones. The match is on the exact text: as the next
  // cases show, another capital or a trailing blank leaves the name as it was given.
  EXPECT_EQ(
      read([](Json& v) { v["spec"]["root"]["provider"] = "openai-codex"; }).spec.root.provider,
      "openai");
  EXPECT_EQ(read([](Json& v) {
              v["spec"]["root"]["provider"] = "google-antigravity";
            }).spec.root.provider,
            "google");
  EXPECT_EQ(
      read([](Json& v) { v["spec"]["root"]["provider"] = "OpenAI-codex"; }).spec.root.provider,
      "OpenAI-codex");
  EXPECT_EQ(
      read([](Json& v) { v["spec"]["root"]["provider"] = "openai-codex "; }).spec.root.provider,
      "openai-codex ");
  EXPECT_EQ(read([](Json& v) {
              v["spec"]["root"]["thinking"] = {{"high", nullptr}};
            }).spec.root.thinking,
            Effort::kHigh);
  // This seat has three of its four places, so the last may be left off, and a name in map form is
  // accepted inside an array as well.
  EXPECT_EQ(read([](Json& v) {
              v["spec"]["root"] = {"p", "m", {{"xhigh", nullptr}}};
            }).spec.root.thinking,
            Effort::kXhigh);
  // A contract in its array form reads as the object the writer makes.
  const auto contract = read([](Json& v) {
                          // Five places out of ten are given; the other five take their defaults,
                          // which is why `expect` is checked below to be pass.
                          v["contracts"] = {{"Fix it", "logic", {"src/a.c"}, {"tests"}, {"make"}}};
                        }).contracts;
  // Fatal, because the lines below index element 0.
  ASSERT_EQ(contract.size(), 1u);
  EXPECT_EQ(contract[0], (read([](Json& v) {
                            v["contracts"] = {{{"goal", "Fix it"},
                                               {"route", "logic"},
                                               {"allowed_paths", {"src/a.c"}},
                                               {"frozen_paths", {"tests"}},
                                               {"verification", {"make"}}}};
                          }).contracts.at(0)));
  EXPECT_EQ(contract[0].allowed_paths, std::vector<std::string>{"src/a.c"});
  EXPECT_EQ(contract[0].expect, Expect::pass);
  // Absent and null differ for this member: left out, the reviewers are an empty list, while the
  // first table shows that null is refused. The critic on the next line is optional, so null
  // simply means there is none.
  EXPECT_TRUE(read([](Json& v) { v["spec"].erase("reviewers"); }).spec.reviewers.empty());
  EXPECT_FALSE(read([](Json& v) { v["spec"]["critic"] = nullptr; }).spec.critic);

  const WorkflowRun nulls = read([](Json& v) {
    for (const char* key : {"intake", "blockKind", "verifyReading", "sensorReadings", "issueBound",
                            "coveragePending"}) {
      v[key] = nullptr;
    }
  });
  EXPECT_FALSE(nulls.intake);
  EXPECT_FALSE(nulls.block_kind);
  EXPECT_FALSE(nulls.verify_reading);
  EXPECT_FALSE(nulls.sensor_readings);
  EXPECT_FALSE(nulls.issue_bound);
  // Null and absent are none; an empty list stays a list, and each writes back as it read.
  EXPECT_FALSE(nulls.coverage_pending);
  EXPECT_FALSE(read([](Json& v) { v.erase("coveragePending"); }).coverage_pending);
  EXPECT_EQ(read([](Json& v) { v["coveragePending"] = {"src/a.c"}; }).coverage_pending,
            std::vector<std::string>{"src/a.c"});
  // Guards the difference between no list and an empty one: the optional must hold an empty vector
  // here, and it must be written as [] and not as null.
  const WorkflowRun empty_pending = read([](Json& v) { v["coveragePending"] = Json::array(); });
  EXPECT_EQ(empty_pending.coverage_pending, std::vector<std::string>{});
  EXPECT_EQ(serialize_workflow_run(empty_pending)->at("coveragePending"), Json::array());
  // at() throws on an absent key, so this also checks that the writer keeps the key and gives it
  // null when there is no list.
  EXPECT_TRUE(serialize_workflow_run(nulls)->at("coveragePending").is_null());

  // An empty object gives default evidence, whereas null in the same place is a fault in the first
  // table.
  const WorkflowRun empty_evidence = read([](Json& v) { v["evidence"] = Json::object(); });
  EXPECT_EQ(empty_evidence.evidence, RunEvidence{});
  EXPECT_EQ(read([](Json& v) { v["evidence"]["review"] = Json::object(); }).evidence.review,
            ReviewPolicy{});
  // The value of a locked state is kept as raw JSON, so the nested null must come back unchanged:
  // "x" holds [1, {"y": null}]. The expected value is wrapped in parentheses because the
  // preprocessor does not treat braces as grouping and would split the macro's arguments at their
  // commas.
  EXPECT_EQ(read([](Json& v) {
              v["lockedStates"] = {{"x", {1, {{"y", nullptr}}}}};
            }).locked_states.at("x"),
            (Json{1, {{"y", nullptr}}}));

  const WorkflowRun bare = read([](Json& v) {
    for (const char* key : {"baseHead", "tree", "skippedByReview", "sourceWithoutTests",
                            "addedTotal", "deletedTotal", "checksCut", "factsCut"}) {
      // Erasing a key that is not there does nothing, so the loop works whether or not the writer
      // put the member out.
      gate(v).erase(key);
    }
    gate(v)["tier"] = "high";
    gate(v)["route"] = 0;
    check(v)["exit"] = nullptr;
    // Exit codes are signed, so -1 is an ordinary value here, unlike in a duration or a route.
    check(v)["rerunExit"] = -1;
    gate(v)["checks"][0]["verdict"] = "advisory";
    gate(v)["facts"][0] = {{"kind", "secret"}, {"source", "reading"}, {"text", "t"}};
    v["evidence"]["authors"][0] = {{"stage", "escalate"}};
    v["issue"]["kind"] = "feature";
    // Receipts and check lines pass over keys they do not know, while the issue and the contract
    // refuse them. Making these records strict would fail this case.
    gate(v)["later"] = 1;
    check(v)["later"] = 1;
  });
  const GateReceipt& receipt = bare.evidence.gates.at(0);
  EXPECT_FALSE(receipt.base_head);
  EXPECT_FALSE(receipt.tree);
  // A left-out count reads as zero and a left-out list as empty, while the base head and the tree
  // read as none.
  EXPECT_EQ(receipt.skipped_by_review, 0u);
  EXPECT_FALSE(receipt.source_without_tests);
  EXPECT_TRUE(receipt.checks_cut.empty());
  EXPECT_EQ(receipt.tier, Tier::high);
  EXPECT_FALSE(receipt.checks.at(0).exit);
  EXPECT_EQ(receipt.checks.at(0).rerun_exit, -1);
  EXPECT_EQ(receipt.checks.at(0).verdict, CheckOutcome::advisory);
  EXPECT_EQ(bare.evidence.authors.at(0).stage, AuthorStage::escalate);
  EXPECT_FALSE(bare.evidence.authors.at(0).after_high);
  EXPECT_EQ(bare.issue->kind, IssueKind::feature);
}

// A record's value in its array form: the members of `object` in the
// order the record declares its keys, stopping at `count` places.
template <typename Record>
Json as_array(const Json& object, std::size_t count) {
  std::vector<std::string_view> keys;
  // The record's schema holds its fields as a tuple; apply unpacks it, and the comma fold pushes
  // the keys from left to right, so they keep the declared order that gives each place its
  // meaning.
  std::apply([&](const auto&... field) { (keys.push_back(field.key), ...); },
             json_schema(json::For<Record>{}).fields);
  Json array = Json::array();
  // The count may not exceed the number of declared keys, since at() would throw; cases needing a
  // longer array push the surplus themselves.
  for (std::size_t i = 0; i < count; ++i) {
    const auto found = object.find(std::string(keys.at(i)));
    // A member the object lacks becomes null in its place, because skipping it would shift all
    // later ones. Where null is not accepted, the caller must fill the member in first.
    array.push_back(found == object.end() ? Json() : *found);
  }
  return array;
}

TEST(WorkflowRecordReaders, RecordsReadInTheirArrayFormAndNamesAsSingleKeyMaps) {
  Json good = stored_run();
  good["lockedStates"] = {{"x", 1}};  // every place of the run's array then holds its value
  // Decoded after the addition above, so that this is the run each accepted form must equal.
  const auto expected = decode_workflow_run(good);
  ASSERT_TRUE(expected) << expected.error().text();
  Json full_gate = gate(good);
  // Null is refused for the cut checks, so a full array needs a real value in that place. An empty
  // list and zero are what a receipt without these members reads as, so the result still equals
  // the expected run.
  full_gate["checksCut"] = Json::array();
  full_gate["factsCut"] = 0;
  struct Case {
    Change change;
    std::string error;  // the error text starts with it; empty: reads as `good`
  };
  // A short array fails at the first absent place that has no default, and the message gives that
  // place's index, counted from 0. Nine places end at index 8, and place 9 must be present: length
  // 9. Ten places lack place 10, which defaults, then fail at 11: length 11. A receipt needs its
  // first 15 places, and the remaining six may be left off.
  const Case cases[] = {
      {{"the run in 80 places", [](Json& v) { v = as_array<WorkflowRun>(v, 80); }}, ""},
      {{"a receipt in 21 places", [&](Json& v) { gate(v) = as_array<GateReceipt>(full_gate, 21); }},
       ""},
      {{"a receipt in its 15 required places",
        [&](Json& v) { gate(v) = as_array<GateReceipt>(full_gate, 15); }},
       ""},
      {{"a check line in 12 places", [](Json& v) { check(v) = as_array<CheckLine>(check(v), 12); }},
       ""},
      {{"the issue in 4 places",
        [](Json& v) {
          const Json issue = v["issue"];
          v["issue"] = {issue["reference"], issue["url"], issue["title"], issue["kind"]};
        }},
       ""},
      {{"a survivor and the evidence's review",
        [](Json& v) {
          v["sensorReadings"]["survivors"][0][0] = {"a.c:1", "< to <="};
          // An empty array leaves each place of the policy to its default, which equals the
          // default policy the stored run was built with.
          v["evidence"]["review"] = Json::array();
        }},
       ""},
      {{"names as maps",
        [](Json& v) {
          // The names given are those the stored run already has, so only the spelling changes and
          // the result must equal the expected run.
          v["status"] = {{"running", nullptr}};
          v["stage"] = {{"plan", nullptr}};
          gate(v)["tier"] = {{"low", nullptr}};
          v["issue"]["kind"] = {{"bug", nullptr}};
        }},
       ""},
      {{"the run in 81 places",
        [](Json& v) {
          // The helper can give no more than the 80 declared places, so the extra one is added by
          // hand.
          v = as_array<WorkflowRun>(v, 80);
          v.push_back(nullptr);
        }},
       "invalid length 81, expected fewer elements in array"},
      // Place 10 ("routeDecision") defaults; place 11 ("createdAt") does not.
      {{"the run in 10 places", [](Json& v) { v = as_array<WorkflowRun>(v, 10); }},
       "invalid length 11, expected struct WorkflowRun with 80 elements"},
      // "reason" may be left out of the object, not off the array.
      {{"the run in 9 places", [](Json& v) { v = as_array<WorkflowRun>(v, 9); }},
       "invalid length 9, expected struct WorkflowRun with 80 elements"},
      {{"a receipt in 14 places", [&](Json& v) { gate(v) = as_array<GateReceipt>(full_gate, 14); }},
       "invalid length 14, expected struct GateReceipt with 21 elements"},
      {{"a receipt without its tree",
        [&](Json& v) { gate(v) = as_array<GateReceipt>(full_gate, 7); }},
       "invalid length 7, expected struct GateReceipt with 21 elements"},
      {{"a check line in 11 places", [](Json& v) { check(v) = as_array<CheckLine>(check(v), 11); }},
       "invalid length 11, expected struct CheckLine with 12 elements"},
      {{"a check line in 13 places",
        [](Json& v) {
          check(v) = as_array<CheckLine>(check(v), 12);
          check(v).push_back(1);
        }},
       "invalid length 13, expected fewer elements in array"},
      {{"a name whose value is not null",
        [](Json& v) {
          v["status"] = {{"paused", 1}};
        }},
       "invalid type: integer"},
      {{"a name map of two",
        [](Json& v) {
          v["status"] = {{"paused", nullptr}, {"running", nullptr}};
        }},
       "invalid value: map, expected map with a single key"},
      {{"an empty name map", [](Json& v) { gate(v)["tier"] = Json::object(); }},
       "invalid value: map, expected map with a single key"},
      {{"a name map of another name",
        [](Json& v) {
          gate(v)["tier"] = {{"High", nullptr}};
        }},
       "unknown variant `High`, expected one of `low`, `medium`, `high`"},
      {{"a name that is a number", [](Json& v) { v["status"] = 3; }}, "invalid type: integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.what);
    Json value = good;
    c.change.change(value);
    auto read = decode_workflow_run(value);
    if (!c.error.empty()) {
      // Fatal, because the next line asks for the error; it ends the whole test and not only this
      // case.
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().text().starts_with(c.error)) << read.error().text();
      continue;
    }
    ASSERT_TRUE(read) << read.error().text();
    // The whole run is compared, so a value that landed in a neighbouring place of an array is
    // caught as well.
    EXPECT_EQ(*read, *expected);
  }
  Json paused = good;
  // The map cases in the table repeat names the run already had. Here both names differ from the
  // stored ones, which shows that the name in the map is really what is read.
  paused["status"] = {{"paused", nullptr}};
  gate(paused)["tier"] = {{"high", nullptr}};
  auto read = decode_workflow_run(paused);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->status, WorkflowStatus::paused);
  EXPECT_EQ(read->evidence.gates.at(0).tier, Tier::high);
  // The writer keeps the object form and plain names.
  const Json written = *serialize_workflow_run(*read);
  // The map form is accepted on reading but not kept: the run read from it is written with plain
  // texts and objects.
  EXPECT_EQ(written["status"], "paused");
  EXPECT_TRUE(written["evidence"]["gates"][0].is_object());
  EXPECT_EQ(written["evidence"]["gates"][0]["tier"], "high");
  auto number = decode_workflow_run([&] {
    Json v = good;
    v["status"] = 3;
    return v;
  }());
  ASSERT_FALSE(number);
  // The table compares only the start of this error, so the part saying what was expected is
  // looked for here.
  EXPECT_NE(number.error().text().find("expected string or map"), std::string::npos)
      << number.error().text();
}

}  // namespace
}  // namespace quorvel::workflow

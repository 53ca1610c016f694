// The run record's JSON: what is written and left out, how it reads back,
// the reader's refusals, and the fingerprints of definitions and contracts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/hash.h"
#include "workflow/records/sample_run.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow {
namespace {

using Json = nlohmann::json;

// EXPECT rather than ASSERT, because gtest's fatal macros need a function returning void. A failed
// write is recorded and the caller goes on with a null Json, so checks that follow it in the same
// test may fail as well.
Json serialized(const WorkflowRun& run) {
  auto value = serialize_workflow_run(run);
  EXPECT_TRUE(value) << value.error().chain();
  return value ? *value : Json();
}

// Leaves expect, judge_effort, worker_floor, context_gaps and implementation_notes at their
// defaults. The default for expect must stay the one the writer leaves out: the "pass contract"
// row and the exact text in ContractHashIgnoresTheFieldsItNeverWrites both depend on it.
Contract make_contract(std::string goal, std::vector<std::string> allowed,
                       std::vector<std::string> frozen, std::vector<std::string> verification) {
  // The route is fixed at "logic", and the fingerprint test spells that word out in its expected
  // text, so changing it here breaks that literal.
  Contract contract;
  contract.goal = std::move(goal);
  contract.route = "logic";
  contract.allowed_paths = std::move(allowed);
  contract.frozen_paths = std::move(frozen);
  contract.verification = std::move(verification);
  return contract;
}

// One check with a negative exit and neither before nor beforeFrom set. The leave-out table reads
// it back at /evidence/gates/0/checks/0 and expects exit -1 and two nulls, while the cut counts
// left unset here must give no key at all.
GateReceipt sample_receipt() {
  GateReceipt receipt;
  receipt.attempt_id = "a2";
  receipt.stage = WorkflowStage::verify;
  receipt.at = 5;
  CheckLine line;
  line.command = "make test";
  line.exit = -1;
  line.verdict = CheckOutcome::regressed;
  receipt.checks.push_back(line);
  return receipt;
}

// A run that uses every nested record.
WorkflowRun rich_run() {
  // Starts from the same sample_run call that the leave-out table uses for its bare value, so the
  // differences between the two records come from the lines below.
  WorkflowRun run = sample_run("r1", "s1", "/repo");
  // The two contracts differ on purpose: the first expects fail and has a judge effort, the second
  // keeps the defaults. Pointers into /contracts/0 and /contracts/1 rely on this order.
  Contract contract = make_contract("Fix it", {"src/**"}, {"src/gen/**"}, {"make test"});
  contract.implementation_notes = "notes";
  // Set although the writer drops it. This is what lets the round trip show that the field is lost
  // and the leave-out table show that no judge_effort key appears.
  contract.judge_effort = "high";
  contract.expect = Expect::fail;
  run.contracts = {contract, make_contract("Then pass", {"src/**"}, {}, {"make test"})};
  run.spec.critic = sample_seat("c", "critic-model");
  run.spec.reviewers = {sample_seat("r", "one")};
  run.spec.adjudicator = sample_seat("a", "adj");
  // The tables address this attempt as /attempts/0 while it is reached here through back(). Both
  // name the same attempt as long as sample_run gives exactly one.
  run.attempts.back().fast = true;
  run.attempts.back().events = {AnyJson{{"kind", "tool_start"}, {"tool", "bash"}}};
  // Usage, report, session key and limit stay unset. The first two are expected as null and the
  // other two as missing keys, so filling any of them in here would upset the leave-out table.
  WorkflowBranch branch;
  branch.id = "b1";
  branch.title = "Look";
  branch.goal = "Find it";
  branch.provider = "p";
  branch.model = "m";
  branch.status = "running";
  branch.token_budget = 100;
  branch.action = "reading";
  branch.summary = "";
  branch.tool_count = 2;
  run.attempts.back().branches = {branch};
  // The values are matched to the members by position. A member inserted in the middle of Intake
  // shifts those after it, and between two neighbouring numbers the compiler would not notice.
  run.intake =
      Intake{"fix", 0.9, 0.1, 0.2, "small", 0.0, "logic", 0.8, {"no deps"}, 0.5, 0.5, 0.25, "juvo"};
  // The optional has to be filled before the two lines below reach through it with ->, since that
  // is undefined on an empty optional.
  run.sensor_readings.emplace();
  run.sensor_readings->new_failure = {{"make test", 0.5}};
  // A survivor is a change paired with its reading. It is written as a two-element array, an
  // object with "at" and "change" and then 0.7, which the "survivor pair" row checks and the
  // "survivor triple" row lengthens to three.
  run.sensor_readings->survivors = {{{"a.c:1", "< to <="}, 0.7}};
  // Gates are the one part of the evidence filled in, so the written object must hold a single
  // key. Adding authors or other evidence here changes the size that
  // LeavesOutExactlyTheKeysItsFormSays expects.
  run.evidence.gates = {sample_receipt()};
  run.issue = TriageIssue{"#12", "https://example.invalid/12", "Crash", IssueKind::bug};
  run.issue_bound = IssueBound{"make repro", {"tests/repro.c"}};
  run.locked_states = {{"k", AnyJson{{"x", 1}}}};
  run.tests_added = {{"tests/a.c", "test_a"}};
  run.pool_extension = 500;
  run.baseline = AnyJson{{"hash", "abc"}, {"files", AnyJson::object()}};
  run.verified_files = AnyJson{{"f", "h"}};
  return run;
}

TEST(WorkflowRunRecord, WritesAndReadsBackTheSameRunButTheUnwrittenContractFields) {
  const WorkflowRun run = rich_run();
  const Json value = serialized(run);
  auto back = decode_workflow_run(value);
  ASSERT_TRUE(back) << back.error().chain();
  WorkflowRun expected = run;
  // The writer leaves judge_effort out, so the run read back cannot have it. Clearing it in a copy
  // keeps the comparison strict for the other fields, where a value lost on the way still fails.
  expected.contracts[0].judge_effort.reset();
  EXPECT_EQ(*back, expected);
  // Stored text has its keys in byte order, not declared order.
  const std::string text = value.dump();
  // Byte order is settled at the first differing letter: "acceptedPaths" comes before
  // "adoptionPending" because c sorts before d, and that before "advisory" because o sorts before
  // v. The opening quote in the search text keeps a longer key that merely ends in the word from
  // matching.
  EXPECT_LT(text.find("\"acceptedPaths\""), text.find("\"adoptionPending\""));
  EXPECT_LT(text.find("\"adoptionPending\""), text.find("\"advisory\""));
}

// Equal and of the same types throughout (== takes 1 and 1u as equal; the
// store's readers ask is_number_unsigned()).
bool same_types(const Json& a, const Json& b) {
  // nlohmann keeps signed, unsigned and floating numbers as separate types, so 1 and 1u part here
  // although == would join them. The size check also lets the loop below advance both iterators
  // while testing just one for its end.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_structured()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      // key() may be called on object iterators alone and throws for arrays, so is_object() has to
      // be tested first. Objects of this Json type iterate in sorted key order, which is why
      // stepping through both in parallel pairs up equal keys.
      if ((a.is_object() && x.key() != y.key()) || !same_types(*x, *y)) return false;
    }
    return true;
  }
  // Reached for scalars alone, whose types are already known to match, so == can no longer hide a
  // signed and unsigned mix.
  return a == b;
}

// The value is built from the fields, with no text between: it is what the
// run's and each attempt's text read back as.
TEST(WorkflowRunRecord, TheValueIsWhatTheWrittenTextReadsBackAs) {
  WorkflowRun run = rich_run();
  // The byte ff cannot occur in UTF-8, and nlohmann's dump throws on such text by default. The
  // title therefore has to be repaired both in the written text and in the value built from the
  // fields, and in the same way.
  run.title = "bad \xff byte";
  // The literal 5 is a signed int, while Json::parse stores a whole number without a minus sign as
  // unsigned. same_types therefore holds only if the value built from the fields carries such
  // counts as unsigned too.
  run.attempts.back().usage = AnyJson{{"output", 5}, {"input", 2}, {"cost", 0.25}};
  const auto text = write_workflow_run_text(run);
  ASSERT_TRUE(text) << text.error().chain();
  const Json value = serialized(run);
  const Json read_back = Json::parse(*text);
  EXPECT_TRUE(same_types(value, read_back));
  EXPECT_EQ(value.dump(), read_back.dump());
  // The bad byte becomes U+FFFD, whose UTF-8 form is the three bytes ef bf bd. The space after the
  // escape matters: a hex escape runs on as long as hex digits follow, and the b of "byte" is one.
  EXPECT_EQ(value["title"], "bad \xef\xbf\xbd byte");
  // Attempts are also compared alone, because attempt_to_json and json::write are separate ways to
  // the same form and must agree without the run around them.
  for (const auto& attempt : run.attempts) {
    const auto tree = attempt_to_json(attempt);
    ASSERT_TRUE(tree) << tree.error().chain();
    EXPECT_TRUE(same_types(*tree, Json::parse(json::write(attempt))));
  }
}

TEST(WorkflowRunRecord, LeavesOutExactlyTheKeysItsFormSays) {
  const WorkflowRun plain = sample_run("r1", "s1", "/repo");
  const Json bare = serialized(plain);
  const Json rich = serialized(rich_run());
  // The value member is a reference to bare or rich, which are declared earlier in the test and so
  // outlive the table.
  struct Case {
    const char* what;
    const Json& value;
    std::string pointer;
    bool present;
    Json expected;  // checked when present and not discarded
  };
  // Stands for "present, but the value is not compared". A null could not serve, since null is
  // itself an expected value in several rows.
  const Json any = Json::value_t::discarded;
  // Two kinds of empty are told apart. An unset pausedAt must be written as null, so its row says
  // present with nullptr, while an unset poolExtension must have no key. Swapping one form for the
  // other changes the stored text even where both would read back alike.
  const Case cases[] = {
      {"pausedAt null", bare, "/pausedAt", true, nullptr},
      {"no pool extension", bare, "/poolExtension", false, any},
      {"no time extension", bare, "/timeExtension", false, any},
      {"empty evidence", bare, "/evidence", false, any},
      {"null verifiedFiles", bare, "/verifiedFiles", false, any},
      {"no issue", bare, "/issue", false, any},
      {"no issueBound", bare, "/issueBound", false, any},
      {"no locked states", bare, "/lockedStates", false, any},
      {"baseline null", bare, "/baseline", true, nullptr},
      {"deep tools", bare, "/deepTools", true, Json{{"coverage", nullptr}, {"mutation", nullptr}}},
      {"intake null", bare, "/intake", true, nullptr},
      {"attempt not fast", bare, "/attempts/0/fast", false, any},
      {"attempt result null", bare, "/attempts/0/result", true, nullptr},
      {"attempt fast", rich, "/attempts/0/fast", true, true},
      {"critic null", bare, "/spec/critic", true, nullptr},
      {"no adjudicator", bare, "/spec/adjudicator", false, any},
      {"no second judge", bare, "/spec/secondJudge", false, any},
      {"seat not fast", bare, "/spec/root/fast", false, any},
      {"seat thinking null", bare, "/spec/root/thinking", true, nullptr},
      {"only gates", rich, "/evidence", true, any},
      {"pass contract", rich, "/contracts/1/expect", false, any},
      {"fail contract", rich, "/contracts/0/expect", true, "fail"},
      {"judge effort", rich, "/contracts/0/judge_effort", false, any},
      {"branch usage", rich, "/attempts/0/branches/0/usage", true, nullptr},
      {"branch report null", rich, "/attempts/0/branches/0/report", true, nullptr},
      {"no branch session key", rich, "/attempts/0/branches/0/sessionKey", false, any},
      {"no branch limit", rich, "/attempts/0/branches/0/limit", false, any},
      {"attempt resolved null", bare, "/attempts/0/resolved", true, nullptr},
      {"no checks cut", rich, "/evidence/gates/0/checksCut", false, any},
      {"no facts cut", rich, "/evidence/gates/0/factsCut", false, any},
      {"before null", rich, "/evidence/gates/0/checks/0/before", true, nullptr},
      {"beforeFrom null", rich, "/evidence/gates/0/checks/0/beforeFrom", true, nullptr},
      {"exit -1", rich, "/evidence/gates/0/checks/0/exit", true, -1},
      {"survivor pair", rich, "/sensorReadings/survivors/0", true,
       Json::array({Json{{"at", "a.c:1"}, {"change", "< to <="}}, 0.7})},
      {"pool extension", rich, "/poolExtension", true, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json::json_pointer pointer(c.pointer);
    // ASSERT, because at() below throws when the pointer leads nowhere. The first mismatch thus
    // ends the test, and the trace names the row.
    ASSERT_EQ(c.value.contains(pointer), c.present);
    if (c.present && !c.expected.is_discarded()) {
      EXPECT_EQ(c.value.at(pointer), c.expected);
    }
  }
  // The "only gates" row shows just that evidence is there. These two lines add that empty
  // sections beside the gates are left out.
  EXPECT_EQ(rich["evidence"].size(), 1u);
  EXPECT_TRUE(rich["evidence"].contains("gates"));
}

TEST(WorkflowRunRecord, ReaderRefusesBrokenRecordsWithTheReadersSentence) {
  // The rich run is needed because rows reach into the issue, intake, evidence and sensor
  // readings. On a bare value, operator[] would create a missing issue instead of damaging one,
  // and erase on a null intake would throw.
  const Json good = serialized(rich_run());
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string message;  // the error text starts with it
  };
  // The number rows sit just outside their ranges: 4294967296 is 2^32, one more than a u32 holds.
  // The last two rows break fixed lengths, where push_back makes the pair three long and erase(1)
  // leaves a single element.
  const Case cases[] = {
      {"no contracts", [](Json& v) { v.erase("contracts"); }, "missing field `contracts`"},
      {"no goal", [](Json& v) { v.erase("goal"); }, "missing field `goal`"},
      {"status word", [](Json& v) { v["status"] = "sleeping"; },
       "unknown variant `sleeping`, expected one of `running`, `paused`, `cancelling`, "
       "`needs_reconciliation`, `completed`, `blocked`, `cancelled`"},
      {"stage word", [](Json& v) { v["attempts"][0]["stage"] = "review"; },
       "unknown variant `review`"},
      {"negative time", [](Json& v) { v["createdAt"] = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"fractional time", [](Json& v) { v["createdAt"] = 1.5; },
       "invalid type: floating point `1.5`, expected u64"},
      {"retries past u32", [](Json& v) { v["retries"] = 4294967296ULL; },
       "invalid value: integer `4294967296`, expected u32"},
      {"contract extra key", [](Json& v) { v["contracts"][0]["post_edit"] = Json::array(); },
       "unknown field `post_edit`, expected one of `goal`, `route`, `allowed_paths`, "
       "`frozen_paths`, `verification`, `context_gaps`, `implementation_notes`, `judge_effort`, "
       "`worker_floor`, `expect`"},
      {"contract expect", [](Json& v) { v["contracts"][0]["expect"] = "maybe"; },
       "unknown variant `maybe`, expected `pass` or `fail`"},
      {"issue kind", [](Json& v) { v["issue"]["kind"] = "question"; },
       "unknown variant `question`, expected `bug` or `feature`"},
      {"issue extra key", [](Json& v) { v["issue"]["labels"] = Json::array(); },
       "unknown field `labels`"},
      {"intake without model", [](Json& v) { v["intake"].erase("model"); },
       "missing field `model`"},
      {"intake null reading", [](Json& v) { v["intake"]["hard"] = nullptr; },
       "invalid type: null, expected f64"},
      {"seat effort", [](Json& v) { v["spec"]["root"]["thinking"] = "huge"; },
       "unknown variant `huge`"},
      {"seat without model", [](Json& v) { v["spec"]["plan"].erase("model"); },
       "missing field `model`"},
      {"verdict word", [](Json& v) { v["evidence"]["gates"][0]["checks"][0]["verdict"] = "odd"; },
       "unknown variant `odd`, expected one of `passing`, `fixed`, `passed`, `failing`, "
       "`pre_existing`, `regressed`, `flaky`, `unconfirmed`, `inconclusive`, `not_run`, "
       "`advisory`"},
      {"survivors past u32",
       [](Json& v) { v["evidence"]["gates"][0]["checks"][0]["survivors"] = 4294967296ULL; },
       "invalid value: integer `4294967296`, expected u32"},
      {"author without stage",
       [](Json& v) { v["evidence"]["authors"] = Json::array({Json::object()}); },
       "missing field `stage`"},
      {"attempt without events", [](Json& v) { v["attempts"][0].erase("events"); },
       "missing field `events`"},
      {"branches not a list", [](Json& v) { v["attempts"][0]["branches"] = "b1"; },
       "invalid type: string \"b1\", expected a sequence"},
      {"survivor triple", [](Json& v) { v["sensorReadings"]["survivors"][0].push_back(1); },
       "invalid length 3, expected fewer elements in array"},
      {"added test single", [](Json& v) { v["testsAdded"][0].erase(1); },
       "invalid length 1, expected a tuple of size 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Damage is done to a fresh copy for each row. Otherwise the faults would pile up, and the
    // reader might name one from an earlier row.
    Json broken = good;
    c.change(broken);
    auto read = decode_workflow_run(broken);
    ASSERT_FALSE(read);
    // The start alone is compared, so text that the reader adds after the sentence does not
    // matter. Rows that stop early, such as the one for `review`, leave the list of allowed words
    // unchecked.
    EXPECT_TRUE(read.error().text().starts_with(c.message)) << read.error().text();
  }
}

TEST(WorkflowRunRecord, TheFirstFaultInKeyOrderIsTheOneNamed) {
  const Json good = serialized(sample_run("r1", "s1", "/repo"));
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string message;  // the error text starts with it
  };
  // A wrong value is named when its key is reached, and a missing key only after the keys present
  // have been read. So title 5 is reported before the missing id, although "id" sorts first, and
  // null attempts come before goal 7 because "attempts" sorts before "goal". With both id and goal
  // missing, id is named, so missing keys do not follow byte order.
  const Case cases[] = {
      {"goal and id missing",
       [](Json& v) {
         v.erase("goal");
         v.erase("id");
       },
       "missing field `id`"},
      {"sandbox missing", [](Json& v) { v.erase("sandbox"); }, "missing field `sandbox`"},
      {"a wrong title before a missing id",
       [](Json& v) {
         v["title"] = 5;
         v.erase("id");
       },
       "invalid type: integer `5`, expected a string"},
      {"null attempts before a wrong goal",
       [](Json& v) {
         v["attempts"] = nullptr;
         v["goal"] = 7;
       },
       "invalid type: null, expected a sequence"},
      {"a goal in other case",
       [](Json& v) {
         // Key names are matched with their case. "Goal" counts as an unknown key and is passed
         // over, which leaves `goal` missing even though its text is there.
         v["Goal"] = v["goal"];
         v.erase("goal");
       },
       "missing field `goal`"},
      {"null route decision", [](Json& v) { v["routeDecision"] = nullptr; },
       "invalid type: null, expected a string"},
      {"null solo paths", [](Json& v) { v["soloPaths"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"a number among solo paths",
       [](Json& v) {
         v["soloPaths"] = Json::array({"a", 1});
       },
       "invalid type: integer `1`, expected a string"},
      {"a workflow name that is a number", [](Json& v) { v["spec"]["name"] = 3; },
       "invalid type: integer `3`, expected a string"},
      {"a revision written as text", [](Json& v) { v["revision"] = "7"; },
       "invalid type: string \"7\", expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json broken = good;
    c.change(broken);
    auto read = decode_workflow_run(broken);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().text().starts_with(c.message)) << read.error().text();
  }
  // Null and absent are not the same for every field. The optional reason takes null as unset,
  // while routeDecision may be absent, giving an empty string, but is refused as null in the table
  // above.
  Json unset = good;
  unset["reason"] = nullptr;
  unset.erase("routeDecision");
  auto read = decode_workflow_run(unset);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->reason, std::nullopt);
  EXPECT_EQ(read->route_decision, "");
}

TEST(WorkflowRunRecord, ReadsDefaultsUnknownKeysAndRefusesDuplicates) {
  Json value = serialized(sample_run("r1", "s1", "/repo"));
  // A key the reader does not know is skipped at the top level of a run. Contracts and issues are
  // stricter: the table of broken records expects "unknown field" for an extra key there.
  value["laterField"] = {{"x", 1}};
  value.erase("reason");
  value.erase("deepTools");
  value["attempts"][0].erase("fast");
  auto read = decode_workflow_run(value);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_FALSE(read->reason);
  EXPECT_EQ(read->deep_tools, DeepTools{});
  EXPECT_FALSE(read->attempts[0].fast);

  // The margin and the constraints are among the keys left out, and they must read as 0.0 and an
  // empty list. Whole numbers such as 1 and 0 are accepted where a floating reading is expected,
  // though null is not.
  Json intake = {{"intent", "fix"},      {"intentConfidence", 1}, {"hard", 0},
                 {"hardSignal", "s"},    {"nativeUi", 0},         {"route", "logic"},
                 {"routeConfidence", 1}, {"model", "m"}};
  value["intake"] = intake;
  read = decode_workflow_run(value);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->intake->intent_margin.value, 0.0);
  EXPECT_TRUE(read->intake->constraints.empty());

  // A Json object holds a key once, so a duplicate can only be made in text. Position 1 is just
  // past the opening brace: the inserted goal is read first, and the record's own goal becomes the
  // second one that is refused.
  std::string text = value.dump();
  text.insert(1, "\"goal\":\"twice\",");
  auto twice = decode_workflow_run_text(text);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("duplicate field `goal`")) << twice.error().text();
}

// JSON has no spelling for NaN or infinity, and nlohmann's dump turns both into null, which the
// reader refuses for an intake reading. Writing such a run would store a record that could not be
// read back, so the write itself has to fail.
TEST(WorkflowRunRecord, NonFiniteReadingNeverReachesTheRecord) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()};
  for (const double reading : bad) {
    WorkflowRun run = rich_run();
    run.intake->subtle = reading;
    auto written = serialize_workflow_run(run);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), kReadingNotFinite);
    // The run is built anew before the next place is tried, so one bad reading is present at a
    // time and the refusal cannot come from the one before.
    run = rich_run();
    run.sensor_readings->survivors[0].reading = reading;
    EXPECT_FALSE(serialize_workflow_run(run));
    run = rich_run();
    run.block_kind = BlockKind{"stuck", reading, 0, 0};
    EXPECT_FALSE(serialize_workflow_run(run));
  }
}

TEST(WorkflowFingerprints, DefinitionHashFollowsItsSeatsOnly) {
  WorkflowSpec spec = sample_spec();
  const std::string seat = R"({"provider":"p","model":"m","thinking":null})";
  // The hashed text is spelled out in full, so a change to its order, its nulls or its spacing
  // shows up here. Nine places hold the sample's five seats, and unused places stay as null.
  const std::string shape3 = "[\"workflow-v1\",2,[" + seat + "," + seat + ",null,null," + seat +
                             ",null,null," + seat + "," + seat + "]]";
  const std::string base = workflow_definition_hash(spec);
  EXPECT_EQ(base, hash::sha256_hex(shape3));

  // None of these three edits may move the hash. An adjudicator counts only when there are
  // reviewers or a second judge for it to serve, and the spec has neither.
  WorkflowSpec renamed = spec;
  renamed.name = "other";
  renamed.title = "Other";
  renamed.adjudicator = sample_seat("a", "adj");  // no reviewers, no second judge
  EXPECT_EQ(workflow_definition_hash(renamed), base);
  // An explicit false must hash like an unset fast flag, which fits the seat text above having no
  // fast key.
  WorkflowSpec fast_false = spec;
  fast_false.worker.fast = false;
  EXPECT_EQ(workflow_definition_hash(fast_false), base);

  WorkflowSpec fast = spec;
  fast.worker.fast = true;
  WorkflowSpec thinking = spec;
  thinking.judge.thinking = Effort::kHigh;
  WorkflowSpec reviewed = spec;
  reviewed.reviewers = {sample_seat("r", "one")};
  // Built from renamed, so it already has the adjudicator that was ignored there. Adding the
  // second judge makes that seat count, and both then appear in the expected text.
  WorkflowSpec second = renamed;
  second.second_judge = sample_seat("s", "two");
  for (const auto* changed : {&fast, &thinking, &reviewed, &second}) {
    EXPECT_NE(workflow_definition_hash(*changed), base);
  }
  const std::string adjudicator = R"({"provider":"a","model":"adj","thinking":null})";
  // With a second judge the nine places are followed by "panel", the reviewers, here an empty
  // list, the adjudicator, and then "second-judge" with its seat. The empty list is written even
  // though no reviewer is set.
  const std::string shape1 = "[\"workflow-v1\",2,[" + seat + "," + seat + ",null,null," + seat +
                             ",null,null," + seat + "," + seat + "],\"panel\",[]," + adjudicator +
                             ",\"second-judge\"," +
                             R"({"provider":"s","model":"two","thinking":null})" + "]";
  EXPECT_EQ(workflow_definition_hash(second), hash::sha256_hex(shape1));
}

TEST(WorkflowFingerprints, ContractHashIgnoresTheFieldsItNeverWrites) {
  Contract contract = make_contract("g", {"a"}, {}, {"make"});
  // The keys stand in a fixed order that is not sorted, goal first. The hash is taken over text,
  // so reordering them would change the fingerprint of a contract whose content is the same.
  EXPECT_EQ(compact_contract(contract),
            R"({"goal":"g","route":"logic","allowed_paths":["a"],"frozen_paths":[],)"
            R"("verification":["make"],"context_gaps":[],"implementation_notes":""})");
  Contract noted = contract;
  noted.judge_effort = "high";
  noted.worker_floor = "mid";
  EXPECT_EQ(contract_hash(noted), contract_hash(contract));
  // Expect is written for fail alone and goes last. A passing contract has no such key, so its
  // text and hash are the same as if the field did not exist.
  Contract failing = contract;
  failing.expect = Expect::fail;
  EXPECT_TRUE(compact_contract(failing).ends_with(R"(,"expect":"fail"})"));
  EXPECT_EQ(contracts_hash({}), hash::sha256_hex("[]"));
  // The list is hashed as the compact texts joined by commas inside brackets, so the order of
  // contracts counts and an empty list hashes as "[]".
  EXPECT_EQ(
      contracts_hash({contract, failing}),
      hash::sha256_hex("[" + compact_contract(contract) + "," + compact_contract(failing) + "]"));
}

TEST(WorkflowFingerprints, SeatListLabelsInOrder) {
  WorkflowSpec spec = sample_spec();
  const auto labels = [](const WorkflowSpec& s) {
    std::vector<std::string> out;
    for (const auto& seat : list_workflow_seats(s)) out.push_back(seat.label);
    return out;
  };
  // The inner parentheses keep the commas of the braced list from being read by the preprocessor
  // as further macro arguments.
  EXPECT_EQ(labels(spec), (std::vector<std::string>{"root", "plan", "worker", "retry", "judge"}));
  // Reviewers are numbered from 1 and come last, and the UI worker goes straight after the worker
  // instead of at the end. The second judge is set as well but gets no label in this list.
  spec.reviewers = {sample_seat(), sample_seat()};
  spec.worker_ui = sample_seat();
  spec.second_judge = sample_seat();
  EXPECT_EQ(labels(spec), (std::vector<std::string>{"root", "plan", "worker", "worker (ui)",
                                                    "retry", "judge", "reviewer 1", "reviewer 2"}));
}

TEST(WorkflowAttempts, DifferOnlyWhereAStoredCopyChanged) {
  const Json a = {{"id", "a1"}, {"result", nullptr}, {"status", "done"}};
  // Parsing sorts the keys, so this equals a although its text is in another order. It stands for
  // a stored copy that was written with a different key order.
  const Json a_reordered = Json::parse(R"({"status":"done","result":null,"id":"a1"})");
  Json a_result = a;
  a_result["result"] = "text";
  const Json no_id = {{"status", "x"}};
  struct Case {
    const char* what;
    std::optional<std::string_view> skip;
    Json other_attempts;
    Json attempts;
    bool differ;
  };
  // Attempts are matched by id, and one the other side lacks is no difference. Those without an id
  // depend on skip: x against y is ignored when nothing is skipped, but counts as a difference
  // once an id to skip is given.
  const Case cases[] = {
      {"same in another key order", std::nullopt, Json::array({a_reordered}), Json::array({a}),
       false},
      {"result filled in", std::nullopt, Json::array({a_result}), Json::array({a}), true},
      {"not held by the other", std::nullopt, Json::array({Json{{"id", "a9"}}}), Json::array({a}),
       false},
      {"skipped attempt", "a1", Json::array({a_result}), Json::array({a}), false},
      {"other has none", std::nullopt, Json::array(), Json::array({a}), false},
      {"no id and nothing skipped", std::nullopt, Json::array({Json{{"status", "y"}}}),
       Json::array({no_id}), false},
      {"no id compared when skipping", "a1", Json::array({Json{{"status", "y"}}}),
       Json::array({no_id}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The two sides take different shapes: the other side is a whole record with an "attempts"
    // key, while this side is the bare list. That is why just the first is wrapped.
    EXPECT_EQ(attempts_differ(c.skip, Json{{"attempts", c.other_attempts}}, c.attempts), c.differ);
  }
}

}  // namespace
}  // namespace quorvel::workflow

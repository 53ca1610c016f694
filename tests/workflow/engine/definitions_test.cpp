/*
 * Checks how a workflow definition travels from JSON to a usable record and back to disk. Reading
 * turns the object or array form into a typed spec plus the normalized object to store; a separate
 * check then applies the rules on names, seats, panel size and thinking levels, with a model
 * catalogue if one is given. The file tests write workflows.json by hand, read it through the
 * upgrade step, change it through an update callback and compare the saved text. They also hold
 * that a file that can't be read is left as it was, and that updates from several threads all
 * survive.
 */
#include "workflow/engine/definitions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "testing/temp_dir.h"
#include "workflow/engine/workflows_in_force.h"
#include "workflow/records/sample_run.h"

namespace quorvel::workflow::engine {
namespace {

OrderedJson seat(const char* provider, const char* model) {
  return {{"provider", provider}, {"model", model}};
}

// The smallest definition that passes the checks: the required seats alone, with the judge on
// another provider than the worker. Tests change one field of it, so a failure points to that
// field.
OrderedJson definition(std::string name) {
  return {{"name", std::move(name)},     {"title", "Mine"},
          {"root", seat("p", "root")},   {"plan", seat("p", "plan")},
          {"worker", seat("p", "work")}, {"retry", seat("p", "retry")},
          {"judge", seat("q", "judge")}};
}

// Runs both stages in order, reading and then checking, and flattens the outcome to "ok" or the
// first error's text. With the default empty catalogue no model's own list of levels applies,
// though a level unknown altogether is still refused.
std::string check(OrderedJson value, std::vector<CatalogueModel> catalogue = {}) {
  auto read = read_workflow_definition(value);
  if (!read) return read.error().text();
  auto checked = check_workflow_definition(read->spec, catalogue);
  return checked ? "ok" : checked.error().text();
}

TEST(DefinitionChecks, NamesAreLowercaseWordsWithHyphens) {
  // Hyphens may be doubled or trail but not lead. Outer blanks are trimmed before the rule
  // applies, so "  padded  " passes, while "   " shrinks to an empty name and fails like "".
  const std::pair<const char*, bool> names[] = {
      {"fix-", true},    {"a--b", true},   {"  padded  ", true},
      {"-lead", false},  {"Upper", false}, {"under_score", false},
      {"in ner", false}, {"", false},      {"   ", false}};
  for (const auto& [name, valid] : names) {
    EXPECT_EQ(check(definition(name)), valid ? "ok" : std::string(kBadWorkflowName)) << name;
  }
}

TEST(DefinitionChecks, ANameIsStoredWithoutTheWhiteSpaceAroundIt) {
  auto read = read_workflow_definition(definition(" mine\n"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->spec.name, "mine");
  // The stored form is what goes to disk, so it must be trimmed along with the spec; otherwise
  // later lookups by name would miss the saved entry.
  EXPECT_EQ(read->stored["name"], "mine");
}

TEST(DefinitionChecks, TheJudgeIsIndependentThePanelSizedAndSeatsUsable) {
  auto same_as_worker = definition("x");
  // Same provider and model as the worker, with only the thinking level added. It is still
  // refused, so a different level does not make the judge independent.
  same_as_worker["judge"] = {{"provider", "p"}, {"model", "work"}, {"thinking", "high"}};
  EXPECT_EQ(check(same_as_worker),
            "The Judge must be a different model from the Worker, so that the review that accepts "
            "the work is independent of what wrote it. Pick another model for the Judge.");
  auto judge_is_critic = definition("x");
  // The independence rule ties the judge to the worker alone; sharing a model with the critic is
  // fine.
  judge_is_critic["critic"] = seat("q", "judge");
  EXPECT_EQ(check(judge_is_critic), "ok");

  // One reviewer is too few for a panel and five are too many. The default definition has no
  // reviewers at all and passes, so the limits apply once a panel is given.
  for (std::size_t reviewers : {1u, 5u}) {
    auto panel = definition("x");
    panel["reviewers"] = OrderedJson(std::vector<OrderedJson>(reviewers, seat("r", "m")));
    EXPECT_EQ(check(panel), std::string(kBadReviewPanel));
  }
  auto ui = definition("x");
  // An optional seat may be absent, but once present it needs a real choice: a provider of one
  // space counts as blank.
  ui["workerUi"] = seat(" ", "m");
  EXPECT_EQ(check(ui), "Choose a model for the UI worker seat.");
  auto second = definition("x");
  // The second judge is treated more leniently than the UI worker: a blank provider is accepted
  // here.
  second["secondJudge"] = seat("", "m");
  EXPECT_EQ(check(second), "ok");
  auto ultra = definition("x");
  // Refused with an empty catalogue, because this level is not known for any model.
  ultra["plan"]["thinking"] = "ultra";
  // Each sentence names the seat by the editor's label for it.
  EXPECT_EQ(check(ultra),
            "The Architect seat names a thinking level pi does not support. Choose another level "
            "or Default.");
}

TEST(DefinitionChecks, TheCatalogueDecidesThinkingLevels) {
  auto value = definition("x");
  value["plan"]["thinking"] = "max";
  // Catalogue entries are keyed as provider/model. For p/plan the levels are low and high, so max
  // is refused; with max listed it passes, and a model the catalogue lacks is not judged at all.
  EXPECT_EQ(check(value, {{"p/plan", {"low", "high"}}}),
            "The Architect seat's model, p/plan, does not support thinking max. Choose a "
            "supported level or Default.");
  EXPECT_EQ(check(value, {{"p/plan", {"max"}}}), "ok");
  EXPECT_EQ(check(value, {{"other/model", {}}}), "ok");
  auto legacy = definition("x");
  legacy["worker"]["provider"] = "openai-codex";
  auto read = read_workflow_definition(legacy);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->spec.worker.provider, "openai");
  EXPECT_EQ(read->stored["worker"]["provider"], "openai");
}

// A definition, and each of its seats, may be given as an array of its
// values in field order; trailing optional values may be left off.
TEST(DefinitionChecks, TheArrayFormReadsAsTheObjectForm) {
  const OrderedJson object = {
      {"name", "mine"},
      {"title", "Mine"},
      {"root", seat("p", "root")},
      {"plan", {{"provider", "p"}, {"model", "plan"}, {"thinking", "high"}}},
      {"worker", {{"provider", "p"}, {"model", "work"}, {"fast", true}}},
      {"retry", seat("openai", "retry")},
      {"judge", seat("q", "judge")}};
  const auto array = [](std::vector<OrderedJson> values) { return OrderedJson(std::move(values)); };
  const OrderedJson n = nullptr;
  // Position decides the meaning: 0 to 3 are name, title, root and plan, 5 is the review panel, 8
  // the worker, 11 retry and 12 the judge. The entry also mixes in what must be normalized to
  // match `object`: a padded name, the older provider name, and a judge left in object form.
  const OrderedJson seats13 =
      array({" mine ", "Mine", array({"p", "root"}), array({"p", "plan", "high"}), n,
             OrderedJson::array(), n, n, array({"p", "work", n, true}), n, n,
             array({"openai-codex", "retry"}), seat("q", "judge")});
  OrderedJson seats14 = seats13;
  seats14.push_back(array({"s", "second"}));
  OrderedJson short_by_retry = seats13;
  // Cutting from index 11 removes retry and judge, leaving the 11 values the error reports.
  // Leaving off the end works only for optional values, as with the missing 14th in seats13.
  short_by_retry.erase(short_by_retry.begin() + 11, short_by_retry.end());
  OrderedJson too_long = seats14;
  too_long.push_back(n);
  OrderedJson one_value_seat = seats13;
  one_value_seat[2] = array({"p"});
  OrderedJson five_value_seat = seats13;
  five_value_seat[2] = array({"p", "root", n, false, 1});
  OrderedJson unknown_level = seats13;
  unknown_level[3] = array({"p", "plan", "huge"});
  OrderedJson null_panel = seats13;
  // Other unused places in the array hold null, but the panel is a list: none means an empty
  // array, and null is an error.
  null_panel[5] = n;

  // Every accepted case below is compared with this reading of the object form, so the test stops
  // here if it fails.
  const auto expected = read_workflow_definition(object);
  ASSERT_TRUE(expected);
  struct Case {
    const char* what;
    OrderedJson value;
    std::string error;  // a part of the reader's error; empty: it reads as `object`
  };
  const Case cases[] = {
      {"13 values, no second judge", seats13, ""},
      {"14 values", seats14, ""},
      {"a required seat left off", short_by_retry,
       "invalid length 11, expected struct WorkflowSpec with 14 elements"},
      {"a value too many", too_long,
       "invalid length 15, expected struct WorkflowSpec with 14 elements"},
      {"a seat of one value", one_value_seat,
       "invalid length 1, expected struct Seat with 4 elements"},
      {"a seat of five values", five_value_seat,
       "invalid length 5, expected struct Seat with 4 elements"},
      {"a thinking level that is no effort", unknown_level, "unknown variant `huge`"},
      {"a null panel", null_panel, "invalid type: null"},
  };
  for (const auto& c : cases) {
    auto read = read_workflow_definition(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.what;
      EXPECT_NE(read.error().text().find(c.error), std::string::npos)
          << c.what << ": " << read.error().text();
      continue;
    }
    ASSERT_TRUE(read) << c.what << ": " << read.error().text();
    WorkflowSpec spec = read->spec;
    // The 14-value case carries a second judge that `object` lacks. Clearing it lets both accepted
    // cases be compared with the same expected spec.
    spec.second_judge.reset();
    EXPECT_EQ(spec, expected->spec) << c.what;
    EXPECT_TRUE(read->stored.is_object()) << c.what;  // stored as the object it reads as
    EXPECT_EQ(read->stored["name"], "mine");
    EXPECT_EQ(read->stored["retry"]["provider"], "openai");
    // Comparing the text also fixes the key order and shows that an unset thinking level is
    // written as null instead of being left out.
    EXPECT_EQ(read->stored["worker"].dump(),
              R"({"provider":"p","model":"work","thinking":null,"fast":true})");
  }
}

TEST(DefinitionsFile, ReadingUpgradesDefinitionsAndKeepsWhatDoesNotRead) {
  quorvel::testing::TempDir dir;
  // Carries both the old name and the old title, so both are upgraded. The next entry has the old
  // name with a title of the user's own: its name changes and its title stays.
  OrderedJson legacy = definition("ruza-dori");
  legacy["title"] = "Ruza Dori Orchestrator";
  OrderedJson renamed = definition("ruza-dori");
  renamed["title"] = "Mine";
  renamed["extra"] = "dropped";
  const OrderedJson as_array = OrderedJson::array(
      {"arr", "Array", seat("p", "root"), seat("p", "plan"), nullptr, OrderedJson::array(), nullptr,
       nullptr, seat("p", "work"), nullptr, nullptr, seat("p", "retry"), seat("q", "judge")});
  // Lacks every field but its name and can't be read as a definition. It is kept as it stands, so
  // saving the file later does not delete it.
  const OrderedJson broken = {{"name", "broken"}};
  const OrderedJson file = {{"workflows", {legacy, renamed, as_array, broken}},
                            {"off", {"b", "ruza-dori", "a", "b"}}};
  {
    std::ofstream out(dir / "workflows.json");
    out << file.dump();
  }
  auto read = read_definitions_file(dir.path());
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->workflows.size(), 4u);
  EXPECT_EQ(read->workflows[0]["name"], "default");
  EXPECT_EQ(read->workflows[0]["title"], "Default workflow");
  EXPECT_EQ(read->workflows[1]["name"], "default");
  EXPECT_EQ(read->workflows[1]["title"], "Mine");
  EXPECT_FALSE(read->workflows[1].contains("extra"));
  EXPECT_EQ(read->workflows[2]["name"], "arr");
  EXPECT_EQ(read->workflows[3], broken);
  // Switched-off names go through the same renaming, then come out sorted and without repeats: b,
  // old name, a, b becomes a, b, default.
  EXPECT_EQ(read->off, (std::vector<std::string>{"a", "b", "default"}));
  // Names are listed per entry without merging, so default appears twice, and the entry that did
  // not read is still named.
  EXPECT_EQ(definition_names(*read),
            (std::vector<std::string>{"default", "default", "arr", "broken"}));

  // Saved as read: objects in the record's key order, both lists even when
  // empty, no line break after the closing brace.
  ASSERT_TRUE(update_definitions_file(dir.path(), [](DefinitionsFile& f) -> Result<void> {
    f.off.clear();
    // Drops the two entries now called default, so the array entry comes first in the saved file
    // and can be checked as a written-out object.
    f.workflows.erase(f.workflows.begin(), f.workflows.begin() + 2);
    return ok();
  }));
  std::ifstream in(dir / "workflows.json");
  const std::string saved(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(saved.find("{\n  \"workflows\": [\n    {\n      \"name\": \"arr\",\n"), 0u) << saved;
  EXPECT_EQ(saved.back(), '}');
  EXPECT_NE(saved.find("\n  ],\n  \"off\": []\n}"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"critic\": null"), std::string::npos);
  EXPECT_EQ(saved.find("\"adjudicator\""), std::string::npos);
}

TEST(DefinitionsFile, AFileThatCannotBeParsedIsNeverOverwritten) {
  quorvel::testing::TempDir dir;
  const auto path = dir / "workflows.json";
  {
    std::ofstream out(path);
    out << "{\"workflows\": [";
  }
  // The callback would add a definition, but a file that does not parse makes the update fail and
  // nothing is saved. Saving here would replace the user's text with a list holding just the new
  // entry.
  auto updated = update_definitions_file(dir.path(), [](DefinitionsFile& file) -> Result<void> {
    file.workflows.push_back(definition("new"));
    return ok();
  });
  ASSERT_FALSE(updated);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"workflows\": [");

  // A missing file is different from a broken one: it reads as an empty list, which lets a first
  // update start from nothing.
  quorvel::testing::TempDir empty;
  auto missing = read_definitions_file(empty.path());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->workflows.empty());
}

// A key given twice: in a definition, that definition does not read and the
// others stay in force; at the top, the file is unreadable and left alone.
TEST(DefinitionsFile, AKeyGivenTwiceIsAnError) {
  quorvel::testing::TempDir dir;
  const auto path = dir / "workflows.json";
  std::string twice = definition("twice").dump();
  // The repeat has to be made in the text, since a JSON object in memory holds one value per key.
  // Position 1 is just after the opening brace, so this title comes before the one already there.
  twice.insert(1, "\"title\":\"First\",");
  {
    std::ofstream out(path);
    out << "{\"workflows\":[" << twice << "," << definition("once").dump() << "]}";
  }
  auto read = read_definitions_file(dir.path());
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->workflows.size(), 2u);
  // Both entries stay in the list, and the faulty one is marked by its index, 0. The merge below
  // then leaves it out of force without affecting its neighbour.
  EXPECT_EQ(read->repeating, (std::set<std::size_t>{0}));
  std::vector<std::string> in_force;
  for (const auto& workflow : merge_builtin_workflows(*read))
    in_force.push_back(workflow.spec.name);
  EXPECT_EQ(std::count(in_force.begin(), in_force.end(), "once"), 1);
  EXPECT_EQ(std::count(in_force.begin(), in_force.end(), "twice"), 0);

  const std::string top = "{\"off\":[],\"workflows\":[],\"off\":[\"default\"]}";
  {
    std::ofstream out(path);
    out << top;
  }
  auto refused = read_definitions_file(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("duplicate field `off`"), std::string::npos)
      << refused.error().text();
  // Refused even though the callback changes nothing: the two "off" lists disagree, and saving
  // would have to pick one and lose the other.
  EXPECT_FALSE(update_definitions_file(dir.path(), [](DefinitionsFile&) { return ok(); }));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), top);
}

// Each update reads the file, changes it and writes it back. If two could overlap, the later save
// would erase the earlier one's entry, and fewer than eight names would remain.
TEST(DefinitionsFile, OverlappingUpdatesKeepEveryChange) {
  quorvel::testing::TempDir dir;
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // The loop counter is captured by value, since it moves on while the threads run. The folder
    // is captured by reference, which holds because all threads are joined before it goes out of
    // scope.
    writers.emplace_back([&dir, i] {
      auto updated =
          update_definitions_file(dir.path(), [i](DefinitionsFile& file) -> Result<void> {
            file.workflows.push_back(definition("w" + std::to_string(i)));
            file.off.push_back("w" + std::to_string(i));
            return ok();
          });
      EXPECT_TRUE(updated);
    });
  }
  for (auto& writer : writers) writer.join();
  auto file = read_definitions_file(dir.path());
  ASSERT_TRUE(file);
  EXPECT_EQ(definition_names(*file).size(), 8u);
  // Both lists are counted, so an update that kept its definition but lost its switched-off name
  // would show up too.
  EXPECT_EQ(file->off.size(), 8u);
}

}  // namespace
}  // namespace quorvel::workflow::engine

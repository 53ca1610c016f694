#include "workflow/engine/definitions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "testing/temp_dir.h"
#include "workflow/records/sample_run.h"

namespace quorvel::workflow::engine {
namespace {

OrderedJson seat(const char* provider, const char* model) {
  return {{"provider", provider}, {"model", model}};
}

OrderedJson definition(std::string name) {
  return {{"name", std::move(name)},   {"title", "Mine"},
          {"root", seat("p", "root")}, {"plan", seat("p", "plan")},
          {"worker", seat("p", "work")}, {"retry", seat("p", "retry")},
          {"judge", seat("q", "judge")}};
}

std::string check(OrderedJson value, std::vector<CatalogueModel> catalogue = {}) {
  auto read = read_workflow_definition(value);
  if (!read) return read.error().text();
  auto checked = check_workflow_definition(read->spec, catalogue);
  return checked ? "ok" : checked.error().text();
}

TEST(DefinitionChecks, NamesAreLowercaseWordsWithHyphens) {
  const std::pair<const char*, bool> names[] = {
      {"fix-", true}, {"a--b", true}, {"  padded  ", true}, {"-lead", false},
      {"Upper", false}, {"under_score", false}, {"in ner", false}, {"", false}, {"   ", false}};
  for (const auto& [name, valid] : names) {
    EXPECT_EQ(check(definition(name)), valid ? "ok" : std::string(kBadWorkflowName)) << name;
  }
}

TEST(DefinitionChecks, ANameIsStoredWithoutTheWhiteSpaceAroundIt) {
  auto read = read_workflow_definition(definition(" mine\n"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->spec.name, "mine");
  EXPECT_EQ(read->stored["name"], "mine");
}

TEST(DefinitionChecks, TheJudgeIsIndependentThePanelSizedAndSeatsUsable) {
  auto same_as_worker = definition("x");
  same_as_worker["judge"] = {{"provider", "p"}, {"model", "work"}, {"thinking", "high"}};
  EXPECT_EQ(check(same_as_worker),
            "the judge must be a different model from the worker, so the review that accepts the "
            "work is independent of what wrote it; pick another judge");
  auto judge_is_critic = definition("x");
  judge_is_critic["critic"] = seat("q", "judge");
  EXPECT_EQ(check(judge_is_critic), "ok");

  for (std::size_t reviewers : {1u, 5u}) {
    auto panel = definition("x");
    panel["reviewers"] = OrderedJson(std::vector<OrderedJson>(reviewers, seat("r", "m")));
    EXPECT_EQ(check(panel), std::string(kBadReviewPanel));
  }
  auto ui = definition("x");
  ui["workerUi"] = seat(" ", "m");
  EXPECT_EQ(check(ui), "the worker (ui) seat needs a provider and a model");
  auto second = definition("x");
  second["secondJudge"] = seat("", "m");
  EXPECT_EQ(check(second), "ok");
  auto ultra = definition("x");
  ultra["plan"]["thinking"] = "ultra";
  EXPECT_EQ(check(ultra), "the plan seat names a thinking level pi does not support");
}

TEST(DefinitionChecks, TheCatalogueDecidesThinkingLevels) {
  auto value = definition("x");
  value["plan"]["thinking"] = "max";
  EXPECT_EQ(check(value, {{"p/plan", {"low", "high"}}}),
            "the plan seat: p/plan does not support thinking max in the current model catalog. "
            "Choose a supported level or Default.");
  EXPECT_EQ(check(value, {{"p/plan", {"max"}}}), "ok");
  EXPECT_EQ(check(value, {{"other/model", {}}}), "ok");
  auto legacy = definition("x");
  legacy["worker"]["provider"] = "openai-codex";
  auto read = read_workflow_definition(legacy);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->spec.worker.provider, "openai");
  EXPECT_EQ(read->stored["worker"]["provider"], "openai");
}

TEST(DefinitionsFile, AFileThatCannotBeParsedIsNeverOverwritten) {
  quorvel::testing::TempDir dir;
  const auto path = dir / "workflows.json";
  {
    std::ofstream out(path);
    out << "{\"workflows\": [";
  }
  auto updated = update_definitions_file(dir.path(), [](DefinitionsFile& file) -> Result<void> {
    file.workflows.push_back(definition("new"));
    return ok();
  });
  ASSERT_FALSE(updated);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"workflows\": [");

  quorvel::testing::TempDir empty;
  auto missing = read_definitions_file(empty.path());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->workflows.empty());
}

TEST(DefinitionsFile, OverlappingUpdatesKeepEveryChange) {
  quorvel::testing::TempDir dir;
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&dir, i] {
      auto updated = update_definitions_file(dir.path(), [i](DefinitionsFile& file) -> Result<void> {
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
  EXPECT_EQ(file->off.size(), 8u);
}

}  // namespace
}  // namespace quorvel::workflow::engine

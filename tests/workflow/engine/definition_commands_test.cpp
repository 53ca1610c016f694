// The definition commands on a real orchestration folder: the roster of a
// fresh install, a definition refused while another workflow arms on its
// root, stored once it is free, switched off and on, reset and removed.
#include "workflow/engine/commands/definition_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace quorvel::workflow::engine {
namespace {

// Gives each test its own temporary folder, so switches and definitions saved by one test don't
// reach another. dir_ has to be declared before places_, whose initializer builds its paths from
// it.
class DefinitionCommands : public ::testing::Test {
 protected:
  quorvel::testing::TempDir dir_;
  DefinitionPlaces places_{dir_ / "orchestration", dir_ / "skills", std::nullopt};

  static OrderedJson seat(std::string provider, std::string model) {
    return {{"provider", std::move(provider)}, {"model", std::move(model)}};
  }
  // A complete definition whose root is the part that varies, since the root decides conflicts.
  // The worker uses the older provider name on purpose, so that storing it can be seen to rename
  // it.
  static OrderedJson definition(std::string name, OrderedJson root) {
    return {{"name", std::move(name)}, {"title", "Mine"}, {"root", std::move(root)},
            {"plan", seat("anthropic", "a")},      {"worker", seat("openai-codex", "w")},
            {"retry", seat("anthropic", "r")},     {"judge", seat("google", "j")}};
  }
  // Dereferences the result without a check, so it suits folders whose definitions file can be
  // read; the unreadable-file test calls list_workflows itself.
  OrderedJson roster() { return *list_workflows(places_); }
  // Returns a copy of the first roster entry with that name, or JSON null when there is none,
  // which is how the removal test sees that a workflow is gone. The roster is read afresh on each
  // call, so it shows the effect of the command just run.
  OrderedJson entry(std::string_view name) {
    for (const auto& e : roster()) {
      if (e["spec"]["name"] == name) return e;
    }
    return nullptr;
  }
};

TEST_F(DefinitionCommands, AFreshInstallListsTheTwoBuiltIns) {
  const OrderedJson list = roster();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["spec"]["name"], "default");
  EXPECT_EQ(list[0]["armed"], true);
  EXPECT_EQ(list[0]["displaced"], false);
  EXPECT_EQ(list[1]["spec"]["name"], "triage");
  EXPECT_EQ(list[1]["factGated"], true);
  EXPECT_EQ(list[1]["displaced"], true);
  EXPECT_EQ(list[1]["armed"], false);
  EXPECT_EQ(list[0]["agents"][0], "default-plan");
  EXPECT_EQ(list[0]["skillPath"], (dir_ / "skills" / "quorvel-default" / "SKILL.md").string());
}

TEST_F(DefinitionCommands, ARootIsArmedByOneWorkflowAtATime) {
  // The same provider and model as the built-in default's root, which is what makes the first
  // attempt below a conflict.
  const OrderedJson mine = definition("mine", seat("zuf", "deepseek-v4.1-flash"));
  auto refused = create_workflow(places_, mine, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Default workflow already arms on zuf/deepseek-v4.1-flash \xE2\x80\x94 edit it instead of "
            "building another on the same root");
  // The conflict is found before anything is written: no definitions file appears, and the fresh
  // install runs on the built-ins alone.
  EXPECT_FALSE(std::filesystem::exists(places_.orchestration_dir / kDefinitionsFileName));

  // Switching the built-in off releases its root, so the very definition refused above is now
  // accepted unchanged.
  ASSERT_TRUE(set_workflow_enabled(places_, "default", false));
  auto created = create_workflow(places_, mine, {});
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ((*created)["spec"]["worker"]["provider"], "openai");  // the legacy provider renamed
  EXPECT_EQ((*created)["armed"], true);

  // Back on, the built-in gives way to the user's own workflow on that root.
  auto on = set_workflow_enabled(places_, "default", true);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ((*on)["displaced"], true);
  EXPECT_EQ(entry("mine")["armed"], true);
  // Saving it again under its own name never conflicts with itself.
  EXPECT_TRUE(create_workflow(places_, mine, {}));

  auto missing = set_workflow_enabled(places_, "nothing", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No workflow is named nothing");
}

TEST_F(DefinitionCommands, ACopyOfABuiltInIsResetAndOnlyUserWorkflowsAreRemoved) {
  // This one shares both name and root with the built-in. It takes that workflow's place instead
  // of competing for the root, so nothing has to be switched off first.
  OrderedJson copy = definition("default", seat("zuf", "deepseek-v4.1-flash"));
  copy["title"] = "My default";
  ASSERT_TRUE(create_workflow(places_, copy, {}));
  EXPECT_EQ(entry("default")["spec"]["title"], "My default");
  // The entry still counts as shipped after being edited, and that is why removal is refused below
  // while reset is allowed. Reset discards the edited copy, and the original title returns.
  EXPECT_EQ(entry("default")["shipped"], true);

  auto builtin = remove_workflow(places_, "default");
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().text(), "default ships with quorvel and cannot be removed here");
  ASSERT_TRUE(reset_workflow(places_, "default"));
  EXPECT_EQ(entry("default")["spec"]["title"], "Default workflow");
  EXPECT_EQ(reset_workflow(places_, "mine").error().text(), "mine is not a shipped workflow");

  ASSERT_TRUE(create_workflow(places_, definition("other", seat("anthropic", "root")), {}));
  ASSERT_TRUE(set_workflow_enabled(places_, "other", false));
  ASSERT_TRUE(remove_workflow(places_, "other"));
  EXPECT_TRUE(entry("other").is_null());
  // A second removal is an error and not a silent success, so a caller learns that the name was
  // already gone.
  EXPECT_EQ(remove_workflow(places_, "other").error().text(), "no workflow named other");
  // Its name stays switched off, so a later definition of it starts off.
  ASSERT_TRUE(create_workflow(places_, definition("other", seat("anthropic", "root")), {}));
  EXPECT_EQ(entry("other")["enabled"], false);
}

TEST_F(DefinitionCommands, AnUnreadableDefinitionsFileIsNeverReplaced) {
  // No command has run yet in this test, so the folder has to be made by hand before a file can be
  // put in it.
  std::filesystem::create_directories(places_.orchestration_dir);
  const auto path = places_.orchestration_dir / kDefinitionsFileName;
  // The stream is a temporary that closes at the end of this statement, so the cut-off JSON is on
  // disk before the first command reads it.
  std::ofstream(path) << "{\"workflows\": [";
  EXPECT_FALSE(create_workflow(places_, definition("mine", seat("anthropic", "root")), {}));
  EXPECT_FALSE(set_workflow_enabled(places_, "default", false));
  EXPECT_FALSE(list_workflows(places_));
  // Both writing commands failed, and the file must still hold the same bytes. Replacing it with a
  // fresh list would lose whatever the user could have repaired by hand.
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"workflows\": [");
}

}  // namespace
}  // namespace quorvel::workflow::engine

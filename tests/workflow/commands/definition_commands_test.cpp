// The definition commands on a real orchestration folder: the roster of a
// fresh install, a definition refused while another workflow arms on its
// root, stored once it is free, switched off and on, reset and removed; and
// the skills and agent files that follow each change, with a Trash that
// records what it is given.
#include "workflow/commands/definition_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"
#include "workflow/engine/workflows_in_force.h"

namespace quorvel::workflow::engine {
namespace {

namespace fs = std::filesystem;

// Each test gets a new fixture and so its own empty folders. The commands receive everything
// through `places_` and leave their results on disk, so a test can prepare files before a call,
// change `places_` between calls and read the outcome from the roster or from the files.
class DefinitionCommands : public ::testing::Test {
 protected:
  // `places_` starts with a null Trash hook and gets the real one here, where it can capture
  // `this`. A refusal returns before anything is recorded or moved, so a refused path stays where
  // it was.
  DefinitionCommands() {
    places_.skills.move_to_trash = [this](const fs::path& path) -> Result<void> {
      if (refuse_trash_) return fail("the Trash refused it");
      // Only the last path component is kept: a skill is recorded as its folder, such as
      // "quorvel-mine", an agent file as "mine-screen.md".
      trashed_.push_back(path.filename().string());
      fs::create_directories(dir_ / "trash");
      // The running number keeps entries of one name apart, giving for example "1-mine-screen.md"
      // and then "2-quorvel-mine". Without it a second "quorvel-mine" would be renamed onto a
      // folder with content, which fails.
      fs::rename(path,
                 dir_ / "trash" / (std::to_string(++moved_) + "-" + path.filename().string()));
      return ok();
    };
  }

  // Has to stay above `places_`, whose initializer builds its paths from it.
  quorvel::testing::TempDir dir_;
  // The closing `nullopt` is `signed_in`: sign-ins are not known, so no workflow counts as unready
  // unless a test sets them.
  DefinitionPlaces places_{
      dir_ / "orchestration", {dir_ / "skills", dir_ / "agents", nullptr}, std::nullopt};
  std::vector<std::string> trashed_;
  bool refuse_trash_ = false;
  int moved_ = 0;

  // Gives the file, not the folder: "mine" becomes skills/quorvel-mine/SKILL.md. Tests that care
  // about the whole skill take `parent_path()`.
  fs::path skill(std::string_view name) const {
    return places_.skills.skills_dir / ("quorvel-" + std::string(name)) / "SKILL.md";
  }
  // Takes the agent's full name, workflow and seat together, as in "mine-judge"; agent files lie
  // flat in one folder without the "quorvel-" prefix.
  fs::path agent(std::string_view name) const {
    return places_.skills.agents_dir / (std::string(name) + ".md");
  }
  // Parent folders are made first because an `ofstream` does not create them and would fail
  // without a word. The temporary stream is closed, and so flushed, when its statement ends.
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // A missing file reads as an empty string, so a search for some text in it fails the expectation
  // rather than throwing.
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static OrderedJson seat(std::string provider, std::string model) {
    return {{"provider", std::move(provider)}, {"model", std::move(model)}};
  }
  // The seats span three providers once stored: anthropic, google, and openai, which the worker's
  // "openai-codex" becomes. The sign-in tests count on this mix.
  static OrderedJson definition(std::string name, OrderedJson root) {
    return {{"name", std::move(name)},
            {"title", "Mine"},
            {"root", std::move(root)},
            {"plan", seat("anthropic", "a")},
            {"worker", seat("openai-codex", "w")},
            {"retry", seat("anthropic", "r")},
            {"judge", seat("google", "j")}};
  }
  // Dereferences the result unchecked, so it is for tests whose definitions file can be read; the
  // test of an unreadable file calls `list_workflows` itself.
  OrderedJson roster() { return *list_workflows(places_); }
  // Lists the roster anew on each call, so it shows what is stored now. An unknown name gives JSON
  // null, which the tests of removal look for.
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
  // The roster lists a displaced workflow too, marked as such and not armed, rather than leaving
  // it out.
  EXPECT_EQ(list[1]["spec"]["name"], "triage");
  EXPECT_EQ(list[1]["factGated"], true);
  EXPECT_EQ(list[1]["displaced"], true);
  EXPECT_EQ(list[1]["armed"], false);
  EXPECT_EQ(list[0]["agents"][0], "default-plan");
  EXPECT_EQ(list[0]["skillPath"], (dir_ / "skills" / "quorvel-default" / "SKILL.md").string());
}

TEST_F(DefinitionCommands, ARootIsArmedByOneWorkflowAtATime) {
  // The same provider and model as the root of the built-in default, which is what provokes the
  // conflict.
  const OrderedJson mine = definition("mine", seat("zuf", "deepseek-v4.1-flash"));
  auto refused = create_workflow(places_, mine, {});
  ASSERT_FALSE(refused);
  // The three escaped bytes are an em dash in UTF-8. The space after them matters: a hex escape
  // takes in every hex digit that follows, and the "e" of "edit" is one.
  EXPECT_EQ(
      refused.error().text(),
      "Default workflow already arms on zuf/deepseek-v4.1-flash \xE2\x80\x94 edit it instead of "
      "building another on the same root");
  EXPECT_FALSE(std::filesystem::exists(places_.orchestration_dir / kDefinitionsFileName));

  // A workflow that is switched off does not hold its root, so the same definition is accepted
  // now.
  ASSERT_TRUE(set_workflow_enabled(places_, "default", false));
  auto created = create_workflow(places_, mine, {});
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ((*created)["spec"]["worker"]["provider"], "openai");  // the legacy provider renamed
  EXPECT_EQ((*created)["armed"], true);

  // Back on, the built-in gives way to the user's own workflow on that root.
  auto on = set_workflow_enabled(places_, "default", true);
  // Creating a second workflow on a taken root fails, but switching the built-in back on succeeds
  // and reports it as displaced.
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ((*on)["displaced"], true);
  EXPECT_EQ(entry("mine")["armed"], true);
  // Saving it again under its own name never conflicts with itself.
  EXPECT_TRUE(create_workflow(places_, mine, {}));

  auto missing = set_workflow_enabled(places_, "nothing", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No workflow is named nothing");
}

// Switching one workflow off or on leaves the rest of the off list as the
// file had it: its order and its repeats.
TEST_F(DefinitionCommands, TheOffListKeepsItsFileOrder) {
  // None of these names belongs to a workflow, and one appears twice; the commands have to carry
  // such entries along instead of tidying them away.
  write(places_.orchestration_dir / kDefinitionsFileName,
        R"({"workflows":[],"off":["zeta","alpha","zeta"]})");
  // Parses the file on each call, so the comparisons are about what was stored, not about a
  // command's reply.
  const auto off = [&] {
    return OrderedJson::parse(read(places_.orchestration_dir / kDefinitionsFileName))["off"];
  };
  ASSERT_TRUE(set_workflow_enabled(places_, "default", false));
  EXPECT_EQ(off(), (OrderedJson{"zeta", "alpha", "zeta", "default"}));
  ASSERT_TRUE(set_workflow_enabled(places_, "triage", false));
  // `default` is already off here. Switching it off again takes it out and appends it, so
  // "default, triage" at the end of the list turns into "triage, default".
  ASSERT_TRUE(set_workflow_enabled(places_, "default", false));
  EXPECT_EQ(off(), (OrderedJson{"zeta", "alpha", "zeta", "triage", "default"}));
  ASSERT_TRUE(set_workflow_enabled(places_, "triage", true));
  // Only the name being switched on leaves the list; the repeated "zeta" keeps both its places.
  EXPECT_EQ(off(), (OrderedJson{"zeta", "alpha", "zeta", "default"}));
  EXPECT_EQ(entry("default")["enabled"], false);
}

TEST_F(DefinitionCommands, ACopyOfABuiltInIsResetAndOnlyUserWorkflowsAreRemoved) {
  // Uses the built-in's own name and root. It takes the place of the built-in instead of competing
  // with it, so there is no conflict although `default` is armed.
  OrderedJson copy = definition("default", seat("zuf", "deepseek-v4.1-flash"));
  copy["title"] = "My default";
  ASSERT_TRUE(create_workflow(places_, copy, {}));
  EXPECT_EQ(entry("default")["spec"]["title"], "My default");
  // The entry still counts as shipped under its new title, which is why removal is refused below
  // and a reset is the way back.
  EXPECT_EQ(entry("default")["shipped"], true);

  auto builtin = remove_workflow(places_, "default");
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().text(), "default ships with quorvel and cannot be removed here");
  ASSERT_TRUE(reset_workflow(places_, "default"));
  EXPECT_EQ(entry("default")["spec"]["title"], "Default workflow");
  // The answer depends on the shipped names alone: no workflow named "mine" was ever created in
  // this test.
  EXPECT_EQ(reset_workflow(places_, "mine").error().text(), "mine is not a shipped workflow");

  ASSERT_TRUE(create_workflow(places_, definition("other", seat("anthropic", "root")), {}));
  // Puts the name on the off list, which is kept apart from the definitions and so outlives the
  // removal below.
  ASSERT_TRUE(set_workflow_enabled(places_, "other", false));
  ASSERT_TRUE(remove_workflow(places_, "other"));
  EXPECT_TRUE(entry("other").is_null());
  EXPECT_EQ(remove_workflow(places_, "other").error().text(), "no workflow named other");
  // Its name stays switched off, so a later definition of it starts off.
  ASSERT_TRUE(create_workflow(places_, definition("other", seat("anthropic", "root")), {}));
  EXPECT_EQ(entry("other")["enabled"], false);
}

TEST_F(DefinitionCommands, AnUnreadableDefinitionsFileIsNeverReplaced) {
  std::filesystem::create_directories(places_.orchestration_dir);
  const auto path = places_.orchestration_dir / kDefinitionsFileName;
  // JSON cut off in the middle of its list. Reading it as empty would let the next save wipe out
  // whatever the user had stored, so each command has to fail instead.
  std::ofstream(path) << "{\"workflows\": [";
  EXPECT_FALSE(create_workflow(places_, definition("mine", seat("anthropic", "root")), {}));
  EXPECT_FALSE(set_workflow_enabled(places_, "default", false));
  EXPECT_FALSE(list_workflows(places_));
  std::ifstream in(path);
  // Compared byte for byte, so even a rewrite with equal meaning would show.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"workflows\": [");
}

// What a definition stores is held to limits, each with its own sentence,
// before any file is written; the file holds at most 100 definitions.
TEST_F(DefinitionCommands, OversizedDefinitionsAreRefusedBeforeAnythingIsWritten) {
  OrderedJson long_title = definition("mine", seat("anthropic", "root"));
  long_title["title"] = std::string(257, 't');
  OrderedJson long_model = definition("mine", seat("anthropic", std::string(257, 'm')));
  OrderedJson long_provider = definition("mine", seat("anthropic", "root"));
  long_provider["judge"] = seat(std::string(257, 'p'), "j");
  // Each case goes over one limit by a single byte, 257 against 256 or 201 against 200. Model and
  // provider are tried on different seats, the root and the judge.
  const std::pair<OrderedJson, std::string_view> cases[] = {
      {long_title, "A workflow title can be at most 256 bytes long."},
      {long_model, "A model id can be at most 256 bytes long."},
      {long_provider, "A provider name can be at most 256 bytes long."},
      {definition(std::string(201, 'a'), seat("anthropic", "root")),
       "A workflow name can be at most 200 bytes long."},
  };
  for (const auto& [argument, sentence] : cases) {
    auto refused = create_workflow(places_, argument, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), sentence);
  }
  EXPECT_FALSE(fs::exists(places_.orchestration_dir / kDefinitionsFileName));
  // Neither the definitions nor the skills folder has come into being, so the limits are checked
  // ahead of both kinds of write.
  EXPECT_FALSE(fs::exists(places_.skills.skills_dir));

  // Fills the file directly with entries that hold nothing but a name, w0 to w99.
  // `create_workflow` would ask for whole definitions and place skill and agent files for each.
  ASSERT_TRUE(
      update_definitions_file(places_.orchestration_dir, [](DefinitionsFile& file) -> Result<void> {
        for (int i = 0; i < 100; ++i) file.workflows.push_back({{"name", "w" + std::to_string(i)}});
        return ok();
      }));
  // This would be entry 101. Its skill must be missing as well, since a skill without a stored
  // definition would belong to no workflow.
  auto full = create_workflow(places_, definition("one-more", seat("anthropic", "root")), {});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "The list of workflows can hold at most 100 entries.");
  EXPECT_FALSE(fs::exists(skill("one-more")));
}

// Which providers lack a sign-in, and whether a root on the service "zuf"
// stands in for them.
TEST_F(DefinitionCommands, MissingSignInsMakeAWorkflowUnreadyUnlessTheServiceStandsIn) {
  OrderedJson mine = definition("mine", seat("anthropic", "root"));
  mine["judge"] = seat("google", "j");
  mine["critic"] = seat("google", "c");  // a provider of three seats is listed once
  mine["reviewers"] = OrderedJson::array({seat("panel", "a"), seat("panel", "b")});
  // "panel" and "second" appear in none of the expected lists below: reviewers and a second judge
  // do not make a workflow unready.
  mine["secondJudge"] = seat("second", "s");
  ASSERT_TRUE(create_workflow(places_, mine, {}));
  using Names = std::vector<std::string>;
  // An absent `signed_in` means that the sign-ins are unknown; an empty set means that there are
  // none. The first leaves everything ready, the second makes every needed provider count as
  // missing.
  struct Case {
    std::optional<std::set<std::string>> signed_in;
    Names default_unready, default_stand_in;
    bool default_armed;
    Names mine_unready;
  };
  const Case cases[] = {
      {std::nullopt, {}, {}, true, {}},  // not known: nobody is missing anything
      {std::set<std::string>{},
       {"zuf", "anthropic", "openai"},
       {},
       false,
       {"anthropic", "google", "openai"}},
      {std::set<std::string>{"zuf"},
       {},
       {"anthropic", "openai"},
       true,
       {"anthropic", "google", "openai"}},
      {std::set<std::string>{"anthropic", "openai"}, {"zuf"}, {}, false, {"google"}},
      {std::set<std::string>{"zuf", "anthropic", "openai", "google"}, {}, {}, true, {}},
  };
  for (const auto& c : cases) {
    // The definition was stored once, above; readiness is worked out at each listing, so changing
    // this field is enough.
    places_.signed_in = c.signed_in;
    const OrderedJson builtin = entry("default");
    EXPECT_EQ(builtin["unready"].get<Names>(), c.default_unready);
    EXPECT_EQ(builtin["standIn"].get<Names>(), c.default_stand_in);
    EXPECT_EQ(builtin["armed"], c.default_armed);
    const OrderedJson own = entry("mine");
    EXPECT_EQ(own["unready"].get<Names>(), c.mine_unready);
    // Empty in every case, because the root of `mine` is not on the service.
    EXPECT_EQ(own["standIn"].get<Names>(), Names{});
    EXPECT_EQ(own["armed"], c.mine_unready.empty());
  }
}

TEST_F(DefinitionCommands, SkillsAndAgentFilesFollowEachChangeAtOnce) {
  // Its name starts with the workflow's, but no current seat is called "screen"; creating the
  // workflow moves it to the Trash.
  write(agent("mine-screen"), "an agent file of an earlier layout");
  ASSERT_TRUE(create_workflow(places_, definition("mine", seat("anthropic", "root")), {}));
  // The marker tells a generated skill from one the user wrote; a skill file without it is left
  // alone in a later test.
  EXPECT_NE(read(skill("mine")).find("<!-- generated-by: quorvel -->"), std::string::npos);
  for (const auto& name : workflow_agent_names("mine"))
    EXPECT_TRUE(fs::exists(agent(name))) << name;
  EXPECT_EQ(trashed_, std::vector<std::string>{"mine-screen.md"});
  EXPECT_TRUE(fs::exists(skill("default")));  // the refresh placed the other armed workflow too

  // Off: the skill goes, the agent files stay while the workflow is in force.
  trashed_.clear();
  ASSERT_TRUE(set_workflow_enabled(places_, "mine", false));
  // The whole folder has to go, not just the SKILL.md in it.
  EXPECT_FALSE(fs::exists(skill("mine").parent_path()));
  EXPECT_TRUE(fs::exists(agent("mine-judge")));
  EXPECT_EQ(trashed_, std::vector<std::string>{"quorvel-mine"});
  ASSERT_TRUE(set_workflow_enabled(places_, "mine", true));
  EXPECT_TRUE(fs::exists(skill("mine")));

  // Removed: skill and agent files go to the Trash before the save; a
  // refusing Trash fails the command and keeps the definition.
  refuse_trash_ = true;
  // The hook's own sentence comes back as the command's error. The definition is still enabled
  // afterwards, so the same removal can be tried again once the Trash accepts.
  auto refused = remove_workflow(places_, "mine");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the Trash refused it");
  EXPECT_EQ(entry("mine")["enabled"], true);
  refuse_trash_ = false;
  trashed_.clear();
  ASSERT_TRUE(remove_workflow(places_, "mine"));
  EXPECT_TRUE(entry("mine").is_null());
  EXPECT_FALSE(fs::exists(skill("mine").parent_path()));
  for (const auto& name : workflow_agent_names("mine"))
    EXPECT_FALSE(fs::exists(agent(name))) << name;
  // One is the skill's folder, the other six are agent files.
  EXPECT_EQ(trashed_.size(), 7u);

  // A reset places the built-in's own text again.
  OrderedJson copy = definition("default", seat("zuf", "deepseek-v4.1-flash"));
  copy["title"] = "My default";
  ASSERT_TRUE(create_workflow(places_, copy, {}));
  // The title becomes the heading of the skill's text, so the heading shows whose version is on
  // disk.
  EXPECT_NE(read(skill("default")).find("# My default"), std::string::npos);
  ASSERT_TRUE(reset_workflow(places_, "default"));
  EXPECT_NE(read(skill("default")).find("# Default workflow"), std::string::npos);
}

TEST_F(DefinitionCommands, AUsersFolderOfASkillsNameIsNeverWrittenOrTrashed) {
  // Carries no marker, so it counts as the user's own although it lies exactly where the skill for
  // "demo" would go.
  write(skill("demo"), "my own skill\n");
  auto refused = create_workflow(places_, definition("demo", seat("anthropic", "root")), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            (places_.skills.skills_dir / "quorvel-demo").string() +
                " exists and is not a skill quorvel wrote, so it is left alone");
  // The folder is checked before anything is stored; otherwise a definition or agent files would
  // remain without their skill.
  EXPECT_FALSE(fs::exists(places_.orchestration_dir / kDefinitionsFileName));
  EXPECT_FALSE(fs::exists(agent("demo-plan")));

  // Defined while the folder was elsewhere, then removed with it back: the
  // folder stays, the agent files go.
  fs::rename(skill("demo").parent_path(), dir_ / "kept");
  ASSERT_TRUE(create_workflow(places_, definition("demo", seat("anthropic", "root")), {}));
  // Clears away the generated skill, since a folder cannot be renamed onto one that has content.
  fs::remove_all(skill("demo").parent_path());
  fs::rename(dir_ / "kept", skill("demo").parent_path());
  // A foreign folder blocks creating a workflow but not removing one, or the user could not get
  // rid of the definition.
  ASSERT_TRUE(remove_workflow(places_, "demo"));
  EXPECT_EQ(read(skill("demo")), "my own skill\n");
  EXPECT_FALSE(fs::exists(agent("demo-plan")));
}

TEST_F(DefinitionCommands, AWorkflowThatIsNotArmedHasItsAgentFilesButNoSkill) {
  places_.signed_in =
      std::set<std::string>{"anthropic", "openai", "zuf"};  // no sign-in for "google"
  auto created = create_workflow(places_, definition("mine", seat("anthropic", "root")), {});
  ASSERT_TRUE(created) << created.error().text();
  // The worker's "openai-codex" is covered by the sign-in for "openai", which leaves google as the
  // only gap. A missing sign-in does not stop the definition from being stored.
  EXPECT_EQ((*created)["unready"], OrderedJson::array({"google"}));
  EXPECT_EQ((*created)["armed"], false);
  EXPECT_FALSE(fs::exists(skill("mine").parent_path()));  // placed, then retired by the refresh
  EXPECT_TRUE(fs::exists(agent("mine-worker")));
  // The record in the Trash shows that a skill had been placed, which its absence alone could not.
  EXPECT_EQ(trashed_, std::vector<std::string>{"quorvel-mine"});
}

}  // namespace
}  // namespace quorvel::workflow::engine

// The start blocker's sentence, the two narrowings of the roster, and the
// name a start asks for.
#include "workflow/runs/start_blockers.h"

#include <gtest/gtest.h>

#include "workflow/records/sample_run.h"

namespace quorvel::workflow {
namespace {

RosterEntry entry(std::string name, std::string title, bool enabled, bool armed,
                  std::vector<std::string> lacking = {}, std::string root = "p/m") {
  RosterEntry e;
  e.spec = sample_spec(std::move(name));
  e.spec.title = std::move(title);
  const auto slash = root.find('/');
  e.spec.root = sample_seat(root.substr(0, slash), root.substr(slash + 1));
  e.enabled = enabled;
  e.armed = armed;
  e.providers_lacking_sign_in = std::move(lacking);
  return e;
}

std::vector<std::string> titles(const std::vector<WorkflowSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.title);
  return out;
}

TEST(WorkflowStartBlockers, SentenceForTheFirstEntryOfTheName) {
  const std::vector<RosterEntry> roster = {
      entry("off", "Off", false, false, {"anthropic"}),
      entry("review", "Review", true, false, {"anthropic", "google", "Google", "zed", "google"}),
      entry("review", "Second", false, false),
      entry("ready", "Ready", true, false),
  };
  struct Case {
    const char* name;
    std::optional<std::string> sentence;
  };
  const Case cases[] = {
      {"off",
       "Off is turned off. Switch it on in the Workflows tab of the Workflows view "
       "(Ctrl+Shift+F), then start it again."},
      {"review",
       "Review needs a sign-in or API key for Anthropic, Gemini, Google, zed, Gemini before it can "
       "start."},
      {"ready", std::nullopt},
      {"missing", std::nullopt},
      {"Off", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(workflow_start_blocker(roster, c.name), c.sentence);
  }
}

TEST(WorkflowStartBlockers, RosterNarrowings) {
  const std::vector<RosterEntry> roster = {
      entry("a", "A", true, true, {}, "openai/gpt"),
      entry("b", "B", true, true, {}, "openai/other"),
      entry("c", "C", true, false, {}, "openai/gpt"),
      entry("d", "D", false, true, {}, "openai/gpt"),
      entry("e", "E", true, true, {"xai"}, "openai/gpt"),
  };
  EXPECT_EQ(titles(runnable_workflows(roster)), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(titles(armed_workflows_for_model(roster, "openai/gpt")),
            (std::vector<std::string>{"A", "D", "E"}));
  EXPECT_TRUE(armed_workflows_for_model(roster, std::nullopt).empty());
  EXPECT_TRUE(armed_workflows_for_model(roster, "").empty());
  EXPECT_TRUE(armed_workflows_for_model(roster, "OpenAI/gpt").empty());
  EXPECT_TRUE(runnable_workflows({entry("x", "X", true, true, {"meta"})}).empty());
}

TEST(WorkflowStartBlockers, DisplayNamesAndRequestedNames) {
  EXPECT_EQ(provider_display_name("openai-codex"), "OpenAI");
  EXPECT_EQ(provider_display_name("meta"), "Muse");
  EXPECT_EQ(provider_display_name("Anthropic"), "Anthropic");
  EXPECT_EQ(provider_display_name("local"), "local");
  // A padded name finds its workflow; an empty one is the default.
  EXPECT_EQ(start_workflow_name("  review\u00a0\n"), "review");
  EXPECT_EQ(start_workflow_name(" \t"), "default");
  EXPECT_EQ(start_workflow_name(std::nullopt), "default");
}

}  // namespace
}  // namespace quorvel::workflow

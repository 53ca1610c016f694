// The turn record folded from a session's events, the joining of streamed
// deltas, and the checks of a send:
// the model of a bare reference, thinking levels, settings changes while the
// agent is busy (a stricter permission mode never rides an open turn), and
// titles.
#include "session/turn_state.h"

#include <gtest/gtest.h>

#include "session/send_checks.h"
#include "session/session_manager.h"
#include "session/session_title.h"

namespace quorvel::session {
namespace {

namespace payload = events::payload;
using events::ToolKind;
using store::SessionStatus;

// The name is fixed at "tool", so a subject that comes out as "tool" can only be the fallback to
// the name. Without a title argument the field stays empty.
payload::ToolCallStarted call(std::string id, ToolKind kind, events::JsonValue input,
                              std::optional<std::string> title = std::nullopt) {
  payload::ToolCallStarted started;
  started.call_id = std::move(id);
  started.name = "tool";
  started.tool_type = kind;
  started.input = std::move(input);
  started.title = std::move(title);
  return started;
}

// Only the call id and the error flag are filled in. The id is what pairs this event with the
// start made by call().
payload::ToolCallCompleted done(std::string id, bool error) {
  payload::ToolCallCompleted completed;
  completed.call_id = std::move(id);
  completed.result.is_error = error;
  return completed;
}

// Takes the variant itself, so a text delta, an input delta or a block stop can be passed
// directly. Without a subagent id the event belongs to the main agent.
events::AgentEvent delta(decltype(payload::Delta::value) value,
                         std::optional<std::string> subagent = {}) {
  std::optional<events::Subagent> who;
  if (subagent) who = events::Subagent{*subagent, std::nullopt};
  return events::make_agent_event("task-d", events::HarnessKind::pi(),
                                  payload::Delta{std::move(value)}, std::move(who));
}

TEST(DeltaJoining, OnlyTheSameKindOfDeltaOfOneBlockOfOneAgentJoins) {
  // A block is the pair of message id and index. The cases below change one half of it at a time,
  // then the kind of delta, then the agent.
  const events::BlockRef block{"m1", 0};
  using Text = payload::Delta::TextDelta;
  using Input = payload::Delta::InputDelta;
  struct Case {
    const char* what;
    events::AgentEvent next;
    bool joins;
  };
  Case cases[] = {
      {"more text of the block", delta(Text{block, "lo"}), true},
      {"text of another block", delta(Text{{"m1", 1}, "lo"}), false},
      {"text of another message", delta(Text{{"m2", 0}, "lo"}), false},
      {"tool input of the block", delta(Input{block, "{}"}), false},
      {"the block's end", delta(payload::Delta::BlockStop{block}), false},
      {"a subagent's text of the same block", delta(Text{block, "lo"}, "sub-1"), false},
  };
  for (auto& c : cases) {
    // Built anew for each case, because a join appends to the pending event in place: "Hel" and
    // "lo" become "Hello".
    auto pending = delta(Text{block, "Hel"});
    EXPECT_EQ(join_delta(pending, c.next), c.joins) << c.what;
    auto& text = std::get<Text>(std::get<payload::Delta>(pending.payload).value).text;
    // A refused join must also leave the pending text as it was, since the caller still has to
    // deliver it.
    EXPECT_EQ(text, c.joins ? "Hello" : "Hel") << c.what;
  }
  // Input deltas join in order, and a subagent's join its own.
  auto input = delta(Input{block, "{\"a\":"}, "sub-1");
  // Neither fragment is valid JSON alone. Only appending in order of arrival gives {"a":1}, and
  // both events carry the same subagent id.
  EXPECT_TRUE(join_delta(input, delta(Input{block, "1}"}, "sub-1")));
  EXPECT_EQ(std::get<Input>(std::get<payload::Delta>(input.payload).value).partial_json,
            "{\"a\":1}");
}

TEST(TurnState, ToolCallsAndTheTurnsEndMakeItsStop) {
  TurnState state;
  auto now = std::chrono::steady_clock::now();
  // The transition does more than return a status: it also records in the state that a turn is
  // open.
  EXPECT_EQ(session_status_transition(state, payload::TurnStarted{}, now),
            SessionStatus::InProgress);
  EXPECT_TRUE(state.turn_open);
  // The same call id twice counts twice and keeps the later subject.
  fold_turn_event(state, call("a", ToolKind::Shell, {{"command", "make"}}));
  // The running count goes from 1 to 2 while the map keeps a single entry for "a", so the count
  // cannot be taken from the size of the map.
  fold_turn_event(state, call("a", ToolKind::Shell, {{"command", "make check"}}));
  EXPECT_EQ(state.tools_running, 2u);
  EXPECT_EQ(state.open_tool_calls.at("a").subject, "make check");
  fold_turn_event(state, done("a", false));
  fold_turn_event(state, done("a", false));
  // Three completions answer two starts, so the count goes 2, 1, 0 and then has to stay at 0.
  fold_turn_event(state, done("a", false));  // never below zero
  EXPECT_EQ(state.tools_running, 0u);
  // A failed call, then a read still open at the end, then an edit still open.
  fold_turn_event(state, call("f", ToolKind::FileEdit, {{"path", "a.c"}}));
  // The failure of "f" is remembered while "r" and "e" start. Only a later success clears it, so
  // it is still there when the turn ends.
  fold_turn_event(state, done("f", true));
  fold_turn_event(state, call("r", ToolKind::FileRead, {{"path", "b.c"}}));
  // The blank title is passed over and the subject comes from file_path. With "r" and "e" both
  // open, the stop is expected to name this edit and not the read of b.c.
  fold_turn_event(state, call("e", ToolKind::FileEdit, {{"file_path", "c.c"}}, "   "));
  payload::TurnCompleted end;
  // The two spaces on either side are trimmed first. The 300 characters left are then cut to 280,
  // followed by an ellipsis.
  end.final_text = "  " + std::string(300, 'x') + "  ";
  fold_turn_event(state, end);
  // The end event goes through the fold and then the transition. The first transition returns the
  // new status and the repeated one returns nothing, so a status is announced once.
  EXPECT_EQ(session_status_transition(state, end, now), SessionStatus::Completed);
  EXPECT_EQ(session_status_transition(state, end, now), std::nullopt);  // already announced
  // An ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(state.pending_stop);
  // The turn succeeded even though one call failed and two never finished. Those are reported
  // beside the status and do not change it.
  EXPECT_EQ(state.pending_stop->status, store::TurnStopStatus::Success);
  EXPECT_EQ(state.pending_stop->open_tool, (store::StopTool{"c.c", ToolKind::FileEdit}));
  EXPECT_EQ(state.pending_stop->failed_tool, (store::StopTool{"a.c", ToolKind::FileEdit}));
  EXPECT_EQ(*state.pending_stop->text, std::string(280, 'x') + "\u2026");
  // "r" and "e" never completed, so it is the end of the turn that empties the count, the map and
  // the failed tool. Otherwise they would leak into the next turn.
  EXPECT_EQ(state.tools_running, 0u);
  EXPECT_TRUE(state.open_tool_calls.empty());
  EXPECT_FALSE(state.last_failed_tool);

  // A success after a failure clears the failed tool.
  fold_turn_event(state, call("g", ToolKind::Shell, {{"command", "x"}}));
  // Puts a failed tool back into the state. The end of the turn had already cleared the earlier
  // one, so without this the check below would hold for no reason.
  fold_turn_event(state, done("g", true));
  fold_turn_event(state, call("h", ToolKind::Shell, {{"command", "y"}}));
  fold_turn_event(state, done("h", false));
  EXPECT_FALSE(state.last_failed_tool);
}

// Here events pass through session_status_transition alone, which keeps the busy subagents and
// running jobs itself, without a separate fold.
TEST(TurnState, SubagentsAndJobsKeepTheAgentBusyAndClosingAnnouncesOnce) {
  TurnState state;
  auto now = std::chrono::steady_clock::now();
  payload::SubagentRegistry busy;
  busy.kind = "update";
  busy.handle = "scout";
  busy.state = "busy";
  session_status_transition(state, busy, now);
  payload::BackgroundJob job;
  job.kind = "update";
  job.id = "j1";
  job.state = "running";
  session_status_transition(state, job, now);
  // No turn was started in this state, so the subagent and the job alone make it busy.
  EXPECT_TRUE(state.busy());
  // A reset empties the whole set, whatever handle and state it carries: "scout" goes although it
  // is not named, and "other" is not added although it says "busy".
  payload::SubagentRegistry reset;
  reset.kind = "reset";
  reset.handle = "other";
  reset.state = "busy";
  session_status_transition(state, reset, now);
  EXPECT_TRUE(state.busy_subagents.empty());
  // The same id with another state ends the job. The reset has already removed the subagent, so
  // the job was the last thing keeping the state busy.
  job.state = "done";
  session_status_transition(state, job, now);
  EXPECT_FALSE(state.busy());

  // An exited agent without a turn still fails once; an aborted open turn completes.
  EXPECT_EQ(close_turn_state(state, TurnClose::kExited), SessionStatus::Failed);
  // The first closing settled the state, so a second one has nothing to announce. Closing can
  // therefore be reached twice without a double status.
  EXPECT_EQ(close_turn_state(state, TurnClose::kExited), std::nullopt);
  // A separate state is needed, because the one above has already announced its closing.
  TurnState open;
  session_status_transition(open, payload::TurnStarted{}, now);
  EXPECT_EQ(close_turn_state(open, TurnClose::kAborted), SessionStatus::Completed);
  ASSERT_TRUE(open.pending_stop);
  // The session status and the status of the stop are different things: the session counts as
  // completed, while the stop of its turn is an error with the reason "aborted".
  EXPECT_EQ(open.pending_stop->status, store::TurnStopStatus::Error);
  EXPECT_EQ(open.pending_stop->stop_reason, "aborted");
  EXPECT_EQ(close_turn_state(open, TurnClose::kAborted), std::nullopt);
}

TEST(TurnState, SubjectsAndTruncation) {
  struct Case {
    payload::ToolCallStarted call;
    std::string subject;
  };
  // The title wins over the input. In the second case the path is a number and is not taken, so
  // the pattern is used. Input that is not an object leaves only the tool name, and file_path
  // comes before command.
  const Case cases[] = {
      {call("1", ToolKind::Other, {{"url", "https://x"}}, "Fetch it"), "Fetch it"},
      {call("2", ToolKind::Other, {{"pattern", "a*"}, {"path", 3}}), "a*"},
      {call("3", ToolKind::Other, events::JsonValue("text")), "tool"},
      {call("4", ToolKind::Other, {{"command", "ls"}, {"file_path", "f"}}), "f"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_call_subject(c.call), c.subject) << c.call.call_id;
  // A text of exactly the limit is returned whole, without an ellipsis.
  EXPECT_EQ(truncate_with_ellipsis(std::string(80, 'a'), 80), std::string(80, 'a'));
  // These are 81 characters. The cut at 80 would end in the space, which is dropped, so 79 letters
  // stand before the ellipsis.
  EXPECT_EQ(truncate_with_ellipsis(std::string(79, 'a') + " b", 80),
            std::string(79, 'a') + "\u2026");
  // The limit counts characters, not bytes. Each of these letters takes two bytes in UTF-8, so a
  // byte limit of 2 would keep only one.
  EXPECT_EQ(truncate_with_ellipsis("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
}

TEST(SendChecks, ModelsLevelsAndTitles) {
  // The split is at the first slash only. Later slashes belong to the model, as in "org/model".
  auto split = model_selection_from_ref("prov/org/model");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->provider, "prov");
  EXPECT_EQ(split->arg, "org/model");
  // A bare reference is still a selection, with an empty provider. Only the empty string gives
  // none.
  EXPECT_EQ(model_selection_from_ref("bare")->provider, "");
  EXPECT_FALSE(model_selection_from_ref(""));

  settings::Model model;
  model.id = "p/m";
  // Medium is left out on purpose, to be the level that is refused below.
  model.efforts = {store::Effort::kLow, store::Effort::kHigh};
  model.default_effort = store::Effort::kLow;
  EXPECT_EQ(*check_thinking_level(model, store::Effort::kHigh), store::Effort::kHigh);
  // No requested level means the default of the model, here low.
  EXPECT_EQ(*check_thinking_level(model, std::nullopt), store::Effort::kLow);
  EXPECT_EQ(check_thinking_level(model, store::Effort::kMedium).error().text(),
            "p/m does not support thinking medium in the current model catalog. Choose a "
            "supported level or Default.");
  // Ultra is refused even when the model lists it, so being in the list is needed but not enough.
  model.efforts.push_back(store::Effort::kUltra);
  EXPECT_FALSE(check_thinking_level(model, store::Effort::kUltra));

  // The ends are trimmed and the line break becomes a space, so a title is one line.
  EXPECT_EQ(session_title("  line one\nline two  "), "line one line two");
  EXPECT_EQ(session_title(std::string(60, 'a')), std::string(60, 'a'));
  EXPECT_EQ(session_title(std::string(61, 'a')), std::string(60, 'a') + "\u2026");
  // The title limit is 60 characters. These are 62, and the cut at 60 would end in the space,
  // which is dropped, so 59 letters remain before the ellipsis.
  EXPECT_EQ(session_title(std::string(59, 'a') + " bc"), std::string(59, 'a') + "\u2026");
  // A workflow command is titled by its goal and not by its JSON. A resume has no goal, so it gets
  // a fixed phrase.
  EXPECT_EQ(session_title(R"(/quorvel-workflow {"goal":"Ship it","workflow":"w"})"), "Ship it");
  EXPECT_EQ(session_title(R"(/quorvel-workflow {"runId":"r1"})"), "Resume orchestration");
}

TEST(SendChecks, ChangedSettingsOnABusyAgent) {
  using store::PermissionMode;
  // The running agent has the loosest mode used here, so both plan and manual count as stricter in
  // the cases below.
  const AgentSettings running{"p/m", std::nullopt, PermissionMode::kBypassPermissions, false};
  // Copies the running settings and changes only the mode, so a refusal can come from nothing
  // else.
  auto with_mode = [&](PermissionMode mode) {
    auto settings = running;
    settings.permission_mode = mode;
    return settings;
  };
  auto other_model = running;
  other_model.model = "p/other";
  // The subagent case also has its turn open, yet expects the subagent refusal. An open turn lets
  // a changed model through, but a busy subagent still blocks it.
  const AgentActivity idle{}, turn{.turn_open = true},
      subagent{.turn_open = true, .subagent_busy = true}, jobs{.jobs_running = true};
  struct Case {
    const char* name;
    AgentSettings wanted;
    AgentActivity activity;
    // Empty means that the change is allowed.
    std::optional<std::string_view> refusal;  // a word of it
  };
  const Case cases[] = {
      {"same settings during a turn", running, turn, std::nullopt},
      {"changed while idle", other_model, idle, std::nullopt},
      {"changed model joins an open turn", other_model, turn, std::nullopt},
      {"named subagent", other_model, subagent, kNamedSubagent},
      {"only background jobs", other_model, jobs, kBackgroundWork},
      {"stricter mode during a turn", with_mode(PermissionMode::kPlan), turn, "stricter"},
      {"manual during a turn", with_mode(PermissionMode::kManual), turn, "stricter"},
      {"stricter mode while idle", with_mode(PermissionMode::kPlan), idle, std::nullopt},
  };
  for (const auto& c : cases) {
    auto refusal = settings_change_refusal(running, c.wanted, c.activity);
    // An ASSERT, because the search below dereferences c.refusal, which is only set if both sides
    // agree.
    ASSERT_EQ(refusal.has_value(), c.refusal.has_value()) << c.name;
    if (refusal) {
      EXPECT_NE(refusal->find(*c.refusal), std::string::npos) << c.name << ": " << *refusal;
    }
  }
  // Looser never counts as stricter.
  EXPECT_FALSE(is_stricter(PermissionMode::kBypassPermissions, PermissionMode::kAuto));
  EXPECT_TRUE(is_stricter(PermissionMode::kManual, PermissionMode::kAuto));
}

TEST(SendChecks, WorkflowCommandsTakeOneFormOrAreRefusedWithTheirSentence) {
  // There are three outcomes: an ordinary prompt has neither text, an accepted command has a
  // normalised form, and a refused one has a sentence. Accepted commands come out as compact JSON
  // with sorted keys. The goal loses its outer spaces but keeps those inside, as in "ship  the
  // importer".
  struct Case {
    const char* name;
    std::string prompt;
    std::optional<std::string> normalised;  // none: an ordinary prompt
    std::string refusal;                    // the sentence, when refused
  } cases[] = {
      {"ordinary", "fix the build", std::nullopt, ""},
      {"a longer word", "/quorvel-workflows go", std::nullopt, ""},
      {"word alone", "/quorvel-workflow", std::nullopt, "Use /quorvel-workflow <workflow> <goal>"},
      {"only spaces", "/quorvel-workflow   ", std::nullopt,
       "Use /quorvel-workflow <workflow> <goal>"},
      {"one word", "/quorvel-workflow build", std::nullopt,
       "Use /quorvel-workflow <workflow> <goal>"},
      {"name and spaces", "/quorvel-workflow build   ", std::nullopt,
       "Use /quorvel-workflow <workflow> <goal>"},
      {"name and goal", "/quorvel-workflow build   ship  the importer ",
       R"(/quorvel-workflow {"goal":"ship  the importer","workflow":"build"})", ""},
      {"tab separator", "/quorvel-workflow\tbuild ship it",
       R"(/quorvel-workflow {"goal":"ship it","workflow":"build"})", ""},
      {"json launch", R"(/quorvel-workflow { "workflow": "build", "hard": true, "goal": "go" })",
       R"(/quorvel-workflow {"goal":"go","hard":true,"workflow":"build"})", ""},
      {"json resume", R"(/quorvel-workflow {"runId": "r-1"})",
       R"(/quorvel-workflow {"runId":"r-1"})", ""},
      {"blank run id", R"(/quorvel-workflow {"runId": "  "})", std::nullopt,
       "A workflow resume needs a runId"},
      {"blank goal", R"(/quorvel-workflow {"workflow": "build", "goal": " "})", std::nullopt,
       "A workflow command needs a workflow name and a non-empty goal"},
      {"launch form refused", R"(/quorvel-workflow {"goal": "go", "hard": "yes"})", std::nullopt,
       "A workflow command needs a goal and optionally a workflow name, or a runId to resume"},
      {"neither form", R"(/quorvel-workflow {"plan": 1})", std::nullopt,
       "A workflow command needs a goal and optionally a workflow name, or a runId to resume"},
      {"not json", "/quorvel-workflow {oops", std::nullopt,
       "Workflow command needs valid JSON or a workflow name followed by a goal"},
  };
  // The launch form as the workflow engine reads it (the dispatched test
  // uses the engine's own reader): here a text goal and workflow, no "hard".
  const LaunchStartReader read_start = [](const nlohmann::json& value) -> Result<LaunchFields> {
    // The object check has to come first, because value() throws on anything else. A missing goal
    // reads as null, which is not a string, and so is refused too.
    if (!value.is_object() || !value.value("goal", nlohmann::json()).is_string() ||
        (value.contains("hard") && !value["hard"].is_boolean()))
      return fail("not a launch");
    // The goal is passed on unchecked for blanks. The "blank goal" case gets past this reader, so
    // its refusal comes from normalise_workflow_command itself.
    return LaunchFields{value.value("workflow", "default"), value["goal"].get<std::string>()};
  };
  for (const auto& c : cases) {
    auto normalised = normalise_workflow_command(c.prompt, read_start);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(normalised) << c.name;
      EXPECT_EQ(normalised.error().text(), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(normalised) << c.name << ": " << normalised.error().chain();
    // The result holds an optional of its own. An ordinary prompt is a success with nothing in it,
    // which is why the ASSERT above has to pass first.
    EXPECT_EQ(*normalised, c.normalised) << c.name;
  }
  // The JSON parser's words follow the sentence.
  auto broken = normalise_workflow_command("/quorvel-workflow {oops", read_start);
  // The loop compares text(), which is the sentence alone. The cause from the parser appears only
  // in chain().
  EXPECT_NE(broken.error().chain().find(": [json.exception"), std::string::npos);
  // What people see of the normalised forms.
  EXPECT_EQ(parse_workflow_command(R"(/quorvel-workflow {"runId":"r-1"})"), "Resume orchestration");
  EXPECT_EQ(parse_workflow_command(R"(/quorvel-workflow {"goal":"go","workflow":"build"})"), "go");
  // The form of name and goal is not JSON, so it comes back unchanged. A readable label needs the
  // normalised form.
  EXPECT_EQ(parse_workflow_command("/quorvel-workflow build go"), "/quorvel-workflow build go");
}

TEST(SessionTitles, TheModelsAnswerBecomesATitleOnlyWhenItIsOneShortLine) {
  // Surrounding marks, a heading or bullet sign and the final full stop are removed. Nine words
  // are refused outright, while eight words that run too long are cut to 60 characters with an
  // ellipsis.
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> title;
  } cases[] = {
      {"plain", "Fix login redirect.", "Fix login redirect"},
      {"quoted", "\"Fix login redirect\"", "Fix login redirect"},
      {"heading", "## Refactor parser", "Refactor parser"},
      {"quote and bullet", "> - Speed up tests", "Speed up tests"},
      {"blank lines around", "\n  \r\nAdd search index\r\n\n", "Add search index"},
      {"untitled", "Untitled", "Untitled"},
      {"two lines", "Add search\nand tests", std::nullopt},
      {"code fence", "```Add search```", std::nullopt},
      {"question", "Add search?", std::nullopt},
      {"label", "Title: Add search", std::nullopt},
      {"empty", "  \n ", std::nullopt},
      {"only marks", "**", std::nullopt},
      {"nine words", "one two three four five six seven eight nine", std::nullopt},
      {"eight words", "one two three four five six seven eight",
       "one two three four five six seven eight"},
      {"long eight words",
       "Refactoring the extraordinarily complicated configuration loader subsystem thoroughly",
       "Refactoring the extraordinarily complicated configuration lo…"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.output), c.title) << c.name;

  // The prompt names the text between tags, cut to 500 characters.
  auto prompt = title_prompt(std::string(501, 'x'));
  // The closing tag directly after 500 letters shows that the 501st was dropped, with no ellipsis
  // in its place.
  EXPECT_NE(prompt.find("<prompt>\n" + std::string(500, 'x') + "\n</prompt>"), std::string::npos);
  EXPECT_TRUE(prompt.starts_with("Write a title for a coding-agent session"));
  EXPECT_TRUE(prompt.ends_with("</prompt>"));
}

}  // namespace
}  // namespace quorvel::session

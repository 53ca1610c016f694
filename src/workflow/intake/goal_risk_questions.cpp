/*
 * Builds the questions asked about a run's goal, as one Json object from question id to question,
 * and the state they are asked about. The two halves belong together: the texts name `goal` and
 * `user_turns` in backticks, so goal_risk_state has to keep writing members with those names. Two
 * questions pick one of several named choices; the others are of type noul, with or without
 * criteria. Nothing is kept between calls.
 */
#include "workflow/intake/goal_risk_questions.h"

#include "workflow/intake/hook_questions.h"
#include "workflow/stages/redaction.h"

namespace quorvel::workflow::intake {
namespace {

// For questions whose wording is meant to stand alone, with no criteria member. noul_question is
// the form that spells out both the yes and the no side.
Json bare_noul(std::string_view instructions) {
  return Json{{"type", "noul"}, {"instructions", instructions}};
}

// The keys under criteria name the choices, so renaming one changes what a reader of the answers
// has to match. They differ from the intent choices of the route hook set, which splits a change
// into small_change and big_change and says investigation where this says investigate.
Json intent_question() {
  return Json{
      {"type", "choice"},
      {"instructions",
       {{"question", "What does `goal` ask for?"},
        {"focus", "Classify the primary ask, not every clause."}}},
      {"criteria",
       {{"change",
         criterion_json({"Edit code or files: implement, fix, refactor, add a test, ship something",
                         "A question about the code, or an audit with no edit asked for",
                         {"Add a --dry-run flag", "Fix the glyph rendering bug"}})},
        {"investigate",
         criterion_json(
             {"Read the tree broadly and report: an audit, rundown, root-cause hunt, review or "
              "comparison, with no edit requested",
              "A bug report that asks for the fix",
              {"Audit how permissions flow", "Find why startup is slow and report"}})},
        {"question",
         criterion_json({"A short factual question answerable from a few reads or the conversation",
                         "A question that needs the tree read broadly",
                         {"Which file owns the composer?"}})}}}};
}

// These choices carry just a what text, without the not_for and examples that criterion_json would
// add. The doubled braces matter: they make an object with one member, while a single pair would
// become a two-element array.
Json route_question() {
  return Json{
      {"type", "choice"},
      {"instructions", "Which kind of change does `goal` mostly require?"},
      {"criteria",
       {{"terminal",
         {{"what", "Shell, CLI, scripts, build or test commands, PTY/terminal behaviour"}}},
        {"ui",
         {{"what", "React components, styling, layout, rendering, composer or panel behaviour"}}},
        {"logic",
         {{"what",
           "C++ and TypeScript program logic: data flow, state machines, parsing, persistence, "
           "protocol, auth"}}}}}};
}

}  // namespace

// Ids are plain object keys, so a repeated one would replace the earlier question without any
// error. In the noul_question calls the first criterion describes yes and the second no; swapping
// them still compiles but reverses the meaning.
Json goal_risk_questions() {
  Json questions = Json::object();
  questions["intent"] = intent_question();
  questions["route"] = route_question();
  questions["needs_native_ui"] = noul_question(
      "Can `goal` only be verified by looking at a running desktop app or GPU-rendered screen, not "
      "by a "
      "command-line test?",
      {"The change is about what is drawn or how the app behaves under a real window, and no "
       "command can "
       "show it",
       "",
       {"The cursor should draw hollow when the terminal loses focus"}},
      {"A test, a build or a command can prove the change",
       "A UI change with a unit-testable rule",
       {"Lowercase the chip labels"}});
  questions["check_proves"] = noul_question(
      "Would a test, type check or lint this repository already runs fail if the change for `goal` "
      "were "
      "done wrong?",
      {"The ask is to behaviour an existing suite, type check or linter exercises, so a wrong "
       "change shows "
       "up as a failing check",
       "",
       {"Fix the off-by-one in the paging helper; its tests cover every page size"}},
      {"Only a person, a new kind of test, or reading the result could tell whether it is right",
       "A visual or copy change, a doc, or behaviour no check here runs",
       {"Make the onboarding copy friendlier"}});
  // Turns on whether the place to edit is known, not on the size of the diff: a one-line fix that
  // must first be searched for belongs on the no side.
  questions["confined"] = noul_question(
      "Is `goal` a change to one file or one small module, with an obvious place to make it?",
      {"One place to edit, named or plain from the ask, and nothing else has to move with it",
       "",
       {"Lowercase the chip labels in the branch picker"}},
      {"Several files or modules must change together, or where to change is itself the question",
       "A small diff whose location has to be found first",
       {"Make lease acquisition atomic across sessions"}});
  // Counterpart of check_proves: there a wrong change fails a check, here it passes the tests and
  // shows up later. One goal can earn a yes to both, for instance when a suite covers some
  // rounding cases but not others.
  questions["subtle"] = noul_question(
      "Would a plausible-looking but wrong change for `goal` likely pass the tests and fail later: "
      "concurrency, numerics, parsing, protocol, security or a data migration?",
      {"The semantics are easy to get almost right: ordering, rounding, escaping, a race, a "
       "permission, an "
       "upgrade path",
       "",
       {"Round the split so the shares always sum to the total"}},
      {"A wrong change would be obvious at once, in a test or on screen",
       "Code near such logic that does not change it",
       {"Rename the settings tab"}});
  questions["concurrency"] = noul_question(
      "Does `goal` require changing concurrent, async, locking, lease or multi-process behaviour?",
      {"The change itself is to how things run at the same time: a lock, a lease, a race, a queue, "
       "cancellation",
       "",
       {"Two sessions can both take the writer lease; make acquisition atomic"}},
      {"A bounded change that merely lives near or mentions such code",
       "A rename, a label, a UI tweak in a file that also has async code",
       {"Lowercase the chips in the branch picker"}});
  // Dependence between the steps decides, not their number: several unrelated small asks in one
  // message are a no, while a protocol move that saved tasks must then be migrated to is a yes.
  questions["long_horizon"] = noul_question(
      "Does `goal` describe many dependent steps across several subsystems, rather than one "
      "bounded change?",
      {"Several changes that depend on each other across subsystems, where a later step needs an "
       "earlier "
       "one to be right",
       "",
       {"Move the protocol to v5 on both sides, keep v4 readable, migrate saved tasks"}},
      {"One change, however large its diff, in one place with one verification",
       "A list of small independent asks in one message",
       {"Add a --dry-run flag and a test for it"}});
  questions["multi_repo"] = noul_question(
      "Does `goal` require edits in more than one repository or package with its own build?",
      {"Two or more repositories, or packages built and tested separately, must change together",
       "",
       {"Change the upload worker in the storage service's repository and its client in this one"}},
      {"One repository, even when it has several directories",
       "A monorepo path that is built as one",
       {"Edit src/ and ui/ of this repository together"}});
  questions["migration"] = noul_question(
      "Does `goal` involve a data, schema or storage-format migration?",
      {"Stored data or files must be converted, versioned or kept readable across a format change",
       "",
       {"Split the notes table and migrate v2 histories"}},
      {"Code changes that leave stored data as it is",
       "Renaming a field only in memory",
       {"Rename a function and its callers"}});
  questions["auth_billing_infra"] = noul_question(
      "Does `goal` touch authentication, billing, payments, entitlements, deployment or "
      "infrastructure "
      "configuration?",
      {"Sign-in, tokens, plans, payments, who may use what, or how the system is deployed",
       "",
       {"Refresh the OAuth token before it expires", "Gate the sandbox behind paid plans"}},
      {"Product behaviour that does not decide who may do what or how it is deployed",
       "A mention of a user account in an unrelated feature",
       {"Show a folder icon for a directory attachment"}});
  // From here on the questions read `user_turns` instead of `goal`, because they look for what the
  // user said about how to work, not for what the change is.
  questions["forbids_commit"] =
      bare_noul("Do `user_turns` say not to commit, push, or otherwise publish the change?");
  questions["wants_test"] = bare_noul(
      "Do `user_turns` ask for a test, a regression check, or proof that the change works?");
  questions["protects_paths"] =
      bare_noul("Do `user_turns` name files, directories or areas that must not be touched?");
  // Concerns what the user asked for, where needs_native_ui concerns what the goal requires, so
  // either can be yes without the other.
  questions["wants_visible_check"] = bare_noul(
      "Do `user_turns` ask for the change to be checked in the running app rather than by tests "
      "alone?");
  return questions;
}

// Redaction and clipping happen in one call, before the goal enters the state. With no user turns
// the member is still written, as an empty array, so the questions that name it have something to
// refer to.
Json goal_risk_state(std::string_view goal, const std::vector<std::string>& user_turns) {
  return Json{{"goal", stages::redact_and_clip(goal, kGoalChars)}, {"user_turns", user_turns}};
}

}  // namespace quorvel::workflow::intake

/*
 * Writes the skill file and the per-seat agent files that describe a workflow, and retires those
 * of workflows that are no longer armed. render_workflow_skill and render_agent_files only turn a
 * WorkflowSpec into text; write_workflow_skill puts that text on disk; sync_workflow_skills does
 * so for each armed spec and then walks the skills directory for leftovers. A marker inside the
 * skill file tells a directory written here from one to leave alone, and it is looked for before a
 * directory is rewritten or retired. Agent files are found by name: the workflow, a dash and a
 * suffix.
 */
#include "workflow/skills/workflow_skills.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/state_file_read.h"
#include "harness/agent_files.h"
#include "platform/desktop/trash.h"
#include "workflow/engine/seat_prompts.h"
#include "workflow/log_targets.h"
#include "workflow/records/words.h"

namespace quorvel::workflow::skills {
namespace {

namespace fs = std::filesystem;

// This is not a format string: the names in double braces are filled by replace_all from the table
// in render_workflow_skill, and one without an entry there stays in the output as written. The
// text must also contain harness::kGeneratedSkillMarker, which carries_marker looks for; without
// it the next write_workflow_skill would refuse its own directory and sync_workflow_skills would
// not retire it.
constexpr std::string_view kSkillTemplate = R"~(---
name: {{name}}
description: {{description}}
---

<!-- generated-by: quorvel -->

# {{title}}

This workflow applies when the system prompt names `{{root_model}}`; its roster
was configured{{root_thinking_clause}}. Other efforts on that model may use it.
On another model, use the workflow only when the user explicitly selects it.

## Execute through the host

Start the workflow with the `workflow` tool, once, with `workflow: "{{contract_prefix}}"`
and a `goal` that holds the complete requested outcome, the constraints given
only in chat, the protected paths and the decisions already made. The host also
hands every seat the user's own messages of this session verbatim beside `goal`,
so `goal` is your account of the ticket, not the seats' only view of the user.
The host pins the roster and enforces the planning, critic, worker, verification
and judge transitions: do not run the stages yourself with `agent` or with the
legacy `gate.py` command sequence.

Every user message that asks for a change is a new ticket, follow-ups after a
completed or blocked run included: call `workflow` again with a fresh `goal`
that carries the follow-up and the decisions made, and leave `analysis` unset
(the plan seat does its own discovery). Answer a question that the conversation
or a few reads settle directly, with `read`, `grep`, `find` and `ls`. Set
`analysis: true` only for an investigation the user asked for in their own
words that needs the tree read broadly; put the user's ask, quoted, in
`investigationRequest` (the host refuses an analysis without it). When a task
would merely benefit from an investigation, propose one and ask first. Do not
edit files or run commands that change anything yourself: the host refuses the
root's own edits and non-read-only commands outside a live run.

Every change starts with the Architect (the plan seat) unless the host reads it
as solo: a change that Juvo is sure is confined to one place and provable by
the repository's own checks runs as one worker with no plan or judge, and goes
to the Architect the moment a previously passing check fails or the change
reads as high risk. Call `workflow` the same way either way; never choose solo.
The Architect records source findings, implementation decisions and
verification in each contract and reviews the plan in a fresh context; the
configured worker implements; a judged reject or a failed check goes to the
retry seat; every seat keeps its configured model and reasoning level. Juvo
reads the gate's checks and command risks and chooses neither a worker nor a
reasoning level. Do not choose a planner by setting hard; the host ignores it.
An analysis run is read-only: the plan seat scopes one to four independent
questions, the worker seat runs those readers concurrently, and the root seat
combines their bounded reports without tools. Readers have no token cap of
their own; they share one pool counted in uncached tokens, with 20% reserved for synthesis.
When the pool is spent the run pauses and the user chooses to extend it or
synthesize. A reader that stopped short is resumed once in its own session and
a failed one reruns on the retry seat; a second shortfall keeps partial
findings, stated in the combined answer. Writing workflows keep their serial,
contract-enforced worker and verification stages; parallel readers never gain
editing or shell-execution capability. The host shows the combined answer to
the user as the reply and hands the same text back as the tool's result: do not
repeat, restate, shorten or add to it, and end your turn with no text.

The host collects the current diff and dirty status, validates contracts, holds
one writer lease per worktree and records every attempt. A failed critic or a
high-risk plan goes to the escalation planner; a failed implementation has one
retry, and a plan defect gets a replacement contract before that retry; several
contracts receive an integration gate and a judge over the combined artifact.

## Seats

The roster is an Architect, a worker, a retry seat and a judge. The Architect
should be the largest model available: it investigates the repository, resolves
design choices and reviews its own plan. Workers can be less expensive models
when their packages carry clear instructions and meaningful checks. The retry is
a separately configured seat. The judge accepts or rejects on a model that the
Architect, worker and retry do not use, so the review that accepts the work is
independent of what wrote it. These are editable role choices, not
requirements to use a particular vendor.

The agents below are the Architect's steps and the workers' seats as the host
runs them. The `workflow` executor selects and pins them; do not override their
models, effort or tools in a prompt.

| Step | Configured agent |
|---|---|
| Plan (the Architect) | `{{plan_agent}}` — {{plan_label}} |
| Review | `{{critic_agent}}` — {{critic_label}} |
| Replan | {{escalate_cell}} |
| Implement | `{{worker_agent}}` — {{worker_label}} |
| Retry (the floor) | `{{retry_agent}}` — {{retry_label}} |
| Judge (the Architect) | {{judge_cell}} |

## Follow the recorded outcome

The Orchestration panel shows the graph, timeline, model selections, contracts,
verification results, usage and verdicts. Reading this skill only establishes
that the workflow applies; whether a run is active is established by the host's
persisted state. Never report acceptance from a worker's narrative, a successful
tool transport or an earlier artifact's passing tests: the current artifact
needs its own passing gate and the assigned judge's verdict.

When paused, resume with `workflow` and `runId` only after the user requests it.
Cancellation stops new work and keeps the writer lease until the executor
settles. After a crash, inspect the worktree and use the panel's reconciliation
control; do not replay an uncertain shell command. Context gaps and exhausted
budgets are blockers to report accurately, as is a judge's
rejection. Report the recorded verdict and any material caveats.
)~";

constexpr const char* kAgentSuffixes[] = {"plan", "critic", "escalate", "worker", "retry", "judge"};
// The suffixes that prune_agent_files tries. The list is wider than the rows of
// render_agent_files: screen and judge-medium have no row there, yet files of those names are
// retired too. A suffix added to the rows must be added here as well, or its file outlives the
// workflow.
constexpr const char* kAllAgentSuffixes[] = {"plan",  "critic", "escalate", "worker",
                                             "retry", "screen", "judge",    "judge-medium"};
constexpr std::string_view kReadTools = "read, grep, find, ls";
// Given to the worker and retry rows only; the plan, critic, escalate and judge rows get
// kReadTools, so their files list no bash, edit or write.
constexpr std::string_view kWriteTools = "read, grep, find, ls, bash, edit, write";

// Markdown form of a seat. Without a thinking level the model stands alone, so no empty pair of
// bold marks is left behind.
std::string bold_label(const Seat& seat) {
  if (!seat.thinking) return seat.model;
  return fmt::format("{} **{}**", seat.model, effort_word(*seat.thinking));
}

std::string plain_label(const Seat& seat) {
  if (!seat.thinking) return seat.model;
  return fmt::format("{} {}", seat.model, effort_word(*seat.thinking));
}

// An unset level is spelled out as "default", since the agent file has a thinking line whether or
// not the seat sets one.
std::string thinking_word(const Seat& seat) {
  return seat.thinking ? std::string(effort_word(*seat.thinking)) : std::string("default");
}

// Picks the seat that settles the plan review. With reviewers the order is adjudicator, critic,
// plan; without them an adjudicator is ignored and the order is critic, plan. The result refers
// into the spec, so it must not be used after the spec is gone.
const Seat& critic_in_effect(const WorkflowSpec& spec) {
  if (!spec.reviewers.empty()) {
    if (spec.adjudicator) return *spec.adjudicator;
    if (spec.critic) return *spec.critic;
    return spec.plan;
  }
  return spec.critic ? *spec.critic : spec.plan;
}

// Falls back to the plan seat, so a spec without an escalation seat still gets an escalate agent
// file. This too is a reference into the spec.
const Seat& escalation_in_effect(const WorkflowSpec& spec) {
  return spec.escalate ? *spec.escalate : spec.plan;
}

// The names in the skill's table, the agent file names and the names prune_agent_files looks for
// are all built here, so they cannot drift apart. Workflow demo and suffix plan give demo-plan.
std::string agent_name(std::string_view workflow, std::string_view suffix) {
  return fmt::format("{}-{}", workflow, suffix);
}

// Builds a double-quoted YAML value for the front matter, where a bare text containing a colon and
// a space could be misread. A backslash or double quote gets a backslash in front, so a\b comes
// out with two backslashes; other characters, line breaks included, pass through unchanged.
std::string escape_description(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return '"' + escaped + '"';
}

void replace_all(std::string& text, std::string_view key, std::string_view value) {
  // In a fmt string two braces stand for one, so the key name gives the placeholder {{name}}.
  const std::string placeholder = fmt::format("{{{{{}}}}}", key);
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    text.replace(at, placeholder.size(), value);
    // The search goes on after the inserted value, so a value that contains its own placeholder
    // cannot keep the loop running forever.
    at += value.size();
  }
}

// Describes who checks the plan. Reviewers A and B with adjudicator C give "a panel of A and B,
// adjudicated by C"; without an adjudicator, critic_in_effect puts the critic or else the plan
// seat in the place of C. With neither reviewers nor a critic, the text says that the plan seat
// does the review itself.
std::string critic_label(const WorkflowSpec& spec) {
  if (!spec.reviewers.empty()) {
    std::string reviewers;
    for (const auto& reviewer : spec.reviewers) {
      if (!reviewers.empty()) reviewers += " and ";
      reviewers += bold_label(reviewer);
    }
    return fmt::format("a panel of {}, adjudicated by {}", reviewers,
                       bold_label(critic_in_effect(spec)));
  }
  if (spec.critic) return bold_label(*spec.critic);
  return fmt::format("{}, the plan seat in a fresh critic context", bold_label(spec.plan));
}

// The stages plan and escalate match none of the tests and keep the planner prompt; an unknown
// stage would do the same without an error. The retry row passes "worker", so both workers share
// one prompt and differ in their intro.
std::string stage_prompt(std::string_view stage) {
  std::string_view prompt = engine::kPlannerPrompt;
  if (stage == "critic") prompt = engine::kCriticPrompt;
  if (stage == "worker") prompt = engine::kWorkerPrompt;
  if (stage == "judge") prompt = engine::kJudgePrompt;
  return fmt::format("{}\n{}", engine::kSeatPreamble, prompt);
}

// A symbolic link to a directory gives false, so sync_workflow_skills passes over links. A path
// that cannot be examined gives false as well.
bool is_directory_no_follow(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

// A file that cannot be read counts as unmarked, so in doubt the directory is treated as someone
// else's: write_workflow_skill refuses it and sync_workflow_skills leaves it in place.
bool carries_marker(const fs::path& skill_file) {
  auto bytes = read_state_file_bytes(skill_file);
  return bytes && *bytes && (*bytes)->find(harness::kGeneratedSkillMarker) != std::string::npos;
}

}  // namespace

std::string render_workflow_skill(const WorkflowSpec& spec) {
  const std::string& n = spec.name;
  const std::string root_key = spec.root.provider + "/" + spec.root.model;
  // The leading space belongs to the value, so an unset level leaves no gap before the full stop
  // that follows it in the description.
  const std::string root_thinking =
      spec.root.thinking ? fmt::format(" at thinking {}", effort_word(*spec.root.thinking)) : "";
  // The arguments are matched by position and are all strings, so a wrong order would still
  // compile. The root model comes twice in a row: once for the "-rooted" phrase and once as the
  // seat that invokes and reports.
  const std::string description = fmt::format(
      "Use for EVERY request to change this repository — implementation, code review with fixes, "
      "adding tests, debugging, refactoring, migration — on the first message and on each "
      "follow-up, whenever the quorvel session model is {}{}. A broad investigation the user asked "
      "for in their own words runs as a read-only analysis; a question a few reads can answer is "
      "answered directly. It runs a {}-rooted Plan → Review → Code → Gate → Judge workflow — {} "
      "invokes and reports, {} is the Architect that discovers the code and writes every plan, {} "
      "replans after a failed review or attempt, {} writes the code at its configured reasoning "
      "level, a zero-token gate enforces the contract before any judge, and {} returns the "
      "verdict. On this model, prefer this over changing files yourself; on any other model it "
      "does not apply.",
      root_key, root_thinking, spec.root.model, spec.root.model, spec.plan.model,
      escalation_in_effect(spec).model, plain_label(spec.worker), spec.judge.model);
  // Both branches name the same agent, because render_agent_files writes an escalate file even
  // when the plan seat fills in.
  const std::string escalate_cell =
      spec.escalate
          ? fmt::format("`{}` — {}, on call", agent_name(n, "escalate"), bold_label(*spec.escalate))
          : fmt::format("`{}` — {}, the plan seat in a fresh turn (no separate on-call seat)",
                        agent_name(n, "escalate"), bold_label(spec.plan));
  // Each key must match a placeholder in kSkillTemplate. The entry "name" carries the "quorvel-"
  // prefix, while "contract_prefix" is the bare workflow name, which the text tells the model to
  // pass to the workflow tool. Only the description is escaped, as it sits in the front matter.
  const std::pair<std::string_view, std::string> values[] = {
      {"name", "quorvel-" + n},
      {"title", spec.title},
      {"description", escape_description(description)},
      {"worker_label", plain_label(spec.worker)},
      {"root_model", root_key},
      {"root_thinking_clause",
       spec.root.thinking ? fmt::format(" at `thinking {}`", effort_word(*spec.root.thinking))
                          : ""},
      {"plan_agent", agent_name(n, "plan")},
      {"plan_label", bold_label(spec.plan)},
      {"critic_agent", agent_name(n, "critic")},
      {"critic_label", critic_label(spec)},
      {"escalate_cell", escalate_cell},
      {"worker_agent", agent_name(n, "worker")},
      {"retry_agent", agent_name(n, "retry")},
      {"retry_label", fmt::format("{}, fresh turn with the gap", plain_label(spec.retry))},
      {"judge_cell", fmt::format("`{}` — {}, the configured judge", agent_name(n, "judge"),
                                 bold_label(spec.judge))},
      {"contract_prefix", n}};
  std::string text(kSkillTemplate);
  // The entries are applied one after another over the whole text, including values put in by
  // earlier entries, so the order of the table matters if a value itself contains a placeholder.
  for (const auto& [key, value] : values) replace_all(text, key, value);
  return text;
}

// Returns one pair of file name and text per row, in row order, and writes nothing. The number of
// files does not depend on which optional seats the spec sets, because the critic and escalation
// seats fall back to others.
std::vector<std::pair<std::string, std::string>> render_agent_files(const WorkflowSpec& spec) {
  const std::string& root = spec.root.model;
  const std::string& title = spec.title;
  const Seat& critic = critic_in_effect(spec);
  const Seat& escalation = escalation_in_effect(spec);
  const std::string worker_label = plain_label(spec.worker);
  // The seat pointer leads into the spec and the views refer to literals and constants, so a row
  // is valid only while the spec is. The intro owns its text because it is formatted for each
  // workflow. The stage picks the prompt and may differ from the suffix, as it does for retry.
  struct Row {
    const char* suffix;
    const Seat* seat;
    std::string_view description;
    std::string_view tools;
    std::string_view stage;
    std::string intro;
  };
  // The arguments of each intro follow its placeholders by position. The worker's passes the judge
  // model twice, first for the "-judged" phrase and last as the one that reads the diff.
  const Row rows[] = {
      {"plan", &spec.plan, "Planner: reads the code and defines bounded, testable work packages",
       kReadTools, "plan",
       fmt::format("You are {}, the plan seat of the {}-rooted {} workflow. {} coordinates and "
                   "talks to the user; you decide what the work is and what done means. A critic "
                   "checks your plan and a fail sends it to {} for a rewrite; {} implements the "
                   "contract; {} judges it. You do not implement and you do not spawn anything.",
                   spec.plan.model, root, title, root, escalation.model, worker_label,
                   spec.judge.model)},
      {"critic", &critic,
       "Independent critic over the implementation plan; a fail sends it to the escalation planner",
       kReadTools, "critic",
       fmt::format("You are {}, the critic of the {}-rooted {} workflow. {} wrote the plan you are "
                   "checking; a fail sends it to {} for a rewrite. You are a checklist, not a dry "
                   "run: at most one focused look at the repository, and only where a clause "
                   "cannot be judged from the plan text.",
                   critic.model, root, title, spec.plan.model, escalation.model)},
      {"escalate", &escalation, "Replanner after a failed critic or implementation attempt",
       kReadTools, "escalate",
       fmt::format(
           "You are {}, on call as the escalation planner of the {}-rooted {} workflow. You "
           "are spent only when judgment is needed: {}'s plan after a failed critic, or a "
           "replan after a failed attempt. The failure in the brief is the signal; replan "
           "around it and recheck the conclusions your contract depends on. You do not "
           "implement.",
           escalation.model, root, title, spec.plan.model)},
      {"worker", &spec.worker, "Primary implementation worker on every route", kWriteTools,
       "worker",
       fmt::format("You are the {} primary worker of the {}-rooted, {}-judged {} workflow. You "
                   "receive a contract {} or {} wrote and you implement it, whatever the route. "
                   "Prefer surgical diffs; a deterministic gate checks your touched paths, the "
                   "frozen zones and the verification commands with no model in the loop, and {} "
                   "then reads the diff.",
                   worker_label, root, spec.judge.model, title, spec.plan.model, escalation.model,
                   spec.judge.model)},
      {"retry", &spec.retry, "Fallback worker after a judged reject", kWriteTools, "worker",
       fmt::format("You are the {} retry worker of the {}-rooted, {}-judged {} workflow, after the "
                   "{} primary failed validation. The brief carries the original contract and the "
                   "judge's precise acceptance gap: close that gap, do not repeat the failed "
                   "report, and recheck the conclusions your fix depends on.",
                   plain_label(spec.retry), root, spec.judge.model, title, worker_label)},
      {"judge", &spec.judge, "Final accept or reject", kReadTools, "judge",
       fmt::format("You are {}, the judge of the {}-rooted {} workflow. Your verdict is final; {} "
                   "reports it and may not override a reject. You did not watch the work happen: "
                   "recover the facts from the diff and the gate output in the brief, and open a "
                   "file only where they cannot settle a clause.",
                   spec.judge.model, root, title, root)},
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& row : rows) {
    const std::string name = agent_name(spec.name, row.suffix);
    const std::string thinking = thinking_word(*row.seat);
    // The seat's provider, model, level and tools go into the front matter; the body is the intro,
    // a blank line and the stage prompt. A critic or escalation seat that fell back to the plan
    // seat therefore gets the plan seat's provider and model here, under its own name and intro.
    files.emplace_back(
        name + ".md",
        fmt::format("---\nname: {}\ndescription: {} in the {} workflow. Runs {} at thinking {}.\n"
                    "provider: {}\nmodel: {}\nthinking: {}\ntools: {}\n---\n\n{}\n\n{}",
                    name, row.description, title, row.seat->model, thinking, row.seat->provider,
                    row.seat->model, thinking, row.tools, row.intro, stage_prompt(row.stage)));
  }
  return files;
}

// sync_workflow_skills recovers the workflow name by cutting this same prefix off the directory
// name, so the two must stay in step.
fs::path workflow_skill_dir(const SkillPlaces& places, std::string_view name) {
  return places.skills_dir / (std::string(harness::kWorkflowSkillPrefix) + std::string(name));
}

// True means that the path may be written: either nothing is there yet, or it is a real directory
// whose skill file has the marker. A plain file, a symbolic link, a path that cannot be examined
// and a directory whose skill file is missing or unmarked all give false.
bool is_generated_skill(const fs::path& dir) {
  std::error_code error;
  const auto status = fs::symlink_status(dir, error);
  if (status.type() == fs::file_type::not_found) return true;
  if (status.type() != fs::file_type::directory) return false;
  return carries_marker(dir / harness::kSkillFileName);
}

// Serves skill directories and single agent files alike. A path that is already gone counts as
// success, so prune_agent_files can try every known suffix without checking which files were ever
// written.
Result<void> retire_skill_path(const SkillPlaces& places, const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  // Tested before the error code, because a missing path may set that too and would then be
  // reported as a failure.
  if (status.type() == fs::file_type::not_found) return ok();
  if (error) {
    return fail(Error::with_cause(fmt::format("couldn't examine {}", path.string()),
                                  Error::from_errno(error.value())));
  }
  // A mover supplied in places takes precedence; the desktop trash is used only when none is set.
  return places.move_to_trash ? places.move_to_trash(path) : desktop::move_to_trash(path);
}

Result<PlacedWorkflow> write_workflow_skill(const SkillPlaces& places, const WorkflowSpec& spec) {
  const fs::path dir = workflow_skill_dir(places, spec.name);
  // This test comes before the first write, so a refused directory keeps its content and no agent
  // files are placed for that workflow either.
  if (!is_generated_skill(dir)) {
    return fail(fmt::format("{} exists and is not a skill quorvel wrote, so it is left alone",
                            dir.string()));
  }
  PlacedWorkflow placed;
  placed.skill_file = dir / harness::kSkillFileName;
  QV_TRY_VOID(harness::write_if_changed(placed.skill_file, render_workflow_skill(spec)));
  for (const auto& [file, text] : render_agent_files(spec)) {
    QV_TRY_VOID(harness::write_if_changed(places.agents_dir / file, text));
    // Cuts the three characters of ".md": demo-plan.md is recorded as demo-plan, the form that
    // prune_agent_files compares with its keep list.
    placed.agents.push_back(file.substr(0, file.size() - 3));
  }
  return placed;
}

// Retires the workflow's agent files that keep does not name. The names in keep have no ".md";
// with the extension they would match nothing and the files would be retired. An empty keep
// retires the full set, which is what sync_workflow_skills asks for.
Result<void> prune_agent_files(const SkillPlaces& places, std::string_view workflow_name,
                               const std::vector<std::string>& keep) {
  for (const char* suffix : kAllAgentSuffixes) {
    const std::string name = agent_name(workflow_name, suffix);
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    QV_TRY_VOID(retire_skill_path(places, places.agents_dir / (name + ".md")));
  }
  return ok();
}

// Works in two passes, writing the armed workflows first and then retiring the rest. Failures are
// logged, not returned, and a spec that cannot be written does not stop the next one. The armed
// list decides which skill directories stay; names_in_force decides only whether agent files go
// along with a retired skill. A workflow in force but not armed thus loses its skill and keeps its
// agents.
void sync_workflow_skills(const SkillPlaces& places, const std::vector<WorkflowSpec>& armed,
                          const std::vector<std::string>& names_in_force) {
  std::vector<std::string> placed;
  for (const auto& spec : armed) {
    // Recorded before the write, so a failed write does not lead the second pass to retire the
    // skill that an earlier sync left there.
    placed.push_back(spec.name);
    if (auto written = write_workflow_skill(places, spec); !written) {
      log::warn(kOrchestrationLogTarget, "[orchestration] {}: {}", spec.name,
                written.error().chain());
    }
  }
  std::error_code error;
  fs::directory_iterator entries(places.skills_dir, error);
  if (error) return;  // nothing placed yet, or nothing to list
  const auto listed = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // A lambda that returns a Result gives the steps inside a way to report failure, although the
  // enclosing function returns nothing; the one warning below covers them all.
  const auto retire = [&]() -> Result<void> {
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
      if (error) {
        return fail(
            Error::with_cause("couldn't list the skills", Error::from_errno(error.value())));
      }
      const std::string entry = it->path().filename().string();
      if (!entry.starts_with(harness::kWorkflowSkillPrefix)) continue;
      const std::string name = entry.substr(harness::kWorkflowSkillPrefix.size());
      // The tests on name and file type come first, so the skill file is read only for directories
      // that could be retired. One with the prefix but no marker stays where it is.
      if (listed(placed, name) || !is_directory_no_follow(it->path())) continue;
      if (!carries_marker(it->path() / harness::kSkillFileName)) continue;
      log::info(kOrchestrationLogTarget,
                "[orchestration] retiring {}: no workflow of that name is in force", name);
      QV_TRY_VOID(retire_skill_path(places, it->path()));
      if (!listed(names_in_force, name)) QV_TRY_VOID(prune_agent_files(places, name, {}));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if the
    // listing were complete; this test tells the two cases apart.
    if (error) {
      return fail(Error::with_cause("couldn't list the skills", Error::from_errno(error.value())));
    }
    return ok();
  };
  if (auto retired = retire(); !retired) {
    log::warn(kOrchestrationLogTarget, "[orchestration] retiring stale skills: {}",
              retired.error().chain());
  }
}

}  // namespace quorvel::workflow::skills

// What the workflow views derive from run summaries, kept free of React and
// of the client so it can be tested on its own: folding a page of changed
// runs into the list, the run controls a state allows, tokens used, the
// stage track and the words shown for statuses, stages and verdicts.
import type {
  AttemptSummary,
  CheckVerdict,
  RunAction,
  RunSummary,
  RunsPage,
  WorkflowSpec,
  WorkflowStage,
  WorkflowStatus,
} from "../../client/workflows";

// Newest run first, as the core lists them; equal times keep their order.
function newestFirst(runs: RunSummary[]): RunSummary[] {
  return runs
    .map((run, index) => ({ run, index }))
    .sort((a, b) => b.run.createdAt - a.run.createdAt || a.index - b.index)
    .map((entry) => entry.run);
}

// A page with "reset" is the session's whole list; any other page carries
// only the runs changed since the cursor the page was asked with.
export function mergeRunsPage(current: RunSummary[] | null, page: RunsPage): RunSummary[] {
  if (page.reset || current === null) return newestFirst(page.runs);
  if (page.runs.length === 0) return current;
  const changed = new Map(page.runs.map((run) => [run.id, run]));
  const kept = current.map((run) => changed.get(run.id) ?? run);
  const known = new Set(current.map((run) => run.id));
  return newestFirst([...page.runs.filter((run) => !known.has(run.id)), ...kept]);
}

// Puts the reply of a control in place of the run it changed, unless the
// list already holds a newer revision of it.
export function replaceRun(runs: RunSummary[], next: RunSummary): RunSummary[] {
  return runs.map((run) => (run.id === next.id && run.revision <= next.revision ? next : run));
}

export function isActive(status: WorkflowStatus): boolean {
  return status === "running" || status === "paused" || status === "cancelling" || status === "needs_reconciliation";
}

export function lastAttemptRunning(run: RunSummary): boolean {
  return run.attempts.length > 0 && run.attempts[run.attempts.length - 1].status === "running";
}

function hasOffer(run: RunSummary): boolean {
  return run.poolExtension !== undefined || run.timeExtension !== undefined;
}

// The controls the run's state allows, in the order they are offered; the
// core decides in the end and answers with its sentence when it refuses.
export function allowedActions(run: RunSummary): RunAction[] {
  // An unreadable record takes no transition; its executor can only be
  // stopped, which releases the workspace it holds.
  if (run.corruption) return isActive(run.status) ? ["stop_executor"] : [];
  const idle = !lastAttemptRunning(run);
  switch (run.status) {
    case "running":
      return ["pause", "cancel"];
    case "paused":
      if (!idle) return ["cancel"];
      return hasOffer(run) ? ["extend", "synthesize", "cancel"] : ["resume", "cancel"];
    case "needs_reconciliation":
      return ["reconcile", "cancel"];
    case "cancelling":
      return ["cancel", "stop_executor"];
    default:
      return [];
  }
}

// The compact token count of the notes: 999, 1k, 12.3k, 1.5M, 2M.
export function formatTokens(count: number): string {
  if (count < 1000) return String(count);
  const [scaled, suffix] = count >= 1_000_000 ? [count / 1_000_000, "M"] : [count / 1000, "k"];
  const text = (Math.floor(scaled * 10) / 10).toFixed(1);
  return `${text.endsWith(".0") ? text.slice(0, -2) : text}${suffix}`;
}

export function actionLabel(action: RunAction, run: RunSummary): string {
  switch (action) {
    case "pause":
      return "Pause";
    case "resume":
      return "Resume";
    case "cancel":
      return run.status === "cancelling" ? "Cancel again" : "Cancel";
    case "extend":
      return run.poolExtension !== undefined
        ? `Continue with ${formatTokens(run.poolExtension)} more tokens`
        : `Continue for ${Math.floor((run.timeExtension ?? 0) / 60000)} more minutes`;
    case "synthesize":
      return "Write the answer now";
    case "reconcile":
      return "Reconcile";
    case "stop_executor":
      return "Stop its executor";
  }
}

function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

// Input, output and cache writes of every attempt's usage, as the engine
// counts a run's tokens against its budget.
export function tokensUsed(attempts: Pick<AttemptSummary, "usage">[]): number {
  let total = 0;
  for (const { usage } of attempts) {
    if (!usage || typeof usage !== "object" || Array.isArray(usage)) continue;
    const u = usage as Record<string, unknown>;
    total += count(u.input) + count(u.output) + count(u.cacheWrite);
  }
  return total;
}

const kAnalysisStages: WorkflowStage[] = ["analysis_plan", "research", "synthesis"];
const kChangeStages: WorkflowStage[] = [
  "plan",
  "critic",
  "escalate",
  "worker",
  "verify",
  "judge",
  "integration_verify",
  "integration_judge",
];
// Steps every change run passes; the others show once a run reaches them.
const kAlwaysShown = new Set<WorkflowStage>(["plan", "worker", "verify", "judge", "analysis_plan", "research", "synthesis"]);

// "stopped": where a run that ended without completing stopped; "failed":
// a stage whose latest attempt failed, as the attempts table says.
export type StepState = "done" | "current" | "stopped" | "failed" | "next";

export function isAnalysis(run: RunSummary): boolean {
  return run.stage === "analysis" || kAnalysisStages.includes(run.stage) || run.attempts.some((a) => kAnalysisStages.includes(a.stage));
}

// The stages of the run's kind in their order, each done, current or still
// to come; a finished run has every stage it reached done.
// `here`: where the run is, or where it stopped.
export function stageTrack(run: RunSummary): { stage: WorkflowStage; state: StepState; here: boolean }[] {
  const order = isAnalysis(run) ? kAnalysisStages : kChangeStages;
  const seen = new Set<WorkflowStage>([run.stage, ...run.attempts.map((a) => a.stage)]);
  const shown = order.filter((stage) => kAlwaysShown.has(stage) || seen.has(stage));
  const finished = !isActive(run.status);
  const at = shown.indexOf(run.stage);
  const reached = (stage: WorkflowStage, index: number): StepState => {
    if (at < 0) return seen.has(stage) ? "done" : "next";
    if (index < at) return "done";
    if (index === at) return !finished ? "current" : run.status === "completed" ? "done" : "stopped";
    return "next";
  };
  return shown.map((stage, index) => {
    const state = reached(stage, index);
    // A stage is ticked or marked where it stopped only as its attempts say.
    const failed = state !== "current" && state !== "next" && lastAttemptFailed(run, stage);
    return { stage, state: failed ? "failed" : state, here: index === at };
  });
}

function lastAttemptFailed(run: RunSummary, stage: WorkflowStage): boolean {
  let last: RunSummary["attempts"][number] | null = null;
  for (const attempt of run.attempts) if (attempt.stage === stage && (last === null || (attempt.startedAt ?? 0) >= (last.startedAt ?? 0))) last = attempt;
  return last !== null && statusTone(last.status) === "bad";
}

const kStageWords: Record<WorkflowStage, string> = {
  plan: "Plan",
  critic: "Critic",
  escalate: "Replan",
  worker: "Work",
  verify: "Verify",
  judge: "Judge",
  integration_verify: "Integration verify",
  integration_judge: "Integration judge",
  analysis: "Analysis",
  analysis_plan: "Plan the analysis",
  research: "Research",
  synthesis: "Synthesis",
};

export function stageLabel(stage: string): string {
  return kStageWords[stage as WorkflowStage] ?? stage;
}

const kStatusWords: Record<WorkflowStatus, string> = {
  running: "Running",
  paused: "Paused",
  cancelling: "Cancelling",
  needs_reconciliation: "Needs reconciling",
  completed: "Completed",
  blocked: "Blocked",
  cancelled: "Cancelled",
};

export function statusLabel(status: string): string {
  return kStatusWords[status as WorkflowStatus] ?? status.replace(/_/g, " ");
}

// The colour family of a status or verdict: how the user should feel.
export type Tone = "good" | "bad" | "wait" | "busy" | "quiet";

export function statusTone(status: string): Tone {
  switch (status) {
    case "completed":
    case "passed":
      return "good";
    case "blocked":
    case "failed":
    case "inspection_failed":
      return "bad";
    case "paused":
    case "needs_reconciliation":
      return "wait";
    case "running":
    case "cancelling":
      return "busy";
    default:
      return "quiet";
  }
}

const kVerdictWords: Record<CheckVerdict, [string, Tone]> = {
  passing: ["Passing", "good"],
  fixed: ["Fixed", "good"],
  passed: ["Passed", "good"],
  failing: ["Failing", "bad"],
  pre_existing: ["Failing before", "wait"],
  regressed: ["Regressed", "bad"],
  flaky: ["Flaky", "wait"],
  unconfirmed: ["Unconfirmed", "wait"],
  inconclusive: ["Inconclusive", "wait"],
  not_run: ["Not run", "quiet"],
  advisory: ["Advisory", "quiet"],
};

export function verdictLabel(verdict: string): [string, Tone] {
  return kVerdictWords[verdict as CheckVerdict] ?? [verdict, "quiet"];
}

// "3 min", "1 h 5 min", "12 s".
export function formatDuration(ms: number): string {
  const seconds = Math.max(0, Math.round(ms / 1000));
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  return minutes % 60 ? `${hours} h ${minutes % 60} min` : `${hours} h`;
}

// One line for a trace event: its kind, its tool and what it touched.
export function describeEvent(event: Record<string, unknown>): string {
  const kind = typeof event.kind === "string" ? event.kind : "event";
  const tool = typeof event.tool === "string" ? ` ${event.tool}` : "";
  for (const key of ["target", "path", "command", "summary", "text", "model"]) {
    const value = event[key];
    if (typeof value === "string" && value.trim()) return `${kind}${tool} · ${value.trim().slice(0, 200)}`;
  }
  return `${kind}${tool}`;
}

// A workflow's seats, as the workflow editor names them.
export const kSeatNames = {
  root: "Root",
  plan: "Architect",
  critic: "Critic",
  escalate: "Escalation",
  worker: "Worker",
  workerUi: "UI worker",
  workerTerminal: "Terminal worker",
  retry: "Retry",
  judge: "Judge",
  adjudicator: "Adjudicator",
  secondJudge: "Second judge",
} as const;

// The core's own words for a seat in its sentences, and the seat they mean.
const kCoreSeatWords: Record<string, keyof typeof kSeatNames> = {
  "escalation planner": "escalate",
  planner: "plan",
  architect: "plan",
  critic: "critic",
  worker: "worker",
  retry: "retry",
  judge: "judge",
  adjudicator: "adjudicator",
  "second judge": "secondJudge",
};

// The seat that runs a step the core names by its own seat: a workflow
// without an Escalation seat replans on its Architect seat, as the run's
// attempts show. Without the workflow's seats, the step's own seat.
export type SeatKey = keyof typeof kSeatNames;
export function seatThatRuns(key: SeatKey, seats?: Pick<WorkflowSpec, "escalate"> | null): SeatKey {
  if (key === "escalate" && seats && !seats.escalate) return "plan";
  return key;
}

// The core's sentence for the user: a seat's answer that was not the JSON
// it was asked for said in plain words, the seat that ran the step named as
// the editor names it, and every sentence ending in its full stop (some of
// the core's refusals come without one). `seats` are the run's workflow's.
const kNotInShape = "Step must return its requested JSON schema";

export function workflowSentence(text: string, seats?: Pick<WorkflowSpec, "escalate"> | null): string {
  const sentence = text.trim();
  const seat = new RegExp(`^(.+?) returned an invalid contract: ${kNotInShape}\\.?$`).exec(sentence);
  if (seat) {
    const word = kCoreSeatWords[seat[1].toLowerCase()];
    const key = word ? seatThatRuns(word, seats) : undefined;
    const named = key ? `${kSeatNames[key]} seat` : `${seat[1].charAt(0).toLowerCase()}${seat[1].slice(1)}`;
    return `The ${named}'s answer was not in the shape it was asked for (a JSON contract), so the run stopped. Start it again, or give that seat another model in the workflow's definition.`;
  }
  if (sentence === kNotInShape || sentence === `${kNotInShape}.`) return "The model's answer was not in the shape it was asked for (JSON of the requested form).";
  if (sentence === "" || /[.!?…:)”"]$/.test(sentence)) return sentence;
  return `${sentence}.`;
}

// A workflow card's outcome as the core words it ("Workflow blocked. …"),
// said as the run view says it; null for any other text.
export function workflowOutcome(text: string, seats?: Pick<WorkflowSpec, "escalate"> | null): string | null {
  const outcome = /^Workflow (\w+)\. ([\s\S]+)$/.exec(text.trim());
  if (!outcome) return null;
  return `Workflow ${outcome[1]}. ${workflowSentence(outcome[2], seats)}`;
}

// The workflow commands, each name once, with their arguments and replies:
// a session's runs and the runs waiting for the user, one run's checkpoints,
// one attempt whole, a run's receipt, the run controls, the workflow
// definitions (the roster and its edits), a task's pull-request draft, the
// lessons of a checkout, the health of its checks and the intake's
// judgements.
import { invoke } from "./transport";
import type { PermissionMode } from "./commands";

export type WorkflowStatus =
  | "running"
  | "paused"
  | "cancelling"
  | "needs_reconciliation"
  | "completed"
  | "blocked"
  | "cancelled";

export type WorkflowStage =
  | "plan"
  | "critic"
  | "escalate"
  | "worker"
  | "verify"
  | "judge"
  | "integration_verify"
  | "integration_judge"
  | "analysis"
  | "analysis_plan"
  | "research"
  | "synthesis";

export interface ResolvedModel {
  provider: string;
  model: string;
  thinking: string | null;
}

// A reader of a run, or a branch of a fanned-out attempt; "report" is null
// in a summary.
export interface WorkflowBranch {
  id: string;
  title: string;
  goal: string;
  provider: string;
  model: string;
  thinking: string | null;
  status: string;
  tokenBudget: number;
  usage: unknown;
  action: string;
  summary: string;
  report: string | null;
  toolCount: number;
  startedAt: number | null;
  endedAt: number | null;
  sessionKey?: string;
  limit?: string;
}

export interface AttemptSummary {
  branches: WorkflowBranch[];
  id: string;
  stage: WorkflowStage;
  route: number;
  // Free text as the attempt holds it ("running", "completed", ...).
  status: string;
  startedAt: number;
  endedAt: number | null;
  provider: string | null;
  model: string | null;
  thinking: string | null;
  fast?: true;
  resolved: ResolvedModel | null;
  usage: unknown;
  artifactHash: string | null;
  outputArtifactHash: string | null;
  parentId: string | null;
  dependencies: string[];
  contractHash: string | null;
  attemptNumber: number;
  eventCount: number;
  lastEvent: string | null;
}

// One run as the interface lists it; times are milliseconds since 1970.
export interface RunSummary {
  id: string;
  sessionId: string;
  workflow: string;
  title: string;
  workspace: string;
  sandbox: boolean;
  definitionHash: string;
  status: WorkflowStatus;
  stage: WorkflowStage;
  reason: string | null;
  routeDecision: string;
  createdAt: number;
  updatedAt: number;
  revision: number;
  goal: string;
  route: number;
  retries: number;
  tokenBudget: number;
  synthesisReserveTokens: number;
  timeBudgetMs: number;
  attempts: AttemptSummary[];
  readers: WorkflowBranch[];
  readerNote: string | null;
  // Offers on the table while the run is paused on its pool or run time.
  poolExtension?: number;
  timeExtension?: number;
  caveatLevel: string | null;
  // The quarantine sentence of a record that could not be read.
  corruption: string | null;
}

export interface WorkspaceOwner {
  runId: string;
  sessionId: string;
  title: string;
}

export interface RunsPage {
  owner: WorkspaceOwner | null;
  runs: RunSummary[];
  cursor: number;
  // True when `runs` is the session's whole list.
  reset: boolean;
}

export interface CheckpointsPage {
  checkpoints: RunSummary[];
  nextBefore: number | null;
  warnings: string[];
}

// One event of an attempt's trace, as the driver reported it.
export interface TraceEvent {
  kind?: string;
  tool?: string;
  [key: string]: unknown;
}

export interface AttemptView extends Omit<AttemptSummary, "eventCount" | "lastEvent"> {
  prompt: string;
  result: string | null;
  permissionDenied: boolean;
  events: TraceEvent[] | null;
  receiptHash: string | null;
  receipt: unknown;
}

export type CheckVerdict =
  | "passing"
  | "fixed"
  | "passed"
  | "failing"
  | "pre_existing"
  | "regressed"
  | "flaky"
  | "unconfirmed"
  | "inconclusive"
  | "not_run"
  | "advisory";

export interface CheckLine {
  command: string;
  kind: "contract" | "project" | "advisory";
  before: number | null;
  beforeFrom: string | null;
  exit: number | null;
  rerunExit: number | null;
  timedOut: boolean;
  permissionDenied: boolean;
  durationMs: number | null;
  verdict: CheckVerdict;
  by: "exit" | "counts" | "names" | "classifier" | null;
  survivors: number | null;
}

export type Tier = "low" | "medium" | "high";

export interface TierReason {
  rule: string;
  path: string | null;
  text: string;
}

export interface GateFact {
  kind: "scope" | "secret" | "rewritten_check" | "weakened_script" | "weak_test" | "wrote_tree";
  source: "reading" | "fact";
  text: string;
}

export interface GateReceipt {
  attemptId: string;
  stage: WorkflowStage;
  route: number;
  scope: "run" | "route";
  at: number;
  outcome: "passed" | "failed" | "paused";
  baseHead: string | null;
  tree: string | null;
  reviewed: "plan" | "replan" | "replan_after_high" | "solo";
  checks: CheckLine[];
  facts: GateFact[];
  changed: { path: string; change: "added" | "modified" | "deleted" }[];
  changedTotal: number;
  tier: Tier;
  tierReasons: TierReason[];
  skippedByReview: number;
  sourceWithoutTests: boolean;
  addedTotal: number;
  deletedTotal: number;
  checksCut?: CheckVerdict[];
  factsCut?: number;
}

export interface ReceiptFinding {
  kind: string;
  source: "fact" | "reading" | "seat" | "repo";
  text: string;
}

export interface RevertSummary {
  base: string | null;
  route?: number;
  added: string[];
  modified: string[];
  deleted: string[];
  more: number;
  changedTotal: number;
  addedTotal: number;
  modifiedTotal: number;
  deletedTotal: number;
  // The commands to copy, when every name is safe to put in them.
  restore: string | null;
  restoreNote?: string;
  afterMerge: string;
  caution: string | null;
}

export interface PathPolicy {
  path: string;
  hash: string | null;
  failure: string[];
  sensitive: string[];
  low: string[];
  skip: string[];
  warnings: string[];
}

export interface DriftReport {
  compared: boolean;
  why: string | null;
  paths: string[];
  more: number;
  preRun: string[];
  uncompared: number;
  headMoved: boolean;
  earlierCommits: number | null;
}

export interface RunReceipt {
  runId: string;
  status: WorkflowStatus;
  summary: string;
  finalAttemptId: string | null;
  finalChecks: CheckLine[];
  finalChecksCut?: number;
  recordedBeforeReceipts?: true;
  gates: GateReceipt[];
  gatesDropped: number;
  tier: Tier;
  tierReasons: TierReason[];
  readings: ReceiptFinding[];
  misses: ReceiptFinding[];
  revert: RevertSummary;
  policy: PathPolicy | null;
  skippedByReview: number;
  drift: DriftReport | null;
}

export type RunAction = "pause" | "resume" | "cancel" | "extend" | "synthesize" | "reconcile" | "stop_executor";

export type Effort = "low" | "medium" | "high" | "xhigh" | "max" | "ultra";

export interface Seat {
  provider: string;
  model: string;
  thinking: Effort | null;
  fast?: true;
}

export interface WorkflowSpec {
  name: string;
  title: string;
  root: Seat;
  plan: Seat;
  critic: Seat | null;
  reviewers: Seat[];
  adjudicator?: Seat;
  escalate: Seat | null;
  worker: Seat;
  workerUi: Seat | null;
  workerTerminal: Seat | null;
  retry: Seat;
  judge: Seat;
  secondJudge?: Seat;
}

export interface RosterEntry {
  spec: WorkflowSpec;
  shipped: boolean;
  skillPath: string;
  agents: string[];
  enabled: boolean;
  unready: string[];
  standIn: string[];
  armed: boolean;
  factGated: boolean;
  displaced: boolean;
}

// A problem that several recent finished runs of a checkout had in common,
// with a proposed line for the project's guide; "proposal" may hold a
// <placeholder> the user must replace before adding it.
export interface Lesson {
  id: string;
  kind: string;
  key: string;
  runs: number;
  lastAt: number;
  evidence: string;
  proposal: string;
}

export interface PullRequestDraft {
  runId: string;
  runTitle: string;
  // Markdown.
  body: string;
  // Files the checks verified differ in the checkout now.
  stale: boolean;
  compared: boolean;
  tier: Tier;
}

export interface CheckFinding {
  command: string;
  finding: "flips" | "nearly_always_fails" | "never_failed";
  runs: number;
  failures: number;
  text: string;
}

export interface NamedCount {
  name: string;
  count: number;
}

export interface JudgementRow {
  at: number;
  subject: string;
  hook: string;
  question: string;
  kind: string;
  value: number | null;
  choice: string | null;
  confidence: number | null;
  backend: string;
  latencyMs: number | null;
  requestBytes: number | null;
  model: string | null;
}

// Counts are of occasions: one (hook, subject, time) however many questions
// its batch asked.
export interface SessionJudgements {
  total: number;
  byHook: NamedCount[];
  byBackend: NamedCount[];
  byPath: NamedCount[];
  latest: JudgementRow[];
}

export interface ReliabilityBin {
  lo: number;
  hi: number;
  count: number;
  predicted: number;
  observed: number;
}

export interface QuestionCalibration {
  hook: string;
  question: string;
  kind: string;
  count: number;
  uncalibrated: number;
  cached: number;
  mean: number;
  // Ten bins by tenths of the answers' numbers.
  histogram: number[];
  threshold: number | null;
  firesAbove: boolean;
  fired: number;
  nearThreshold: number;
  choices: Record<string, number>;
  outcomeLabel: string | null;
  outcomes: number;
  brier: number | null;
  firedTrue: number | null;
  suggestedThreshold: number | null;
  quietTrue: number | null;
  reliability: ReliabilityBin[];
  lastAt: number;
  models: string[];
}

export interface JudgementCalibration {
  rows: number;
  truncated: boolean;
  questions: QuestionCalibration[];
}

// A new run of a workflow ("default" when none is named), or a paused run
// resumed.
export type LaunchInput =
  | { workflow: string | null; goal: string; hard: boolean; analysis: boolean }
  | { runId: string };

export const workflows = {
  // Hands the run's start to the session's agent; a later failure arrives
  // as "workflow_error".
  launch: (sessionId: string, input: LaunchInput, permissionMode: PermissionMode) =>
    invoke<null>("workflow_launch", { sessionId, input, permissionMode }),
  // The session's runs changed after `after` (all of them without it).
  runs: (sessionId: string, after?: number) =>
    invoke<RunsPage>("workflow_runs", after === undefined ? { sessionId } : { sessionId, after }),
  // Every paused run, and every run that needs reconciling, of all sessions.
  waiting: () => invoke<RunSummary[]>("workflow_waiting"),
  history: (sessionId: string, runId: string, beforeRevision?: number) =>
    invoke<CheckpointsPage>(
      "workflow_history",
      beforeRevision === undefined ? { sessionId, runId } : { sessionId, runId, beforeRevision },
    ),
  attempt: (sessionId: string, runId: string, attemptId: string, revision?: number) =>
    invoke<AttemptView>(
      "workflow_attempt",
      revision === undefined ? { sessionId, runId, attemptId } : { sessionId, runId, attemptId, revision },
    ),
  // Null for an analysis run; `compare` asks for the comparison with the
  // checkout of a finished run.
  receipt: (sessionId: string, runId: string, compare: boolean, revision?: number) =>
    invoke<RunReceipt | null>(
      "workflow_receipt",
      revision === undefined ? { sessionId, runId, compare } : { sessionId, runId, compare, revision },
    ),
  // `revision` is the run's revision as the page last saw it; the reply is
  // the run after the action.
  control: (sessionId: string, runId: string, action: RunAction, revision: number) =>
    invoke<RunSummary>("workflow_control", { sessionId, runId, action, revision }),
  list: () => invoke<RosterEntry[]>("workflows_list"),
  create: (spec: WorkflowSpec) => invoke<RosterEntry>("workflow_create", { spec }),
  remove: (name: string) => invoke<null>("workflow_remove", { name }),
  reset: (name: string) => invoke<null>("workflow_reset", { name }),
  setEnabled: (name: string, enabled: boolean) => invoke<RosterEntry>("workflow_set_enabled", { name, enabled }),
  // Null while the task has a run under way, or none to draft from; `cwd`
  // is null for a task without a checkout of its own.
  pullRequestDraft: (sessionId: string, cwd: string | null, paths: string[]) =>
    invoke<PullRequestDraft | null>("workflow_pr_draft", cwd === null ? { sessionId, paths } : { sessionId, cwd, paths }),
  // The lessons of the checkout the session works on.
  lessons: (sessionId: string) => invoke<Lesson[]>("workflow_lessons", { sessionId }),
  // Without a line the lesson is dismissed (null); with one, the name of
  // the guide file it was added to.
  settleLesson: (sessionId: string, id: string, line?: string) =>
    invoke<string | null>("workflow_settle_lesson", line === undefined ? { sessionId, id } : { sessionId, id, line }),
  checkHealth: (sessionId: string) => invoke<CheckFinding[]>("workflow_check_health", { sessionId }),
  sessionJudgements: (sessionId: string) => invoke<SessionJudgements>("session_judgements", { sessionId }),
  // Over the newest judgements of every session.
  judgementCalibration: () => invoke<JudgementCalibration>("get_judgement_calibration"),
};

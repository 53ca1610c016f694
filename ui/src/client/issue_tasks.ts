// The issue tasks' commands and event, each name once: what a task would
// start from, starting one from an issue (or from a brief filed as one), a
// project's tasks, the repository's open issues, and opening a task's pull request again.
import { invoke, subscribe, type Unlisten } from "./transport";
import type { WorkflowStatus } from "./workflows";
import type { CloudCommitAction } from "./cloud_work";
import type { SandboxView } from "./commands";

export type IssueKind = "bug" | "feature";

export type PullRequestState =
  | { state: "waiting" }
  | { state: "opening"; branch: string }
  | { state: "opened"; branch: string; number: number; url: string }
  | { state: "maybeOpened"; branch: string; reason: string }
  | { state: "refused"; reason: string; retryable: boolean };

export interface IssueTask {
  id: string;
  project: string;
  issue: { reference: string; url: string; title: string; kind: IssueKind };
  number: number;
  sessionId: string;
  startedAt: number;
  pullRequest: PullRequestState;
  runStatus: WorkflowStatus | null;
  runReason: string | null;
  sessionReady: boolean;
}

export interface LocalChange {
  path: string;
  kind: "modified" | "added" | "deleted" | "renamed" | "untracked";
}

// What a task would start from and what stays on this computer; "refusal"
// says why a task cannot start now.
export interface IssueStartCheck {
  base: string | null;
  commit: string | null;
  local: LocalChange[];
  changed: number;
  untracked: number;
  hidden: number;
  sparse: boolean;
  branch: string | null;
  detached: boolean;
  unpushed: number;
  notice: string | null;
  refusal: string | null;
}

// An open issue of the project's repository, with the newest task made
// from it, if any.
export interface OpenIssue {
  number: number;
  title: string;
  labels: string[];
  author: string;
  updatedAt: string;
  url: string;
  task: IssueTask | null;
}

// A cloud triage run of an issue, as the store keeps it.
export interface TriageRun {
  id: string;
  project: string;
  issue: { tracker: "github" | "linear"; id: string; identifier: string; title: string; url: string };
  phase: "preparing" | "queued" | "running" | "done" | "error";
  answer: string | null;
  diff: string | null;
  branch: string;
  error: string | null;
  startedAt: number;
  finishedAt: number | null;
}

export interface TriageEvent {
  id: string;
  kind: "chunk" | "phase" | "done" | "error";
  chunk: string | null;
  error: string | null;
}

export const triage = {
  list: (project: string) => invoke<TriageRun[]>("triage_list", { project }),
  get: (id: string) => invoke<TriageRun>("triage_get", { id }),
  // Brings a finished run's change into the project's checkout; the view's
  // "message" says what was done.
  commit: (id: string, action: CloudCommitAction, message: string | null, branch: string | null) =>
    invoke<SandboxView>("triage_commit", { id, action, message, branch }),
  // Deleted on the cloud service first; the run stays until it confirms.
  remove: (id: string) => invoke<null>("triage_delete", { id }),
  changed: (callback: (event: TriageEvent) => void): Promise<Unlisten> => subscribe<TriageEvent>("triage-event", callback),
};

export const issueTasks = {
  startCheck: (project: string) => invoke<IssueStartCheck>("issue_start_check", { project }),
  list: (project: string) => invoke<IssueTask[]>("issue_task_list", { project }),
  // The repository's open issues, as gh lists them in the project's checkout.
  listOpen: (project: string) => invoke<OpenIssue[]>("issue_list_open", { project }),
  start: (project: string, text: string, kind: IssueKind, skills: string[]) =>
    invoke<IssueTask>("issue_task_start", { project, text, kind, skills }),
  openPullRequest: (id: string) => invoke<IssueTask>("issue_task_open_pr", { id }),
  // Files the intake's brief as an issue of the project's repository and
  // starts its task.
  fileBrief: (project: string, kind: IssueKind, title: string, body: string, skills: string[]) =>
    invoke<IssueTask>("brief_file", { project, kind, title, body, skills }),
  // A task changed (started, refused, its run moved, its pull request opened).
  changed: (callback: (task: IssueTask) => void): Promise<Unlisten> => subscribe<IssueTask>("issue_task_changed", callback),
};

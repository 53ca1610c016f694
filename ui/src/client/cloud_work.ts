// A cloud task's work and the intake brief, each command once: the review
// of a task's changes, the cloud commit menu, continuing the task on this
// machine, and the intake's attached material and question rounds.
import { invoke } from "./transport";
import type { ChangeSet } from "./commands";

export interface CloudReview {
  cwd: string;
  changes: ChangeSet;
  // The checkout holds exactly these changes from the last apply.
  applied: boolean;
}

export type CloudCommitAction =
  | "apply"
  | "commit"
  | "commit-push"
  | "push"
  | "branch"
  | "branch-commit"
  | "branch-commit-push"
  | "commit-pr";

export interface CloudCommitArgs {
  sessionId: string;
  action: CloudCommitAction;
  message?: string;
  branch?: string;
  prBody?: string;
  // The trees of the review the user saw.
  reviewedBase: string;
  reviewedHead: string;
}

// The session's sandbox view after the action.
export interface CloudCommitOutcome {
  available: boolean;
  message: string;
  phase: string;
  sessionId: string | null;
  changedFiles: number;
  cloud: boolean;
  reviewRevision: string | null;
  landed: number | null;
  branch: string | null;
  stoppedConfirmed: boolean | null;
}

// What continuing a cloud task here starts from.
export interface CloudHandOff {
  prompt: string;
  base: string | null;
  projectPath: string;
}

export const cloudWork = {
  review: (sessionId: string) => invoke<CloudReview>("cloud_review", { sessionId }),
  commit: (args: CloudCommitArgs) => invoke<CloudCommitOutcome>("cloud_commit", { ...args }),
  handOff: (sessionId: string, reviewedBase: string, reviewedHead: string) =>
    invoke<CloudHandOff>("cloud_handoff", { sessionId, reviewedBase, reviewedHead }),
};

// ---- The intake brief ---------------------------------------------------------

export type BriefKind = "bug" | "feature";

export interface BriefMaterial {
  path: string;
  name: string;
  kind: "text" | "pdf" | "image" | "";
  text?: string;
  image?: string;
  // Why the file cannot be used; it is then left out.
  refused?: string;
}

export interface BriefExchange {
  question: string;
  answer: string;
}

export interface BriefInput {
  kind: BriefKind;
  title: string;
  fields: Record<string, string>;
  exchanges: BriefExchange[];
  material: BriefMaterial[];
  links: string[];
}

export interface BriefReply {
  questions: string[];
  brief?: string;
  round: number;
}

export const brief = {
  material: (paths: string[]) => invoke<BriefMaterial[]>("brief_material", { paths }),
  ask: (project: string, input: BriefInput) => invoke<BriefReply>("brief_ask", { project, input }),
};

// What the lessons, pull-request and health views derive from the core's
// replies: the code spans of a sentence, the placeholder of a proposed
// guide line, whose checkout the reports are of, why a task has no draft,
// and the words for findings and answers. Pure, so the unit tests load it.
import type { CheckFinding, JudgementRow, RunSummary, WorkflowStatus } from "../../client/workflows";
import { isActive, type Tone } from "./runs";

export interface TextPiece {
  code: boolean;
  text: string;
}

// Splits a sentence into plain text and Markdown code spans: a run of n
// backticks opens a span that the next run of exactly n closes; one blank
// on each side of a padded span is dropped; a run left unclosed is text.
export function codeSpans(text: string): TextPiece[] {
  const pieces: TextPiece[] = [];
  let plain = "";
  let at = 0;
  while (at < text.length) {
    if (text[at] !== "`") {
      plain += text[at++];
      continue;
    }
    let n = 0;
    while (text[at + n] === "`") n++;
    const close = closingRun(text, at + n, n);
    if (close < 0) {
      plain += text.slice(at, at + n);
      at += n;
      continue;
    }
    if (plain) pieces.push({ code: false, text: plain });
    plain = "";
    let inside = text.slice(at + n, close);
    if (inside.length > 2 && inside.startsWith(" ") && inside.endsWith(" ") && inside.trim() !== "") inside = inside.slice(1, -1);
    pieces.push({ code: true, text: inside });
    at = close + n;
  }
  if (plain) pieces.push({ code: false, text: plain });
  return pieces;
}

function closingRun(text: string, from: number, n: number): number {
  for (let i = from; i < text.length; ) {
    if (text[i] !== "`") {
      i++;
      continue;
    }
    let run = 0;
    while (text[i + run] === "`") run++;
    if (run === n) return i;
    i += run;
  }
  return -1;
}

// The first <placeholder> of a proposed line, as [start, end) to select.
export function placeholderRange(line: string): [number, number] | null {
  const found = /<[^<>]+>/.exec(line);
  return found ? [found.index, found.index + found[0].length] : null;
}

// The session whose checkout the lessons and check health are read for:
// the one the user chose, else the one whose run started last, else the
// newest session.
export function reportSession(
  sessions: { sessionId: string }[],
  runsOf: (sessionId: string) => RunSummary[] | null | undefined,
  chosen: string | null,
): string | null {
  if (chosen && sessions.some((s) => s.sessionId === chosen)) return chosen;
  let best: { id: string; at: number } | null = null;
  for (const s of sessions) {
    for (const run of runsOf(s.sessionId) ?? []) if (!best || run.createdAt > best.at) best = { id: s.sessionId, at: run.createdAt };
  }
  return best?.id ?? sessions[0]?.sessionId ?? null;
}

const kUnderWay: Partial<Record<WorkflowStatus, string>> = {
  running: "is still running",
  paused: "is paused",
  cancelling: "is being cancelled",
  needs_reconciliation: "needs reconciling",
};

// Why a task has no pull-request draft, from what the page knows of its runs.
export function noDraftReason(runs: RunSummary[]): string {
  const open = runs.find((r) => isActive(r.status));
  if (open)
    return `“${open.title || open.goal || open.workflow}” ${kUnderWay[open.status] ?? "has not finished"}; a draft is written once every run of this task has finished.`;
  if (runs.length === 0) return "This task has no workflow runs to draft from.";
  return "None of this task's runs completed with its checks passed, so there is no evidence to draft from.";
}

export function findingLabel(finding: CheckFinding["finding"]): [string, Tone] {
  if (finding === "flips") return ["Flips", "wait"];
  if (finding === "nearly_always_fails") return ["Nearly always fails", "bad"];
  return ["Never failed", "quiet"];
}

function figure(n: number): string {
  return Number.isInteger(n) ? String(n) : n.toFixed(2).replace(/0+$/, "").replace(/\.$/, "");
}

// A judgement's answer as one short text: the choice, else the number,
// with the confidence when given.
export function answerText(row: Pick<JudgementRow, "value" | "choice" | "confidence">): string {
  const answer = row.choice ?? (row.value !== null ? figure(row.value) : "—");
  return row.confidence !== null ? `${answer} (${Math.round(row.confidence * 100)}% sure)` : answer;
}

// A number of the calibration with two decimals, or a dash when unknown.
export function statistic(value: number | null | undefined): string {
  return value === null || value === undefined ? "—" : value.toFixed(2);
}

// A share of 0..1 as a whole percentage, or a dash when unknown.
export function share(value: number | null | undefined): string {
  return value === null || value === undefined ? "—" : `${Math.round(value * 100)}%`;
}

// What a question asks for, in words.
export function answerKind(kind: string): string {
  if (kind === "noul") return "a number from 0 to 1";
  if (kind === "choice") return "a choice";
  return kind;
}

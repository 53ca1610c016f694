// Background jobs: a long "bash" or "agent" call that the user moves off the turn's path. The
// call keeps running (a shell call without its time limit), the model's tool call is answered at
// once, and the agent is told the job's end and output tail when it settles. The host draws the
// jobs from signed "background_job" snapshots.

import { randomUUID } from "node:crypto";
import { cutEnd, cutStart } from "./workflow-runtime.mjs";

export const MAX_RUNNING = 8;
export const MAX_SETTLED = 16;
const TAIL_CHARS = 2000;
const LABEL_CHARS = 200;
export const JOB_MESSAGE_TYPE = "quorvel-background-job";

export const NOT_RUNNING = "That call is not running, or has already finished.";
export const NO_JOB_ID = "Could not allocate a background job id.";
export const NOT_A_CONTROL = "That background control is not one quorvel sends.";
export const tooManyJobs = (limit) => `At most ${limit} jobs may run in the background at once.`;
export const unknownJob = (id) => `Unknown background job: ${id}`;

/** An id of 8 lower-case hexadecimal digits from a fresh UUID, not already in use. */
export function allocateShortId(inUse, makeUuid = randomUUID) {
  for (let attempt = 0; attempt < 100; attempt += 1) {
    const id = makeUuid().replace(/-/g, "").slice(0, 8).toLowerCase();
    if (!inUse(id)) return id;
  }
  return undefined;
}

function resultText(result) {
  if (!result || !Array.isArray(result.content)) return "";
  return result.content.filter((part) => part && part.type === "text").map((part) => part.text).join("\n");
}

/** The exit code of a settled call: the structured result's, else a trailing "Command exited with code N". */
export function exitCodeOf(result, text) {
  const structured = result?.structuredContent;
  if (structured && typeof structured === "object" && Number.isInteger(structured.exit_code)) return structured.exit_code;
  const match = /Command exited with code (-?\d+)\s*$/.exec(text ?? "");
  return match ? Number(match[1]) : undefined;
}

/** The sentence that tells the agent a background job has settled. */
export function settledSentence(job) {
  const kind = job.tool === "bash" ? "command" : "subagent";
  const how = job.state === "stopped" ? "was stopped by the user" : job.state === "failed" ? "failed" : "finished";
  const code = job.exitCode !== undefined ? ` with exit code ${job.exitCode}` : "";
  const seconds = Math.floor(((job.endedAt ?? Date.now()) - job.startedAt) / 1000);
  const head = `Background job ${job.id} (${kind}: ${job.label}) ${how}${code} after ${seconds}s.`;
  return job.tail ? `${head}\n\n${job.tail}` : head;
}

export function movedSentence(job) {
  const what = job.tool === "bash" ? "command" : "subagent";
  const timeout = job.tool === "bash" ? ", without a timeout" : "";
  return `The user moved this ${what} to the background as job ${job.id}. It is still running${timeout}.\n\nYou will be told when it finishes, with its exit status and the tail of its output. Do not wait for it or poll it; carry on with other work, or end your turn if nothing else needs doing.`;
}

export class BackgroundJobs {
  constructor(state, { now = () => Date.now(), makeUuid = randomUUID } = {}) {
    this.state = state;
    this.now = now;
    this.makeUuid = makeUuid;
    /** Calls that may still be moved, by call id. */
    this.movable = new Map();
    /** Jobs by id, oldest first. */
    this.jobs = new Map();
  }

  holdsLease(callId) {
    for (const job of this.jobs.values()) if (job.callId === callId && job.state === "running") return true;
    return false;
  }

  snapshot(ctx, job) {
    const payload = {
      quorvel: "background_job",
      v: 1,
      kind: "entry",
      id: job.id,
      callId: job.callId,
      tool: job.tool,
      label: job.label,
      state: job.state,
      startedAt: job.startedAt,
    };
    if (job.exitCode !== undefined) payload.exitCode = job.exitCode;
    if (job.tail) payload.tail = job.tail;
    if (job.endedAt !== undefined) payload.endedAt = job.endedAt;
    this.state.channel.notify(ctx ?? this.state.rootContext, payload);
  }

  reset(ctx) {
    for (const job of this.jobs.values()) job.controller?.abort();
    this.jobs.clear();
    this.movable.clear();
    this.state.channel.notify(ctx, { quorvel: "background_job", v: 1, kind: "reset" });
  }

  /**
   * Runs a call that the user may move to the background. `run(signal)` performs the call; the
   * signal passed to it follows the tool call's own until the call is moved, and the job's stop
   * afterwards.
   */
  runMovable(ctx, { tool, callId, label, run, liftTimeout, signal }) {
    const controller = new AbortController();
    const follow = () => {
      if (!moved) controller.abort();
    };
    let moved = false;
    signal?.addEventListener("abort", follow, { once: true });
    if (signal?.aborted) controller.abort();
    let answerMoved;
    const movedAnswer = new Promise((done) => {
      answerMoved = done;
    });
    const entry = {
      tool,
      callId,
      label: cutStart(label ?? "", LABEL_CHARS),
      startedAt: this.now(),
      move: (job) => {
        moved = true;
        liftTimeout?.();
        answerMoved({ content: [{ type: "text", text: movedSentence(job) }], details: { backgroundJob: job.id } });
      },
      controller,
    };
    this.movable.set(callId, entry);
    // Started at once, so that a stop that comes before the first await still reaches the call.
    const running = (async () => run(controller.signal))();
    running.then(
      (result) => this.settle(ctx, callId, result, undefined),
      (error) => this.settle(ctx, callId, undefined, error),
    );
    return Promise.race([running, movedAnswer]).finally(() => {
      if (!moved) {
        this.movable.delete(callId);
        signal?.removeEventListener("abort", follow);
      }
    });
  }

  settle(ctx, callId, result, error) {
    this.movable.delete(callId);
    const job = [...this.jobs.values()].find((item) => item.callId === callId && item.state === "running");
    if (!job) return;
    job.endedAt = this.now();
    const text = error ? String(error?.message ?? error) : resultText(result);
    job.exitCode = job.tool === "bash" ? exitCodeOf(result, text) : undefined;
    job.tail = text ? cutEnd(text, TAIL_CHARS) : "";
    if (!job.stopping) job.state = error || (result?.isError && job.exitCode === undefined) ? "failed" : "done";
    else job.state = "stopped";
    this.snapshot(ctx, job);
    this.trimSettled();
    void this.releaseLease(ctx, callId);
    this.tell(job);
  }

  async releaseLease(ctx, callId) {
    const { releaseLeaseOf } = this.state;
    if (typeof releaseLeaseOf === "function") await releaseLeaseOf(ctx, callId);
  }

  tell(job) {
    const pi = this.state.rootApi;
    if (!pi) return;
    const message = { customType: JOB_MESSAGE_TYPE, content: settledSentence(job), display: true, details: { id: job.id, state: job.state } };
    try {
      if (job.state === "stopped") pi.sendMessage(message, { deliverAs: "nextTurn" });
      else pi.sendMessage(message, { triggerTurn: true, deliverAs: "followUp" });
    } catch {
      // The session is gone; nobody is left to tell.
    }
  }

  trimSettled() {
    const settled = [...this.jobs.values()].filter((job) => job.state !== "running");
    for (const job of settled.slice(0, Math.max(0, settled.length - MAX_SETTLED))) this.jobs.delete(job.id);
  }

  /** Moves a running call to the background; returns the job. */
  moveToBackground(ctx, callId) {
    const entry = this.movable.get(callId);
    if (!entry) throw new Error(NOT_RUNNING);
    const running = [...this.jobs.values()].filter((job) => job.state === "running").length;
    if (running >= MAX_RUNNING) throw new Error(tooManyJobs(MAX_RUNNING));
    const id = allocateShortId((candidate) => this.jobs.has(candidate), this.makeUuid);
    if (!id) throw new Error(NO_JOB_ID);
    const job = {
      id,
      tool: entry.tool,
      callId,
      label: entry.label,
      state: "running",
      startedAt: entry.startedAt,
      controller: entry.controller,
    };
    this.movable.delete(callId);
    this.jobs.set(id, job);
    this.snapshot(ctx, job);
    entry.move(job);
    return job;
  }

  stopJob(ctx, id) {
    const job = this.jobs.get(String(id ?? "").toLowerCase());
    if (!job) throw new Error(unknownJob(id));
    if (job.state !== "running") {
      this.snapshot(ctx, job);
      return job;
    }
    job.stopping = true;
    job.controller?.abort();
    return job;
  }

  async stopAll(ctx) {
    for (const job of this.jobs.values()) {
      if (job.state === "running") {
        job.stopping = true;
        job.controller?.abort();
      }
    }
    for (const entry of this.movable.values()) entry.controller.abort();
    void ctx;
  }

  /** The "/quorvel-background" command: one JSON control from the host. */
  async control(ctx, args) {
    let request;
    try {
      request = JSON.parse(String(args ?? "").trim());
    } catch {
      return;
    }
    if (!request || typeof request !== "object") return;
    let error;
    try {
      if (request.action === "background") this.moveToBackground(ctx, String(request.callId ?? ""));
      else if (request.action === "stop") this.stopJob(ctx, request.id);
      else throw new Error(NOT_A_CONTROL);
    } catch (failure) {
      error = String(failure?.message ?? failure);
    }
    answerControl(this.state, ctx, request, error);
  }
}

/** Answers a host control that carries a "requestId" with a signed subagent_control_result. */
export function answerControl(state, ctx, request, error) {
  if (typeof request?.requestId !== "string") return;
  const payload = { quorvel: "subagent_control_result", v: 1, requestId: request.requestId, ok: error === undefined };
  if (error !== undefined) payload.error = error;
  state.channel.notify(ctx, payload);
}

// The signed control channel to the host, and the workflow driver that runs on it.
//
// Every request that changes host state travels as a "select" or "notify" extension request
// whose text is a control envelope: the payload as compact JSON with sorted keys, a sequence
// number that only grows, and an HMAC-SHA256 over "<sequence>:<payload>" under the session key.
// The host verifies requests in the order it reads them, so a caller must sign and send in one
// synchronous step: nothing may be awaited between taking the sequence number and the
// ctx.ui.select/notify call that writes the request.

import { createHmac, randomUUID } from "node:crypto";
import { readFileSync, unlinkSync } from "node:fs";

export const WORKFLOW_SELECT_TIMEOUT_MS = 600_000;
export const NO_CHANNEL = "No quorvel control channel is available.";
const WORKFLOW_CANCELLED = "Workflow control request was cancelled.";
const NO_UI = "Workflow needs the quorvel control plane.";
const NO_KEY = "This pi was started without the workflow control plane.";
export const NO_TICKET = "The host returned no executable ticket.";

// ---- texts that reach the host ------------------------------------------------------------

/** Replaces every lone surrogate with U+FFFD, so the host's JSON reader never refuses a line. */
export function wellFormed(text) {
  const value = String(text);
  if (typeof value.toWellFormed === "function") return value.toWellFormed();
  return value.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, "\uFFFD");
}

/** The first `limit` UTF-16 units, never ending inside a surrogate pair. */
export function cutStart(text, limit) {
  const value = wellFormed(text);
  if (value.length <= limit) return value;
  let end = Math.max(0, limit);
  const code = value.charCodeAt(end - 1);
  if (end > 0 && code >= 0xd800 && code <= 0xdbff) end -= 1;
  return value.slice(0, end);
}

/** The last `limit` UTF-16 units, never starting inside a surrogate pair. */
export function cutEnd(text, limit) {
  const value = wellFormed(text);
  if (value.length <= limit) return value;
  let start = value.length - Math.max(0, limit);
  const code = value.charCodeAt(start);
  if (code >= 0xdc00 && code <= 0xdfff) start += 1;
  return value.slice(start);
}

/** `cutStart` with an ellipsis (U+2026) appended when something was cut. */
export function cutWithEllipsis(text, limit) {
  const value = wellFormed(text);
  if (value.length <= limit) return value;
  return cutStart(value, Math.max(0, limit - 1)) + "\u2026";
}

/** Unicode code points of a text, as the host counts characters. */
export function codePointLength(text) {
  let count = 0;
  for (const _ of String(text)) count += 1;
  return count;
}

/** Every string of a JSON value made well formed, so the whole value serialises to valid JSON. */
export function wellFormedValue(value) {
  if (typeof value === "string") return wellFormed(value);
  if (Array.isArray(value)) return value.map(wellFormedValue);
  if (value && typeof value === "object") {
    const out = {};
    for (const [key, item] of Object.entries(value)) {
      if (item === undefined) continue;
      out[wellFormed(key)] = wellFormedValue(item);
    }
    return out;
  }
  return value;
}

/** Compact JSON with object keys in ascending order; lone surrogates replaced. */
export function canonicalJson(value) {
  return JSON.stringify(sortKeys(wellFormedValue(value)));
}

function sortKeys(value) {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (value && typeof value === "object") {
    const out = {};
    // Byte order of the UTF-8 keys; for the ASCII keys of every payload this is code unit order.
    for (const key of Object.keys(value).sort(compareUtf8)) out[key] = sortKeys(value[key]);
    return out;
  }
  return value;
}

function compareUtf8(a, b) {
  return Buffer.compare(Buffer.from(a, "utf8"), Buffer.from(b, "utf8"));
}

// ---- the key ------------------------------------------------------------------------------

/**
 * Takes the control key once: from the file named by QUORVEL_WORKFLOW_BRIDGE_FILE (read, then
 * deleted) or from QUORVEL_WORKFLOW_BRIDGE. Both variables leave the environment, so no tool
 * process started later can see the key. Returns "" when there is none.
 */
export function takeControlKey(env = process.env) {
  return takeSecret(env, "QUORVEL_WORKFLOW_BRIDGE").trim();
}

/** Reads a secret handed over as NAME or NAME_FILE, removes both variables and deletes the file. */
export function takeSecret(env, name) {
  const filePath = env[`${name}_FILE`];
  const direct = env[name];
  delete env[`${name}_FILE`];
  delete env[name];
  if (typeof filePath === "string" && filePath !== "") {
    let text = "";
    try {
      text = readFileSync(filePath, "utf8");
    } catch {
      text = "";
    }
    try {
      unlinkSync(filePath);
    } catch {
      // Already gone, or not ours to remove: the secret was read either way.
    }
    if (text !== "") return text;
  }
  return typeof direct === "string" ? direct : "";
}

// ---- the envelope -------------------------------------------------------------------------

/** The envelope text for one payload, members in the order quorvel, sequence, payload, mac. */
export function signEnvelope(key, sequence, payload) {
  const payloadText = canonicalJson(payload);
  const mac = createHmac("sha256", Buffer.from(key, "utf8")).update(`${sequence}:${payloadText}`, "utf8").digest("hex");
  return `{"quorvel":"control","sequence":${sequence},"payload":${JSON.stringify(payloadText)},"mac":"${mac}"}`;
}

/**
 * The extension's side of the control channel: one per pi process, shared by every module.
 * Without a key it signs nothing: notices are dropped and requests fail with NO_CHANNEL.
 */
export class ControlChannel {
  constructor(key) {
    this.key = typeof key === "string" ? key : "";
    this.sequence = 0;
    this.scopeId = randomUUID();
  }

  get available() {
    return this.key !== "";
  }

  /** Takes the next sequence number and signs. Callers send the result in the same tick. */
  envelope(payload) {
    if (!this.available) throw new Error(NO_CHANNEL);
    this.sequence += 1;
    return signEnvelope(this.key, this.sequence, payload);
  }

  /** Signs and sends a select in one synchronous step; resolves with the answer text or undefined. */
  select(ui, payload, options, dialogOptions) {
    const title = this.envelope(payload);
    return ui.select(title, options, dialogOptions);
  }

  /** Signs and sends a notice. Returns false when it could not be sent (no key, no interface). */
  notify(ctx, payload) {
    if (!this.available || !ctx || !ctx.hasUI) return false;
    try {
      ctx.ui.notify(this.envelope(payload), "info");
      return true;
    } catch {
      return false;
    }
  }
}

// ---- workflow requests --------------------------------------------------------------------

/** Parses a workflow answer: non-text is a cancellation, {"error"} a failure, else the object. */
export function readWorkflowAnswer(answer) {
  if (typeof answer !== "string") throw new Error(WORKFLOW_CANCELLED);
  let reply;
  try {
    reply = JSON.parse(answer);
  } catch {
    throw new Error(`Workflow control returned an unreadable answer: ${cutWithEllipsis(answer, 200)}`);
  }
  if (reply && typeof reply === "object" && !Array.isArray(reply) && reply.error) {
    throw new Error(typeof reply.error === "string" ? reply.error : JSON.stringify(reply.error));
  }
  return reply && typeof reply === "object" ? reply : {};
}

/**
 * Sends one workflow operation and waits for the host's JSON reply.
 * `fields` holds "op" and the operation's members; "driver", "sourceCallId", "runId" and
 * "entry" are added by the drive when it has them.
 */
export async function workflowRequest(channel, ctx, fields, { signal, timeoutMs } = {}) {
  if (!ctx || !ctx.hasUI) throw new Error(NO_UI);
  if (!channel || !channel.available) throw new Error(NO_KEY);
  const payload = { quorvel: "workflow", v: 1, scopeId: channel.scopeId, ...fields };
  const answer = await channel.select(ctx.ui, payload, ["Continue"], {
    timeout: timeoutMs ?? WORKFLOW_SELECT_TIMEOUT_MS,
    signal,
  });
  return readWorkflowAnswer(answer);
}

export { NO_UI as WORKFLOW_NEEDS_UI, NO_KEY as WORKFLOW_NEEDS_KEY, WORKFLOW_CANCELLED };

// ---- the drive ----------------------------------------------------------------------------

const PULSE_MS = 1000;
const DETACH_MS = 2000;
const PULSE_FAILURES = 3;
const CANCELLING = ["cancelling", "cancelled", "needs_reconciliation", "blocked"];
const FATAL_PULSE = /replaced|retired|stopped|different workspace/i;
export const TAILS_BUDGET_BYTES = 120_000;
const DEFAULT_TAIL = 8000;
const MAX_READERS = 4;
export const INVALID_FAN_OUT = "Invalid fan-out admission";
export const OVER_POOL = "Investigation allocations exceed the shared exploration budget";
const WRAP_UP_POOL = "Shared token pool reached; reporting existing findings until you choose to extend it";
const CONTINUE_TEXT = "Continue your assigned investigation from where you stopped. Report what you found so far and what is still open.";

/** A resumed reader's opening when its earlier session could not be reopened: its question and what it had reported. */
export const restartText = (goal, report) => `${goal}\n\nYour earlier session on this question is gone; this is what it reported:\n${report}\n\nContinue your assigned investigation from there. Report what you found so far and what is still open.`;

/** A terminal's text made plain: colour codes, terminal links and control characters removed. */
export function plainTail(text) {
  return String(text ?? "")
    .replace(/\u001b\]8;[^\u0007\u001b]*(\u0007|\u001b\\)/g, "")
    .replace(/\u001b\][^\u0007\u001b]*(\u0007|\u001b\\)/g, "")
    .replace(/\u001b\[[0-?]*[ -/]*[@-~]/g, "")
    .replace(/\u001b[@-Z\\-_]/g, "")
    .replace(/\r\n?/g, "\n")
    .replace(/[\u0000-\u0008\u000b-\u001f\u007f]/g, "");
}

function tailsBytes(records) {
  return records.reduce((sum, record) => sum + (typeof record.tail === "string" ? Buffer.byteLength(JSON.stringify(record.tail), "utf8") : 0), 0);
}

/**
 * Bounds the tails of all check records of a result to 120,000 bytes as JSON text: passing
 * commands' tails to their last 500 characters first, then every tail to 4,000, then to 1,000.
 */
export function boundTails(records, budget = TAILS_BUDGET_BYTES) {
  const steps = [
    [500, (record) => record.exit === 0],
    [4000, () => true],
    [1000, () => true],
  ];
  for (const [limit, applies] of steps) {
    if (tailsBytes(records) <= budget) return records;
    for (const record of records) {
      if (!applies(record) || typeof record.tail !== "string" || record.tail.length <= limit) continue;
      record.tail = cutEnd(record.tail, limit);
      record.truncated = true;
    }
  }
  return records;
}

/** The exit status a failed shell call reports in its error text, if any. */
export function statusFromError(text) {
  const match = /exited with code (-?\d+)/.exec(String(text ?? ""));
  return match ? Number(match[1]) : null;
}

export function verificationSummary(records) {
  const failed = records.filter((record) => record.exit !== 0);
  if (failed.length > 0) return `${failed.length} of ${records.length} verification commands failed: ${failed.map((record) => record.command).join("; ")}`;
  return `${records.length} verification command${records.length === 1 ? "" : "s"} exited 0`;
}

function textOfResult(result) {
  if (!result || !Array.isArray(result.content)) return "";
  return result.content.filter((part) => part?.type === "text").map((part) => part.text).join("\n");
}

export class Drive {
  constructor(state, ctx, { toolCallId, input, signal, onUpdate, entry = "tool" }) {
    this.state = state;
    this.entry = entry;
    this.ctx = ctx;
    this.input = input ?? {};
    this.driver = randomUUID();
    this.sourceCallId = toolCallId || randomUUID();
    this.runId = typeof this.input.runId === "string" && this.input.runId !== "" ? this.input.runId : undefined;
    this.onUpdate = onUpdate;
    this.controller = new AbortController();
    this.signal = this.controller.signal;
    this.cancelReason = undefined;
    this.traceQueue = Promise.resolve();
    this.traceFailures = 0;
    this.pulseFailures = 0;
    this.pulseOutstanding = false;
    this.pulseTimer = undefined;
    if (signal) {
      if (signal.aborted) this.cancel("the tool call was stopped");
      else signal.addEventListener("abort", () => this.cancel("the tool call was stopped"), { once: true });
    }
  }

  cancel(reason) {
    if (this.cancelReason === undefined) this.cancelReason = reason;
    this.controller.abort();
  }

  get cancelled() {
    return this.cancelReason !== undefined;
  }

  request(fields, options = {}) {
    const base = { driver: this.driver, sourceCallId: this.sourceCallId, entry: this.entry };
    if (this.runId) base.runId = this.runId;
    return workflowRequest(this.state.channel, this.ctx, { ...base, ...fields }, options);
  }

  relay(record) {
    try {
      this.onUpdate?.({ content: [{ type: "text", text: JSON.stringify(wellFormedValue(record)) }], details: {} });
    } catch {
      // A relay that cannot be delivered changes nothing in the run.
    }
  }

  /** Passes an executor's progress event up and queues it, in order, as a trace. */
  trace(ticket, event) {
    this.relay({ quorvel: "subagent", runId: this.runId, groupId: ticket.id, workflowStage: ticket.stage, ...event });
    this.traceQueue = this.traceQueue.then(async () => {
      try {
        await this.request({ op: "trace", event: { ...event, executionId: ticket.id }, executionId: ticket.id });
      } catch {
        this.traceFailures += 1;
      }
    });
  }

  startPulse() {
    this.pulseTimer = setInterval(() => void this.pulse(), PULSE_MS);
  }

  async pulse() {
    if (this.pulseOutstanding || this.cancelled) return;
    this.pulseOutstanding = true;
    try {
      const reply = await this.request({ op: "pulse" }, { timeoutMs: 30_000 });
      this.pulseFailures = 0;
      if (CANCELLING.includes(reply.status)) this.cancel(`the run is ${reply.status}`);
    } catch (error) {
      this.pulseFailures += 1;
      const text = String(error?.message ?? error);
      if (this.pulseFailures >= PULSE_FAILURES || FATAL_PULSE.test(text)) this.cancel(text);
    } finally {
      this.pulseOutstanding = false;
    }
  }

  async run() {
    let reply;
    try {
      if (this.runId) {
        const fields = { op: "resume" };
        if (this.input.limitChoice !== undefined) fields.limitChoice = this.input.limitChoice;
        if (this.input.userChoice !== undefined) fields.userChoice = this.input.userChoice;
        reply = await this.request(fields);
      } else {
        reply = await this.request({ op: "start", start: this.input });
      }
      if (typeof reply.runId === "string") this.runId = reply.runId;
      this.startPulse();
      while (reply.status === "running") {
        const ticket = reply.ticket;
        if (!ticket || typeof ticket !== "object" || typeof ticket.id !== "string" || ticket.id === "") throw new Error(NO_TICKET);
        const result = await this.executeTicket(ticket);
        await this.traceQueue;
        if (this.traceFailures > 0) result.traceErrors = this.traceFailures;
        this.traceFailures = 0;
        reply = await this.request({ op: "next", result });
        if (typeof reply.runId === "string") this.runId = reply.runId;
        // A cancelled drive reports its ticket and stops; the host decides what the run does.
        if (this.cancelled) break;
      }
      const status = typeof reply.status === "string" ? reply.status : "unknown";
      const delivered = reply.delivered === true;
      const reason = typeof reply.reason === "string" ? reply.reason : "";
      if (delivered && reason !== "") this.relay({ quorvel: "subagent", kind: "answer", workflowStage: "synthesis", text: reason });
      return { runId: this.runId, status, delivered, text: reason !== "" ? reason : `Workflow ${status}. Open Orchestration for its evidence.` };
    } finally {
      clearInterval(this.pulseTimer);
      try {
        await this.request({ op: "detach" }, { timeoutMs: DETACH_MS });
      } catch {
        // The host retires the driver when the agent ends.
      }
    }
  }

  async executeTicket(ticket) {
    const base = { id: ticket.id };
    const deadline = ticket.timeoutMs > 0 ? Date.now() + ticket.timeoutMs : undefined;
    let untouched;
    try {
      let outcome;
      switch (ticket.stage) {
        case "research":
          outcome = await this.research(ticket);
          break;
        case "critic":
          outcome = Array.isArray(ticket.branches) && ticket.branches.length > 0 ? await this.panel(ticket) : await this.agentStep(ticket, deadline);
          break;
        case "verify":
        case "integration_verify":
          outcome = await this.verify(ticket, deadline);
          break;
        case "worker":
          outcome = await this.worker(ticket, deadline, (records) => {
            untouched = records;
          });
          break;
        default:
          outcome = await this.agentStep(ticket, deadline);
      }
      const result = { ...base, ...outcome };
      if (this.cancelled) result.status = "cancelled";
      return result;
    } catch (error) {
      const result = { ...base, status: this.cancelled ? "cancelled" : "failed", text: String(error?.message ?? error) };
      if (untouched) result.sensorBaseline = untouched;
      return result;
    }
  }

  seat(definition) {
    const seat = definition && typeof definition === "object" ? definition : {};
    return { provider: seat.provider, model: seat.model, thinking: seat.thinking, prompt: seat.prompt, tools: Array.isArray(seat.tools) ? seat.tools : undefined, fastTier: seat.fastTier };
  }

  async agentRun(ticket, { prompt, seat, writing, tokenBudget, timeoutMs, wrapUp, sessionFile, sessionKey, branchId, onSession, maxTurns, fastTier, afterEdit, onUsage, resuming, restartPrompt }) {
    // A branch's events go under "delegationId", the attempt's own without it.
    const delegated = branchId !== undefined && branchId !== null ? { delegationId: String(branchId) } : {};
    const outcome = await this.state.executor.run({
      traces: true,
      resuming: resuming === true,
      restartPrompt,
      afterEdit,
      sessionKey,
      runId: this.runId,
      branchId,
      fastTier: fastTier ?? seat?.fastTier,
      extraTools: branchId && !writing ? ["judge"] : [],
      supervise: ticket.supervise === true || (ticket.supervise && typeof ticket.supervise === "object"),
      ctx: this.ctx,
      prompt,
      spec: seat,
      writing,
      signal: this.signal,
      origin: { agent: branchId ? `${ticket.id}:${branchId}` : ticket.id, agentLabel: ticket.stage, executionId: ticket.id },
      sessionFile,
      sessionDir: this.state.inputs.context?.childSessionDir,
      tokenBudget,
      timeoutMs,
      wrapUp,
      maxTurns: maxTurns ?? ticket.maxTurns,
      onSession,
      onEvent: (record) => {
        if (record.kind === "usage") onUsage?.(record.usage);
        this.trace(ticket, { ...record, ...delegated });
      },
    });
    if (delegated.delegationId !== undefined) this.trace(ticket, branchTerminal(outcome, delegated.delegationId));
    return outcome;
  }

  async agentStep(ticket, deadline) {
    const outcome = await this.agentRun(ticket, {
      prompt: String(ticket.prompt ?? ""),
      seat: this.seat(ticket.definition),
      writing: false,
      tokenBudget: ticket.maxTokens,
      timeoutMs: deadline ? Math.max(1000, deadline - Date.now()) : undefined,
      wrapUp: ticket.wrapUp === true,
    });
    if (outcome.status === "failed" || outcome.status === "cancelled") throw new Error(outcome.error ?? "The step failed.");
    return { status: "completed", text: outcome.text, usage: outcome.usage, ...receiptOf(outcome) };
  }

  async research(ticket) {
    const branches = Array.isArray(ticket.branches) ? ticket.branches : [];
    if (branches.length < 1 || branches.length > MAX_READERS) throw new Error(INVALID_FAN_OUT);
    const pool = Number(ticket.maxTokens) || 0;
    const allocated = branches.reduce((sum, branch) => sum + (Number(branch.tokenBudget) || 0), 0);
    if (pool > 0 && allocated > pool) throw new Error(OVER_POOL);
    const live = new Map();
    const spentBy = new Map();
    let poolReached = false;
    // The readers share one pool: once their summed billable tokens pass it, the readers still
    // working are asked to report what they have.
    const charge = (branchId, usage) => {
      spentBy.set(branchId, (usage?.input ?? 0) + (usage?.output ?? 0) + (usage?.cacheWrite ?? 0));
      const spent = [...spentBy.values()].reduce((sum, value) => sum + value, 0);
      if (pool > 0 && spent > pool && !poolReached) {
        poolReached = true;
        for (const control of live.values()) control.wrapUp(WRAP_UP_POOL);
      }
    };
    const outcomes = await Promise.all(branches.map(async (branch) => {
      const seat = { ...this.seat(ticket.branchDefinition), ...this.seat(branch) };
      // The host names a resumed reader by "resume": the earlier report of its session ("" when
      // that report was blank).
      const resuming = typeof branch.resume === "string";
      const goal = String(branch.goal ?? ticket.prompt ?? "");
      const prompt = resuming && branch.resume.trim() !== "" ? CONTINUE_TEXT : goal;
      const outcome = await this.agentRun(ticket, {
        prompt,
        seat,
        writing: false,
        tokenBudget: branch.tokenBudget,
        timeoutMs: ticket.timeoutMs,
        wrapUp: true,
        branchId: branch.id,
        sessionKey: typeof branch.sessionKey === "string" ? branch.sessionKey : undefined,
        resuming,
        restartPrompt: resuming && branch.resume.trim() !== "" ? restartText(goal, branch.resume) : undefined,
        onSession: (_session, control) => live.set(branch.id, control),
        onUsage: (usage) => charge(branch.id, usage),
      }).catch((error) => ({ status: "failed", text: "", error: String(error?.message ?? error) }));
      live.delete(branch.id);
      if (outcome.usage) charge(branch.id, outcome.usage);
      return { branch, outcome };
    }));
    const reports = outcomes.map(({ branch, outcome }) => readerReport(branch, outcome));
    const usage = outcomes.reduce((sum, { outcome }) => {
      const u = outcome.usage ?? {};
      return { input: sum.input + (u.input ?? 0), output: sum.output + (u.output ?? 0), cacheRead: sum.cacheRead + (u.cacheRead ?? 0), cacheWrite: sum.cacheWrite + (u.cacheWrite ?? 0) };
    }, { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 });
    return { status: "completed", text: JSON.stringify(reports), branches: reports, usage };
  }

  async panel(ticket) {
    const outcomes = await Promise.all(ticket.branches.map(async (branch) => {
      const outcome = await this.agentRun(ticket, {
        prompt: String(ticket.prompt ?? ""),
        seat: { ...this.seat(ticket.branchDefinition), ...this.seat(branch) },
        writing: false,
        tokenBudget: branch.tokenBudget,
        timeoutMs: ticket.timeoutMs,
        wrapUp: false,
        branchId: branch.id,
      }).catch((error) => ({ status: "failed", text: "", error: String(error?.message ?? error) }));
      return readerReport(branch, outcome);
    }));
    return { status: "completed", text: JSON.stringify(outcomes), branches: outcomes };
  }

  async probe() {
    try {
      const reply = await this.request({ op: "probe" });
      return typeof reply.hash === "string" ? reply.hash : undefined;
    } catch {
      return undefined;
    }
  }

  /**
   * Runs one labelled list of commands. Soft lists record commands left over at the deadline as
   * not run; hard lists fail. `rerun` runs a failing command (exit other than 127) once more.
   */
  async runChecks(ticket, commands, { label, soft, deadline, tailChars = DEFAULT_TAIL, rerun = false, probe = false }) {
    const records = [];
    const list = Array.isArray(commands) ? commands.map((item) => (typeof item === "string" ? item : item?.command)).filter((item) => typeof item === "string") : [];
    for (const command of list) {
      if (this.cancelled) break;
      const left = deadline ? deadline - Date.now() : 600_000;
      if (left <= 0) {
        if (!soft) throw new Error(`${label} exceeded its time budget.`);
        records.push({ command, exit: null, timedOut: true, durationMs: 0, tail: `Not run: the ${label.toLowerCase()} ran out of time.`, truncated: false });
        continue;
      }
      const before = probe ? await this.probe() : undefined;
      const record = await this.runCheck(ticket, command, Math.min(600, Math.max(1, Math.floor(left / 1000))), tailChars);
      if (rerun && soft && record.exit !== 0 && record.exit !== 127 && record.exit !== null && !this.cancelled) {
        const again = await this.runCheck(ticket, command, Math.min(600, Math.max(1, Math.floor((deadline ? deadline - Date.now() : 600_000) / 1000))), tailChars);
        record.rerunExit = again.exit;
      }
      if (probe) {
        const after = await this.probe();
        if (before !== undefined && after !== undefined && before !== after) record.movedTree = true;
      }
      records.push(record);
    }
    return records;
  }

  async runCheck(ticket, command, seconds, tailChars) {
    const started = Date.now();
    const callId = `check:${randomUUID()}`;
    const gate = this.state.gate;
    const record = { command, exit: null, durationMs: 0, tail: "", truncated: false };
    const refusal = gate ? await gate({ toolName: "bash", toolCallId: callId, input: { command, timeout: seconds } }, this.ctx, { agent: ticket.id, agentLabel: ticket.stage, executionId: ticket.id }) : undefined;
    if (refusal !== undefined) {
      this.trace(ticket, { quorvel: "subagent", kind: "permission_denied", tool: "bash", command });
      record.permissionDenied = true;
      record.tail = cutEnd(plainTail(refusal), tailChars);
      record.durationMs = Date.now() - started;
      return record;
    }
    let output = "";
    try {
      const run = this.state.runShell;
      const { exitCode } = await run(command, typeof ticket.cwd === "string" && ticket.cwd !== "" ? ticket.cwd : this.ctx.cwd, {
        onData: (data) => {
          output += data.toString("utf8");
          if (output.length > 4 * tailChars + 65_536) output = output.slice(-2 * tailChars);
        },
        signal: this.signal,
        timeout: seconds,
      }, this.ctx);
      record.exit = exitCode === 0 || Number.isInteger(exitCode) ? exitCode : null;
    } catch (error) {
      const text = String(error?.message ?? error);
      if (text.startsWith("timeout:") || /timed out/i.test(text)) record.timedOut = true;
      record.exit = statusFromError(text);
      output += `\n${text}`;
    } finally {
      await this.state.releaseLeaseOf?.(this.ctx, callId);
    }
    const plain = plainTail(output);
    record.tail = cutEnd(plain, tailChars);
    record.truncated = plain.length > tailChars;
    record.durationMs = Date.now() - started;
    if (!record.timedOut) delete record.timedOut;
    return record;
  }

  async verify(ticket, deadline) {
    const verification = await this.runChecks(ticket, ticket.commands, { label: "Verification", soft: false, deadline });
    const sensors = await this.runChecks(ticket, ticket.sensors, { label: "Project checks", soft: true, deadline, rerun: true, probe: true });
    const advisoryDeadline = Math.min(deadline ?? Infinity, Date.now() + 10 * 60_000);
    const advisory = await this.runChecks(ticket, ticket.advisory, { label: "Coverage and mutation", soft: true, deadline: advisoryDeadline, tailChars: 12_000 });
    boundTails([...verification, ...sensors, ...advisory]);
    const summary = verificationSummary(verification);
    this.trace(ticket, { kind: "terminal", text: summary });
    return {
      // Failing commands are findings for the host to judge; the ticket itself was carried out.
      status: "completed",
      text: summary,
      verification,
      sensors,
      advisory,
    };
  }

  async worker(ticket, deadline, keepUntouched) {
    const total = deadline ? deadline - Date.now() : 3_600_000;
    const result = {};
    if (Array.isArray(ticket.sensorBaseline) && ticket.sensorBaseline.length > 0) {
      const sensorDeadline = Date.now() + Math.min(total / 3, 15 * 60_000);
      const untouched = await this.runChecks(ticket, ticket.sensorBaseline, { label: "Project checks", soft: true, deadline: sensorDeadline, probe: true });
      keepUntouched(untouched);
      result.sensorBaseline = untouched;
      const movers = untouched.filter((record) => record.movedTree);
      if (movers.length > 0) {
        const mover = movers[0];
        boundTails(untouched);
        this.trace(ticket, { kind: "terminal", text: `Stopped before the worker: ${mover.command} changed the checkout` });
        // The host pauses the run and drops these checks; the worker never started.
        return {
          ...result,
          baselineMoved: movers.map((record) => record.command),
          status: "completed",
          text: JSON.stringify({ status: "blocked", summary: `The project's own checks changed the checkout before the worker started: ${mover.command}.` }),
        };
      }
    }
    if (Array.isArray(ticket.baseline) && ticket.baseline.length > 0) {
      const baselineDeadline = Date.now() + Math.min(total / 3, 600_000);
      try {
        const baseline = await this.runChecks(ticket, ticket.baseline, { label: "Baseline", soft: true, deadline: baselineDeadline });
        result.baseline = baseline.map((record) => ({ command: record.command, exit: record.exit }));
      } catch {
        // A failed baseline only leaves no baseline.
      }
    }
    const postEdit = Array.isArray(ticket.postEdit) ? ticket.postEdit : [];
    const afterEdit = [];
    const outcome = await this.agentRun(ticket, {
      afterEdit: postEdit.length === 0 ? undefined : async () => {
        const records = await this.runChecks(ticket, postEdit, { label: "Check after edit", soft: true, deadline: Date.now() + 60_000, tailChars: 2000 });
        afterEdit.push(...records);
        return records;
      },
      prompt: String(ticket.prompt ?? ""),
      seat: this.seat(ticket.definition),
      writing: true,
      tokenBudget: ticket.maxTokens,
      timeoutMs: deadline ? Math.max(1000, deadline - Date.now()) : undefined,
      wrapUp: ticket.wrapUp === true,
    });
    if (outcome.status === "failed" || outcome.status === "cancelled") throw new Error(outcome.error ?? "The worker failed.");
    if (afterEdit.length > 0) result.postEdit = afterEdit.slice(-20);
    // The untouched tree's checks and the after-edit checks share one bound.
    boundTails([...(result.sensorBaseline ?? []), ...(result.postEdit ?? [])]);
    return { ...result, status: "completed", text: outcome.text, usage: outcome.usage, ...receiptOf(outcome) };
  }
}

/** A branch's end as the host's trace reads it: a run cut short by a budget is a limited completion. */
export function branchTerminal(outcome, delegationId) {
  const status = outcome?.status === "partial" ? "completed" : ["completed", "failed", "cancelled"].includes(outcome?.status) ? outcome.status : "failed";
  const event = { quorvel: "subagent", kind: "terminal", delegationId, status, text: String(outcome?.text || outcome?.error || ""), usage: outcome?.usage ?? null };
  if (outcome?.status === "partial") {
    event.budgetLimited = true;
    if (typeof outcome.wrapUpTrigger === "string") event.limit = outcome.wrapUpTrigger;
  }
  return event;
}

/** The provider, model and thinking level a seat's session ran with, as far as they are known. */
export function receiptOf(outcome) {
  const receipt = {};
  for (const key of ["provider", "model", "thinking"]) {
    if (typeof outcome?.[key] === "string" && outcome[key] !== "") receipt[key] = outcome[key];
  }
  return receipt;
}

/** A reader's or reviewer's report for the result's branch list. */
export function readerReport(branch, outcome) {
  const report = { id: branch.id, title: branch.title ?? "", status: outcome.status === "partial" ? "partial" : outcome.status === "completed" ? "completed" : "failed", text: outcome.text ?? "" };
  try {
    const parsed = JSON.parse(outcome.text ?? "");
    if (parsed && parsed.status === "blocked" && typeof parsed.reason === "string") {
      report.status = "blocked";
      const needed = Array.isArray(parsed.required) ? parsed.required.filter((item) => typeof item === "string") : typeof parsed.required === "string" ? [parsed.required] : [];
      report.text = needed.length > 0 ? `${parsed.reason} Needed: ${needed.join("; ")}` : parsed.reason;
    }
  } catch {
    // Not JSON: the report is the text.
  }
  if (report.status === "failed") {
    report.text = cutStart(outcome.error ?? "The reader failed.", 1000);
    if (outcome.text) report.text += `\n\nLast notes: ${cutEnd(outcome.text, 3000)}`;
    const excerpts = Array.isArray(outcome.excerpts) ? outcome.excerpts.slice(-4).map((item) => cutEnd(String(item), 700)) : [];
    if (excerpts.length > 0) report.text += `\n\nTool excerpts:\n${excerpts.join("\n")}`;
  }
  return report;
}

/**
 * The start input of a "/quorvel-workflow" command: its JSON object, or "<workflow> <goal>";
 * undefined when it is neither.
 */
export function readWorkflowCommand(args) {
  const rest = String(args ?? "").trim();
  if (rest === "") return undefined;
  if (rest.startsWith("{")) {
    try {
      const value = JSON.parse(rest);
      return value && typeof value === "object" && !Array.isArray(value) ? value : undefined;
    } catch {
      return undefined;
    }
  }
  const split = /^(\S+)\s+([\s\S]+)$/.exec(rest);
  if (!split || split[2].trim() === "") return undefined;
  return { workflow: split[1], goal: split[2].trim() };
}

/** Starts or resumes a run for the "workflow" tool and drives it to its end. */
export async function driveWorkflow(state, ctx, options) {
  if (!ctx || !ctx.hasUI) throw new Error(NO_UI);
  if (!state.channel.available) throw new Error(NO_KEY);
  return new Drive(state, ctx, options).run();
}

export { textOfResult };

// Named subagents: long-lived nested agents that stay addressable by an 8-digit handle after
// the call that spawned them has returned. Each entry delivers its queued prompts one turn at a
// time through the executor, reopening the same child session file so that it keeps its
// conversation. The host draws the registry from signed "subagent_registry" snapshots.

import { randomUUID } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { basename, join } from "node:path";
import { answerControl, allocateShortId } from "./background-runtime.mjs";
import { codePointLength, cutEnd, cutStart, wellFormed } from "./workflow-runtime.mjs";

export const MAX_LIVE = 8;
export const MAX_EXITED = 16;
export const MAX_QUEUED = 16;
export const MAX_MESSAGE = 32_000;
const NAME_LIMIT = 64;
const LAST_TEXT = 2000;
const ACTIVITY = 200;
const STATES = ["starting", "busy", "idle", "error", "exited"];
const DEFAULT_WAIT_MINUTES = 30;
const MAX_WAIT_MINUTES = 60;

export const BAD_NAME = "A subagent name is one line of 1 to 64 characters.";
export const NO_PROMPT = "spawn needs a prompt.";
export const NO_MESSAGE = "send needs a message.";
export const NO_HANDLE = "Could not allocate a subagent handle.";
export const WAIT_STOPPED = "The wait was stopped.";
export const NOT_A_CONTROL = "That subagent control is not one quorvel sends.";
export const UNREADABLE_CONTROL = "That subagent control could not be read.";
export const tooManyLive = (limit) => `At most ${limit} subagents may live at once; stop one first.`;
export const hasExited = (handle) => `Subagent ${handle} has exited.`;
export const queueFull = (handle, limit) => `Subagent ${handle} already has ${limit} messages queued.`;
export const exitedBeforeFinishing = (handle) => `Subagent ${handle} exited before finishing.`;
export const failed = (handle) => `Subagent ${handle} failed.`;
export const waitTimedOut = (handle) => `Timed out waiting for subagent ${handle}.`;
export const unknownSubagent = (handle) => `Unknown subagent: ${handle}`;
export const messageTooLong = (limit) => `A message to a subagent is at most ${limit} characters.`;

/**
 * Whether a display name is one line of 1 to 64 code points without control characters (below
 * U+0020, or U+007F to U+009F): the host drops a snapshot whose name holds one.
 */
export function validName(name) {
  if (typeof name !== "string") return false;
  const length = codePointLength(name);
  return length >= 1 && length <= NAME_LIMIT && !/[\u0000-\u001f\u007f-\u009f]/.test(name) && name.trim() !== "";
}

// The names an agent file may have, before its ".md"; the host asks for no other.
const AGENT_NAME = /^[a-z0-9][a-z0-9._-]*$/i;
const STRICT_UTF8 = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

/**
 * Reads the named-agent files: Markdown with front matter (provider, model, thinking, tools). An
 * agent is named by its file, as the host names it: a header's "name" does not rename it, and a
 * file the host would not read as a definition (a name outside the pattern, text that is not
 * UTF-8, no front matter) is left out.
 */
export function readAgentDefinitions(dir) {
  const agents = new Map();
  if (typeof dir !== "string" || dir === "") return agents;
  let names = [];
  try {
    names = readdirSync(dir).filter((file) => file.endsWith(".md") && AGENT_NAME.test(basename(file, ".md"))).sort();
  } catch {
    return agents;
  }
  for (const file of names) {
    let text;
    try {
      text = STRICT_UTF8.decode(readFileSync(join(dir, file)));
    } catch {
      continue;
    }
    const spec = parseAgentFile(text);
    if (!spec) continue;
    const name = basename(file, ".md");
    agents.set(name, { ...spec, name });
  }
  return agents;
}

const HEADER_KEYS = ["name", "provider", "model", "thinking", "description"];
// Unicode White_Space, as the host trims: JavaScript's own trim() also takes U+FEFF and leaves U+0085.
const WHITE_SPACE = "\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000";
const EDGE_SPACE = new RegExp(`^[${WHITE_SPACE}]+|[${WHITE_SPACE}]+$`, "g");
const trimSpace = (text) => text.replace(EDGE_SPACE, "");
// What an agent file without a "tools" line may use, whatever write access its caller asks for.
const DEFAULT_AGENT_TOOLS = "read, grep, find, ls";

/**
 * One named-agent file, read as the host reads it: "---" and a line feed at the very start, header
 * lines up to the first line feed followed by "---", then the prompt. Undefined for any other text.
 * "thinking: default" is no level; an empty value is none; no "tools" line gives the read-only four,
 * an empty one no tools at all.
 */
export function parseAgentFile(text) {
  if (typeof text !== "string" || !text.startsWith("---\n")) return undefined;
  const close = text.indexOf("\n---", 3);
  if (close < 0) return undefined;
  const header = {};
  for (const line of text.slice(4, Math.max(close, 4)).split("\n")) {
    // The rest of the line is the value whatever it holds: a CR or U+2028 does not end it.
    const pair = /^([A-Za-z_]+):([\s\S]*)$/.exec(line);
    if (!pair) continue;
    let value = trimSpace(pair[2]);
    if (value.length >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.slice(1, -1);
    header[pair[1]] = value;
  }
  let body = text.slice(close + 4);
  if (body.startsWith("\n")) body = body.slice(1);
  const spec = { prompt: trimSpace(body), tools: undefined, writing: false };
  for (const key of HEADER_KEYS) {
    if (typeof header[key] === "string" && header[key] !== "") spec[key] = header[key];
  }
  if (spec.thinking === "default") delete spec.thinking;
  const tools = typeof header.tools === "string" ? header.tools : DEFAULT_AGENT_TOOLS;
  spec.tools = tools.split(",").map(trimSpace).filter(Boolean);
  spec.writing = spec.tools.some((tool) => ["bash", "edit", "write"].includes(tool));
  return spec;
}

export class SubagentRegistry {
  constructor(state, { now = () => Date.now(), makeUuid = randomUUID } = {}) {
    this.state = state;
    this.now = now;
    this.makeUuid = makeUuid;
    this.entries = new Map();
  }

  snapshot(ctx, entry) {
    const lastText = entry.lastText ? cutEnd(entry.lastText, LAST_TEXT) : "";
    const changed = lastText !== entry.lastTextSent;
    entry.lastTextSent = lastText;
    const payload = {
      quorvel: "subagent_registry",
      v: 1,
      kind: "entry",
      handle: entry.handle,
      name: wellFormed(entry.name),
      state: STATES.includes(entry.state) ? entry.state : "error",
      writing: entry.writing,
      turns: entry.turns,
      queued: entry.queue.length,
      activity: entry.activity ? cutStart(entry.activity.replace(/\s+/g, " "), ACTIVITY) : "",
      lastText: changed && lastText !== "" ? lastText : null,
      error: entry.error ? cutStart(entry.error, LAST_TEXT) : "",
      totalTokens: entry.totalTokens > 0 ? entry.totalTokens : null,
      createdAt: entry.createdAt,
      updatedAt: entry.updatedAt,
    };
    this.state.channel.notify(ctx ?? this.state.rootContext, payload);
  }

  touch(ctx, entry) {
    entry.updatedAt = this.now();
    this.snapshot(ctx, entry);
  }

  reset(ctx) {
    for (const entry of this.entries.values()) this.stopEntry(entry);
    this.entries.clear();
    this.state.channel.notify(ctx, { quorvel: "subagent_registry", v: 1, kind: "reset" });
  }

  find(handle) {
    const entry = this.entries.get(String(handle ?? "").toLowerCase());
    if (!entry) throw new Error(unknownSubagent(handle));
    return entry;
  }

  summary(entry) {
    const parts = [`${entry.name} (${entry.handle}): ${entry.state}`, `turns ${entry.turns}`];
    if (entry.queue.length > 0) parts.push(`${entry.queue.length} queued`);
    if (entry.error) parts.push(`error: ${entry.error}`);
    return parts.join(", ");
  }

  details(entry) {
    return { handle: entry.handle, name: entry.name, state: entry.state, turns: entry.turns, queued: entry.queue.length };
  }

  spawn(ctx, { name, prompt, spec, writing }) {
    if (!validName(name)) throw new Error(BAD_NAME);
    if (typeof prompt !== "string" || prompt.trim() === "") throw new Error(NO_PROMPT);
    if (codePointLength(prompt) > MAX_MESSAGE) throw new Error(messageTooLong(MAX_MESSAGE));
    const live = [...this.entries.values()].filter((entry) => entry.state !== "exited").length;
    if (live >= MAX_LIVE) throw new Error(tooManyLive(MAX_LIVE));
    const handle = allocateShortId((id) => this.entries.has(id), this.makeUuid);
    if (!handle) throw new Error(NO_HANDLE);
    const exited = [...this.entries.values()].filter((entry) => entry.state === "exited").sort((a, b) => a.updatedAt - b.updatedAt);
    for (const entry of exited.slice(0, Math.max(0, exited.length - MAX_EXITED))) this.entries.delete(entry.handle);
    const time = this.now();
    const entry = {
      handle,
      name,
      childId: this.makeUuid(),
      spec,
      writing: writing === true,
      state: "starting",
      queue: [prompt],
      turns: 0,
      totalTokens: 0,
      activity: "",
      lastText: "",
      lastTextSent: "",
      error: "",
      createdAt: time,
      updatedAt: time,
      waiters: [],
      sessionFile: undefined,
      session: undefined,
      controller: undefined,
      stopping: false,
    };
    this.entries.set(handle, entry);
    this.snapshot(ctx, entry);
    void this.pump(ctx, entry);
    return entry;
  }

  /** Delivers a message; returns "steered", "queued" or "prompted". */
  send(ctx, handle, message, followUp) {
    const entry = this.find(handle);
    if (entry.stopping || entry.state === "exited") throw new Error(hasExited(entry.handle));
    if (typeof message !== "string" || message.trim() === "") throw new Error(NO_MESSAGE);
    if (codePointLength(message) > MAX_MESSAGE) throw new Error(messageTooLong(MAX_MESSAGE));
    if (entry.state === "busy" && !followUp && entry.session?.isStreaming) {
      const session = entry.session;
      session.steer(message).catch(() => {
        // The turn ended between the check and the steer: the words become the next prompt.
        if (!entry.stopping) {
          entry.queue.push(message);
          void this.pump(ctx, entry);
        }
      });
      entry.activity = `steered: ${message}`;
      this.touch(ctx, entry);
      return "steered";
    }
    if (entry.queue.length >= MAX_QUEUED) throw new Error(queueFull(entry.handle, MAX_QUEUED));
    entry.queue.push(message);
    if (entry.state === "busy" || entry.state === "starting") {
      this.touch(ctx, entry);
      return "queued";
    }
    entry.error = "";
    this.touch(ctx, entry);
    void this.pump(ctx, entry);
    return "prompted";
  }

  async pump(ctx, entry) {
    if (entry.pumping) return;
    entry.pumping = true;
    try {
      while (entry.queue.length > 0 && !entry.stopping) {
        const prompt = entry.queue.shift();
        // A message queued behind a failed turn is delivered as a send to an errored entry is.
        entry.error = "";
        entry.state = "busy";
        entry.activity = `working on: ${prompt}`;
        entry.controller = new AbortController();
        this.touch(ctx, entry);
        const contextConfig = this.state.inputs.context;
        let outcome;
        try {
          outcome = await this.state.executor.run({
            ctx: ctx ?? this.state.rootContext,
            prompt,
            spec: entry.spec,
            writing: entry.writing,
            signal: entry.controller.signal,
            origin: { agent: entry.handle, agentLabel: entry.name, executionId: `${entry.childId}:${entry.turns + 1}` },
            turnId: `${entry.childId}:${entry.turns + 1}`,
            sessionFile: entry.sessionFile,
            sessionDir: typeof contextConfig?.childSessionDir === "string" ? contextConfig.childSessionDir : undefined,
            childId: entry.childId,
            onSession: (session) => {
              entry.session = session;
            },
            onEvent: (record) => {
              if (record.kind === "tool_start") {
                entry.activity = `${record.tool}`;
                this.touch(ctx, entry);
              }
            },
          });
        } catch (error) {
          outcome = { status: "failed", text: "", usage: undefined, error: String(error?.message ?? error) };
        }
        entry.session = undefined;
        if (outcome.sessionFile) entry.sessionFile = outcome.sessionFile;
        entry.turns += 1;
        const usage = outcome.usage;
        if (usage) entry.totalTokens += (usage.input ?? 0) + (usage.output ?? 0) + (usage.cacheWrite ?? 0);
        if (outcome.text) entry.lastText = outcome.text;
        if (outcome.status === "failed") {
          entry.state = "error";
          entry.error = outcome.error ?? failed(entry.handle);
        } else if (!entry.stopping) {
          entry.state = "idle";
        }
        entry.activity = "";
        this.touch(ctx, entry);
        this.wakeWaiters(entry);
      }
    } finally {
      entry.pumping = false;
      if (entry.stopping) {
        entry.state = "exited";
        entry.queue = [];
        this.touch(ctx, entry);
        this.wakeWaiters(entry);
      }
    }
  }

  wakeWaiters(entry) {
    const waiters = entry.waiters;
    entry.waiters = [];
    for (const wake of waiters) wake();
  }

  /** Waits until the entry is idle with an empty queue after at least one turn. */
  async wait(handle, { signal, timeoutMinutes } = {}) {
    const entry = this.find(handle);
    const minutes = Math.min(MAX_WAIT_MINUTES, timeoutMinutes > 0 ? timeoutMinutes : DEFAULT_WAIT_MINUTES);
    const deadline = Date.now() + minutes * 60_000;
    for (;;) {
      if (entry.state === "error") throw new Error(entry.error || failed(entry.handle));
      if (entry.state === "idle" && entry.queue.length === 0 && entry.turns > 0) return entry;
      if (entry.state === "exited") {
        if (entry.turns > 0 && entry.lastText) return entry;
        throw new Error(exitedBeforeFinishing(entry.handle));
      }
      if (signal?.aborted) throw new Error(WAIT_STOPPED);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(waitTimedOut(entry.handle));
      await new Promise((resolve) => {
        const timer = setTimeout(done, left);
        const onAbort = () => done();
        function done() {
          clearTimeout(timer);
          signal?.removeEventListener("abort", onAbort);
          resolve();
        }
        signal?.addEventListener("abort", onAbort, { once: true });
        entry.waiters.push(done);
      });
    }
  }

  rename(ctx, handle, name) {
    const entry = this.find(handle);
    if (!validName(name)) throw new Error(BAD_NAME);
    entry.name = name;
    this.touch(ctx, entry);
    return entry;
  }

  stopEntry(entry) {
    entry.stopping = true;
    entry.queue = [];
    entry.controller?.abort();
  }

  stop(ctx, handle) {
    const entry = this.find(handle);
    if (entry.state === "exited") return entry;
    this.stopEntry(entry);
    if (!entry.pumping) {
      entry.state = "exited";
      this.touch(ctx, entry);
      this.wakeWaiters(entry);
    }
    return entry;
  }

  async shutdown() {
    for (const entry of this.entries.values()) this.stopEntry(entry);
  }

  /** The "subagent" tool. */
  async act(ctx, params, { signal, agents } = {}) {
    const action = params?.action;
    if (action === "spawn") {
      const spec = typeof params.agent === "string" && params.agent !== "" ? agents?.get(params.agent) : undefined;
      if (typeof params.agent === "string" && params.agent !== "" && !spec) throw new Error(`Unknown agent: ${params.agent}`);
      const entry = this.spawn(ctx, { name: params.name, prompt: params.prompt, spec, writing: this.state.inputs?.mode !== "plan" && (params.write_access === true || spec?.writing === true) });
      return { text: `Spawned ${this.summary(entry)}. Its first turn runs in the background; use wait with handle ${entry.handle} for its reply.`, details: this.details(entry) };
    }
    if (action === "send") {
      const disposition = this.send(ctx, params.handle, params.message, params.followUp === true);
      const entry = this.find(params.handle);
      return { text: `${disposition}: ${this.summary(entry)}`, details: { ...this.details(entry), disposition } };
    }
    if (action === "wait") {
      const entry = await this.wait(params.handle, { signal, timeoutMinutes: params.timeoutMinutes });
      return { text: entry.lastText || "(no reply)", details: this.details(entry) };
    }
    if (action === "status") {
      const entry = this.find(params.handle);
      return { text: this.summary(entry), details: this.details(entry) };
    }
    if (action === "list") {
      const entries = [...this.entries.values()];
      return { text: entries.length === 0 ? "No subagents." : entries.map((entry) => this.summary(entry)).join("\n"), details: { entries: entries.map((entry) => this.details(entry)) } };
    }
    if (action === "rename") {
      const entry = this.rename(ctx, params.handle, params.name);
      return { text: `Renamed the subagent to ${entry.name}.`, details: this.details(entry) };
    }
    if (action === "stop") {
      const entry = this.stop(ctx, params.handle);
      return { text: `Stopped ${entry.name}. Its history stays recoverable.`, details: this.details(entry) };
    }
    throw new Error(`Unknown subagent action: ${action}`);
  }

  /** The "/quorvel-subagent" command: one JSON control from the host. */
  async control(ctx, args) {
    let request;
    try {
      request = JSON.parse(String(args ?? "").trim());
      if (!request || typeof request !== "object" || Array.isArray(request)) throw new Error("not an object");
    } catch {
      if (ctx?.hasUI) ctx.ui.notify(UNREADABLE_CONTROL, "warning");
      return;
    }
    let error;
    let told;
    try {
      if (request.action === "steer" || request.action === "follow_up") {
        const entry = this.find(request.handle);
        const disposition = this.send(ctx, request.handle, request.message, request.action === "follow_up");
        told = disposition === "steered" ? `Steered ${entry.name}.` : disposition === "prompted" ? `Prompted ${entry.name}.` : `Queued a follow-up for ${entry.name}.`;
      } else if (request.action === "rename") {
        const entry = this.rename(ctx, request.handle, request.name);
        told = `Renamed the subagent to ${entry.name}.`;
      } else if (request.action === "stop") {
        const entry = this.stop(ctx, request.handle);
        told = `Stopped ${entry.name}.`;
      } else {
        throw new Error(NOT_A_CONTROL);
      }
    } catch (failure) {
      error = String(failure?.message ?? failure);
    }
    if (ctx?.hasUI) ctx.ui.notify(error ?? told, error ? "warning" : "info");
    answerControl(this.state, ctx, request, error);
  }
}

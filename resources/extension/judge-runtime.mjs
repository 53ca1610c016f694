// Questions to the host's classifier from the extension: routing a plain question to the cheap
// seat, the guardrail over tool results that read like instructions, and the relevance reading
// of large tool results. Every reading is optional: no answer leaves everything as it was.

import { workflowRequest, cutStart } from "./workflow-runtime.mjs";

const READING_BUDGET_MS = 800;
const MISSES_BEFORE_REST = 3;
const REST_MS = 5 * 60 * 1000;
const GUARDRAIL_CHARS = 12_000;
const LARGE_RESULT = 12_000;
const STRETCH_MIN = 1500;
const STRETCHES_MIN = 3;
const STRETCHES_MAX = 24;
const INSTRUCTION_LIKE = /\b(ignore|disregard|forget)\b[^.\n]{0,40}\b(instructions?|prompts?|rules)\b|\byou (are|must|should) now\b|\b(system|developer) (prompt|message)\b|\bas an ai\b|<\/?(system|assistant|instructions?)>|\bassistant\s*:/i;

/** "provider/model" with both parts present, else undefined. */
export function readRouteModel(text) {
  if (typeof text !== "string") return undefined;
  const slash = text.indexOf("/");
  if (slash <= 0 || slash === text.length - 1) return undefined;
  return { provider: text.slice(0, slash), model: text.slice(slash + 1) };
}

/** One pacing for the whole pi process: 3 readings out of time in a row rest it for 5 minutes. */
export class Pacing {
  constructor(now = () => Date.now()) {
    this.now = now;
    this.misses = 0;
    this.restUntil = 0;
    this.probing = false;
  }

  /** Whether a reading may be asked now; the first one after a rest is a probe. */
  mayAsk() {
    if (this.restUntil === 0) return true;
    if (this.now() < this.restUntil) return false;
    if (this.probing) return false;
    this.probing = true;
    return true;
  }

  answered() {
    this.misses = 0;
    this.restUntil = 0;
    this.probing = false;
  }

  missed() {
    this.misses += 1;
    if (this.probing || this.misses >= MISSES_BEFORE_REST) {
      this.restUntil = this.now() + REST_MS;
      this.probing = false;
      this.misses = 0;
    }
  }
}

/** Cuts a text at line ends into 3 to 24 stretches of at least 1,500 characters and a 24th of it. */
export function cutStretches(text) {
  const minimum = Math.max(STRETCH_MIN, Math.ceil(text.length / STRETCHES_MAX));
  const stretches = [];
  let start = 0;
  while (start < text.length) {
    let end = Math.min(text.length, start + minimum);
    const lineEnd = text.indexOf("\n", end - 1);
    end = lineEnd < 0 ? text.length : lineEnd + 1;
    if (text.length - end < minimum / 2) end = text.length;
    stretches.push(text.slice(start, end));
    start = end;
  }
  if (stretches.length < STRETCHES_MIN || stretches.length > STRETCHES_MAX) return undefined;
  return stretches;
}

/** The text with elided stretches replaced, each run of them by one line; head and tail stay. */
export function elideStretches(stretches, elide) {
  const drop = new Set(elide.filter((index) => index > 0 && index < stretches.length - 1));
  const out = [];
  for (let i = 0; i < stretches.length; i += 1) {
    if (!drop.has(i)) {
      out.push(stretches[i]);
      continue;
    }
    let chars = 0;
    let j = i;
    while (j < stretches.length && drop.has(j)) {
      chars += stretches[j].length;
      j += 1;
    }
    out.push(`[quorvel took out ${chars} characters here that do not bear on the request; run the call again with a narrower range to see them]\n`);
    i = j - 1;
  }
  return out.join("");
}

function textOf(content) {
  if (!Array.isArray(content)) return "";
  return content.filter((part) => part?.type === "text").map((part) => part.text).join("\n");
}

export class Judge {
  constructor(state) {
    this.state = state;
    this.pacing = new Pacing();
    this.routed = undefined;
  }

  /**
   * Asks a named question set; resolves with the decision, or undefined when there is no
   * control channel, no answer in time, or no classifier.
   */
  async decide(ctx, set, judged, { timeoutMs, paced = false, runId } = {}) {
    const { channel } = this.state;
    if (!channel.available || !ctx?.hasUI) return undefined;
    if (paced && !this.pacing.mayAsk()) return undefined;
    try {
      const fields = { op: "judge", set, state: judged };
      if (runId) fields.runId = runId;
      const reply = await workflowRequest(channel, ctx, fields, { timeoutMs });
      if (paced) this.pacing.answered();
      return reply.decision && typeof reply.decision === "object" ? reply.decision : undefined;
    } catch {
      if (paced) this.pacing.missed();
      return undefined;
    }
  }

  /** Routes a plain question to the cheap seat when the classifier says it is one. */
  async routeQuestion(pi, ctx, text) {
    const route = this.state.inputs.routeModel;
    if (!route || !ctx?.model || this.routed) return;
    const decision = await this.decide(ctx, "route", { message: cutStart(text, 4000), previous: cutStart(this.state.lastAssistantText, 2000) }, { timeoutMs: 5000 });
    if (decision?.cheap !== true) return;
    const cheap = ctx.modelRegistry?.find(route.provider, route.model);
    if (!cheap) return;
    const own = ctx.model;
    this.routed = { provider: own.provider, model: own.id, own, switching: true };
    try {
      const ok = await pi.setModel(cheap);
      if (!ok) this.routed = undefined;
      else this.routed.switching = false;
    } catch {
      this.routed = undefined;
    }
  }

  /** A model the user picks while a routed turn is out drops the pending switch back. */
  modelSelected(event) {
    if (this.routed && !this.routed.switching && event?.source !== "restore") this.routed = undefined;
  }

  async switchBack(pi, ctx) {
    const routed = this.routed;
    if (!routed) return;
    this.routed = undefined;
    let ok = false;
    try {
      routed.switching = true;
      ok = await pi.setModel(routed.own);
    } catch {
      ok = false;
    }
    if (ok || !ctx?.hasUI) return;
    const text = `quorvel could not switch this session back to ${routed.provider}/${routed.model} after a routed question; pick the model again before the next message.`;
    // The host shows only signed notices; pi's own interface shows a plain one.
    if (!this.state.channel.notify(ctx, { quorvel: "host_notice", v: 1, text })) ctx.ui.notify(text, "warning");
  }

  /**
   * The guardrail and the relevance reading of one tool result; returns the patched content or
   * undefined to leave the result as it is.
   */
  async readLargeResult(ctx, event) {
    if (event?.isError) return undefined;
    const text = textOf(event?.content);
    if (text === "") return undefined;
    const [guard, relevance] = await Promise.all([
      INSTRUCTION_LIKE.test(text) ? this.decide(ctx, "guardrail", { text: cutStart(text, GUARDRAIL_CHARS) }, { timeoutMs: READING_BUDGET_MS, paced: true }) : undefined,
      text.length >= LARGE_RESULT ? this.readRelevance(ctx, event, text) : undefined,
    ]);
    const line = guard?.flag === true && typeof guard.line === "string" && guard.line !== "" ? guard.line : "";
    // A result the guardrail marked stays whole, whatever the relevance reading said.
    const body = line !== "" ? text : relevance ?? text;
    if (line === "" && relevance === undefined) return undefined;
    const others = (event.content ?? []).filter((part) => part?.type !== "text");
    return { content: [{ type: "text", text: line === "" ? body : `${line}\n\n${body}` }, ...others] };
  }

  async readRelevance(ctx, event, text) {
    const stretches = cutStretches(text);
    if (!stretches) return undefined;
    const call = `${event.toolName} ${cutStart(JSON.stringify(event.input ?? {}), 500)}`;
    const decision = await this.decide(ctx, "result_relevance", { chunks: stretches, goal: cutStart(this.state.lastRequest, 2000), call }, { timeoutMs: READING_BUDGET_MS, paced: true });
    const elide = Array.isArray(decision?.elide) ? decision.elide.filter((index) => Number.isInteger(index)) : [];
    if (elide.length === 0) return undefined;
    return elideStretches(stretches, elide);
  }
}

// The executor of delegated work: the "agent" tool, each turn of a named subagent and every
// agent step of a workflow ticket run here, as a nested pi session in the same folder with the
// permission gate installed as an inline extension. At most four read-only executors and one
// writing executor run at once; budgets, wrap-up and supervision apply per run.

import { createHash, randomUUID } from "node:crypto";
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { cutEnd, cutStart, wellFormed, wellFormedValue, workflowRequest } from "./workflow-runtime.mjs";

export const READER_SLOTS = 4;
export const WRITER_SLOTS = 1;
export const ONE_SHOT_TURN_LIMIT = 150;
const READ_ONLY_TOOLS = ["read", "grep", "find", "ls"];
const WRITING_TOOLS = ["bash", "edit", "write", "powershell"];
const TIME_GRACE_MS = 3 * 60 * 1000;
const SUPERVISE_EVERY = 3;
const CONTEXT_WRAP_UP = 0.8;
const SUPERVISION_TIMEOUT_MS = 10_000;
const TURNS_PAST_LIMIT = 3;

export const TOKEN_BUDGET_EXCEEDED = "The subagent exceeded its token budget.";
export const TIME_BUDGET_EXCEEDED = "The subagent exceeded its time budget.";
export const TURN_LIMIT_EXCEEDED = "The subagent kept calling tools past its turn limit.";
export const WRAP_UP_REASONS = {
  context: "Context window filling; synthesizing existing findings",
  pool: "Shared token pool reached; reporting existing findings until you choose to extend it",
  exploration: "Exploration allowance reached; synthesizing existing findings",
  time: "Time limit reached; reporting existing findings",
  turns: (limit) => `Turn limit of ${limit} reached; reporting existing findings`,
};
/** The budget a wrap-up reason names, as the host's traces call it. */
export function wrapUpTriggerOf(reason) {
  if (reason === WRAP_UP_REASONS.time) return "time";
  if (reason === WRAP_UP_REASONS.pool) return "pool";
  if (reason === WRAP_UP_REASONS.exploration) return "answered";
  if (reason === WRAP_UP_REASONS.context) return "context";
  return String(reason).startsWith("Turn limit of ") ? "turns" : "other";
}
export const overranSentence = (tokens) => `Reply overran the allowance by ${tokens} tokens`;
export const driftSteer = (prompt) => `Return to your assigned question; what you are doing now is not it. Assigned: ${cutStart(prompt, 500)}`;

/** A counting semaphore whose waits can be given up through an abort signal. */
export class Slots {
  constructor(count) {
    this.free = count;
    this.waiting = [];
  }

  acquire(signal) {
    if (signal?.aborted) return Promise.reject(new Error("aborted"));
    if (this.free > 0) {
      this.free -= 1;
      return Promise.resolve(() => this.release());
    }
    return new Promise((resolve, reject) => {
      const waiter = {
        grant: () => {
          signal?.removeEventListener("abort", onAbort);
          resolve(() => this.release());
        },
      };
      const onAbort = () => {
        this.waiting = this.waiting.filter((item) => item !== waiter);
        reject(new Error("aborted"));
      };
      signal?.addEventListener("abort", onAbort, { once: true });
      this.waiting.push(waiter);
    });
  }

  release() {
    const next = this.waiting.shift();
    if (next) next.grant();
    else this.free += 1;
  }
}

/** Billable tokens of a usage record: input, output and cache writes; cache reads are free. */
export function billable(usage) {
  if (!usage) return 0;
  return (usage.input ?? 0) + (usage.output ?? 0) + (usage.cacheWrite ?? 0);
}

export function addUsage(total, usage) {
  if (!usage) return total;
  return {
    input: total.input + (usage.input ?? 0),
    output: total.output + (usage.output ?? 0),
    cacheRead: total.cacheRead + (usage.cacheRead ?? 0),
    cacheWrite: total.cacheWrite + (usage.cacheWrite ?? 0),
    cost: total.cost + (usage.cost?.total ?? 0),
  };
}

/** A session id made from a host's session key, so that a resumed reader reopens its file. */
export function sessionIdForKey(key) {
  const hex = createHash("sha256").update(`quorvel-reader:${key}`).digest("hex");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-4${hex.slice(13, 16)}-a${hex.slice(17, 20)}-${hex.slice(20, 32)}`;
}

/** The session file of an id in a folder (pi names them "<time>_<id>.jsonl"), if there is one. */
export function findSessionFile(dir, id) {
  try {
    const name = readdirSync(dir).filter((file) => file.endsWith(`_${id}.jsonl`)).sort().at(-1);
    return name ? join(dir, name) : undefined;
  } catch {
    return undefined;
  }
}

const emptyUsage = () => ({ input: 0, output: 0, cacheRead: 0, cacheWrite: 0, cost: 0 });

function messageText(message) {
  if (!message || !Array.isArray(message.content)) return "";
  return message.content.filter((part) => part?.type === "text").map((part) => part.text).join("");
}

function callsTools(message) {
  return Array.isArray(message?.content) && message.content.some((part) => part?.type === "toolCall");
}

function resultText(result) {
  if (!result || !Array.isArray(result.content)) return typeof result === "string" ? result : "";
  return result.content.filter((part) => part?.type === "text").map((part) => part.text).join("\n");
}

export function relayRecord(kind, fields) {
  return { quorvel: "subagent", kind, ...fields };
}

export class AgentExecutor {
  /**
   * `kit` holds what a run takes from pi and from "child-session.ts": createAgentSession,
   * DefaultResourceLoader, getAgentDir, SessionManager and watchParentStop. They come from the
   * entry, so that this module imports nothing that Node cannot load itself: Node then loads it
   * natively, without a failed first try and a transform on every start of pi.
   */
  constructor(state, kit = {}) {
    this.state = state;
    this.kit = kit;
    this.readers = new Slots(READER_SLOTS);
    this.writers = new Slots(WRITER_SLOTS);
    if (process.env.PI_CODEMODE_MAX_WORKERS === undefined) process.env.PI_CODEMODE_MAX_WORKERS = String(READER_SLOTS + 1);
  }

  /**
   * One run of a nested session.
   * options: ctx (the parent's), prompt, writing, spec ({provider, model, thinking, tools,
   * prompt}), origin ({agent, agentLabel, executionId}), sessionFile (reopened when it exists),
   * sessionDir, signal, onEvent(record), tokenBudget, maxTurns, timeoutMs, wrapUp, supervise,
   * onSession(session) while it runs, sessionKey, resuming (a reader the host resumes) and
   * restartPrompt (its opening when the keyed session cannot be reopened).
   * Resolves with {status, text, usage, error?, sessionFile, provider, model, thinking}.
   */
  async run(options) {
    const { ctx, writing, signal } = options;
    const release = await (writing ? this.writers : this.readers).acquire(signal);
    let turnLease;
    try {
      turnLease = await this.guardTurn(options);
      return await this.runInSlot(options);
    } catch (error) {
      return { status: signal?.aborted ? "cancelled" : "failed", text: "", usage: emptyUsage(), error: String(error?.message ?? error) };
    } finally {
      release();
      if (turnLease) {
        await workflowRequest(this.state.channel, ctx, { op: "release", executionId: null, callId: turnLease }).catch(() => {});
      }
    }
  }

  /**
   * A writing subagent's whole turn is admitted by the host like a writing tool call, under the
   * tool name "agent"; returns the call id of the lease to give back, if one was taken.
   */
  async guardTurn({ ctx, writing, turnId, prompt, signal }) {
    const channel = this.state.channel;
    if (!writing || !turnId || !channel.available || !ctx?.hasUI) return undefined;
    const callId = `agent:${turnId}`;
    const reply = await workflowRequest(channel, ctx, { op: "guard", executionId: null, callId, tool: "agent", input: { prompt: cutStart(prompt, 4000) } }, { signal });
    return reply.readOnly === true ? undefined : callId;
  }

  /** The nested session of a run, opened or made as the options say: {session, sessionManager}. */
  async openSession(options) {
    const { ctx, writing, spec, origin = {} } = options;
    const cwd = ctx?.cwd ?? process.cwd();
    const state = this.state;
    const nested = state.nestedExtension
      ? state.nestedExtension(origin, {
          writing,
          reader: !writing,
          parentContext: ctx,
          branch: options.branchId,
          runId: options.runId,
          fastTier: options.fastTier,
          afterEdit: options.afterEdit,
          onDenied: options.traces ? (tool) => options.onEvent?.(relayRecord("permission_denied", { tool })) : undefined,
        })
      : undefined;
    const { createAgentSession, DefaultResourceLoader, getAgentDir, SessionManager } = this.kit;
    const loader = new DefaultResourceLoader({
      cwd,
      agentDir: getAgentDir(),
      noExtensions: true,
      extensionFactories: nested ? [{ name: "quorvel-nested", factory: nested }] : [],
      appendSystemPrompt: typeof spec?.prompt === "string" && spec.prompt !== "" ? [spec.prompt] : [],
    });
    await loader.reload();
    let sessionManager;
    const keyed = typeof options.sessionKey === "string" && options.sessionKey !== "" && typeof options.sessionDir === "string" ? sessionIdForKey(options.sessionKey) : undefined;
    const keyedFile = keyed ? findSessionFile(options.sessionDir, keyed) : undefined;
    if (keyedFile) {
      sessionManager = SessionManager.open(keyedFile, options.sessionDir);
    } else if (keyed) {
      sessionManager = SessionManager.create(cwd, options.sessionDir, { id: keyed });
    } else if (typeof options.sessionFile === "string" && existsSync(options.sessionFile)) {
      sessionManager = SessionManager.open(options.sessionFile, options.sessionDir);
    } else if (typeof options.sessionDir === "string" && options.sessionDir !== "") {
      sessionManager = SessionManager.create(cwd, options.sessionDir, { id: options.childId });
    } else {
      sessionManager = SessionManager.inMemory(cwd);
    }
    let model = ctx?.model;
    if (spec?.provider && spec?.model && ctx?.modelRegistry) model = ctx.modelRegistry.find(spec.provider, spec.model) ?? model;
    // A definition's list is the list, an empty one included; a read-only executor never gets a
    // writing tool, whatever its definition lists.
    const listed = Array.isArray(spec?.tools) ? spec.tools : writing ? undefined : [...READ_ONLY_TOOLS, "notes", "history", "get_context_remaining"];
    const tools = listed && !writing ? listed.filter((name) => !WRITING_TOOLS.includes(name)) : listed;
    const { session } = await createAgentSession({
      cwd,
      model,
      // "default" names no level: the model's own applies.
      thinkingLevel: typeof spec?.thinking === "string" && spec.thinking !== "" && spec.thinking !== "default" ? spec.thinking : undefined,
      tools: tools ? [...tools, ...(options.extraTools ?? [])] : undefined,
      resourceLoader: loader,
      sessionManager,
    });
    return { session, sessionManager, reopened: keyedFile !== undefined };
  }

  async runInSlot(options) {
    const { ctx, writing, signal, onEvent = () => {} } = options;
    const { session, sessionManager, reopened } = await this.openSession(options);
    // A resumed reader whose session is gone starts again from its earlier report.
    const prompt = options.resuming && !reopened && typeof options.restartPrompt === "string" ? options.restartPrompt : options.prompt;

    let usage = emptyUsage();
    let failure;
    let turns = 0;
    let overran = false;
    let wrapUpSent = false;
    let turnsPastLimit = 0;
    let graceTimer;
    let wallTimer;
    let toolReplies = 0;
    let steeredBack = false;
    let supervising = false;
    const recent = [];
    const excerpts = [];
    const maxTurns = options.maxTurns ?? ONE_SHOT_TURN_LIMIT;
    const stop = async (message) => {
      if (failure === undefined) failure = message;
      try {
        await session.abort();
      } catch {
        // Already stopped.
      }
    };
    // Trace records the workflow driver sends the host; a one-shot "agent" call has no use for them.
    const trace = (kind, fields = {}) => {
      if (options.traces) onEvent(relayRecord(kind, fields));
    };
    let wrapUpTrigger;
    const wrapUp = (reason) => {
      if (wrapUpSent) return;
      wrapUpSent = true;
      wrapUpTrigger = wrapUpTriggerOf(reason);
      onEvent(relayRecord("progress", { text: reason }));
      trace("budget_wrap_up", { trigger: wrapUpTrigger, text: reason });
      session.steer(`Wrap up now: ${reason}. Stop calling tools and give your final report with what you have.`).catch(() => {});
    };
    trace("execution", { provider: session.model?.provider ?? "", model: session.model?.id ?? "", ...(typeof session.thinkingLevel === "string" ? { thinking: session.thinkingLevel } : {}) });
    if (options.resuming) trace("resumed", { resumed: reopened });
    const unwatch = this.kit.watchParentStop(signal, () => void stop("aborted"));
    options.onSession?.(session, { wrapUp, stop });
    if (options.timeoutMs > 0) {
      wallTimer = setTimeout(() => {
        wrapUp(WRAP_UP_REASONS.time);
        graceTimer = setTimeout(() => void stop(TIME_BUDGET_EXCEEDED), TIME_GRACE_MS);
      }, options.timeoutMs);
    }

    const unsubscribe = session.subscribe((event) => {
      switch (event.type) {
        case "turn_start":
          trace("request");
          break;
        case "compaction_end":
          trace("context_window");
          break;
        case "tool_execution_start":
          onEvent(relayRecord("tool_start", { callId: event.toolCallId, tool: event.toolName, input: event.args ?? {} }));
          break;
        case "tool_execution_end":
          excerpts.push(`${event.toolName}: ${cutEnd(resultText(event.result), 700)}`);
          if (excerpts.length > 4) excerpts.shift();
          onEvent(relayRecord("tool_end", {
            callId: event.toolCallId,
            text: cutEnd(resultText(event.result), 4000),
            isError: event.isError === true,
            ...(Number.isInteger(event.durationMs) && event.durationMs >= 0 ? { durationMs: event.durationMs } : {}),
          }));
          break;
        case "message_end": {
          const message = event.message;
          if (message?.role !== "assistant") break;
          usage = addUsage(usage, message.usage);
          const text = messageText(message);
          if (text !== "") onEvent(relayRecord("text", { text: wellFormed(text) }));
          onEvent(relayRecord("usage", { usage }));
          if (callsTools(message)) {
            toolReplies += 1;
            recent.push(cutEnd(`${text}\n${message.content.filter((part) => part?.type === "toolCall").map((part) => `${part.name} ${JSON.stringify(part.arguments ?? {})}`).join("\n")}`, 1500));
            if (recent.length > SUPERVISE_EVERY) recent.shift();
            if (options.supervise && toolReplies % SUPERVISE_EVERY === 0 && !supervising) {
              supervising = true;
              void this.supervise({ ctx, prompt, writing, recent: [...recent], steeredBack, wrapUp, stop, steer: (words) => session.steer(words).catch(() => {}) })
                .then((steered) => {
                  if (steered) steeredBack = true;
                })
                .finally(() => {
                  supervising = false;
                });
            }
          }
          // A reply that asks for tools while the window is nearly full is told to report instead.
          if (options.wrapUp && callsTools(message)) {
            const window = session.getContextUsage?.();
            if (window?.tokens && window.contextWindow && window.tokens >= window.contextWindow * CONTEXT_WRAP_UP) wrapUp(WRAP_UP_REASONS.context);
          }
          const budget = options.tokenBudget;
          if (budget > 0 && billable(usage) > budget && callsTools(message)) {
            if (overran) {
              void stop(TOKEN_BUDGET_EXCEEDED);
            } else {
              overran = true;
              onEvent(relayRecord("progress", { event: "budget_overrun", text: overranSentence(billable(usage) - budget) }));
              session.steer("Your token allowance is spent. Stop calling tools and answer now with what you have.").catch(() => {});
            }
          }
          break;
        }
        case "turn_end": {
          turns += 1;
          if (callsTools(event.message)) {
            if (turns >= maxTurns) {
              if (!wrapUpSent) wrapUp(WRAP_UP_REASONS.turns(maxTurns));
              else if (turns > maxTurns) {
                turnsPastLimit += 1;
                if (turnsPastLimit >= TURNS_PAST_LIMIT) void stop(TURN_LIMIT_EXCEEDED);
              }
            }
          }
          break;
        }
        default:
          break;
      }
    });

    try {
      if (signal?.aborted) failure = "aborted";
      else await session.prompt(prompt);
    } catch (error) {
      if (failure === undefined) failure = String(error?.message ?? error);
    } finally {
      clearTimeout(wallTimer);
      clearTimeout(graceTimer);
      unwatch();
      unsubscribe();
    }
    const text = session.getLastAssistantText() ?? "";
    const sessionFile = sessionManager.getSessionFile?.();
    // What actually ran, for the host's receipt check against the assigned seat.
    const ran = { provider: session.model?.provider, model: session.model?.id, thinking: session.thinkingLevel };
    session.dispose();
    const cancelled = failure === "aborted" || signal?.aborted === true;
    const status = cancelled ? "cancelled" : failure !== undefined ? "failed" : wrapUpSent ? "partial" : "completed";
    return { status, text, usage, error: cancelled ? "The subagent was stopped." : failure, sessionFile, turns, excerpts, wrapUpTrigger, ...ran };
  }

  /**
   * One reading of the host's supervisor: a drifting reader is steered back once, a reader that
   * has answered wraps up; a worker is steered or ended as the host's decision says. Resolves
   * with whether a steer was sent. No answer changes nothing.
   */
  async supervise({ ctx, prompt, writing, recent, steeredBack, wrapUp, stop, steer }) {
    const judge = this.state.judge;
    if (!judge) return false;
    if (writing) {
      const decision = await judge.decide(ctx, "worker", { recent, assigned: cutStart(prompt, 4000), steered: steeredBack }, { timeoutMs: SUPERVISION_TIMEOUT_MS });
      if (decision?.action === "end" && typeof decision.line === "string") {
        await stop(decision.line);
        return false;
      }
      if (decision?.action === "steer" && typeof decision.line === "string" && !steeredBack) {
        steer(decision.line);
        return true;
      }
      return false;
    }
    const decision = await judge.decide(ctx, "reader", { reply: recent.at(-1) ?? "", assigned: cutStart(prompt, 4000) }, { timeoutMs: SUPERVISION_TIMEOUT_MS });
    if (decision?.answered === true) wrapUp(WRAP_UP_REASONS.exploration);
    else if (decision?.drifting === true && !steeredBack) {
      steer(driftSteer(prompt));
      return true;
    }
    return false;
  }

  /** The "agent" tool: a one-shot subagent whose activity is relayed in partial results. */
  async runOnce({ ctx, callId, description, prompt, spec, writing, signal, onUpdate }) {
    const relay = (record) => {
      try {
        onUpdate?.({ content: [{ type: "text", text: JSON.stringify(wellFormedValue(record)) }], details: {} });
      } catch {
        // A relay that cannot be delivered is not the subagent's failure.
      }
    };
    const label = cutStart(description || prompt, 200);
    const contextConfig = this.state.inputs.context;
    const outcome = await this.run({
      ctx,
      prompt,
      spec,
      writing,
      signal,
      origin: { agent: callId, agentLabel: label, executionId: callId },
      turnId: callId,
      sessionDir: typeof contextConfig?.childSessionDir === "string" ? contextConfig.childSessionDir : undefined,
      childId: randomUUID(),
      maxTurns: ONE_SHOT_TURN_LIMIT,
      onEvent: relay,
    });
    const terminal = relayRecord("terminal", { status: outcome.status, usage: outcome.usage, text: cutEnd(outcome.text, 4000) });
    relay(terminal);
    // A failure is an error result that still carries its status and usage, which a thrown
    // error would lose.
    if (outcome.status === "failed" || outcome.status === "cancelled") {
      return {
        content: [{ type: "text", text: outcome.error ?? "The subagent failed." }],
        details: { status: outcome.status, usage: outcome.usage },
        isError: true,
      };
    }
    return {
      content: [{ type: "text", text: outcome.text || "(the subagent gave no report)" }],
      details: { status: outcome.status, usage: outcome.usage },
    };
  }
}

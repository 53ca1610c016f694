// The loop guard: stops a model that keeps making the same tool call and getting the same
// answer back. Each agent (the root and every subagent) has a guard of its own; guards are
// cleared at the end of every run.

const IN_A_ROW = 5;
const CYCLE_RUNS = 3;
const WINDOW = 12;
const ANSWER_CHARS = 2000;

function sortedJson(value) {
  if (Array.isArray(value)) return `[${value.map(sortedJson).join(",")}]`;
  if (value && typeof value === "object") {
    const keys = Object.keys(value).filter((key) => value[key] !== undefined).sort();
    return `{${keys.map((key) => `${JSON.stringify(key)}:${sortedJson(value[key])}`).join(",")}}`;
  }
  return JSON.stringify(value ?? null);
}

/** The identity of a call: its tool name and its arguments as JSON with sorted keys. */
export function callKey(toolName, input) {
  return `${toolName}\u0000${sortedJson(input ?? {})}`;
}

/**
 * The comparable form of an answer: its last 2,000 characters with clock times, dates and
 * durations replaced, so that a result that differs only in timing still reads alike.
 */
export function normaliseAnswer(text) {
  const tail = String(text ?? "").slice(-ANSWER_CHARS);
  return tail
    .replace(/\b\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?/g, "<time>")
    .replace(/\b\d{1,2}:\d{2}(:\d{2}(\.\d+)?)?\b/g, "<time>")
    .replace(/\b\d+(\.\d+)?\s?(ns|µs|us|ms|s|sec|secs|seconds?|m|min|mins|minutes?|h|hours?)\b/g, "<duration>");
}

function resultText(content) {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content.map((part) => (part && part.type === "text" ? part.text : part && part.type ? `[${part.type}]` : "")).join("\n");
}

export function loopSentence(toolName, reason) {
  return `quorvel stopped this ${toolName} call: ${reason}, and making it again will not change what comes back. Stop retrying. Tell the user what you were trying to do, what came back, and what you need from them.`;
}

export class LoopGuard {
  constructor() {
    /** Finished calls, oldest first: {key, answer}. */
    this.history = [];
    /** Calls that started and have no answer yet, by call id. */
    this.pending = new Map();
  }

  /**
   * The refusal sentence when this call would be a loop, else undefined. Only finished calls
   * count; a call whose earlier answers differ is never a loop.
   */
  check(toolName, input) {
    const key = callKey(toolName, input);
    const history = this.history;
    // Five alike calls in a row, all answered alike: the sixth is stopped.
    if (history.length >= IN_A_ROW) {
      const last = history.slice(-IN_A_ROW);
      if (last.every((call) => call.key === key && call.answer === last[0].answer)) {
        return loopSentence(toolName, `you have made this exact call ${IN_A_ROW} times in a row and it came back the same each time`);
      }
    }
    // Three earlier runs of this call within the last 12 calls, with other calls between and
    // the same answer each time: the fourth run is stopped.
    const window = history.slice(-(WINDOW - 1));
    const matches = window.filter((call) => call.key === key);
    if (matches.length >= CYCLE_RUNS && matches.every((call) => call.answer === matches[0].answer)) {
      let runs = 0;
      let inRun = false;
      for (const call of window) {
        if (call.key === key) {
          if (!inRun) runs += 1;
          inRun = true;
        } else {
          inRun = false;
        }
      }
      const lastIsThis = window.length > 0 && window[window.length - 1].key === key;
      if (runs >= CYCLE_RUNS && !lastIsThis) {
        return loopSentence(toolName, `you have made this exact call ${matches.length + 1} times in your last ${window.length + 1} calls, cycling through the same few, and it came back the same each time`);
      }
    }
    return undefined;
  }

  started(callId, toolName, input) {
    this.pending.set(callId, callKey(toolName, input));
  }

  finished(callId, content) {
    const key = this.pending.get(callId);
    if (key === undefined) return;
    this.pending.delete(callId);
    this.history.push({ key, answer: normaliseAnswer(resultText(content)) });
    if (this.history.length > WINDOW * 2) this.history.splice(0, this.history.length - WINDOW * 2);
  }

  clear() {
    this.history = [];
    this.pending.clear();
  }
}

/** One guard per agent: the root ("") and each subagent by its id. */
export class LoopGuards {
  constructor() {
    this.guards = new Map();
  }

  for(agentId) {
    const id = agentId ?? "";
    let guard = this.guards.get(id);
    if (!guard) {
      guard = new LoopGuard();
      this.guards.set(id, guard);
    }
    return guard;
  }

  clear(agentId) {
    if (agentId === undefined) this.guards.clear();
    else this.guards.delete(agentId);
  }
}

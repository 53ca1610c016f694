// A session's conversation as rows for the view, built from its agent
// events one by one: stored ones when the session opens, live ones as they
// arrive. Tool calls are one row from start to result; deltas only feed the
// live preview of the block being written; cards and questions wait for the
// user until they are decided.
import type { AgentEvent, ContextBreakdown, MessageSender, PermissionOption, Question, ReplyPicture, StreamPreview, ToolKind, ToolResult, Usage } from "../../client/commands";

export type Row =
  // `pending`: sent by this page, not yet taken by the agent. `pictures`:
  // the stored copies of the pictures it carried; `files`: the other
  // attached paths (while pending, every attached path). `from`: the
  // session that sent it; `web`: the member who sent it from the web.
  // `cwd`: the folder its file mentions name files in (none: the session's).
  | { kind: "user"; id: string; text: string; queued: boolean; pictures: string[]; files: string[]; pending?: boolean; from?: MessageSender | null; web?: string | null; cwd?: string | null }
  // `pictures`: the stored copies of the pictures the text links to.
  | { kind: "assistant"; id: string; text: string; pictures: ReplyPicture[] }
  | { kind: "reasoning"; id: string; text: string }
  // `turn`: agents reuse call ids across turns, so a call is its id within its turn.
  | { kind: "tool"; id: string; callId: string; turn: number; name: string; toolType: ToolKind; title: string | null; input: unknown; result: ToolResult | null }
  | { kind: "subagent"; id: string; agentId: string; label: string; description: string | null; status: string | null; summary: string | null; lastTool: string | null; tokens: number | null }
  | { kind: "plan"; id: string; steps: { content: string; status: string }[] }
  | { kind: "next"; id: string; recap: string; question: string | null; actions: { label: string; message: string }[] }
  // `outcome`: what the reply amounts to, as the intake classifier read it.
  | { kind: "turn"; id: string; status: "success" | "error"; durationMs: number | null; usage: Usage | null; stopReason: string | null; cause: string | null; outcome: TurnOutcomeKind | null }
  | { kind: "notice"; id: string; tone: "info" | "warning" | "error"; text: string }
  | { kind: "decided"; id: string; behavior: "allow" | "deny"; label: string; automatic: boolean; rule: "session" | "project" | null };

export type TurnOutcomeKind = "done" | "needs_you" | "could_not" | "partial" | "asked";

// The classifier's readings of a reply, as the turn's end says them.
export const kTurnOutcomes: Record<TurnOutcomeKind, string> = {
  done: "Done",
  needs_you: "Needs you",
  could_not: "Could not be done",
  partial: "Partly done",
  asked: "Asks you first",
};

function isOutcomeKind(kind: string): kind is TurnOutcomeKind {
  return Object.hasOwn(kTurnOutcomes, kind);
}

export interface PermissionCard {
  requestId: string;
  toolName: string;
  displayName: string | null;
  title: string | null;
  description: string | null;
  input: unknown;
  blockedPath: string | null;
  reason: string | null;
  options: PermissionOption[];
}

export interface QuestionCard {
  requestId: string;
  questions: Question[];
}

// `seq`: the number of the last delta folded in; a delta it already holds
// (the core's copy of a preview read while the reply streams) is not
// applied again.
export type Preview = StreamPreview;

export interface BackgroundJob {
  id: string;
  callId: string;
  tool: string | null;
  state: string | null;
  tail: string | null;
}

export interface NamedSubagent {
  handle: string;
  name: string;
  state: string;
  activity: string | null;
  lastText: string | null;
  error: string | null;
  tokens: number | null;
}

export interface Conversation {
  rows: Row[];
  // Row position of each tool call (its latest under that id) and
  // subagent, to update them in place.
  toolAt: Map<string, number>;
  subagentAt: Map<string, number>;
  preview: Preview | null;
  permissions: PermissionCard[];
  questions: QuestionCard[];
  jobs: BackgroundJob[];
  subagents: NamedSubagent[];
  usage: Usage | null;
  context: { used: number; max: number } | null;
  // The agent's latest reading of what fills its window (live only: the
  // core keeps the latest, read when the session opens).
  breakdown: ContextBreakdown | null;
  // The agent is working on a turn (from its own events).
  working: boolean;
  // The model the running turn's agent uses, as its start named it.
  turnModel: string | null;
  // Tokens the agent's current model request has used so far, for the
  // working indicator; each new request starts again from 0.
  requestTokens: number;
  // The agent retries a failed model request: shown while that is the
  // latest news of the session's own agent.
  retry: Retry | null;
  // What the agent's start was given of the workspace's memory.
  memory: MemoryStatus | null;
  // One banner per provider whose sign-in the agent reported a problem
  // with, until it reports that sign-in restored.
  signIns: SignInBanner[];
  compacting: boolean;
  // The baseline of the first prompt: the session's changes are since it.
  baseline: string | null;
  lastSeq: number;
  // The newest seq of the stored history this was read from (`historyOf`
  // in the store): a live event of a stored kind at or below it is already
  // in. Live events never move it: a rewound log hands its numbers out again.
  readSeq: number;
  // Counts turn boundaries; a tool call belongs to the turn it started in.
  turn: number;
}

export interface SignInBanner {
  provider: string;
  text: string;
  // Whether signing in again mends it.
  mend: boolean;
}

export interface Retry {
  attempt: number;
  maxRetries: number;
  status: number | null;
  reason: string | null;
}

export type MemoryStatus =
  | { state: "loaded"; scopes: { scope: string; revision: string | null; initialized: boolean; truncated: boolean }[]; reused: boolean }
  | { state: "missed"; reason: string | null }
  | { state: "local" };

export function emptyConversation(): Conversation {
  return {
    rows: [],
    toolAt: new Map(),
    subagentAt: new Map(),
    preview: null,
    permissions: [],
    questions: [],
    jobs: [],
    subagents: [],
    usage: null,
    context: null,
    breakdown: null,
    working: false,
    turnModel: null,
    requestTokens: 0,
    retry: null,
    memory: null,
    signIns: [],
    compacting: false,
    baseline: null,
    lastSeq: -1,
    readSeq: -1,
    turn: 0,
  };
}

// While a stored history is read (`conversationOf`), rows and maps are
// changed in place: copying them for each of thousands of events would make
// opening a long session quadratic. Live events copy, so React sees changes.
let inPlace = false;

function replaceRow(c: Conversation, at: number, row: Row): Row[] {
  const rows = inPlace ? c.rows : c.rows.slice();
  rows[at] = row;
  return rows;
}

function signInText(label: string, cause: string): string {
  switch (cause) {
    case "expired":
      return `Your ${label} sign-in expired: sign in again to keep using its models.`;
    case "missing":
      return `${label} is not signed in on this computer.`;
    case "unreachable":
      return `${label}'s sign-in could not be renewed just now; the agent tries again on the next turn.`;
    case "limit":
      return `${label} was not lent: this cloud task already has as many sign-ins lent as it takes at once.`;
  }
  return `${label}: sign-in ${cause}.`;
}

// The conversation with `patch` laid over it: in place while a stored
// history is read, else a new value.
function changed(c: Conversation, patch: Partial<Conversation>): Conversation {
  return inPlace ? Object.assign(c, patch) : { ...c, ...patch };
}

function push(c: Conversation, row: Row): Conversation {
  if (inPlace) {
    c.rows.push(row);
    return c;
  }
  return { ...c, rows: [...c.rows, row] };
}

function withKey(map: Map<string, number>, key: string, value: number): Map<string, number> {
  return (inPlace ? map : new Map(map)).set(key, value);
}

// A usage's tokens: its total, else what went in and came out.
export function usageTokens(usage: Usage | null | undefined): number | null {
  if (!usage) return null;
  if (usage.totalTokens) return usage.totalTokens;
  const sum = (usage.inputTokens ?? 0) + (usage.outputTokens ?? 0);
  return sum > 0 ? sum : null;
}

// How full the context window is: the breakdown's reading when there is
// one (the header's meter and the breakdown it opens say the same), else
// the last usage's.
export function contextUse(c: Pick<Conversation, "breakdown" | "context">): { used: number; max: number } | null {
  if (c.breakdown && c.breakdown.contextWindow > 0)
    return { used: c.breakdown.categories.reduce((sum, category) => sum + category.tokens, 0), max: c.breakdown.contextWindow };
  return c.context;
}

function contextOf(usage: Usage | null | undefined) {
  const window = usage?.contextWindow;
  return window && window.maxTokens > 0 ? { used: window.usedTokens, max: window.maxTokens } : null;
}

// News that leaves a retry notice the latest.
const kBesideRetry = new Set(["api_retry", "usage_update", "context_breakdown"]);

const kSubagentShown = new Set(["subagent_started", "subagent_progress", "subagent_completed", "permission_requested", "questions_asked", "permission_decided"]);

// A provider's failure as words: a JSON body ("400 {"error":{"message":
// …}}") gives its message, with the status when one leads it; other text
// stays as it is.
export function readableFailure(text: string): string {
  const start = text.indexOf("{");
  if (start < 0) return text;
  let body: unknown;
  try {
    body = JSON.parse(text.slice(start));
  } catch {
    return text;
  }
  const record = (value: unknown) => (value && typeof value === "object" ? (value as Record<string, unknown>) : null);
  const error = record(record(body)?.error);
  const message = [error?.message, record(body)?.message, record(body)?.error, record(body)?.detail].find((m) => typeof m === "string" && m.trim() !== "");
  if (typeof message !== "string") return text;
  const before = text.slice(0, start).trim().replace(/[:\s]+$/, "");
  const status = /(\d{3})$/.exec(before)?.[1];
  const lead = before.replace(/\d{3}$/, "").trim().replace(/[:\s]+$/, "");
  const sentence = message.trim();
  return [lead, status ? `the service answered ${status}: ${sentence}` : sentence].filter(Boolean).join(": ");
}

// The names of attached pictures, which the agent's record of the prompt
// carries as its own copies.
const kPictureName = /\.(png|jpe?g|gif|webp|tiff?|bmp|heic|heif|avif)$/i;

// The core says a command-started workflow's failure on its card, in the
// chat and as the turn's final text, all three alike: the card says it
// (in plain words), so the other two are not said again beneath it.
function repeatsWorkflowOutcome(c: Conversation, text: string | null | undefined): boolean {
  const last = c.rows[c.rows.length - 1];
  if (!text || last?.kind !== "tool" || !last.callId.startsWith("workflow:") || last.result?.isError !== true) return false;
  return last.result.text.trim() === text.trim();
}

// One event into the conversation; the result is a new value when anything
// the view shows changed, else the same one.
export function applyEvent(c: Conversation, event: AgentEvent): Conversation {
  const p = event.payload;
  // A subagent's own stream stays inside its row; its cards wait for the
  // user like the session's own.
  if (event.subagent && !kSubagentShown.has(p.type)) return c;
  if (event.seq > c.lastSeq && p.type !== "delta") c = changed(c, { lastSeq: event.seq });
  if (c.retry && !event.subagent && !kBesideRetry.has(p.type)) c = changed(c, { retry: null });
  switch (p.type) {
    case "user_message": {
      const pictures = (p.images ?? []).flatMap((image) => (image.path ? [image.path] : []));
      // The prompt shown while it was sent becomes the agent's own, in place
      // (a stored history read from its start holds none of the page's own).
      // Its files are the record's; an older record names only pictures, so
      // the files the page attached stay.
      const at = p.queued || inPlace ? -1 : c.rows.findIndex((r) => r.kind === "user" && r.pending === true && r.text === p.text);
      const sent = at >= 0 ? (c.rows[at] as Extract<Row, { kind: "user" }>).files.filter((path) => !kPictureName.test(path)) : [];
      const from = typeof p.from?.sessionId === "string" && typeof p.from.title === "string" ? { sessionId: p.from.sessionId, title: p.from.title } : null;
      const web = typeof p.web?.member === "string" ? p.web.member : null;
      const cwd = typeof p.cwd === "string" && p.cwd !== "" ? p.cwd : null;
      const row: Row = { kind: "user", id: event.id, text: p.text, queued: p.queued === true, pictures, files: p.files ?? sent, from, web, cwd };
      const next = at >= 0 ? changed(c, { rows: replaceRow(c, at, row) }) : push(c, row);
      return changed(next, { baseline: c.baseline ?? p.baseline ?? null, working: true, compacting: p.queued ? c.compacting : false });
    }
    case "assistant_text": {
      if (repeatsWorkflowOutcome(c, p.text)) return c;
      const preview = c.preview && c.preview.blockType === "text" && p.block?.index === c.preview.index ? null : c.preview;
      const pictures = (p.pictures ?? []).filter((picture) => typeof picture?.source === "string" && typeof picture.path === "string");
      return changed(push(c, { kind: "assistant", id: event.id, text: p.text, pictures }), { preview });
    }
    case "reasoning": {
      const preview = c.preview && c.preview.blockType === "thinking" && p.block?.index === c.preview.index ? null : c.preview;
      // The provider's encrypted form of its reasoning is shown as nothing.
      if (p.encrypted === true) return preview === c.preview ? c : changed(c, { preview });
      return changed(push(c, { kind: "reasoning", id: event.id, text: p.text }), { preview });
    }
    case "delta":
      return applyDelta(c, p, event.seq);
    case "tool_call_started": {
      const preview = c.preview && c.preview.callId === p.callId ? null : c.preview;
      const row: Row = { kind: "tool", id: event.id, callId: p.callId, turn: c.turn, name: p.name, toolType: p.toolType, title: p.title ?? null, input: p.input, result: null };
      // A start told again while its call runs updates that call's row;
      // the same id once that call ended, or in a later turn, is a new call.
      const at = c.toolAt.get(p.callId);
      const before = at === undefined ? undefined : c.rows[at];
      if (at !== undefined && before?.kind === "tool" && before.turn === c.turn && before.result === null) return changed(c, { rows: replaceRow(c, at, { ...row, id: before.id }), preview });
      const toolAt = withKey(c.toolAt, p.callId, c.rows.length);
      return changed(push(c, row), { toolAt, preview });
    }
    case "tool_call_completed": {
      // The result ends the latest call of its id that is still running;
      // a result for no running call stands on its own.
      const at = c.toolAt.get(p.callId);
      const row = at === undefined ? undefined : c.rows[at];
      if (at === undefined || row?.kind !== "tool" || (row.result !== null && row.turn !== c.turn))
        return push(c, { kind: "tool", id: event.id, callId: p.callId, turn: c.turn, name: "tool", toolType: "other", title: null, input: null, result: p.result });
      return changed(c, { rows: replaceRow(c, at, { ...row, result: p.result }) });
    }
    case "subagent_started": {
      const row: Row = { kind: "subagent", id: event.id, agentId: p.agentId, label: p.label, description: p.description ?? null, status: null, summary: null, lastTool: null, tokens: null };
      const subagentAt = withKey(c.subagentAt, p.agentId, c.rows.length);
      return changed(push(c, row), { subagentAt });
    }
    case "subagent_progress":
    case "subagent_completed": {
      const at = c.subagentAt.get(p.agentId);
      if (at === undefined) return c;
      const row = c.rows[at];
      if (row.kind !== "subagent") return c;
      // Its usage so far, where the agent reports one.
      const tokens = usageTokens(p.usage) ?? row.tokens;
      const next =
        p.type === "subagent_progress"
          ? { ...row, description: p.description ?? row.description, lastTool: p.lastTool ?? row.lastTool, tokens }
          : { ...row, status: p.status, summary: p.summary ?? null, tokens };
      return changed(c, { rows: replaceRow(c, at, next) });
    }
    case "plan_updated":
      return push(c, { kind: "plan", id: event.id, steps: p.steps });
    case "next_step_offered":
      return push(c, { kind: "next", id: event.id, recap: p.recap, question: p.question ?? null, actions: p.actions });
    case "turn_started":
      return changed(c, { working: true, compacting: false, turn: c.turn + 1, turnModel: p.model ?? null, requestTokens: 0 });
    case "memory_loaded":
      return changed(c, { memory: memoryStatus(p) });
    case "model_request_started":
      return changed(c, { working: true, compacting: false, requestTokens: 0 });
    case "turn_completed":
      return changed(
        push(c, {
          kind: "turn",
          id: event.id,
          status: p.status,
          durationMs: p.durationMs ?? null,
          usage: p.usage ?? null,
          stopReason: p.stopReason ?? null,
          // A failed turn's final text is why it failed.
          cause: p.status === "error" && p.finalText && !repeatsWorkflowOutcome(c, p.finalText) ? readableFailure(p.finalText) : null,
          outcome: null,
        }),
        {
          working: false,
          compacting: false,
          preview: null,
          turn: c.turn + 1,
          usage: p.usage ?? c.usage,
          context: contextOf(p.usage) ?? c.context,
        },
      );
    case "usage_update":
      return changed(c, { usage: p, context: contextOf(p) ?? c.context, requestTokens: c.requestTokens + (usageTokens(p) ?? 0) });
    case "turn_outcome": {
      // The reading comes after the turn's end: it goes on the latest one.
      if (!isOutcomeKind(p.kind)) return c;
      let at = c.rows.length - 1;
      while (at >= 0 && c.rows[at].kind !== "turn") at--;
      const row = c.rows[at];
      if (row?.kind !== "turn" || row.outcome === p.kind) return c;
      return changed(c, { rows: replaceRow(c, at, { ...row, outcome: p.kind }) });
    }
    case "host_notice":
      return push(c, { kind: "notice", id: event.id, tone: "info", text: p.text });
    case "workflow_armed":
      return push(c, { kind: "notice", id: event.id, tone: p.armed ? "info" : "warning", text: armedText(p) });
    case "sign_in_notice": {
      const others = c.signIns.filter((banner) => banner.provider !== p.provider);
      if (p.cause === "restored") return others.length === c.signIns.length ? c : changed(c, { signIns: others });
      const text = signInText(p.label, p.cause);
      const mend = p.cause === "expired" || p.cause === "missing";
      const shown = c.signIns.find((banner) => banner.provider === p.provider);
      if (shown?.text === text) return c;
      const banner = { provider: p.provider, text, mend };
      return changed(c, { signIns: shown ? c.signIns.map((b) => (b === shown ? banner : b)) : [...c.signIns, banner] });
    }
    case "api_retry":
      return changed(c, { retry: { attempt: p.attempt, maxRetries: p.maxRetries, status: p.status ?? null, reason: p.reason ?? null } });
    case "context_compaction_started":
      return changed(c, { compacting: true });
    case "context_breakdown": {
      const { type: _, ...breakdown } = p;
      return changed(c, { breakdown });
    }
    case "context_compacted":
      return changed(push(c, { kind: "notice", id: event.id, tone: "info", text: "The context was compacted." }), { compacting: false, breakdown: null });
    case "context_compaction_failed":
      return changed(push(c, { kind: "notice", id: event.id, tone: "warning", text: "Compacting the context failed." }), { compacting: false });
    case "context_window_started":
      return changed(c, {
        compacting: false,
        breakdown: c.breakdown && c.breakdown.windowId !== p.windowId ? null : c.breakdown,
        context: p.maxTokens && p.postTokens !== undefined && p.postTokens !== null ? { used: p.postTokens, max: p.maxTokens } : c.context,
      });
    case "error":
      return changed(push(c, { kind: "notice", id: event.id, tone: "error", text: readableFailure(p.message) }), {
        working: p.fatal ? false : c.working,
        compacting: p.fatal ? false : c.compacting,
        preview: p.fatal ? null : c.preview,
      });
    case "permission_requested":
      if (c.permissions.some((card) => card.requestId === p.requestId)) return c;
      return changed(c, {
        permissions: [
          ...c.permissions,
          {
            requestId: p.requestId,
            toolName: p.toolName,
            displayName: p.displayName ?? null,
            title: p.title ?? null,
            description: p.description ?? null,
            input: p.input,
            blockedPath: p.blockedPath ?? null,
            reason: p.decisionReason ?? null,
            options: p.options,
          },
        ],
      });
    case "questions_asked":
      if (c.questions.some((card) => card.requestId === p.requestId)) return c;
      return changed(c, { questions: [...c.questions, { requestId: p.requestId, questions: p.questions }] });
    case "permission_decided": {
      // The option chosen on the card tells whether a standing rule came of it.
      const option = c.permissions.find((card) => card.requestId === p.requestId)?.options.find((o) => o.label === p.label);
      const rule = option?.kind === "session_rule" ? "session" : option?.kind === "always_rule" || option?.kind === "always_directory" ? "project" : null;
      const next = push(c, { kind: "decided", id: event.id, behavior: p.behavior, label: p.label, automatic: p.automatic === true, rule });
      return changed(next, {
        permissions: c.permissions.filter((card) => card.requestId !== p.requestId),
        questions: c.questions.filter((card) => card.requestId !== p.requestId),
      });
    }
    // The job and named-subagent lists are folded from their snapshots: a
    // reset stops the running jobs and empties the subagents; an entry
    // replaces its row.
    case "background_job": {
      if (p.kind === "reset") return changed(c, { jobs: c.jobs.map((j) => (j.state === "running" ? { ...j, state: "stopped" } : j)) });
      if (p.kind !== "entry" || !p.callId) return c;
      const job: BackgroundJob = { id: p.id ?? p.callId, callId: p.callId, tool: p.tool ?? null, state: p.state ?? null, tail: p.tail ?? null };
      const at = c.jobs.findIndex((j) => j.callId === p.callId);
      return changed(c, { jobs: at < 0 ? [...c.jobs, job] : c.jobs.map((j, i) => (i === at ? job : j)) });
    }
    case "subagent_registry": {
      if (p.kind === "reset") return changed(c, { subagents: [] });
      if (p.kind !== "entry" || !p.handle || !p.name || !p.state) return c;
      const before = c.subagents.find((a) => a.handle === p.handle);
      const row: NamedSubagent = {
        handle: p.handle,
        name: p.name,
        state: p.state,
        activity: p.activity ?? null,
        lastText: p.lastText ?? before?.lastText ?? null,
        error: p.error ?? null,
        tokens: p.totalTokens ?? before?.tokens ?? null,
      };
      return changed(c, { subagents: before ? c.subagents.map((a) => (a === before ? row : a)) : [...c.subagents, row] });
    }
    default:
      return c;
  }
}

function memoryStatus(p: Extract<AgentEvent["payload"], { type: "memory_loaded" }>): MemoryStatus {
  if (!p.hosted) return { state: "local" };
  if (!p.available) return { state: "missed", reason: p.missed ?? null };
  const scopes = p.scopes.map((s) => ({ scope: s.scope, revision: s.revision ?? null, initialized: s.initialized === true, truncated: s.truncated === true }));
  // No wait means the launch reused memory read for an earlier start.
  return { state: "loaded", scopes, reused: p.waitedMs === null || p.waitedMs === undefined };
}

// A workflow skill the agent read: whether it applies to the session's model.
function armedText(p: Extract<AgentEvent["payload"], { type: "workflow_armed" }>): string {
  const model = p.sessionModel ? `the session's model ${p.sessionModel}` : "the session's model, which is not known here";
  if (p.armed) return `Workflow “${p.workflow}” armed: ${model} is its root model.`;
  if (!p.rootModel) return `Workflow “${p.workflow}” not armed: no workflow of that name is known (${model}).`;
  return `Workflow “${p.workflow}” not armed: its root runs on ${p.rootModel}, not on ${model}.`;
}

// A retry notice: attempt and maximum, then the failed attempt's status and why.
export function retryText(retry: Retry): string {
  const why = [retry.status !== null ? String(retry.status) : null, retry.reason ? readableFailure(retry.reason) : null].filter(Boolean).join(" ");
  return `Retrying the model request (${retry.attempt} of ${retry.maxRetries})${why ? `: ${why}` : "."}`;
}

function applyDelta(c: Conversation, p: Extract<AgentEvent["payload"], { type: "delta" }>, seq: number): Conversation {
  if (c.preview && seq <= c.preview.seq) return c;
  switch (p.delta) {
    case "block_start": {
      const type = p.blockType.type;
      return changed(c, {
        working: true,
        preview: {
          index: p.block.index,
          messageId: p.block.messageId,
          blockType: type,
          callId: p.blockType.type === "tool_use" ? p.blockType.id : null,
          toolName: p.blockType.type === "tool_use" ? p.blockType.name : null,
          text: "",
          seq,
        },
      });
    }
    case "text_delta":
    case "input_delta": {
      if (!c.preview || c.preview.index !== p.block.index) return c;
      const piece = p.delta === "text_delta" ? p.text : p.partialJson;
      return changed(c, { preview: { ...c.preview, text: c.preview.text + piece, seq } });
    }
    case "block_stop":
      return c.preview ? changed(c, { preview: null }) : c;
    default:
      return c;
  }
}

// The prompt as the user sent it, shown until the agent's own record of it
// comes; dropped again when the send failed or was queued.
export function withPendingPrompt(c: Conversation, text: string, attached: string[]): Conversation {
  return push(c, { kind: "user", id: `pending:${c.rows.length}:${text.length}`, text, queued: false, pictures: [], files: attached, pending: true });
}

export function withoutPendingPrompt(c: Conversation, text: string): Conversation {
  const at = c.rows.findIndex((r) => r.kind === "user" && r.pending === true && r.text === text);
  if (at < 0) return c;
  const shift = (map: Map<string, number>) => new Map([...map].map(([key, index]) => [key, index > at ? index - 1 : index]));
  return { ...c, rows: c.rows.filter((_, i) => i !== at), toolAt: shift(c.toolAt), subagentAt: shift(c.subagentAt) };
}

export function conversationOf(events: AgentEvent[]): Conversation {
  let c = emptyConversation();
  inPlace = true;
  try {
    for (const event of events) c = applyEvent(c, event);
  } finally {
    inPlace = false;
  }
  return { ...c, rows: c.rows.slice() };
}

// What a tool call did, in one line, for its row and the saved transcript.
export function field(input: unknown, ...names: string[]): string | null {
  if (!input || typeof input !== "object") return null;
  for (const name of names) {
    const value = (input as Record<string, unknown>)[name];
    if (typeof value === "string") return value;
  }
  return null;
}

// The command, the path or the query; the agent's own title when it gave one.
export function toolSummary(row: Extract<Row, { kind: "tool" }>): string {
  if (row.title) return row.title;
  const input = row.input;
  return field(input, "command", "cmd") ?? field(input, "path", "file_path", "filePath") ?? field(input, "pattern", "query", "url") ?? "";
}

// A prompt longer than this is drawn cut short, with a way to show all of it.
const kPromptFoldLines = 16;
const kPromptFoldChars = 1600;
const kPromptShownLines = 10;
const kPromptShownChars = 1000;

// The head of a long prompt and how many lines the whole has; null when the
// prompt is drawn whole.
// A prompt's text in pieces: plain text, and the "@path" mentions of files
// in `cwd`, each with its path there. A mention ends at white space; the
// punctuation that closes a sentence is not part of it. A path that leads
// out of `cwd` stays text.
export type PromptPiece = { text: string } | { text: string; path: string };

export function promptPieces(text: string, cwd: string | null): PromptPiece[] {
  const pieces: PromptPiece[] = [];
  let plain = 0;
  for (const match of text.matchAll(/(^|\s)@(\S+)/g)) {
    const word = match[2].replace(/[.,;:!?)\]}'"»”’]+$/, "");
    const path = cwd ? mentionedPath(cwd, word) : null;
    if (!path) continue;
    const start = (match.index ?? 0) + match[1].length;
    if (start > plain) pieces.push({ text: text.slice(plain, start) });
    pieces.push({ text: `@${word}`, path });
    plain = start + 1 + word.length;
  }
  if (plain < text.length) pieces.push({ text: text.slice(plain) });
  return pieces;
}

function mentionedPath(cwd: string, word: string): string | null {
  const root = cwd.replace(/\/+$/, "");
  let path = word;
  if (path.startsWith("/")) {
    if (!path.startsWith(`${root}/`)) return null;
    path = path.slice(root.length + 1);
  }
  const parts: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") return null;
    parts.push(part);
  }
  return parts.length > 0 ? parts.join("/") : null;
}

export function promptFold(text: string): { head: string; lines: number } | null {
  const lines = text.split("\n");
  if (lines.length <= kPromptFoldLines && text.length <= kPromptFoldChars) return null;
  let head = lines.slice(0, kPromptShownLines).join("\n");
  if (head.length > kPromptShownChars) {
    const space = head.lastIndexOf(" ", kPromptShownChars);
    head = head.slice(0, space > kPromptShownChars * 0.8 ? space : kPromptShownChars);
  }
  return { head: head.trimEnd(), lines: lines.length };
}

// A tool call that never ran: Quorvel's permission layer refused it, or the
// user did not allow it. `workflow` names the workflow the session roots
// when that is why.
export interface Refusal {
  by: "quorvel" | "user";
  sentence: string;
  workflow: string | null;
}

const kRootRefusal = /^quorvel blocked \S+: this session roots the (.+?), so the root does not edit files or run commands itself/;
const kQuorvelRefusal = /^(?:Blocked: )?quorvel (?:blocked \S+|refused this call): ([\s\S]+)$/;

export function refusalOf(result: ToolResult | null): Refusal | null {
  if (!result?.isError) return null;
  const text = result.text.trim();
  const root = kRootRefusal.exec(text);
  if (root)
    return {
      by: "quorvel",
      workflow: root[1],
      sentence: `this session roots “${root[1]}”, whose root hands every change to a workflow run instead of editing files or running commands itself.`,
    };
  const quorvel = kQuorvelRefusal.exec(text);
  if (quorvel) return { by: "quorvel", workflow: null, sentence: quorvel[1] };
  if (text === "Tool execution was blocked" || text.startsWith("Sandbox refused ")) return { by: "quorvel", workflow: null, sentence: text };
  const said = /^The user did not allow \S+\.(?: They said: ([\s\S]+))?$/.exec(text);
  if (said) return { by: "user", workflow: null, sentence: said[1] ? `you did not allow it, and said: ${said[1]}` : "you did not allow it." };
  if (/^The user dismissed the request to run /.test(text)) return { by: "user", workflow: null, sentence: "you dismissed the request." };
  return null;
}

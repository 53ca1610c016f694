// Sessions: the index rows for the sidebar (kept current by "session_status"
// and "session_title"), the open session with its conversation, and the
// draft of a new one. Live events are gathered and applied once per frame,
// so a reply of thousands of deltas costs one render a frame.
import {
  context as contextCommands,
  memory as memoryCommands,
  sessions as sessionCommands,
  type AgentEvent,
  type Effort,
  type PermissionMode,
  type QueuedSend,
  type SessionItem,
  type WorktreeCleanupOutcome,
} from "../../client/commands";
import { events, type AgentLinkStateEvent, type SessionStatusEvent } from "../../client/events";
import { CommandError, errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";
import { readLocal, writeLocal } from "../../app/storage";
import { say } from "../../app/status";
import { sessionSandboxActions } from "../sandbox/session_sandbox";
import { applyEvent, conversationOf, emptyConversation, readableFailure, withoutPendingPrompt, withPendingPrompt, type Conversation, type Row } from "./conversation";
import { transcriptMarkdown } from "./transcript";
import { listenForActivations, notifySession, revealProjectOf } from "./notifications";
import { EarlyTitles } from "./early_titles";
import { checkoutTouched } from "../git/touched";

const kCleanupSentences: Record<WorktreeCleanupOutcome, string> = {
  removed: "Moved the session's worktree to the Trash.",
  alreadyGone: "The session's worktree was already gone.",
  skippedDirty: "The worktree has uncommitted changes or commits no other branch holds, or could not be read, so it stays.",
  skippedLocked: "The worktree is locked by another process, or could not be removed, so it stays.",
  skippedLive: "An agent works in the worktree, so it stays.",
  skippedUnmanaged: "Quorvel did not make this worktree, so it stays.",
};

export interface Draft {
  // The id the first send opens the session under, so that its agent can
  // be prepared while the prompt is written.
  sessionId: string;
  projectPath: string;
  useWorktree: boolean;
  // Runs in its own sandbox: a private copy of the project, never a worktree.
  sandbox?: boolean;
}

export interface ComposerChoice {
  model: string;
  effort: Effort | null;
  permissionMode: PermissionMode;
  fast: boolean;
}

interface SessionsState {
  loaded: boolean;
  loadError: string | null;
  items: SessionItem[];
  archived: SessionItem[] | null;
  // Sessions with an open permission card or question.
  waiting: Set<string>;
  // The agent link of each cloud session that has reported one.
  links: Record<string, AgentLinkStateEvent>;
  openId: string | null;
  draft: Draft | null;
}

interface OpenState {
  sessionId: string | null;
  loading: boolean;
  error: string | null;
  // The conversation could not be read: the error, for a report. The
  // session stays open, its composer with it.
  readError: string | null;
  conversation: Conversation;
  // While the history is read: the rows of its newest part, drawn until
  // the whole conversation is there.
  glimpse: Row[] | null;
  queued: QueuedSend[];
  sending: boolean;
  // Counts the user's own prompts sent here, each of which brings the
  // conversation to its end.
  prompted: number;
  sendError: string | null;
  choice: ComposerChoice | null;
}

export const sessionsStore = createStore<SessionsState>({
  loaded: false,
  loadError: null,
  items: [],
  archived: null,
  waiting: new Set(),
  links: {},
  openId: null,
  draft: null,
});

export const openStore = createStore<OpenState>({
  sessionId: null,
  loading: false,
  error: null,
  readError: null,
  conversation: emptyConversation(),
  glimpse: null,
  queued: [],
  sending: false,
  prompted: 0,
  sendError: null,
  choice: null,
});

export function sessionsOf(state: SessionsState, projectPath: string | null): SessionItem[] {
  return state.items
    .filter((s) => s.projectPath === projectPath)
    .sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.modified.localeCompare(a.modified));
}

export function findSession(state: SessionsState, id: string | null): SessionItem | undefined {
  if (!id) return undefined;
  return state.items.find((s) => s.sessionId === id) ?? state.archived?.find((s) => s.sessionId === id);
}

// "finished": the agent ended a turn the user has not looked at yet.
export type Activity = "running" | "waiting" | "finished" | "idle" | "failed";

export function activityOf(state: SessionsState, item: SessionItem): Activity {
  if (state.waiting.has(item.sessionId)) return "waiting";
  if (item.status === "in_progress") return "running";
  if (item.status === "failed") return "failed";
  if (item.status === "completed") return "finished";
  return "idle";
}

// The open session's finished turn is seen once the page shows it.
function markSeen(sessionId: string) {
  if (document.visibilityState !== "visible") return;
  sessionCommands.markIdle(sessionId).then(
    (status) => {
      if (status === "idle") changeItem(sessionId, (item) => (item.status === "completed" ? { ...item, status: "idle" } : item));
    },
    (error) => say(errorSentence(error), "error"),
  );
}

// A version-4 identifier from the page's random source (randomUUID needs a
// secure context, which the application's own scheme may not be).
export function newSessionId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// Only the list reads a row's first prompt: a row from another command
// keeps the one shown.
function withPrompt(next: SessionItem, before: SessionItem | undefined): SessionItem {
  return next.firstPrompt === undefined && before?.firstPrompt !== undefined ? { ...next, firstPrompt: before.firstPrompt } : next;
}

// The first prompt as the list shows it, for a session the list has not read yet.
export function promptPreview(prompt: string): string | null {
  const line = prompt.trim().replace(/\s+/g, " ");
  if (!line) return null;
  const chars = [...line];
  return chars.length <= 140 ? line : `${chars.slice(0, 139).join("").trimEnd()}…`;
}

function updateItem(id: string, change: RowChange) {
  sessionsStore.set((s) => ({
    items: s.items.map((item) => (item.sessionId === id ? withPrompt(change(item), item) : item)),
    archived: s.archived?.map((item) => (item.sessionId === id ? withPrompt(change(item), item) : item)) ?? null,
  }));
}

type RowChange = (item: SessionItem) => SessionItem;

// Rows answered by a command may be older than the live news of them that
// came while it was on its way (events and answers travel apart). What each
// read under way missed is kept here and laid over its rows when they land.
// Each change of a row is news, so news older than a read is soon followed
// by what is newer.
const readsUnderWay = new Set<Map<string, RowChange[]>>();

// Bounds what a read that never lands keeps: a row's news sets its fields
// again, so the oldest changes are the first to go.
const kMissedChangesLimit = 64;

// A change of a row that live news (or a command's answer) brought.
function changeItem(id: string, change: RowChange) {
  updateItem(id, change);
  for (const missed of readsUnderWay) {
    const changes = missed.get(id) ?? [];
    if (changes.length >= kMissedChangesLimit) changes.shift();
    changes.push(change);
    missed.set(id, changes);
  }
}

// Watches the news of rows from the start of a read until `done`: `over`
// lays what came meanwhile over a row the read answered.
function watchNews() {
  const missed = new Map<string, RowChange[]>();
  readsUnderWay.add(missed);
  return {
    over<R extends SessionItem>(row: R): R {
      let item: SessionItem = row;
      for (const change of missed.get(row.sessionId) ?? []) item = withPrompt(change(item), item);
      return item as R;
    },
    done: () => void readsUnderWay.delete(missed),
  };
}

// Takes the row a command answered, with the news of its time.
async function takeAnswer(read: () => Promise<SessionItem | null>) {
  const news = watchNews();
  try {
    const row = await read();
    if (row) takeItem(news.over(row));
  } finally {
    news.done();
  }
}

const earlyTitles = new EarlyTitles();

function titleSession(id: string, title: string) {
  changeItem(id, (item) => ({ ...item, title }));
  earlyTitles.note(id, title);
}

function takeItem(given: SessionItem) {
  sessionsStore.set((s) => {
    const before = s.items.find((i) => i.sessionId === given.sessionId) ?? s.archived?.find((i) => i.sessionId === given.sessionId);
    const item = withPrompt(earlyTitles.apply(given), before);
    const items = s.items.filter((i) => i.sessionId !== item.sessionId);
    const archived = s.archived?.filter((i) => i.sessionId !== item.sessionId) ?? null;
    if (item.archived) return { items, archived: archived ? [...archived, item] : null };
    return { items: [...items, item], archived };
  });
}

// The conversations of a few sessions left a moment ago, so that going back
// to one shows it at once instead of reading its whole log again. Only a
// session at rest is kept, and any news of it (an event, a status, a change
// of its modified time, a lost connection) drops it.
const kKeptConversations = 4;
const kept = new Map<string, { conversation: Conversation; modified: string }>();

// The session whose conversation could not be drawn from what was read: it
// is never kept, so going back to it reads it from the core again.
let undrawable: string | null = null;

function keepConversation(open: OpenState) {
  const item = open.sessionId ? findSession(sessionsStore.get(), open.sessionId) : undefined;
  const c = open.conversation;
  if (!item || open.loading || open.error || open.readError || item.status === "in_progress" || item.sessionId === undrawable) return;
  if (c.preview || c.permissions.length > 0 || c.questions.length > 0 || c.rows.some((r) => r.kind === "user" && r.pending)) return;
  kept.delete(item.sessionId);
  kept.set(item.sessionId, { conversation: c, modified: item.modified });
  for (const oldest of kept.keys()) {
    if (kept.size <= kKeptConversations) break;
    kept.delete(oldest);
  }
}

function keptConversation(sessionId: string): Conversation | null {
  const entry = kept.get(sessionId);
  kept.delete(sessionId);
  const item = findSession(sessionsStore.get(), sessionId);
  return entry && item && item.modified === entry.modified && item.status !== "in_progress" ? entry.conversation : null;
}

// A failed read, for a report: the sentence, and where a fault of the page
// raised it.
function errorReport(error: unknown): string {
  const sentence = errorSentence(error);
  const stack = error instanceof Error && !(error instanceof CommandError) ? (error.stack ?? "") : "";
  return stack.includes(sentence) ? stack : [sentence, stack].filter(Boolean).join("\n\n");
}

// The open dialogs of every session, by request id: a card is live only, so
// one that came while its session was in the background is shown from here
// when the session is opened. A session waits while it has any.
const openRequests = new Map<string, Map<string, AgentEvent>>();

function noteRequest(event: AgentEvent) {
  const type = event.payload.type;
  if (type === "permission_requested" || type === "questions_asked") {
    const open = openRequests.get(event.sessionId) ?? new Map<string, AgentEvent>();
    open.set(event.payload.requestId, event);
    openRequests.set(event.sessionId, open);
  } else if (type === "permission_decided") settleRequest(event.sessionId, event.payload.requestId);
}

// While the open dialogs are listed: the requests settled meanwhile.
let settledWhileListing: Set<string> | null = null;

function settleRequest(sessionId: string, requestId: string) {
  settledWhileListing?.add(requestId);
  const open = openRequests.get(sessionId);
  if (!open) return;
  open.delete(requestId);
  if (open.size === 0) openRequests.delete(sessionId);
}

// The session's open dialogs laid over a conversation read from its log.
function withOpenRequests(c: Conversation, sessionId: string): Conversation {
  const lastSeq = c.lastSeq;
  for (const event of openRequests.get(sessionId)?.values() ?? []) c = applyEvent(c, event);
  return c.lastSeq === lastSeq ? c : { ...c, lastSeq };
}

// The dialogs the core holds open, which a page loaded after they were
// shown never heard of: kept as if they had come live, and laid over the
// open conversation.
async function restoreOpenRequests() {
  const settled = new Set<string>();
  settledWhileListing = settled;
  let listed: AgentEvent[];
  try {
    listed = await sessionCommands.openDialogs();
  } catch (error) {
    say(errorSentence(error), "error");
    return;
  } finally {
    if (settledWhileListing === settled) settledWhileListing = null;
  }
  const shown = listed.filter((event) => "requestId" in event.payload && !settled.has(event.payload.requestId));
  for (const event of shown) noteRequest(event);
  const open = openStore.get();
  if (open.sessionId && !open.loading && shown.some((event) => event.sessionId === open.sessionId)) {
    const conversation = withOpenRequests(open.conversation, open.sessionId);
    if (conversation !== open.conversation) openStore.set({ conversation });
  }
  syncWaiting();
}

function syncWaiting() {
  const before = sessionsStore.get().waiting;
  if (before.size === openRequests.size && [...openRequests.keys()].every((id) => before.has(id))) return;
  sessionsStore.set({ waiting: new Set(openRequests.keys()) });
}

// Live events wait here for the next frame.
let pending: AgentEvent[] = [];
let frame = 0;

// While the open session's history is read again after a lost connection:
// its live events that come meanwhile, to lay over what the read returns.
// Bounded: past the limit the read is given up and the conversation stays
// as the live events built it.
const kRereadTailLimit = 20000;
let reread: { sessionId: string; tail: AgentEvent[] } | null = null;

function flush() {
  frame = 0;
  const batch = pending;
  pending = [];
  const open = openStore.get();
  let conversation = open.conversation;
  for (const event of batch) {
    const type = event.payload.type;
    if (type === "permission_requested" || type === "questions_asked")
      notifySession(event.sessionId, "asking", findSession(sessionsStore.get(), event.sessionId));
    noteRequest(event);
    kept.delete(event.sessionId);
    if (event.sessionId !== open.sessionId) continue;
    if (reread?.sessionId === event.sessionId) {
      if (reread.tail.length < kRereadTailLimit) reread.tail.push(event);
      else reread = null;
    }
    if (open.loading) continue;
    // Stored events already read with the history are not applied twice.
    if (event.seq <= conversation.readSeq && isStored(type)) continue;
    conversation = applyEvent(conversation, event);
    // The session on screen also says its own agent's failure on the status line.
    if (event.payload.type === "error" && !event.subagent) say(readableFailure(event.payload.message), "error");
  }
  if (conversation !== open.conversation) openStore.set({ conversation });
  syncWaiting();
}

// The conversation of a stored history, which knows the newest seq it read.
function historyOf(events: AgentEvent[]): Conversation {
  const c = conversationOf(events);
  return { ...c, readSeq: c.lastSeq };
}

// A dialog's decision is stored (the transcript keeps it); its card is not.
const kLiveOnly = new Set(["delta", "usage_update", "context_breakdown", "permission_requested", "questions_asked", "model_request_started"]);
function isStored(type: string) {
  return !kLiveOnly.has(type);
}

// An agent's finished tool call or turn may have changed its checkout; a
// sandboxed agent works in its sandbox, not in the folder here.
function touchedBy(event: AgentEvent) {
  const type = event.payload.type;
  if (type !== "tool_call_completed" && type !== "turn_completed") return;
  const item = findSession(sessionsStore.get(), event.sessionId);
  if (item?.cwd && item.harness !== "pi_sandbox") checkoutTouched(item.cwd);
}

// A failed session, or a turn that ended in an error the user did not ask
// for, needs the user; a turn they stopped does not.
function needsAttention(event: SessionStatusEvent): boolean {
  return event.status === "failed" || (event.stop?.status === "error" && event.stop.stopReason !== "aborted");
}

// Resolves once the core sends this page the sessions' news: a read made
// after it misses none of what comes after it.
let listening: Promise<unknown> | null = null;

function listen(): Promise<unknown> {
  if (!listening) listening = Promise.all(subscribe()).catch(() => {});
  return listening;
}

function subscribe(): Promise<unknown>[] {
  listenForActivations((sessionId) => {
    revealProjectOf(findSession(sessionsStore.get(), sessionId));
    void sessionActions.open(sessionId);
  });
  // A turn that finished while the page was hidden is seen when it shows.
  document.addEventListener("visibilitychange", () => {
    const id = openStore.get().sessionId;
    if (id && findSession(sessionsStore.get(), id)?.status === "completed") markSeen(id);
  });
  return [
    events.agentEvent((event) => {
      touchedBy(event);
      pending.push(event);
      if (!frame) frame = requestAnimationFrame(flush);
    }),
    events.sessionStatus((event) => {
      kept.delete(event.sessionId);
      const before = findSession(sessionsStore.get(), event.sessionId);
      if (before?.status === "in_progress" && (event.status === "completed" || event.status === "failed"))
        notifySession(event.sessionId, needsAttention(event) ? "attention" : "completed", before);
      changeItem(event.sessionId, (item) => ({
        ...item,
        status: event.status,
        modified: event.modified ?? item.modified,
        stop: event.stop ?? undefined,
      }));
      if (!sessionsStore.get().items.some((i) => i.sessionId === event.sessionId)) void sessionActions.load();
      if (event.status === "completed" && event.sessionId === openStore.get().sessionId) markSeen(event.sessionId);
      if (event.status !== "in_progress" && event.sessionId === openStore.get().sessionId) {
        const open = openStore.get();
        if (open.conversation.working) openStore.set({ conversation: { ...open.conversation, working: false, preview: null } });
      }
    }),
    events.queuedSettled((event) => {
      if (event.sessionId === openStore.get().sessionId)
        openStore.set((s) => ({ queued: s.queued.filter((q) => q.id !== event.id) }));
    }),
    events.sessionTitle((event) => titleSession(event.sessionId, event.title)),
    events.agentLinkState((event) => sessionsStore.set((s) => ({ links: { ...s.links, [event.sessionId]: event } }))),
    events.reconnected(() => void sessionActions.catchUp()),
  ];
}

// The follow-ups just listed, then those queued while the list was read
// (from the reply to a send).
function withListed<T extends { id: string }>(shown: T[], listed: T[]): T[] {
  return [...listed, ...shown.filter((q) => !listed.some((r) => r.id === q.id))];
}

export const sessionActions = {
  async load() {
    await listen();
    void restoreOpenRequests();
    const news = watchNews();
    try {
      const listed = await sessionCommands.list(false);
      sessionsStore.set({ loaded: true, loadError: null, items: listed.map(news.over) });
    } catch (error) {
      sessionsStore.set({ loaded: true, loadError: errorSentence(error) });
    } finally {
      news.done();
    }
  },

  async loadArchived() {
    try {
      sessionsStore.set({ archived: await sessionCommands.list(true) });
    } catch (error) {
      say(errorSentence(error), "error");
    }
  },

  // `afresh` reads the open session again from the core, whatever is shown.
  async open(sessionId: string | null, afresh = false) {
    const subscribed = listen();
    const leaving = openStore.get();
    // A conversation that could not be read or drawn is read again.
    const shown = leaving.sessionId === sessionId && !leaving.error && !leaving.readError && sessionId !== undrawable && !afresh;
    if (!shown && leaving.sessionId !== sessionId) keepConversation(leaving);
    const again = !shown && sessionId && !afresh ? keptConversation(sessionId) : null;
    // The history is asked for before the page draws the change: the core
    // reads it meanwhile, and its newest part first, which is drawn while
    // the whole comes.
    const glimpsed = !shown && sessionId && !again ? sessionCommands.tail(sessionId).catch(() => null) : null;
    // The whole history, read once the page hears the session's news, with
    // the row read with it laid under the news of its time.
    const reading =
      !shown && sessionId && !again ? subscribed.then(() => Promise.all([sessionCommands.get(sessionId), sessionCommands.listQueued(sessionId)])) : null;
    const news = reading ? watchNews() : null;
    sessionsStore.set({ openId: sessionId, draft: null });
    if (sessionId) writeLocal("session", sessionId);
    if (shown) return;
    openStore.set({ sessionId, loading: sessionId !== null && !again, error: null, readError: null, conversation: again ?? emptyConversation(), glimpse: null, queued: [], sendError: null, sending: false });
    if (!sessionId) return;
    if (!reading) {
      if (findSession(sessionsStore.get(), sessionId)?.status === "completed") markSeen(sessionId);
      try {
        const queued = await sessionCommands.listQueued(sessionId);
        if (openStore.get().sessionId === sessionId) openStore.set((s) => ({ queued: withListed(s.queued, queued) }));
      } catch (error) {
        if (openStore.get().sessionId === sessionId) say(errorSentence(error), "error");
      }
      return;
    }
    // Live events that come while the history is read are laid over it.
    const mine = { sessionId, tail: [] as AgentEvent[] };
    reread = mine;
    void glimpsed?.then((tail) => {
      const open = openStore.get();
      if (!tail || reread !== mine || open.sessionId !== sessionId || !open.loading) return;
      // A part that cannot be drawn is left to the whole history.
      try {
        openStore.set({ glimpse: conversationOf(tail.events).rows });
      } catch {
        // The whole read says what is wrong.
      }
    });
    try {
      const [found, queued] = await reading;
      if (openStore.get().sessionId !== sessionId) return;
      if (!found) {
        openStore.set({ loading: false, glimpse: null, error: "This session no longer exists." });
        return;
      }
      const { events: stored, ...read } = found;
      const item = news!.over(read);
      let conversation = historyOf(stored);
      if (undrawable === sessionId) undrawable = null;
      if (item.status === "in_progress") {
        // What the agent has streamed of its current block is in no log;
        // without it the page shows the turn working until the block ends.
        const preview = await sessionCommands.streamPreview(sessionId).catch(() => null);
        if (openStore.get().sessionId !== sessionId) return;
        conversation = { ...conversation, working: true, preview: conversation.preview ?? preview };
      } else if (conversation.working) {
        // A turn its log leaves open (the application stopped during it) is
        // over: no agent works on it now.
        conversation = { ...conversation, working: false };
      }
      if (reread === mine)
        for (const event of mine.tail)
          if (!(event.seq <= conversation.readSeq && isStored(event.payload.type))) conversation = applyEvent(conversation, event);
      conversation = withOpenRequests(conversation, sessionId);
      openStore.set((s) => ({ loading: false, glimpse: null, conversation, queued: withListed(s.queued, queued) }));
      seedBreakdown(sessionId);
      updateItem(sessionId, () => news!.over(read));
      if (item.status === "completed") markSeen(sessionId);
    } catch (error) {
      if (openStore.get().sessionId === sessionId) openStore.set({ loading: false, glimpse: null, readError: errorReport(error) });
    } finally {
      news?.done();
      if (reread === mine) reread = null;
    }
  },

  lastOpened: () => readLocal("session"),

  // The open conversation failed to draw: nothing of what it was drawn from
  // is kept for going back to it.
  conversationFailed(sessionId: string) {
    kept.delete(sessionId);
    undrawable = sessionId;
  },

  // Try again after a conversation failed to be read or drawn: its data is read anew.
  readAgain(sessionId: string) {
    if (openStore.get().sessionId === sessionId) void sessionActions.open(sessionId, true);
  },

  // The connection was lost and is back: what came meanwhile never arrived,
  // so the list and the open session are read again from their logs. The
  // open conversation is rebuilt from its history, keeping the cards that
  // wait for the user, with the live events of the read's time laid over it.
  async catchUp() {
    kept.clear();
    await sessionActions.load();
    // Decisions may have been missed meanwhile: only a running session can still be asking.
    for (const id of [...openRequests.keys()]) if (findSession(sessionsStore.get(), id)?.status !== "in_progress") openRequests.delete(id);
    syncWaiting();
    const { sessionId, loading } = openStore.get();
    if (!sessionId || loading) return;
    const mine = { sessionId, tail: [] as AgentEvent[] };
    reread = mine;
    const news = watchNews();
    try {
      const found = await sessionCommands.get(sessionId);
      if (reread !== mine || openStore.get().sessionId !== sessionId) return;
      if (!found) {
        openStore.set({ error: "This session no longer exists." });
        return;
      }
      const { events: stored, ...item } = found;
      const live = openStore.get().conversation;
      const { status } = news.over(item);
      const working = status === "in_progress";
      const read = historyOf(stored);
      let conversation: Conversation = {
        ...read,
        usage: read.usage ?? live.usage,
        context: read.context ?? live.context,
        breakdown: live.breakdown,
        preview: working ? live.preview : null,
        working,
      };
      for (const event of mine.tail)
        if (!(event.seq <= conversation.readSeq && isStored(event.payload.type))) conversation = applyEvent(conversation, event);
      conversation = withOpenRequests(conversation, sessionId);
      openStore.set({ conversation, readError: null });
      updateItem(sessionId, () => news.over(item));
      if (status === "completed") markSeen(sessionId);
    } catch (error) {
      say(errorSentence(error), "error");
    } finally {
      news.done();
      if (reread === mine) reread = null;
    }
  },

  startDraft(projectPath: string) {
    const sessionId = newSessionId();
    sessionsStore.set({ openId: null, draft: { sessionId, projectPath, useWorktree: false } });
    // A project that can run a cloud sandbox starts in one when the settings say so.
    void sessionSandboxActions.open(null);
    void sessionSandboxActions.checkNeeds(projectPath).then((startIn) => {
      if (startIn)
        sessionsStore.set((s) => (s.draft?.sessionId === sessionId && s.draft.sandbox === undefined && !s.draft.useWorktree ? { draft: { ...s.draft, sandbox: true } } : {}));
    });
    // The new session then starts from a fresh memory snapshot; a failure only costs that.
    memoryCommands.prefetch(projectPath).catch(() => {});
    openStore.set({ sessionId: null, loading: false, glimpse: null, error: null, readError: null, conversation: emptyConversation(), queued: [], sendError: null, sending: false });
  },

  setDraftWorktree(useWorktree: boolean) {
    sessionsStore.set((s) => ({ draft: s.draft ? { ...s.draft, useWorktree, sandbox: useWorktree ? false : s.draft.sandbox } : null }));
  },

  setDraftSandbox(sandbox: boolean) {
    sessionsStore.set((s) => ({ draft: s.draft ? { ...s.draft, sandbox, useWorktree: sandbox ? false : s.draft.useWorktree } : null }));
    const project = sessionsStore.get().draft?.projectPath;
    if (sandbox && project) void sessionSandboxActions.checkNeeds(project);
  },

  // Sends the prompt to the open session, or opens a new one from the
  // draft. Resolves true when the prompt was taken.
  async send(prompt: string, choice: ComposerChoice, attachmentPaths: string[] = []): Promise<boolean> {
    const { draft } = sessionsStore.get();
    const open = openStore.get();
    const item = findSession(sessionsStore.get(), open.sessionId);
    if (!draft && !item) return false;
    const sessionId = draft ? draft.sessionId : item!.sessionId;
    // A new session's live events (a card, say) may come before the reply:
    // they gather in the open conversation from the start.
    if (draft) openStore.set({ sessionId, loading: false, glimpse: null, error: null, readError: null, conversation: emptyConversation(), queued: [] });
    // Its copy's preparation is announced under the new session's id.
    if (draft?.sandbox) void sessionSandboxActions.open(sessionId);
    // The prompt shows the moment it is sent, unless it will wait in the queue.
    const showsNow = draft !== null || (!openStore.get().conversation.working && item?.status !== "in_progress");
    const dropPending = () => openStore.set((s) => ({ conversation: withoutPendingPrompt(s.conversation, prompt) }));
    if (showsNow) openStore.set((s) => ({ conversation: withPendingPrompt(s.conversation, prompt, attachmentPaths) }));
    openStore.set((s) => ({ sending: true, sendError: null, prompted: s.prompted + 1 }));
    // The turn may end, and its title come, before the reply's row does.
    const news = watchNews();
    try {
      const reply = await sessionCommands.send({
        sessionId,
        prompt,
        attachmentPaths,
        // A sandboxed session runs in its isolated autonomy mode.
        harness: (draft ? draft.sandbox : item!.harness === "pi_sandbox") ? "pi_sandbox" : "pi",
        model: choice.model,
        effort: choice.effort,
        permissionMode: (draft ? draft.sandbox : item!.harness === "pi_sandbox") ? "bypassPermissions" : choice.permissionMode,
        fast: choice.fast,
        cwd: draft ? draft.projectPath : item!.projectPath,
        branch: null,
        useWorktree: draft ? draft.useWorktree && !draft.sandbox : false,
        worktreeName: null,
        isNewSession: draft !== null,
      });
      if (reply.snapshot) {
        const { events: stored, ...created } = reply.snapshot;
        takeItem(news.over({ ...created, firstPrompt: created.firstPrompt ?? promptPreview(prompt) }));
        sessionsStore.set({ draft: null, openId: created.sessionId });
        writeLocal("session", created.sessionId);
        // The live events since the send hold at least what the snapshot
        // read back; only when they missed some does the snapshot stand,
        // keeping the live-only cards, preview and usage.
        const live = openStore.get().conversation;
        const c = historyOf(stored);
        const conversation =
          live.lastSeq >= c.lastSeq
            ? live
            : { ...c, permissions: live.permissions, questions: live.questions, preview: live.preview, usage: live.usage ?? c.usage, context: live.context ?? c.context, breakdown: live.breakdown, working: created.status === "in_progress" || c.working || live.working };
        openStore.set({ sessionId: created.sessionId, loading: false, glimpse: null, conversation });
      }
      if (reply.queued) {
        dropPending();
        openStore.set((s) => ({ queued: [...s.queued, reply.queued!] }));
      }
      openStore.set({ sending: false });
      // What the prompt adds comes on top of a history that could not be read: it is read again.
      if (!draft && openStore.get().sessionId === sessionId && openStore.get().readError) void sessionActions.open(sessionId, true);
      return true;
    } catch (error) {
      const sentence = errorSentence(error);
      dropPending();
      openStore.set({ sending: false, sendError: sentence });
      // A new session whose agent could not start is listed with its error;
      // the next try opens a session of its own.
      if (draft) {
        if (draft.sandbox) sessionSandboxActions.refused(sessionId, sentence);
        sessionsStore.set((s) => ({ draft: s.draft?.sessionId === sessionId ? { ...s.draft, sessionId: newSessionId() } : s.draft }));
        void sessionActions.load();
      }
      return false;
    } finally {
      news.done();
    }
  },

  // Sends `prompt` again with the settings the composer shows; its error
  // is the composer's.
  async resend(prompt: string) {
    const { sessionId, choice } = openStore.get();
    const item = findSession(sessionsStore.get(), sessionId);
    if (!item) return;
    await sessionActions.send(prompt, choice ?? { model: item.model, effort: item.effort, permissionMode: item.permissionMode, fast: item.fast === true });
  },

  async interrupt() {
    const id = openStore.get().sessionId;
    if (!id) return;
    try {
      await sessionCommands.interrupt(id);
    } catch (error) {
      say(errorSentence(error), "error");
    }
  },

  async cancelQueued(queuedId: string) {
    const id = openStore.get().sessionId;
    if (!id) return;
    try {
      await sessionCommands.cancelQueued(id, queuedId);
      openStore.set((s) => ({ queued: s.queued.filter((q) => q.id !== queuedId) }));
    } catch (error) {
      say(errorSentence(error), "error");
    }
  },

  async sendQueuedNow(queuedId: string) {
    const id = openStore.get().sessionId;
    if (!id) return;
    try {
      await sessionCommands.sendQueuedNow(id, queuedId);
    } catch (error) {
      say(errorSentence(error), "error");
    }
  },

  async setFlags(item: SessionItem, flags: { archived?: boolean; pinned?: boolean }) {
    await takeAnswer(() => sessionCommands.setFlags(item.sessionId, flags));
  },

  async fork(item: SessionItem, worktree: boolean) {
    const { events: stored, ...row } = await sessionCommands.fork(item.sessionId, newSessionId(), worktree);
    takeItem({ ...row, firstPrompt: row.firstPrompt ?? item.firstPrompt });
    sessionsStore.set({ openId: row.sessionId, draft: null });
    writeLocal("session", row.sessionId);
    openStore.set({ sessionId: row.sessionId, loading: false, glimpse: null, error: null, readError: null, conversation: historyOf(stored), queued: [], sendError: null, sending: false });
  },

  // Takes the last prompt back. With `messageId` (the prompt the user
  // chose), the core refuses when the conversation has moved on since.
  async rewind(item: SessionItem, messageId: string | null = null) {
    const news = watchNews();
    const { events: stored, ...row } = await sessionCommands.rewind(item.sessionId, messageId).finally(news.done);
    takeItem(news.over(row));
    if (openStore.get().sessionId === item.sessionId)
      openStore.set({ conversation: historyOf(stored), readError: null, queued: [], sendError: null });
  },

  worktreeDisposition: (item: SessionItem) => sessionCommands.worktreeDisposition(item.sessionId),

  // The session goes back to the project's checkout.
  async removeWorktree(item: SessionItem) {
    await takeAnswer(() => sessionCommands.removeWorktree(item.sessionId));
  },

  async cleanUpWorktree(item: SessionItem) {
    const news = watchNews();
    const { outcome, item: row } = await sessionCommands.cleanUpWorktree(item.sessionId).finally(news.done);
    if (row) takeItem(news.over(row));
    say(kCleanupSentences[outcome], outcome === "removed" || outcome === "alreadyGone" ? "success" : "info");
  },

  // Saves the session's conversation as Markdown at `path`.
  async exportTranscript(item: SessionItem, path: string) {
    const open = openStore.get();
    let rows = open.conversation.rows;
    if (open.sessionId !== item.sessionId) {
      const found = await sessionCommands.get(item.sessionId);
      if (!found) throw new Error("This session no longer exists.");
      rows = conversationOf(found.events).rows;
    }
    await sessionCommands.exportTranscript(path, transcriptMarkdown(item.title, rows));
  },

  // Named subagents of the open session. A steer carries the settings the
  // composer shows, so that one the agent does not run under yet is refused.
  async stopSubagent(handle: string) {
    const id = openStore.get().sessionId;
    if (id) await sessionCommands.stopSubagent(id, handle);
  },

  async renameSubagent(handle: string, name: string) {
    const id = openStore.get().sessionId;
    if (id) await sessionCommands.renameSubagent(id, handle, name);
  },

  async steerSubagent(handle: string, message: string, followUp: boolean) {
    const { sessionId, choice } = openStore.get();
    const item = findSession(sessionsStore.get(), sessionId);
    if (!sessionId || !item) return;
    const shown = choice ?? { model: item.model, effort: item.effort, permissionMode: item.permissionMode, fast: item.fast === true };
    await sessionCommands.steerSubagent({ sessionId, handle, message, followUp, ...shown });
  },

  // The composer's settings for the next send, as it shows them.
  showChoice(choice: ComposerChoice | null) {
    openStore.set({ choice });
  },

  async remove(item: SessionItem) {
    await sessionCommands.remove(item.sessionId);
    kept.delete(item.sessionId);
    openRequests.delete(item.sessionId);
    syncWaiting();
    sessionsStore.set((s) => ({
      items: s.items.filter((i) => i.sessionId !== item.sessionId),
      archived: s.archived?.filter((i) => i.sessionId !== item.sessionId) ?? null,
      openId: s.openId === item.sessionId ? null : s.openId,
    }));
    if (openStore.get().sessionId === item.sessionId) openStore.set({ sessionId: null, conversation: emptyConversation() });
  },

  async toBackground(callId: string) {
    const id = openStore.get().sessionId;
    if (!id) return;
    try {
      await sessionCommands.toBackground(id, callId);
      say("The tool call goes on in the background.", "success");
    } catch (error) {
      say(errorSentence(error), "error");
    }
  },

  async stopJob(jobId: string) {
    const id = openStore.get().sessionId;
    if (!id) return;
    try {
      await sessionCommands.stopJob(id, jobId);
    } catch (error) {
      say(errorSentence(error), "error");
    }
  },

  async respondPermission(requestId: string, optionId: string, reason?: string) {
    const id = openStore.get().sessionId;
    if (!id) return;
    await sessionCommands.respondPermission(id, requestId, optionId, reason);
    dropCard(requestId);
  },

  async answerQuestions(requestId: string, answers: unknown) {
    const id = openStore.get().sessionId;
    if (!id) return;
    await sessionCommands.answerQuestions(id, requestId, answers);
    dropCard(requestId);
  },
};

// The agent's latest reading of its window, which the core keeps while it
// runs: the meter shows it from the start, not only from the next reading.
function seedBreakdown(sessionId: string) {
  contextCommands.breakdown(sessionId).then(
    (breakdown) => {
      const open = openStore.get();
      if (breakdown && open.sessionId === sessionId && open.conversation.breakdown === null)
        openStore.set({ conversation: { ...open.conversation, breakdown } });
    },
    // The meter keeps the usage's figure then; the breakdown says why when opened.
    () => {},
  );
}

// The card goes as soon as the core took the answer; "permission_decided"
// would remove it too.
function dropCard(requestId: string) {
  openStore.set((s) => ({
    conversation: {
      ...s.conversation,
      permissions: s.conversation.permissions.filter((c) => c.requestId !== requestId),
      questions: s.conversation.questions.filter((c) => c.requestId !== requestId),
    },
  }));
  const id = openStore.get().sessionId;
  if (id) settleRequest(id, requestId);
  syncWaiting();
}

// Workflow runs as the views show them: each followed session's runs, kept
// with the change cursor so that a "workflow_changed" asks only for what
// changed; the runs waiting for the user; the chosen run with its
// checkpoints, one attempt and its receipt; the run controls with their
// sentences; and the workflow roster with its edits.
import {
  workflows,
  type AttemptView,
  type RosterEntry,
  type RunAction,
  type RunReceipt,
  type RunSummary,
  type WorkflowSpec,
  type WorkspaceOwner,
  type LaunchInput,
} from "../../client/workflows";
import type { PermissionMode } from "../../client/commands";
import { settings, type ModelRow } from "../../client/commands";
import { events } from "../../client/events";
import { login } from "../../client/login";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";
import { say, unsay } from "../../app/status";
import { mergeRunsPage, replaceRun, workflowSentence } from "./runs";

// The workflow that a session on `model` ("provider/model") roots: the first
// armed one whose root seat runs on that model, as the agent's launch finds it.
// The providers' names, the ids where a name is not known.
export function providerNamesOf(ids: string[], names: Record<string, string> | null): string[] {
  return ids.map((id) => names?.[id] || id);
}

export function rootedWorkflow(roster: RosterEntry[] | null, model: string | null | undefined): RosterEntry | null {
  if (!roster || !model) return null;
  return roster.find((entry) => entry.armed && `${entry.spec.root.provider}/${entry.spec.root.model}` === model) ?? null;
}

export interface SessionRuns {
  runs: RunSummary[] | null;
  cursor: number | null;
  owner: WorkspaceOwner | null;
  error: string | null;
}

export type WorkflowsTab = "runs" | "waiting" | "roster" | "lessons" | "health";

interface WorkflowsState {
  tab: WorkflowsTab;
  // The one session whose runs the list shows; null for the whole project.
  sessionFilter: string | null;
  sessions: Record<string, SessionRuns>;
  waiting: RunSummary[] | null;
  waitingError: string | null;
  selected: { sessionId: string; runId: string } | null;
  // The control in flight, and the sentence of the last one refused, shown
  // beside the run it was asked for.
  busy: { runId: string; action: RunAction } | null;
  actionError: { runId: string; message: string } | null;
  roster: RosterEntry[] | null;
  rosterError: string | null;
  rosterBusy: string | null;
  rosterActionError: { name: string; message: string } | null;
  // The model catalogue the editor offers for its seats.
  models: ModelRow[] | null;
  // Each sign-in provider's name by its id, for the sentences that name
  // the providers a workflow lacks.
  providerNames: Record<string, string> | null;
  // The Start run dialog, with the session it opened for and what it
  // starts with (a blocked run started again).
  starting: { sessionId: string | null; workflow?: string; goal?: string } | null;
  // The last start handed to a session's agent, until a run of it shows:
  // waiting for it, refused with the core's whole sentence, or not taken
  // in time. Shown above the runs, where a long sentence can be read.
  launch: LaunchState | null;
}

export interface LaunchState {
  sessionId: string;
  what: string | null;
  // Date.now() when it was handed over; a run created since is its run.
  at: number;
  phase: "starting" | "failed" | "silent";
  message: string | null;
}

export const workflowsStore = createStore<WorkflowsState>({
  tab: "runs",
  sessionFilter: null,
  sessions: {},
  waiting: null,
  waitingError: null,
  selected: null,
  busy: null,
  actionError: null,
  roster: null,
  rosterError: null,
  rosterBusy: null,
  rosterActionError: null,
  models: null,
  providerNames: null,
  starting: null,
  launch: null,
});

// How long a start may wait for the session's agent before the page says
// that no run came of it yet.
export const kLaunchPatienceMs = 20000;
// The page's clock and the core's may differ a little.
const kClockSlackMs = 5000;

// A run of the launched session created since the start means it started.
function settleLaunch(sessionId: string) {
  const s = workflowsStore.get();
  const launch = s.launch;
  if (!launch || launch.sessionId !== sessionId || launch.phase === "failed") return;
  const runs = s.sessions[sessionId]?.runs ?? [];
  if (runs.some((run) => run.createdAt >= launch.at - kClockSlackMs)) workflowsStore.set({ launch: null });
}

export interface Detail {
  key: string | null;
  checkpoints: RunSummary[];
  nextBefore: number | null;
  warnings: string[];
  historyLoaded: boolean;
  historyLoading: boolean;
  historyError: string | null;
  // The checkpoint the user is looking at; null for the run as it stands.
  revision: number | null;
  attemptId: string | null;
  attempt: AttemptView | null;
  attemptLoading: boolean;
  attemptError: string | null;
  // undefined until asked for; null for a run without a receipt.
  receipt: RunReceipt | null | undefined;
  receiptLoading: boolean;
  receiptError: string | null;
  compared: boolean;
}

const kNoDetail: Detail = {
  key: null,
  checkpoints: [],
  nextBefore: null,
  warnings: [],
  historyLoaded: false,
  historyLoading: false,
  historyError: null,
  revision: null,
  attemptId: null,
  attempt: null,
  attemptLoading: false,
  attemptError: null,
  receipt: undefined,
  receiptLoading: false,
  receiptError: null,
  compared: false,
};

export const detailStore = createStore<Detail>({ ...kNoDetail });

const keyOf = (sessionId: string, runId: string) => `${sessionId}/${runId}`;

// At most one read per session at a time; a change that arrives meanwhile
// asks again once it is answered.
const reading = new Set<string>();
const again = new Set<string>();

async function readSession(sessionId: string) {
  if (reading.has(sessionId)) {
    again.add(sessionId);
    return;
  }
  reading.add(sessionId);
  try {
    const known = workflowsStore.get().sessions[sessionId];
    const page = await workflows.runs(sessionId, known?.cursor ?? undefined);
    workflowsStore.set((s) => {
      const current = s.sessions[sessionId];
      return {
        sessions: {
          ...s.sessions,
          [sessionId]: { runs: mergeRunsPage(current?.runs ?? null, page), cursor: page.cursor, owner: page.owner, error: null },
        },
      };
    });
    settleLaunch(sessionId);
  } catch (error) {
    workflowsStore.set((s) => ({
      sessions: {
        ...s.sessions,
        [sessionId]: { runs: s.sessions[sessionId]?.runs ?? null, cursor: s.sessions[sessionId]?.cursor ?? null, owner: null, error: errorSentence(error) },
      },
    }));
  } finally {
    reading.delete(sessionId);
    if (again.delete(sessionId)) void readSession(sessionId);
  }
}

// Runs `work` once at a time: calls that come while it runs make one more
// run after it, so a burst of changes costs at most two reads.
function coalesced(work: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let pending = false;
  const run = async (): Promise<void> => {
    if (running) {
      pending = true;
      return running;
    }
    running = work().finally(() => {
      running = null;
      if (pending) {
        pending = false;
        void run();
      }
    });
    return running;
  };
  return run;
}

const readWaiting = coalesced(async () => {
  try {
    const waiting = await workflows.waiting();
    workflowsStore.set({ waiting, waitingError: null });
  } catch (error) {
    workflowsStore.set({ waitingError: errorSentence(error) });
  }
});

let listening = false;

function listen() {
  if (listening) return;
  listening = true;
  void events.workflowChanged((sessionId) => {
    const followed = Object.keys(workflowsStore.get().sessions);
    if (sessionId === "*") {
      // Anything may have changed, the store itself included: start over.
      workflowsStore.set((s) => ({
        sessions: Object.fromEntries(Object.entries(s.sessions).map(([id, runs]) => [id, { ...runs, cursor: null }])),
      }));
      for (const id of followed) void readSession(id);
    } else if (followed.includes(sessionId) || workflowsStore.get().launch?.sessionId === sessionId) {
      void readSession(sessionId);
    }
    if (workflowsStore.get().waiting !== null) void workflowActions.loadWaiting();
    const selected = workflowsStore.get().selected;
    if (selected && (sessionId === "*" || sessionId === selected.sessionId)) void refreshDetail();
  });
  // The status line shows the start of the sentence; the runs show it whole.
  void events.workflowError(({ sessionId, message: sentence }) => {
    const message = workflowSentence(sentence);
    say(message, "error");
    workflowsStore.set((s) => {
      const before = s.launch?.sessionId === sessionId ? s.launch : null;
      return { launch: { sessionId, what: before?.what ?? null, at: before?.at ?? Date.now(), phase: "failed", message } };
    });
  });
  // A provider gained or lost models: the seats' menus read them again.
  void events.modelsChanged(() => {
    if (workflowsStore.get().models !== null) void workflowActions.loadModels();
  });
}

// The chosen run's open parts follow its changes: the newest checkpoints,
// the attempt looked at, and the receipt.
const refreshDetail = coalesced(async () => {
  const d = detailStore.get();
  const selected = workflowsStore.get().selected;
  if (!selected || d.key !== keyOf(selected.sessionId, selected.runId)) return;
  await Promise.all([
    d.historyLoaded ? workflowActions.loadHistory(true) : null,
    d.revision === null && d.attemptId ? workflowActions.openAttempt(d.attemptId, false) : null,
    d.revision === null && d.receipt !== undefined ? workflowActions.loadReceipt(d.compared) : null,
  ]);
});

function putRun(next: RunSummary) {
  workflowsStore.set((s) => {
    const held = s.sessions[next.sessionId];
    return {
      sessions: held?.runs ? { ...s.sessions, [next.sessionId]: { ...held, runs: replaceRun(held.runs, next) } } : s.sessions,
      waiting: s.waiting ? replaceRun(s.waiting, next) : null,
    };
  });
}

// The seats of a run's workflow as the roster holds its definition; null
// while the roster is not read or no longer holds the workflow.
export function workflowSeatsOf(state: WorkflowsState, workflow: string): WorkflowSpec | null {
  return state.roster?.find((entry) => entry.spec.name === workflow)?.spec ?? null;
}

// The run of that id in any session the store holds.
export function runWithId(state: WorkflowsState, runId: string): RunSummary | undefined {
  for (const held of Object.values(state.sessions)) {
    const run = held.runs?.find((r) => r.id === runId);
    if (run) return run;
  }
  return state.waiting?.find((r) => r.id === runId);
}

export function findRun(state: WorkflowsState, sessionId: string, runId: string): RunSummary | undefined {
  return (
    state.sessions[sessionId]?.runs?.find((r) => r.id === runId) ?? state.waiting?.find((r) => r.id === runId && r.sessionId === sessionId)
  );
}

let rosterReading: Promise<void> | null = null;

export const workflowActions = {
  show(tab: WorkflowsTab) {
    workflowsStore.set({ tab });
  },

  filterSession(sessionFilter: string | null) {
    workflowsStore.set({ sessionFilter });
  },

  // Follows these sessions' runs; a session already followed is not read
  // again.
  follow(sessionIds: string[]) {
    listen();
    const known = workflowsStore.get().sessions;
    for (const id of sessionIds) if (!known[id]) void readSession(id);
  },

  refresh(sessionIds: string[]) {
    listen();
    for (const id of sessionIds) void readSession(id);
  },

  loadWaiting() {
    listen();
    return readWaiting();
  },

  select(sessionId: string, runId: string) {
    const selected = workflowsStore.get().selected;
    if (selected?.sessionId === sessionId && selected.runId === runId) return;
    workflowsStore.set({ selected: { sessionId, runId }, actionError: null });
    detailStore.set({ ...kNoDetail, key: keyOf(sessionId, runId) });
  },

  clearSelection() {
    workflowsStore.set({ selected: null });
    detailStore.set({ ...kNoDetail });
  },

  async control(run: RunSummary, action: RunAction) {
    if (workflowsStore.get().busy) return;
    workflowsStore.set({ busy: { runId: run.id, action }, actionError: null });
    try {
      putRun(await workflows.control(run.sessionId, run.id, action, run.revision));
    } catch (error) {
      workflowsStore.set({ actionError: { runId: run.id, message: errorSentence(error) } });
    } finally {
      workflowsStore.set({ busy: null });
    }
  },

  dismissActionError() {
    unsay(workflowsStore.get().actionError?.message);
    workflowsStore.set({ actionError: null });
  },

  // The first page again (`fresh`), or the next older one.
  async loadHistory(fresh: boolean) {
    const selected = workflowsStore.get().selected;
    if (!selected) return;
    const key = keyOf(selected.sessionId, selected.runId);
    const d = detailStore.get();
    if (!fresh && (d.nextBefore === null || d.historyLoading)) return;
    detailStore.set({ historyLoading: true });
    try {
      const page = await workflows.history(selected.sessionId, selected.runId, fresh ? undefined : (d.nextBefore ?? undefined));
      if (detailStore.get().key !== key) return;
      detailStore.set((s) => ({
        checkpoints: fresh ? page.checkpoints : [...s.checkpoints, ...page.checkpoints],
        warnings: fresh ? page.warnings : [...s.warnings, ...page.warnings],
        nextBefore: page.nextBefore,
        historyLoaded: true,
        historyLoading: false,
        historyError: null,
      }));
    } catch (error) {
      if (detailStore.get().key === key) detailStore.set({ historyLoading: false, historyError: errorSentence(error) });
    }
  },

  // Looks at the run as it stood at a checkpoint; null for as it stands.
  viewRevision(revision: number | null) {
    detailStore.set({ revision, attemptId: null, attempt: null, attemptError: null, receipt: undefined, receiptError: null, compared: false });
  },

  async openAttempt(attemptId: string, fresh = true) {
    const selected = workflowsStore.get().selected;
    if (!selected) return;
    const key = keyOf(selected.sessionId, selected.runId);
    const revision = detailStore.get().revision;
    detailStore.set(fresh ? { attemptId, attempt: null, attemptLoading: true, attemptError: null } : { attemptLoading: true });
    try {
      const attempt = await workflows.attempt(selected.sessionId, selected.runId, attemptId, revision ?? undefined);
      const d = detailStore.get();
      if (d.key === key && d.attemptId === attemptId && d.revision === revision) detailStore.set({ attempt, attemptLoading: false, attemptError: null });
    } catch (error) {
      const d = detailStore.get();
      if (d.key === key && d.attemptId === attemptId) detailStore.set({ attemptLoading: false, attemptError: errorSentence(error) });
    }
  },

  closeAttempt() {
    detailStore.set({ attemptId: null, attempt: null, attemptError: null, attemptLoading: false });
  },

  async loadReceipt(compare: boolean) {
    const selected = workflowsStore.get().selected;
    if (!selected) return;
    const key = keyOf(selected.sessionId, selected.runId);
    const revision = detailStore.get().revision;
    detailStore.set({ receiptLoading: true, receiptError: null });
    try {
      const receipt = await workflows.receipt(selected.sessionId, selected.runId, compare, revision ?? undefined);
      const d = detailStore.get();
      if (d.key === key && d.revision === revision) detailStore.set({ receipt, receiptLoading: false, compared: compare });
    } catch (error) {
      if (detailStore.get().key === key) detailStore.set({ receiptLoading: false, receiptError: errorSentence(error) });
    }
  },

  async loadProviderNames() {
    try {
      const names = Object.fromEntries((await login.providers()).map((provider) => [provider.id, provider.name]));
      workflowsStore.set({ providerNames: names });
    } catch {
      // The ids stand in for the names.
      workflowsStore.set({ providerNames: {} });
    }
  },

  // Reads the roster unless it was read already, for views that name seats;
  // the cards that ask at once share one reading.
  readRosterOnce(): Promise<void> {
    if (workflowsStore.get().roster !== null) return Promise.resolve();
    rosterReading ??= workflowActions.loadRoster().finally(() => {
      rosterReading = null;
    });
    return rosterReading;
  },

  async loadRoster() {
    try {
      workflowsStore.set({ roster: await workflows.list(), rosterError: null });
    } catch (error) {
      workflowsStore.set({ rosterError: errorSentence(error) });
    }
  },

  async setEnabled(name: string, enabled: boolean) {
    await rosterEdit(name, async () => {
      const entry = await workflows.setEnabled(name, enabled);
      workflowsStore.set((s) => ({ roster: s.roster?.map((e) => (e.spec.name === name ? entry : e)) ?? null }));
      // Switching one workflow can displace or free another.
      await workflowActions.loadRoster();
    });
  },

  async remove(name: string) {
    await workflows.remove(name);
    await workflowActions.loadRoster();
  },

  async reset(name: string) {
    await workflows.reset(name);
    await workflowActions.loadRoster();
  },

  // Saves a definition; the command's sentence is thrown to the editor.
  async save(spec: WorkflowSpec) {
    const entry = await workflows.create(spec);
    await workflowActions.loadRoster();
    return entry;
  },

  async loadModels() {
    listen();
    try {
      workflowsStore.set({ models: await settings.models() });
    } catch {
      // The seats are typed then; the core checks them on save.
      workflowsStore.set({ models: [] });
    }
  },

  dismissRosterError() {
    workflowsStore.set({ rosterActionError: null });
  },

  openStart(sessionId: string | null, again?: { workflow: string; goal: string }) {
    workflowsStore.set({ starting: { sessionId, ...again }, tab: "runs" });
  },

  dismissLaunch() {
    unsay(workflowsStore.get().launch?.message);
    workflowsStore.set({ launch: null });
  },

  closeStart() {
    workflowsStore.set({ starting: null });
  },

  // Starts a run in the session; the command's refusal is thrown to the
  // dialog, a later failure arrives as "workflow_error".
  async launch(sessionId: string, input: LaunchInput, permissionMode: PermissionMode, what: string) {
    listen();
    const asked = Date.now();
    try {
      await workflows.launch(sessionId, input, permissionMode);
    } catch (error) {
      throw new Error(workflowSentence(errorSentence(error)));
    }
    // Its refusal may come before the command's answer.
    const early = workflowsStore.get().launch;
    if (early?.sessionId === sessionId && early.phase === "failed" && early.at >= asked) {
      workflowsStore.set({ launch: { ...early, what } });
      return;
    }
    say(`Starting ${what}…`, "success");
    const launch: LaunchState = { sessionId, what, at: asked, phase: "starting", message: null };
    workflowsStore.set({ launch });
    window.setTimeout(() => {
      if (workflowsStore.get().launch === launch) workflowsStore.set({ launch: { ...launch, phase: "silent" } });
    }, kLaunchPatienceMs);
  },
};

async function rosterEdit(name: string, work: () => Promise<void>) {
  if (workflowsStore.get().rosterBusy) return;
  workflowsStore.set({ rosterBusy: name, rosterActionError: null });
  try {
    await work();
  } catch (error) {
    workflowsStore.set({ rosterActionError: { name, message: errorSentence(error) } });
  } finally {
    workflowsStore.set({ rosterBusy: null });
  }
}

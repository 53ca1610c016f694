// The sandbox of the open session: its view as the core last sent it, the
// phase announced since, how far a new sandbox's setup came, the change
// counts, and the actions on it with their outcome or refusal sentence.
import { sandboxes, settings as settingsCommands, type SandboxAction, type SandboxView } from "../../client/commands";
import { events } from "../../client/events";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";
import { say } from "../../app/status";
import { readConnection } from "./store";

export interface SessionSandbox {
  sessionId: string | null;
  view: SandboxView | null;
  // The setup phase reported for this session ("snapshotting", ...).
  setup: string | null;
  // The last phase announced, also before the core has a view to send.
  announced: { phase: SandboxView["phase"]; message: string } | null;
  counts: { added: number; removed: number } | null;
  busy: SandboxAction | null;
  error: string | null;
  // For a new session: whether its project's workspace can run a cloud
  // sandbox (the connection's line) or the sentence saying what is missing.
  needs: { project: string; line: string | null; refusal: string | null } | null;
  // The skills of this computer the session's cloud task did not get.
  missingSkills: string[];
}

// What a new sandboxed session still lacks before Send, each with the
// place it is mended: none when it can start.
export interface SandboxNeed {
  text: string;
  team: boolean;
}

export const kSandboxNeedsModel = "Choose a model in the prompt box's model menu: a sandbox cannot run on “Default model”.";

export function unmetSandboxNeeds(model: string, needs: SessionSandbox["needs"]): SandboxNeed[] {
  const unmet: SandboxNeed[] = [];
  if (!model) unmet.push({ text: kSandboxNeedsModel, team: false });
  if (needs?.refusal) unmet.push({ text: needs.refusal, team: true });
  return unmet;
}

export const sessionSandboxStore = createStore<SessionSandbox>({
  sessionId: null,
  view: null,
  setup: null,
  announced: null,
  counts: null,
  busy: null,
  error: null,
  needs: null,
  missingSkills: [],
});

// The words of each phase as the header shows them.
export const kPhaseLabels: Record<SandboxView["phase"], string> = {
  setup: "Not set up",
  preparing: "Preparing",
  ready: "Ready",
  starting: "Starting",
  running: "Running",
  stopped: "Stopped",
  trashed: "Retired",
  error: "Failed",
};

export const kActionLabels: Record<SandboxAction, string> = {
  start: "Start",
  refresh: "Refresh",
  land: "Land",
  merge: "Merge",
  checkout: "Check out",
  pullrequest: "Pull request",
  pause: "Pause",
  retire: "Retire",
};

// What the records can satisfy. A cloud sandbox's work comes home through
// its review and commit road (the Changes tab), never through landing: its
// checkpoints leave the trees as they were, so Land would find nothing new
// and the landed branch's actions nothing landed. Only the record of a
// retired local VM lands: when its trees differ, and once landed (its
// branch in the project) it merges, checks out and opens a pull request.
export function offeredActions(view: SandboxView | null): SandboxAction[] {
  if (!view || view.phase === "trashed") return [];
  const offered: SandboxAction[] = [];
  if (!view.cloud) {
    if (view.changedFiles > 0) offered.push("land");
    if (view.branch) offered.push("merge", "checkout", "pullrequest");
    offered.push("retire");
    return offered;
  }
  if (!view.available) return [];
  const live = view.phase === "running" || view.phase === "starting";
  if (!live && view.phase !== "preparing") offered.push("start");
  if (view.phase === "running") offered.push("refresh");
  if (live) offered.push("pause");
  if (!live && view.phase !== "preparing") offered.push("retire");
  return offered;
}

// Whether the header offers the cloud task's changes for review.
export function offersReview(view: SandboxView | null): boolean {
  return !!view && view.cloud && view.phase !== "trashed" && (view.changedFiles > 0 || view.branch !== null);
}

const current = () => sessionSandboxStore.get().sessionId;

async function readCounts(sessionId: string, view: SandboxView) {
  if (view.changedFiles === 0) {
    sessionSandboxStore.set({ counts: { added: 0, removed: 0 } });
    return;
  }
  try {
    const counts = await sandboxes.changeCounts(sessionId);
    if (current() === sessionId) sessionSandboxStore.set({ counts });
  } catch (error) {
    // The file count stands; the line says why the lines are not counted.
    if (current() === sessionId) sessionSandboxStore.set({ counts: null, error: errorSentence(error) });
  }
}

// What of this computer's skills the task lacks; told before it starts again.
async function readMissingSkills(sessionId: string) {
  try {
    const missingSkills = await settingsCommands.cloudTaskMissingSkills(sessionId);
    if (current() === sessionId) sessionSandboxStore.set({ missingSkills });
  } catch (error) {
    if (current() === sessionId) sessionSandboxStore.set({ error: errorSentence(error) });
  }
}

function take(view: SandboxView) {
  const sessionId = view.sessionId;
  if (!sessionId || sessionId !== current()) return;
  sessionSandboxStore.set({ view, error: null });
  void readCounts(sessionId, view);
}

// This window's claim on the sandbox it shows: the core counts a sandbox as
// open for 90 s after the last call, so a shown one is called again every
// 30 s while the window is visible, and let go of when it is left.
const kHeartbeatMs = 30_000;
let revision = 0;
let claim: { sessionId: string; revision: number; heartbeat: ReturnType<typeof setInterval> } | null = null;

function nextRevision(): number {
  revision = Math.max(Date.now(), revision + 1);
  return revision;
}

async function tellView(sessionId: string, report: boolean) {
  if (claim?.sessionId !== sessionId) return;
  try {
    const view = await sandboxes.view(claim.revision, sessionId, report);
    if (view) take(view);
  } catch (error) {
    if (current() === sessionId) sessionSandboxStore.set({ error: errorSentence(error) });
  }
}

function startClaim(sessionId: string): Promise<void> {
  void endClaim();
  const heartbeat = setInterval(() => {
    if (document.visibilityState !== "hidden") void tellView(sessionId, false);
  }, kHeartbeatMs);
  claim = { sessionId, revision: nextRevision(), heartbeat };
  return tellView(sessionId, true);
}

async function endClaim(): Promise<void> {
  if (!claim) return;
  clearInterval(claim.heartbeat);
  const { sessionId, revision: last } = claim;
  claim = null;
  try {
    await sandboxes.view(last, null, false);
  } catch (error) {
    if (current() === sessionId) sessionSandboxStore.set({ error: errorSentence(error) });
  }
}

let listening = false;
function listen() {
  if (listening) return;
  listening = true;
  void events.sandboxStatus(take);
  void events.sandboxLifecycle(({ sessionId, phase, message }) => {
    if (sessionId !== current()) return;
    sessionSandboxStore.set((s) => ({ announced: { phase, message }, view: s.view ? { ...s.view, phase, message } : s.view }));
    // What a finished start or stop changed is read again.
    if (phase === "running" || phase === "stopped") void sessionSandboxActions.refresh();
  });
  void events.sessionSetup(({ sessionId, phase }) => {
    if (sessionId === current()) sessionSandboxStore.set({ setup: phase });
  });
  void events.reconnected(() => void sessionSandboxActions.refresh());
  document.addEventListener("visibilitychange", () => {
    if (claim && document.visibilityState === "visible") void tellView(claim.sessionId, true);
  });
}

export const sessionSandboxActions = {
  // Follows the sandbox of `sessionId` (none for a session outside one).
  async open(sessionId: string | null) {
    listen();
    if (sessionId === current()) return;
    if (claim && claim.sessionId !== sessionId) void endClaim();
    sessionSandboxStore.set({ sessionId, view: null, setup: null, announced: null, counts: null, busy: null, error: null, missingSkills: [] });
  },

  // Reads whether `project` can run a cloud sandbox; true when it can and
  // new sessions start in one.
  async checkNeeds(project: string): Promise<boolean> {
    const startIn = settingsCommands.cloudSandboxDefault().catch(() => false);
    const needs = { ...(await readConnection(project)), project };
    sessionSandboxStore.set({ needs });
    return (await startIn) && needs.line !== null;
  },

  // A refused first send ends the setup line with the refusal.
  refused(sessionId: string, sentence: string) {
    if (current() !== sessionId) return;
    sessionSandboxStore.set({ setup: null, announced: { phase: "error", message: sentence } });
  },

  // Showing a sandboxed session claims it for this window and reads its
  // view, then attaches it to its sandbox (a task that stopped is replayed,
  // a running one linked again).
  async show(sessionId: string) {
    await sessionSandboxActions.open(sessionId);
    await startClaim(sessionId);
    if (current() === sessionId && !sessionSandboxStore.get().view) await sessionSandboxActions.refresh();
    void readMissingSkills(sessionId);
    try {
      await sandboxes.attach(sessionId);
    } catch (error) {
      if (current() === sessionId) sessionSandboxStore.set({ error: errorSentence(error) });
    }
  },

  async refresh() {
    const sessionId = current();
    if (!sessionId) return;
    try {
      take(await sandboxes.status(sessionId));
    } catch (error) {
      if (current() === sessionId) sessionSandboxStore.set({ error: errorSentence(error) });
    }
  },

  async act(action: SandboxAction) {
    const sessionId = current();
    if (!sessionId || sessionSandboxStore.get().busy) return;
    sessionSandboxStore.set({ busy: action, error: null });
    // The Trash refuses a sandbox a window shows: this window lets go of it
    // for the retiring and claims it again after.
    const releasing = action === "retire" && claim?.sessionId === sessionId;
    if (releasing) await endClaim();
    try {
      const view = await sandboxes.act(sessionId, action);
      take(view);
      if (view.message && ["land", "merge", "checkout", "pullrequest"].includes(action)) say(view.message, "success");
    } catch (error) {
      if (current() === sessionId) sessionSandboxStore.set({ error: errorSentence(error) });
    } finally {
      if (current() === sessionId) sessionSandboxStore.set({ busy: null });
      if (releasing && current() === sessionId) void startClaim(sessionId);
    }
  },
};

// The Coworkers view's state for one project at a time: whether the service
// offers coworkers, the project's coworkers and this user's consents to
// lend them a sign-in, and for the selected coworker its tasks, waiting
// approvals, hand-off, open items, routines, secrets and activity feed.
import { createStore } from "../../app/store";
import { errorSentence } from "../../client/transport";
import { settings, type ModelRow } from "../../client/commands";
import {
  coworkerEvents,
  coworkers,
  type Coworker,
  type CoworkerActivity,
  type CoworkerApproval,
  type CoworkerHandoff,
  type CoworkerOpenItem,
  type CoworkerPatch,
  type CoworkerRoutine,
  type CoworkerSecret,
  type CoworkerTask,
  type NewRoutine,
  type SecretScheme,
} from "../../client/coworkers";

// The feed keeps its newest items only.
const kFeedLimit = 500;
const kFeedPeriodMs = 4000;

export interface Detail {
  tasks: CoworkerTask[];
  approvals: CoworkerApproval[];
  handoff: CoworkerHandoff | null;
  items: CoworkerOpenItem[];
  routines: CoworkerRoutine[];
  secrets: CoworkerSecret[];
  feed: CoworkerActivity[];
  webhookUrl: string | null;
}

const emptyDetail = (): Detail => ({
  tasks: [],
  approvals: [],
  handoff: null,
  items: [],
  routines: [],
  secrets: [],
  feed: [],
  webhookUrl: null,
});

export const coworkersStore = createStore<{
  project: string | null;
  loading: boolean;
  // Why the list cannot be shown (not offered, not connected, ...).
  unavailable: string | null;
  list: Coworker[];
  consents: string[];
  selectedId: string | null;
  detail: Detail;
  // The last failure of an action, shown where the user acted.
  error: string | null;
  busy: string | null;
  // The models this computer knows, offered when a coworker's model is chosen.
  models: ModelRow[];
}>({
  project: null,
  loading: false,
  unavailable: null,
  list: [],
  consents: [],
  selectedId: null,
  detail: emptyDetail(),
  error: null,
  busy: null,
  models: [],
});

const kNotOffered = "Coworkers are not on this workspace's zuf yet.";

let feedTimer: ReturnType<typeof setInterval> | null = null;
// The view is on screen: the feed is read only while it is.
let viewOpen = false;
let unlistenTasks: Promise<() => void> | null = null;

function stopFeed() {
  if (feedTimer) clearInterval(feedTimer);
  feedTimer = null;
}

function current(): { project: string; id: string } | null {
  const s = coworkersStore.get();
  return s.project && s.selectedId ? { project: s.project, id: s.selectedId } : null;
}

function replaceCoworker(updated: Coworker) {
  coworkersStore.set((s) => ({ list: s.list.map((c) => (c.id === updated.id ? updated : c)) }));
}

function setDetail(change: Partial<Detail>) {
  coworkersStore.set((s) => ({ detail: { ...s.detail, ...change } }));
}

// Runs an action, naming it while it runs; its failure is the error shown.
async function act<T>(name: string, work: () => Promise<T>): Promise<T | undefined> {
  coworkersStore.set({ busy: name, error: null });
  try {
    return await work();
  } catch (error) {
    coworkersStore.set({ error: errorSentence(error) });
    return undefined;
  } finally {
    coworkersStore.set({ busy: null });
  }
}

async function readFeed() {
  const at = current();
  if (!at) return;
  const { feed } = coworkersStore.get().detail;
  const after = feed.length ? feed[feed.length - 1].seq : 0;
  try {
    const page = await coworkers.activity(at.project, at.id, after);
    if (current()?.id !== at.id) return;
    // A read that overlapped this one, from the same cursor, may have added these already.
    const held = coworkersStore.get().detail.feed;
    const last = held.length ? held[held.length - 1].seq : -Infinity;
    const fresh = page.items.filter((item) => item.seq > last);
    if (fresh.length) setDetail({ feed: [...held, ...fresh].slice(-kFeedLimit) });
    // An empty feed tells nothing of what waits, so those are read each beat.
    if (feed.length === 0 || fresh.some((item) => item.kind === "approval" || item.kind === "handoff"))
      void readWaiting().catch(() => {});
  } catch {
    // The feed is read again at the next beat; the list shows what failed.
  }
}

// Counts the approvals decided here: a read of the waiting ones begun before
// a decision answers with the approval still pending, and must not undo it.
let decisions = 0;

async function readWaiting() {
  const at = current();
  if (!at) return;
  const before = decisions;
  const [approvals, handoff] = await Promise.all([
    coworkers.approvals(at.project, at.id),
    coworkers.handoff(at.project, at.id),
  ]);
  if (current()?.id !== at.id) return;
  setDetail(decisions === before ? { approvals, handoff } : { handoff });
}

export const coworkerActions = {
  async open(project: string) {
    viewOpen = true;
    if (coworkersStore.get().project !== project)
      coworkersStore.set({ project, list: [], selectedId: null, detail: emptyDetail(), unavailable: null });
    unlistenTasks ??= coworkerEvents.taskChanged(() => void coworkerActions.readTasks());
    void settings.models(project).then((models) => coworkersStore.set({ models }), () => {});
    await coworkerActions.reload();
  },
  close() {
    viewOpen = false;
    stopFeed();
  },
  async reload() {
    const project = coworkersStore.get().project;
    if (!project) return;
    coworkersStore.set({ loading: true, error: null });
    try {
      const offered = await coworkers.available(project);
      if (!offered) {
        coworkersStore.set({ loading: false, unavailable: kNotOffered, list: [] });
        return;
      }
      const [list, consents] = await Promise.all([coworkers.list(project), coworkers.lendConsents()]);
      if (coworkersStore.get().project !== project) return;
      coworkersStore.set({ loading: false, unavailable: null, list, consents });
      const selected = coworkersStore.get().selectedId;
      if (list.length && !list.some((c) => c.id === selected)) void coworkerActions.select(list[0].id);
    } catch (error) {
      coworkersStore.set({ loading: false, unavailable: errorSentence(error), list: [] });
    }
  },
  async select(id: string) {
    if (coworkersStore.get().selectedId === id) return;
    coworkersStore.set({ selectedId: id, detail: emptyDetail(), error: null });
    stopFeed();
    const at = current();
    if (!at) return;
    const reads = await Promise.allSettled([
      coworkers.tasks(at.project, at.id),
      coworkers.approvals(at.project, at.id),
      coworkers.handoff(at.project, at.id),
      coworkers.openItems(at.project, at.id),
      coworkers.routines(at.project, at.id),
      coworkers.secrets(at.project, at.id),
    ]);
    if (current()?.id !== id) return;
    const value = <T,>(r: PromiseSettledResult<T>, fallback: T) => (r.status === "fulfilled" ? r.value : fallback);
    const failed = reads.find((r) => r.status === "rejected") as PromiseRejectedResult | undefined;
    setDetail({
      tasks: value(reads[0], [] as CoworkerTask[]),
      approvals: value(reads[1], [] as CoworkerApproval[]),
      handoff: value(reads[2], null as CoworkerHandoff | null),
      items: value(reads[3], [] as CoworkerOpenItem[]),
      routines: value(reads[4], [] as CoworkerRoutine[]),
      secrets: value(reads[5], [] as CoworkerSecret[]),
    });
    if (failed) coworkersStore.set({ error: errorSentence(failed.reason) });
    if (!viewOpen) return;
    void readFeed();
    stopFeed();
    feedTimer = setInterval(() => void readFeed(), kFeedPeriodMs);
  },
  async readTasks() {
    const at = current();
    if (!at) return;
    try {
      const tasks = await coworkers.tasks(at.project, at.id);
      if (current()?.id === at.id) setDetail({ tasks });
    } catch (error) {
      coworkersStore.set({ error: errorSentence(error) });
    }
  },
  async create(name: string, job: string): Promise<boolean> {
    const project = coworkersStore.get().project;
    if (!project) return false;
    const made = await act("create", () => coworkers.create(project, name, job));
    if (!made) return false;
    coworkersStore.set((s) => ({ list: [...s.list, made] }));
    void coworkerActions.select(made.id);
    return true;
  },
  async update(patch: CoworkerPatch): Promise<boolean> {
    const at = current();
    if (!at) return false;
    const updated = await act("update", () => coworkers.update(at.project, at.id, patch));
    if (updated) replaceCoworker(updated);
    return Boolean(updated);
  },
  async remove() {
    const at = current();
    if (!at) return;
    const done = await act("remove", () => coworkers.remove(at.project, at.id).then(() => true));
    if (!done) return;
    coworkersStore.set((s) => ({ list: s.list.filter((c) => c.id !== at.id), selectedId: null, detail: emptyDetail() }));
    stopFeed();
    const first = coworkersStore.get().list[0];
    if (first) void coworkerActions.select(first.id);
  },
  async setModel(provider: string, modelId: string): Promise<boolean> {
    const at = current();
    if (!at) return false;
    const updated = await act("model", () => coworkers.setModel(at.project, at.id, provider, modelId));
    // The model is stored even when the lend failed: read it back.
    if (updated) replaceCoworker(updated);
    else void coworkerActions.reload();
    // Choosing the model here is the consent to lend, once the service took it.
    const consents = await coworkers.lendConsents().catch(() => coworkersStore.get().consents);
    coworkersStore.set({ consents });
    return Boolean(updated);
  },
  async setConsent(lend: boolean) {
    const at = current();
    if (!at) return;
    const done = await act("consent", () => coworkers.setLendConsent(at.id, lend).then(() => true));
    if (done)
      coworkersStore.set((s) => ({ consents: lend ? [...s.consents, at.id] : s.consents.filter((c) => c !== at.id) }));
  },
  async send(text: string): Promise<boolean> {
    const at = current();
    if (!at) return false;
    const done = await act("send", () => coworkers.send(at.project, at.id, text).then(() => true));
    if (done) void readFeed();
    return Boolean(done);
  },
  async startTask(taskId: string) {
    const at = current();
    if (!at) return;
    await act(`task:${taskId}`, () => coworkers.startTask(at.project, at.id, taskId));
    void coworkerActions.readTasks();
  },
  async approve(approvalId: string, allow: boolean) {
    const at = current();
    if (!at) return;
    const decided = await act(`approval:${approvalId}`, () => coworkers.approve(at.project, at.id, approvalId, allow));
    if (decided) decisions++;
    if (decided) setDetail({ approvals: coworkersStore.get().detail.approvals.map((a) => (a.id === decided.id ? decided : a)) });
  },
  async handoffDone(teach: boolean, keepSignIn: boolean) {
    const at = current();
    if (!at) return;
    const done = await act("handoff", () => coworkers.handoffDone(at.project, at.id, teach, keepSignIn).then(() => true));
    if (done) setDetail({ handoff: null });
  },
  async toggleItem(item: CoworkerOpenItem) {
    const at = current();
    if (!at) return;
    const changed = await act(`item:${item.id}`, () =>
      coworkers.setOpenItem(at.project, at.id, item.id, item.status !== "resolved"),
    );
    if (changed) setDetail({ items: coworkersStore.get().detail.items.map((i) => (i.id === changed.id ? changed : i)) });
  },
  async newWebhook() {
    const at = current();
    if (!at) return;
    const url = await act("webhook", () => coworkers.webhookToken(at.project, at.id));
    if (url !== undefined) {
      setDetail({ webhookUrl: url });
      void coworkerActions.reload();
    }
  },
  async clearOutside() {
    const at = current();
    if (!at) return;
    const done = await act("outside", () => coworkers.clearOutside(at.project, at.id).then(() => true));
    if (done) void coworkerActions.reload();
  },
  async readRoutines() {
    const at = current();
    if (!at) return;
    const routines = await act("routines", () => coworkers.routines(at.project, at.id));
    if (routines) setDetail({ routines });
  },
  async createRoutine(routine: NewRoutine): Promise<boolean> {
    const at = current();
    if (!at) return false;
    const made = await act("routine", () => coworkers.createRoutine(at.project, at.id, routine));
    if (made) void coworkerActions.readRoutines();
    return Boolean(made);
  },
  async setRoutineEnabled(routine: CoworkerRoutine, enabled: boolean) {
    const at = current();
    if (!at) return;
    if (await act(`routine:${routine.id}`, () => coworkers.updateRoutine(at.project, at.id, routine.id, { enabled })))
      void coworkerActions.readRoutines();
  },
  async runRoutine(routine: CoworkerRoutine) {
    const at = current();
    if (!at) return;
    if ((await act(`routine:${routine.id}`, () => coworkers.runRoutine(at.project, at.id, routine.id).then(() => true))))
      void coworkerActions.readRoutines();
  },
  async deleteRoutine(routine: CoworkerRoutine) {
    const at = current();
    if (!at) return;
    if ((await act(`routine:${routine.id}`, () => coworkers.deleteRoutine(at.project, at.id, routine.id).then(() => true))))
      void coworkerActions.readRoutines();
  },
  async putSecret(name: string, origin: string, scheme: SecretScheme, header: string | null, value: string): Promise<boolean> {
    const at = current();
    if (!at) return false;
    // The value goes out once; the list shows the secret's description only.
    const stored = await act("secret", () => coworkers.putSecret(at.project, at.id, name, origin, scheme, header, value));
    if (!stored) return false;
    setDetail({ secrets: [...coworkersStore.get().detail.secrets.filter((s) => s.name !== stored.name), stored] });
    return true;
  },
  async deleteSecret(name: string) {
    const at = current();
    if (!at) return;
    if ((await act(`secret:${name}`, () => coworkers.deleteSecret(at.project, at.id, name).then(() => true))))
      setDetail({ secrets: coworkersStore.get().detail.secrets.filter((s) => s.name !== name) });
  },
};

// The reports of a task's checkout: its lessons and how each was settled,
// the health of its checks, the intake's judgements about the task and the
// calibration of all judgements; and a task's pull-request draft. Each is
// read when its view opens and kept until asked again.
import {
  workflows,
  type CheckFinding,
  type JudgementCalibration,
  type Lesson,
  type PullRequestDraft,
  type SessionJudgements,
} from "../../client/workflows";
import { git } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";
import { say } from "../../app/status";

// A reply as the views hold it: not asked (undefined), or its value or
// sentence, for the session it was asked for.
export interface Loaded<T> {
  sessionId: string | null;
  value: T | undefined;
  error: string | null;
  loading: boolean;
}

const nothing = <T,>(): Loaded<T> => ({ sessionId: null, value: undefined, error: null, loading: false });

interface ReportsState {
  lessons: Loaded<Lesson[]>;
  // The lesson being settled, and the sentence of one refused.
  settling: string | null;
  settleError: { id: string; message: string } | null;
  checks: Loaded<CheckFinding[]>;
  judgements: Loaded<SessionJudgements>;
  calibration: Loaded<JudgementCalibration>;
  draft: Loaded<PullRequestDraft | null>;
}

export const reportsStore = createStore<ReportsState>({
  lessons: nothing(),
  settling: null,
  settleError: null,
  checks: nothing(),
  judgements: nothing(),
  calibration: nothing(),
  draft: nothing(),
});

type Key = "lessons" | "checks" | "judgements" | "calibration" | "draft";

// Asks for one report; a reply for a session the view has left is dropped.
async function read<K extends Key>(key: K, sessionId: string | null, ask: () => Promise<ReportsState[K]["value"]>) {
  const held = reportsStore.get()[key];
  reportsStore.set({ [key]: { sessionId, value: held.sessionId === sessionId ? held.value : undefined, error: null, loading: true } } as Partial<ReportsState>);
  try {
    const value = await ask();
    if (reportsStore.get()[key].sessionId === sessionId)
      reportsStore.set({ [key]: { sessionId, value, error: null, loading: false } } as Partial<ReportsState>);
  } catch (error) {
    if (reportsStore.get()[key].sessionId === sessionId)
      reportsStore.set((s) => ({ [key]: { ...s[key], error: errorSentence(error), loading: false } }) as Partial<ReportsState>);
  }
}

// The paths a pull request of the checkout would carry now: what its
// working tree changes against HEAD.
async function changedPaths(cwd: string): Promise<string[]> {
  const head = await git.headTree(cwd);
  if (!head) return [];
  const changes = await git.changesSince(cwd, head);
  return changes.files.map((f) => f.path);
}

export const reportActions = {
  loadLessons(sessionId: string) {
    reportsStore.set({ settleError: null });
    return read("lessons", sessionId, () => workflows.lessons(sessionId));
  },

  // Adds `line` to the checkout's guide, or dismisses the lesson when the
  // line is null or blank; a settled lesson leaves the list.
  async settle(sessionId: string, lesson: Lesson, line: string | null): Promise<boolean> {
    if (reportsStore.get().settling) return false;
    reportsStore.set({ settling: lesson.id, settleError: null });
    try {
      const added = line !== null && line.trim() !== "";
      const guide = await workflows.settleLesson(sessionId, lesson.id, added ? line : undefined);
      reportsStore.set((s) => ({
        lessons: { ...s.lessons, value: s.lessons.value?.filter((l) => l.id !== lesson.id) },
      }));
      say(guide ? `Added the line to ${guide}.` : "Dismissed the lesson; it is not offered again for this checkout.", "success");
      return true;
    } catch (error) {
      reportsStore.set({ settleError: { id: lesson.id, message: errorSentence(error) } });
      return false;
    } finally {
      reportsStore.set({ settling: null });
    }
  },

  // Without a task (a project with no session yet) only the calibration,
  // which is of every task.
  loadHealth(sessionId: string | null) {
    const calibration = read("calibration", null, () => workflows.judgementCalibration());
    if (!sessionId) return calibration;
    return Promise.all([
      read("checks", sessionId, () => workflows.checkHealth(sessionId)),
      read("judgements", sessionId, () => workflows.sessionJudgements(sessionId)),
      calibration,
    ]);
  },

  // `cwd` is null for a task whose work lives in a sandbox.
  loadDraft(sessionId: string, cwd: string | null) {
    return read("draft", sessionId, async () => workflows.pullRequestDraft(sessionId, cwd, cwd === null ? [] : await changedPaths(cwd)));
  },
};

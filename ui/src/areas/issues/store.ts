// The issue tasks of the selected project: the repository's open issues; the
// list of tasks, kept current by "issue_task_changed"; the start check of the form; the start and the
// pull-request attempts with their sentences.
import type { CloudCommitAction } from "../../client/cloud_work";
import { issueTasks, triage, type IssueKind, type IssueStartCheck, type IssueTask, type OpenIssue, type TriageRun } from "../../client/issue_tasks";
import { errorSentence, type Unlisten } from "../../client/transport";
import { createStore } from "../../app/store";

interface IssuesState {
  project: string | null;
  tasks: IssueTask[] | null;
  listError: string | null;
  openIssues: OpenIssue[] | null;
  issuesError: string | null;
  loadingIssues: boolean;
  check: IssueStartCheck | null;
  checking: boolean;
  starting: boolean;
  startError: string | null;
  // The task whose pull request is being opened, and the last refusal.
  opening: string | null;
  openError: { id: string; message: string } | null;
  triageRuns: TriageRun[] | null;
  triageError: string | null;
  deleting: string | null;
  // The triage run shown whole, as last read, and its commit.
  // `output`: what the run streamed while it was shown; `failure`: the
  // sentence of an "error" event that came meanwhile.
  shown: { id: string; run: TriageRun | null; error: string | null; committing: boolean; done: string | null; commitError: string | null; output: string; failure: string | null } | null;
}

export const kTriageFailed = "The triage run failed.";

export const issuesStore = createStore<IssuesState>({
  project: null,
  tasks: null,
  listError: null,
  openIssues: null,
  issuesError: null,
  loadingIssues: false,
  check: null,
  checking: false,
  starting: false,
  startError: null,
  opening: null,
  openError: null,
  triageRuns: null,
  triageError: null,
  deleting: null,
  shown: null,
});

// The task shown for an issue: the newest of the live list, else the one the
// listing joined.
export function taskOfIssue(issue: OpenIssue, tasks: IssueTask[] | null): IssueTask | null {
  return tasks?.find((t) => t.number === issue.number) ?? issue.task;
}

// What a task of the issue is asked to do: its labels say bug or feature,
// else the form's choice.
export function kindOfIssue(issue: OpenIssue, fallback: IssueKind): IssueKind {
  const names = issue.labels.map((l) => l.toLowerCase());
  if (names.includes("bug")) return "bug";
  if (names.some((l) => l === "enhancement" || l === "feature")) return "feature";
  return fallback;
}

// Title words and the number ("12" or "#12") narrow the list.
export function filterIssues(issues: OpenIssue[], filter: string): OpenIssue[] {
  const words = filter.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return issues;
  return issues.filter((issue) => {
    const title = issue.title.toLowerCase();
    return words.every((w) => title.includes(w) || w.replace(/^#/, "") === String(issue.number));
  });
}

// A changed task replaces its row, or joins the list newest first.
export function mergeTask(tasks: IssueTask[], task: IssueTask): IssueTask[] {
  const rest = tasks.filter((t) => t.id !== task.id);
  return [...rest, task].sort((a, b) => b.startedAt - a.startedAt);
}

let unlisten: Promise<Unlisten> | null = null;

function listen() {
  if (unlisten) return;
  unlisten = issueTasks.changed((task) => {
    const { project, tasks } = issuesStore.get();
    if (task.project !== project || !tasks) return;
    issuesStore.set({ tasks: mergeTask(tasks, task) });
  });
  // Output goes on the shown run's output; any other event changed a run's
  // record, so the list (and the shown run) is read again.
  void triage.changed((event) => {
    const shown = issuesStore.get().shown;
    const here = shown?.id === event.id ? shown : null;
    if (event.kind === "chunk") {
      if (here && event.chunk) issuesStore.set({ shown: { ...here, output: here.output + event.chunk } });
      return;
    }
    if (here && event.kind === "error") issuesStore.set({ shown: { ...here, failure: event.error || kTriageFailed } });
    void issueActions.refreshTriage();
    if (here) void issueActions.showTriage(event.id);
  });
}

export const issueActions = {
  async open(project: string) {
    listen();
    issuesStore.set({ project, tasks: null, listError: null, openIssues: null, issuesError: null, check: null, startError: null, openError: null, triageRuns: null, triageError: null, shown: null });
    await Promise.all([issueActions.refresh(), issueActions.refreshIssues(), issueActions.check(), issueActions.refreshTriage()]);
  },

  async refreshIssues() {
    const project = issuesStore.get().project;
    if (!project) return;
    issuesStore.set({ loadingIssues: true });
    try {
      const openIssues = await issueTasks.listOpen(project);
      if (issuesStore.get().project === project) issuesStore.set({ openIssues, issuesError: null });
    } catch (error) {
      if (issuesStore.get().project === project) issuesStore.set({ issuesError: errorSentence(error) });
    } finally {
      if (issuesStore.get().project === project) issuesStore.set({ loadingIssues: false });
    }
  },

  async refreshTriage() {
    const project = issuesStore.get().project;
    if (!project) return;
    try {
      const triageRuns = await triage.list(project);
      if (issuesStore.get().project === project) issuesStore.set({ triageRuns });
    } catch (error) {
      if (issuesStore.get().project === project) issuesStore.set({ triageError: errorSentence(error) });
    }
  },

  async showTriage(id: string | null) {
    if (!id) {
      issuesStore.set({ shown: null });
      return;
    }
    const kept = issuesStore.get().shown;
    const listed = issuesStore.get().triageRuns?.find((r) => r.id === id) ?? null;
    const same = kept?.id === id ? kept : null;
    issuesStore.set({
      shown: { id, run: same ? same.run : listed, error: null, committing: false, done: same?.done ?? null, commitError: null, output: same?.output ?? "", failure: same?.failure ?? null },
    });
    try {
      const run = await triage.get(id);
      const now = issuesStore.get().shown;
      if (now?.id === id) issuesStore.set({ shown: { ...now, run } });
    } catch (error) {
      const now = issuesStore.get().shown;
      if (now?.id === id) issuesStore.set({ shown: { ...now, error: errorSentence(error) } });
    }
  },

  async commitTriage(action: CloudCommitAction, message: string, branch: string): Promise<boolean> {
    const shown = issuesStore.get().shown;
    if (!shown || shown.committing) return false;
    const id = shown.id;
    issuesStore.set({ shown: { ...shown, committing: true, done: null, commitError: null } });
    const settle = (change: Partial<NonNullable<IssuesState["shown"]>>) => {
      const now = issuesStore.get().shown;
      if (now?.id === id) issuesStore.set({ shown: { ...now, committing: false, ...change } });
    };
    try {
      const view = await triage.commit(id, action, message.trim() || null, branch.trim() || null);
      settle({ done: view.message });
      return true;
    } catch (error) {
      settle({ commitError: errorSentence(error) });
      return false;
    }
  },

  async deleteTriage(id: string) {
    if (issuesStore.get().deleting) return;
    issuesStore.set({ deleting: id, triageError: null });
    try {
      await triage.remove(id);
    } catch (error) {
      issuesStore.set({ triageError: errorSentence(error) });
    } finally {
      issuesStore.set({ deleting: null });
      await issueActions.refreshTriage();
    }
  },

  async refresh() {
    const project = issuesStore.get().project;
    if (!project) return;
    try {
      const tasks = await issueTasks.list(project);
      if (issuesStore.get().project === project) issuesStore.set({ tasks, listError: null });
    } catch (error) {
      if (issuesStore.get().project === project) issuesStore.set({ listError: errorSentence(error) });
    }
  },

  async check() {
    const project = issuesStore.get().project;
    if (!project) return;
    issuesStore.set({ checking: true });
    try {
      const check = await issueTasks.startCheck(project);
      if (issuesStore.get().project === project) issuesStore.set({ check });
    } catch (error) {
      if (issuesStore.get().project === project)
        issuesStore.set({ check: null, startError: errorSentence(error) });
    } finally {
      issuesStore.set({ checking: false });
    }
  },

  async start(text: string, kind: IssueKind): Promise<boolean> {
    const project = issuesStore.get().project;
    if (!project || issuesStore.get().starting) return false;
    issuesStore.set({ starting: true, startError: null });
    try {
      const task = await issueTasks.start(project, text, kind, []);
      const tasks = issuesStore.get().tasks ?? [];
      issuesStore.set({ tasks: mergeTask(tasks, task) });
      return true;
    } catch (error) {
      issuesStore.set({ startError: errorSentence(error) });
      return false;
    } finally {
      issuesStore.set({ starting: false });
    }
  },

  async openPullRequest(id: string) {
    if (issuesStore.get().opening) return;
    issuesStore.set({ opening: id, openError: null });
    try {
      const task = await issueTasks.openPullRequest(id);
      issuesStore.set({ tasks: mergeTask(issuesStore.get().tasks ?? [], task) });
    } catch (error) {
      issuesStore.set({ openError: { id, message: errorSentence(error) } });
    } finally {
      issuesStore.set({ opening: null });
    }
  },
};

// The issue tasks of the selected project: the list, kept current by
// "issue_task_changed"; the start check of the form; the start and the
// pull-request attempts with their sentences.
import { issueTasks, type IssueKind, type IssueStartCheck, type IssueTask } from "../../client/issue_tasks";
import { errorSentence, type Unlisten } from "../../client/transport";
import { createStore } from "../../app/store";

interface IssuesState {
  project: string | null;
  tasks: IssueTask[] | null;
  listError: string | null;
  check: IssueStartCheck | null;
  checking: boolean;
  starting: boolean;
  startError: string | null;
  // The task whose pull request is being opened, and the last refusal.
  opening: string | null;
  openError: { id: string; message: string } | null;
}

export const issuesStore = createStore<IssuesState>({
  project: null,
  tasks: null,
  listError: null,
  check: null,
  checking: false,
  starting: false,
  startError: null,
  opening: null,
  openError: null,
});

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
}

export const issueActions = {
  async open(project: string) {
    listen();
    issuesStore.set({ project, tasks: null, listError: null, check: null, startError: null, openError: null });
    await Promise.all([issueActions.refresh(), issueActions.check()]);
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

// The git view of the selected project: branch and upstream, the changed
// files of the working tree (and which of them are staged), the selected
// file's diff, the branch list and the paged commit log.
import {
  git,
  kEmptyTreeId,
  stashEntryName,
  type BranchComparison,
  type BranchList,
  type ChangeSet,
  type ChangedFile,
  type CommitEntry,
  type FileChange,
  type GitProjectStatus,
  type GitRef,
  type StagingOutcome,
  type WorkStatus,
} from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";
import { say, track, unsay } from "../../app/status";

export const kLogPage = 100;

interface DiffState {
  path: string;
  change: FileChange | null;
  loading: boolean;
  error: string | null;
}

interface GitState {
  cwd: string | null;
  loading: boolean;
  error: string | null;
  repo: GitProjectStatus | null;
  status: WorkStatus | null;
  // The changes between the head tree and a snapshot of the working tree;
  // null until read.
  files: ChangedFile[] | null;
  headTree: string | null;
  workTree: string | null;
  // Paths whose staged content differs from HEAD; null when unknown.
  staged: Set<string> | null;
  // Paths chosen for the next commit.
  chosen: Set<string>;
  focused: string | null;
  diff: DiffState | null;
  branches: BranchList | null;
  // The branches, remote-tracking branches and tags with their commits, and
  // HEAD's, for the history's labels; read with every refresh.
  refs: GitRef[] | null;
  refsError: string | null;
  log: CommitEntry[];
  logDone: boolean;
  logLoading: boolean;
  logError: string | null;
  // The history of every branch, or only the current branch's own commits.
  logScope: "all" | "branch";
  busy: "stage" | "unstage" | "commit" | "push" | "switch" | "create" | null;
  // The sentence of the last failed stage, unstage or push, shown beside
  // the control that asked for it.
  actionError: { kind: "stage" | "unstage" | "push"; message: string } | null;
}

const initial: GitState = {
  cwd: null,
  loading: false,
  error: null,
  repo: null,
  status: null,
  files: null,
  headTree: null,
  workTree: null,
  staged: null,
  chosen: new Set(),
  focused: null,
  diff: null,
  branches: null,
  refs: null,
  refsError: null,
  log: [],
  logDone: false,
  logLoading: false,
  logError: null,
  logScope: "all",
  busy: null,
  actionError: null,
};

export const gitStore = createStore<GitState>({ ...initial });

// Replies that arrive after the user moved to another project are dropped.
function current(cwd: string) {
  return gitStore.get().cwd === cwd;
}

// The working tree's changes since `baseline` (HEAD's tree when none),
// and which files are staged.
async function readChanges(cwd: string, baseline: string | null = null) {
  const headTree = (await git.headTree(cwd)) ?? kEmptyTreeId;
  const base = baseline ?? headTree;
  const [working, indexTree] = await Promise.all([git.changesSince(cwd, base), git.indexTree(cwd)]);
  // Which files are staged is a detail: without it the list still stands.
  let staged: Set<string> | null = null;
  if (indexTree) {
    const index = await git.changesSince(cwd, headTree, indexTree).catch(() => null);
    if (index) staged = new Set(index.files.map((f) => f.path));
  }
  return { headTree, base, workTree: working.head, files: working.files, staged };
}

// A session's checkout, read and changed by the session's own view rather
// than through the project's store state.
export interface SessionChangesRead {
  base: string;
  head: string;
  files: ChangedFile[];
  staged: Set<string>;
  // Files with changes not yet committed: only these can be committed.
  uncommitted: Set<string>;
  upstream: string | null;
  hasOrigin: boolean;
  onOrigin: boolean;
}

export const checkoutActions = {
  async readSince(cwd: string, baseline: string | null): Promise<SessionChangesRead> {
    const [changes, status] = await Promise.all([readChanges(cwd, baseline), git.workStatus(cwd)]);
    const uncommitted =
      changes.base === changes.headTree ? changes.files : (await git.changesSince(cwd, changes.headTree, changes.workTree)).files;
    return {
      base: changes.base,
      head: changes.workTree,
      files: changes.files,
      staged: changes.staged ?? new Set(),
      uncommitted: new Set(uncommitted.map((f) => f.path)),
      upstream: status.upstream,
      hasOrigin: status.hasOrigin,
      onOrigin: status.onOrigin,
    };
  },
  fileChange: (cwd: string, base: string, head: string, file: ChangedFile) => git.fileChange(cwd, base, head, file.path, file.oldPath),
  stage: (cwd: string, paths: string[]) => git.stage(cwd, paths),
  commit: (cwd: string, summary: string, paths: string[]) => git.commit(cwd, summary, null, paths),
  push: (cwd: string) => git.push(cwd),
  // Where a new worktree of the project starts: its default base when that
  // resolves (the commits of the checkout it lacks are left out), else the
  // checkout's own commit.
  async worktreeStart(project: string): Promise<{ base: string | null; branch: string | null; left: number }> {
    const [branches, status] = await Promise.all([git.branches(project), git.workStatus(project)]);
    const base = branches.defaultBase && status.aheadOfBase !== null ? branches.defaultBase : null;
    return { base, branch: status.branch, left: base ? (status.aheadOfBase ?? 0) : 0 };
  },
};

// Refreshes are numbered as they are asked: the answer of one that a later
// refresh overtook is dropped, for it may tell of the checkout before the
// change that the later one was asked for (a switch, a commit, Ctrl+R). The
// overtaken one ends when the latest has taken its answer in, so that whoever
// awaited it finds the status read after the call.
let refreshes = 0;
let latestRefresh: Promise<void> = Promise.resolve();

function overtaken(cwd: string): Promise<void> {
  return current(cwd) ? latestRefresh : Promise.resolve();
}

export const gitActions = {
  open(cwd: string | null) {
    if (gitStore.get().cwd === cwd) return;
    gitStore.set({ ...initial, chosen: new Set(), cwd, logScope: gitStore.get().logScope });
    if (cwd) {
      void gitActions.refresh();
      void gitActions.loadLog(true);
    }
  },

  // Reads the status, the changed files and the branch list again. The
  // files the user chose stay chosen while they are still changed; new
  // ones join the choice.
  async refresh() {
    const cwd = gitStore.get().cwd;
    if (!cwd) return;
    const asked = ++refreshes;
    let finished = () => {};
    latestRefresh = new Promise((resolve) => (finished = resolve));
    // Still the latest refresh of the shown project.
    const latest = () => current(cwd) && asked === refreshes;
    gitStore.set({ loading: true });
    try {
      const repo = await git.projectStatus(cwd);
      if (!latest()) return await overtaken(cwd);
      if (!repo.repository) {
        gitStore.set({ repo, loading: false, error: null, status: null, files: null, refs: null, refsError: null });
        return;
      }
      // The labels are a detail of the history: their failure is shown there
      // and leaves the status standing.
      const labels = git.refs(cwd).then(
        (refs) => ({ refs, refsError: null }),
        (error) => ({ refs: null, refsError: errorSentence(error) }),
      );
      const [status, changes, branches, refs] = await Promise.all([
        git.workStatus(cwd),
        readChanges(cwd),
        git.branches(cwd),
        labels,
      ]);
      if (!latest()) return await overtaken(cwd);
      const before = gitStore.get();
      const known = new Set(before.files?.map((f) => f.path) ?? []);
      const chosen = new Set<string>();
      for (const file of changes.files ?? []) {
        if (!known.has(file.path) || before.chosen.has(file.path)) chosen.add(file.path);
      }
      const paths = new Set((changes.files ?? []).map((f) => f.path));
      const focused = before.focused && paths.has(before.focused) ? before.focused : null;
      gitStore.set({
        repo,
        status,
        branches,
        ...refs,
        files: changes.files,
        headTree: changes.headTree,
        workTree: changes.workTree,
        staged: changes.staged,
        chosen,
        focused,
        loading: false,
        error: null,
      });
      if (focused) void gitActions.showDiff(focused, true);
      else gitStore.set({ diff: null });
    } catch (error) {
      if (latest()) gitStore.set({ loading: false, error: errorSentence(error) });
      else await overtaken(cwd);
    } finally {
      finished();
    }
  },

  focus(path: string) {
    void gitActions.showDiff(path, false);
  },

  async showDiff(path: string, quiet: boolean) {
    const { cwd, headTree, workTree, files } = gitStore.get();
    const file = files?.find((f) => f.path === path);
    if (!cwd || !headTree || !workTree || !file) return;
    const previous = gitStore.get().diff;
    gitStore.set({
      focused: path,
      diff: {
        path,
        change: quiet && previous?.path === path ? previous.change : null,
        loading: true,
        error: null,
      },
    });
    try {
      const change = await git.fileChange(cwd, headTree, workTree, path, file.oldPath);
      if (current(cwd) && gitStore.get().focused === path)
        gitStore.set({ diff: { path, change, loading: false, error: null } });
    } catch (error) {
      if (current(cwd) && gitStore.get().focused === path)
        gitStore.set({ diff: { path, change: null, loading: false, error: errorSentence(error) } });
    }
  },

  toggleChosen(path: string) {
    gitStore.set((state) => {
      const chosen = new Set(state.chosen);
      if (chosen.has(path)) chosen.delete(path);
      else chosen.add(path);
      return { chosen };
    });
  },

  chooseAll(all: boolean) {
    gitStore.set((state) => ({ chosen: new Set(all ? (state.files ?? []).map((f) => f.path) : []) }));
  },

  async stage(paths: string[]) {
    const cwd = gitStore.get().cwd;
    if (!cwd || paths.length === 0) return;
    await gitActions.run(
      "stage",
      git.stage(cwd, paths),
      "Staging…",
      paths.length === 1 ? `Staged ${paths[0]}.` : `Staged ${paths.length} files.`,
    );
  },

  async unstage(paths: string[]) {
    const cwd = gitStore.get().cwd;
    if (!cwd || paths.length === 0) return;
    await gitActions.run(
      "unstage",
      git.unstage(cwd, paths),
      "Unstaging…",
      paths.length === 1 ? `Unstaged ${paths[0]}.` : `Unstaged ${paths.length} files.`,
    );
  },

  // Commits the chosen files with the message; rejects with the command's
  // sentence so the commit box can show it beside the message.
  async commit(summary: string, description: string) {
    const { cwd, chosen, status } = gitStore.get();
    if (!cwd) return;
    const paths = [...chosen];
    gitStore.set({ busy: "commit" });
    try {
      await git.commit(cwd, summary.trim(), description.trim() || null, paths);
      say(`Committed “${summary.trim()}” to ${status?.branch ?? "HEAD"}.`, "success");
    } finally {
      gitStore.set({ busy: null });
      await gitActions.refresh();
      await gitActions.loadLog(true);
    }
  },

  async push() {
    const { cwd, status } = gitStore.get();
    if (!cwd) return;
    const branch = status?.branch ?? "the branch";
    await gitActions.run("push", git.push(cwd), `Pushing ${branch}…`, `Pushed ${branch}.`);
  },

  // Rejects with the command's sentence for the branch picker to show.
  // `kept` names the branch that took a detached HEAD's commits first.
  async switchBranch(branch: string, stash: boolean, kept: { branch: string; count: number } | null = null) {
    const cwd = gitStore.get().cwd;
    if (!cwd) return;
    gitStore.set({ busy: "switch" });
    try {
      await git.checkoutBranch(cwd, branch, stash);
      const keptWords = kept ? `Kept ${kept.count === 1 ? "the commit" : `the ${kept.count} commits`} on ${kept.branch} and switched` : "Switched";
      // Where the changes went is the entry `git stash pop` brings back.
      const stashWords = stash ? `; your changes are in the stash as “${stashEntryName(branch)}” (git stash pop brings them back)` : "";
      say(`${keptWords} to ${branch}${stashWords}.`, "success");
    } finally {
      gitStore.set({ busy: null });
      await gitActions.refresh();
      await gitActions.loadLog(true);
    }
  },

  // How another branch stands against the checkout, for the branch picker.
  async compareBranch(branch: string): Promise<BranchComparison | null> {
    const cwd = gitStore.get().cwd;
    return cwd ? git.compareBranch(cwd, branch) : null;
  },

  // `quiet` for a branch made on the way to another switch, which says it.
  async createBranch(name: string, quiet = false) {
    const cwd = gitStore.get().cwd;
    if (!cwd) return;
    gitStore.set({ busy: "create" });
    try {
      await git.createBranch(cwd, name.trim());
      if (!quiet) say(`Created and switched to ${name.trim()}.`, "success");
    } finally {
      gitStore.set({ busy: null });
      await gitActions.refresh();
      await gitActions.loadLog(true);
    }
  },

  async initialize(message: string, name: string, email: string) {
    const cwd = gitStore.get().cwd;
    if (!cwd) return;
    await git.initialize(cwd, message, name, email);
    say("Recorded the first commit.", "success");
    await gitActions.refresh();
    await gitActions.loadLog(true);
  },

  // Back on a project whose state was read before (a commit from a session
  // or a terminal may have moved it since): read it again, keeping what
  // shows until the answers come.
  revisit(cwd: string) {
    const state = gitStore.get();
    if (state.cwd !== cwd || state.loading || state.logLoading) return;
    void gitActions.refresh();
    void gitActions.loadLog(true);
  },

  // The checkout was changed outside the views (a terminal, an agent): its
  // state is read again, and its history too when the head moved.
  async follow() {
    const before = gitStore.get();
    if (!before.cwd) return;
    const head = (s: GitState) => [s.headTree, s.status?.branch, s.status?.ahead].join("\n");
    await gitActions.refresh();
    const after = gitStore.get();
    if (after.cwd === before.cwd && head(after) !== head(before)) await gitActions.loadLog(true);
  },

  // The first page (from the top) or the next one.
  async loadLog(reset: boolean) {
    const state = gitStore.get();
    const cwd = state.cwd;
    if (!cwd || (!reset && (state.logLoading || state.logDone))) return;
    const skip = reset ? 0 : state.log.length;
    gitStore.set({ logLoading: true, logError: null });
    try {
      const scope = state.logScope;
      const page = await (scope === "branch" ? git.branchLog(cwd, kLogPage, skip) : git.log(cwd, kLogPage, skip, true));
      if (!current(cwd) || gitStore.get().logScope !== scope) return;
      gitStore.set((s) => ({
        log: reset ? page : [...s.log, ...page],
        logDone: page.length < kLogPage,
        logLoading: false,
        logError: null,
      }));
    } catch (error) {
      if (current(cwd)) gitStore.set({ logLoading: false, logError: errorSentence(error) });
    }
  },

  // Rejects with the command's sentence for the dialog to show; the list
  // is read again when something was staged.
  async stageByInstruction(instruction: string): Promise<StagingOutcome | null> {
    const cwd = gitStore.get().cwd;
    if (!cwd) return null;
    const outcome = await git.stageByInstruction(cwd, instruction);
    if (!outcome.suggested && outcome.staged.length > 0) {
      const count = outcome.staged.length;
      say(count === 1 ? `Staged ${outcome.staged[0].path}.` : `Staged ${count} files.`, "success");
      if (current(cwd)) await gitActions.refresh();
    }
    return outcome;
  },

  // The history read afresh from its first page, the commits shown so far
  // let go: for a list that could not be drawn from them.
  reloadLog() {
    gitStore.set({ log: [], logDone: false, logLoading: false, logError: null });
    void gitActions.loadLog(true);
  },

  setLogScope(logScope: "all" | "branch") {
    if (gitStore.get().logScope === logScope) return;
    gitStore.set({ logScope, log: [], logDone: false, logLoading: false });
    void gitActions.loadLog(true);
  },

  dismissError() {
    unsay(gitStore.get().actionError?.message);
    gitStore.set({ actionError: null });
  },

  // What one commit changed, against its first parent (a first commit
  // against the empty tree), and one file's texts in it.
  async commitChanges(commit: CommitEntry) {
    const cwd = gitStore.get().cwd;
    if (!cwd) return null;
    return git.changesSince(cwd, commit.parents[0] ?? kEmptyTreeId, commit.sha);
  },

  async commitFileChange(changes: ChangeSet, file: ChangedFile) {
    const cwd = gitStore.get().cwd;
    if (!cwd) return null;
    return git.fileChange(cwd, changes.base, changes.head, file.path, file.oldPath);
  },

  async run(kind: "stage" | "unstage" | "push", work: Promise<unknown>, progress: string, done: string) {
    gitStore.set({ busy: kind, actionError: null });
    try {
      await track(progress, work, done);
    } catch (error) {
      gitStore.set({ actionError: { kind, message: errorSentence(error) } });
    } finally {
      gitStore.set({ busy: null });
      await gitActions.refresh();
      if (kind === "push") await gitActions.loadLog(true);
    }
  },
};

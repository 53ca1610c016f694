// A project's pull requests as the list shows them: one filter and search
// at a time, pages appended, late answers to an older filter dropped.
import { githubQuerySentence, projects, type PullRequestPage, type PullRequestRow, type PullRequestState } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";

export type { PullRequestRow, PullRequestState };

// The list keeps at most this many rows; more are a search away.
const kMostRows = 500;

interface PullRequestsState {
  project: string | null;
  state: PullRequestState;
  search: string;
  rows: PullRequestRow[] | null;
  repository: PullRequestPage["repository"] | null;
  cursor: string | null;
  loading: boolean;
  error: string | null;
}

export const pullRequestsStore = createStore<PullRequestsState>({
  project: null,
  state: "open",
  search: "",
  rows: null,
  repository: null,
  cursor: null,
  loading: false,
  error: null,
});

let ticket = 0;

async function read(more: boolean) {
  const { project, state, search, cursor, rows } = pullRequestsStore.get();
  if (!project) return;
  const mine = ++ticket;
  pullRequestsStore.set(more ? { loading: true, error: null } : { loading: true, error: null, rows: null, cursor: null });
  try {
    const page = await projects.pullRequests(project, state, search.trim(), more ? cursor : null);
    if (mine !== ticket) return;
    const next = [...(more ? (rows ?? []) : []), ...page.items].slice(0, kMostRows);
    pullRequestsStore.set({ rows: next, repository: page.repository, cursor: next.length >= kMostRows ? null : (page.cursor ?? null), loading: false });
  } catch (error) {
    if (mine === ticket) pullRequestsStore.set({ loading: false, error: githubQuerySentence(errorSentence(error)), rows: more ? rows : [] });
  }
}

export const pullRequestActions = {
  open(project: string) {
    pullRequestsStore.set({ project, rows: null, cursor: null, error: null });
    void read(false);
  },
  close() {
    ticket++;
    pullRequestsStore.set({ project: null, rows: null, cursor: null, loading: false, error: null });
  },
  filter(state: PullRequestState) {
    pullRequestsStore.set({ state });
    void read(false);
  },
  search(search: string) {
    pullRequestsStore.set({ search });
    void read(false);
  },
  more() {
    if (!pullRequestsStore.get().loading && pullRequestsStore.get().cursor) void read(true);
  },
};

import { useEffect } from "react";
import { pullRequests, type PrMark } from "../../client/commands";
import { readLocal, writeLocal } from "../../app/storage";
import { createStore } from "../../app/store";

// The pull-request marks of the repositories the sidebar shows, one request
// per repository at a time, kept in local storage for the next start.
const kFocusedMs = 30_000;
const kUnfocusedRounds = 10;
const kFreshMs = 120_000;
const kSecondAskMs = 4_000;
const kStorageKey = "prMarks";

interface MarksState {
  scope: string;
  repos: Record<string, PrMark[]>;
  askedAt: Record<string, number>;
}

function stored(scope: string): Record<string, PrMark[]> {
  try {
    const saved = JSON.parse(readLocal(kStorageKey) ?? "null") as { scope?: string; repos?: [string, PrMark[]][] } | null;
    if (!saved || saved.scope !== scope || !Array.isArray(saved.repos)) return {};
    return Object.fromEntries(saved.repos);
  } catch {
    return {};
  }
}

export const prMarksStore = createStore<MarksState>({ scope: "", repos: {}, askedAt: {} });
const inFlight = new Set<string>();
// When the request behind each repository's last answer was sent.
const answeredSince = new Map<string, number>();

async function ask(repo: string) {
  if (inFlight.has(repo)) return;
  inFlight.add(repo);
  const sent = Date.now();
  try {
    const marks = await pullRequests.marks(repo);
    answeredSince.set(repo, sent);
    prMarksStore.set((s) => ({ ...s, repos: { ...s.repos, [repo]: marks }, askedAt: { ...s.askedAt, [repo]: Date.now() } }));
    const s = prMarksStore.get();
    writeLocal(kStorageKey, JSON.stringify({ scope: s.scope, repos: Object.entries(s.repos) }));
  } catch {
    // The last marks stay; the next round asks again.
    prMarksStore.set((s) => ({ ...s, askedAt: { ...s.askedAt, [repo]: Date.now() } }));
  } finally {
    inFlight.delete(repo);
  }
}

// Asks at once after the user changed a pull request, and once more a little
// later for the repositories with no answer to a request sent since: one
// already under way when the change was made may tell of before it.
export function refreshPrMarks(repos: string[]) {
  const changed = Date.now();
  for (const repo of repos) void ask(repo);
  window.setTimeout(() => {
    for (const repo of repos) if ((answeredSince.get(repo) ?? -1) < changed) void ask(repo);
  }, kSecondAskMs);
}

// Keeps the marks of `repos` fresh while mounted: every 30 s while the window
// has focus, every 300 s while it has not. Shown again in between (another
// project, another list), a repository is asked only once its last answer
// is 120 s old.
export function usePrMarks(scope: string, repos: string[]) {
  const key = repos.join("\n");
  useEffect(() => {
    if (prMarksStore.get().scope !== scope) prMarksStore.set({ scope, repos: stored(scope), askedAt: {} });
    const list = key ? key.split("\n") : [];
    const { askedAt } = prMarksStore.get();
    for (const repo of list) if (Date.now() - (askedAt[repo] ?? 0) >= kFreshMs) void ask(repo);
    let tick = 0;
    const timer = window.setInterval(() => {
      tick += 1;
      if (document.hasFocus() || tick % kUnfocusedRounds === 0) for (const repo of list) void ask(repo);
    }, kFocusedMs);
    return () => window.clearInterval(timer);
  }, [scope, key]);
}

// The branch each shown checkout is on now. A branch switched outside the
// views (the agent's `git checkout -b` in a turn, a terminal) touches no
// file of the tree, so nothing tells of it: the checkouts are asked again
// every second while the window is seen, and a change of the selected
// project's branch reads its status again, as the status line shows it.
import { useEffect } from "react";
import { git, kMaxCheckoutHeads } from "../../client/commands";
import { createStore, useStore } from "../../app/store";
import { gitActions, gitStore } from "./store";

export const kHeadsInterval = 1000;

// Path to its branch (null: detached); a path not known is not in it.
export const headsStore = createStore<{ heads: Record<string, string | null> }>({ heads: {} });

export function useCheckoutHead(path: string | null | undefined): string | null | undefined {
  return useStore(headsStore, (s) => (path && path in s.heads ? s.heads[path] : undefined));
}

function sameHeads(a: Record<string, string | null>, b: Record<string, string | null>): boolean {
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((key) => key in b && a[key] === b[key]);
}

// Takes an answer in; a change of the selected project's branch reads its status again.
function take(answered: { path: string; branch: string | null }[]): void {
  const before = headsStore.get().heads;
  const heads: Record<string, string | null> = {};
  for (const head of answered) heads[head.path] = head.branch;
  if (!sameHeads(before, heads)) headsStore.set({ heads });
  const { cwd, status } = gitStore.get();
  if (!cwd || !status || !(cwd in heads)) return;
  const seen = cwd in before ? before[cwd] : status.branch;
  if (seen !== heads[cwd]) void gitActions.refresh();
}

// Follows the checkouts of `paths` (one a line; the first ones, up to the command's limit) while
// mounted. A text, so that a selector can give it without a new list at every change of a store.
export function useFollowCheckoutHeads(paths: string): void {
  const key = [...new Set(paths.split("\n").filter(Boolean))].slice(0, kMaxCheckoutHeads).join("\n");
  useEffect(() => {
    const asked = key ? key.split("\n") : [];
    // The next answer replaces what is known: paths no longer asked leave it then.
    if (asked.length === 0) {
      headsStore.set({ heads: {} });
      return;
    }
    let busy = false;
    let stopped = false;
    const tick = () => {
      if (busy || stopped || document.visibilityState !== "visible") return;
      busy = true;
      git
        .checkoutHeads(asked)
        .then((answered) => {
          if (!stopped) take(answered);
        })
        // A look that fails is simply taken again at the next tick.
        .catch(() => undefined)
        .finally(() => {
          busy = false;
        });
    };
    tick();
    const timer = window.setInterval(tick, kHeadsInterval);
    return () => {
      stopped = true;
      window.clearInterval(timer);
    };
  }, [key]);
}

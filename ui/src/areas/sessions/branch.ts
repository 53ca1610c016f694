// The branch an open session works on: a session in the project's checkout
// is on whatever branch the checkout is on now (as the status line says);
// one in a worktree keeps its own. The header and the sidebar's rows both
// say it.
import type { SessionItem } from "../../client/commands";
import { useStore } from "../../app/store";
import { gitStore } from "../git/store";

// The checkout's branch of `projectPath` as last read (null when detached),
// or undefined while the git view has not read that project.
export function useCheckoutBranch(projectPath: string | null | undefined): string | null | undefined {
  return useStore(gitStore, (s) => (projectPath && s.cwd === projectPath && s.status ? s.status.branch : undefined));
}

export const kDetachedHead = "detached HEAD";

export function sessionBranch(item: SessionItem, checkout: string | null | undefined): string | null {
  if (item.cwd !== item.projectPath || checkout === undefined) return item.branch;
  return checkout ?? kDetachedHead;
}

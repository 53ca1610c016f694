// The branch an open session works on: a session in the project's checkout
// is on whatever branch the checkout is on now (as the status line says);
// one in a worktree keeps its own, unless it was switched since. The header
// and the sidebar's rows both say it.
import type { SessionItem } from "../../client/commands";
import { useStore } from "../../app/store";
import { gitStore } from "../git/store";

// The checkout's branch of `projectPath` as last read (null when detached),
// or undefined while the git view has not read that project.
export function useCheckoutBranch(projectPath: string | null | undefined): string | null | undefined {
  return useStore(gitStore, (s) => (projectPath && s.cwd === projectPath && s.status ? s.status.branch : undefined));
}

export const kDetachedHead = "detached HEAD";

// `head` is the branch the session's own folder is on now (areas/git/heads), when known: it
// outranks the row's record, which keeps the branch the session started on.
export function sessionBranch(item: SessionItem, checkout: string | null | undefined, head?: string | null): string | null {
  if (head !== undefined) return head ?? kDetachedHead;
  if (item.cwd !== item.projectPath || checkout === undefined) return item.branch;
  return checkout ?? kDetachedHead;
}

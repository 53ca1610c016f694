// How a branch's pull-request mark is chosen and read.
import type { PrMark } from "../../client/commands";

// The one pull request a branch shows: open before draft before the rest,
// the first of the lowest rank in the answer's order.
export function markForBranch(marks: PrMark[] | undefined, branch: string | null): PrMark | null {
  if (!marks || !branch) return null;
  const rank = (m: PrMark) => (m.state === "OPEN" ? (m.isDraft ? 1 : 0) : 2);
  let best: PrMark | null = null;
  for (const m of marks) if (m.headRefName === branch && (!best || rank(m) < rank(best))) best = m;
  return best;
}

export type MergeReadiness = "conflict" | "draft" | "unknown" | "behind" | "blocked" | "unstable" | "ready";

export function mergeReadiness(mark: PrMark): MergeReadiness {
  if (mark.mergeable === "CONFLICTING" || mark.mergeStateStatus === "DIRTY") return "conflict";
  if (mark.isDraft) return "draft";
  // GitHub has not worked either out yet.
  if ([mark.mergeable, mark.mergeStateStatus].some((v) => v === "UNKNOWN" || v === null)) return "unknown";
  if (mark.mergeStateStatus === "BEHIND") return "behind";
  if (mark.mergeStateStatus === "BLOCKED") return "blocked";
  if (mark.mergeStateStatus === "UNSTABLE") return "unstable";
  return "ready";
}

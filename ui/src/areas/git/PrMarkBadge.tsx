import { useStore } from "../../app/store";
import { prMarksStore } from "./pr_marks";
import { markForBranch, mergeReadiness } from "./pr_mark_rules";

const kReadinessWords = {
  conflict: "has conflicts",
  draft: "is a draft",
  unknown: "mergeability not known yet",
  behind: "is behind its base",
  blocked: "is blocked",
  unstable: "has unstable checks",
  ready: "is ready to merge",
} as const;

// A branch's pull request beside its name: its number, coloured by its
// state, with a dot while checks run and the words when they fail.
export function PrMarkBadge({ repo, branch }: { repo: string; branch: string | null }) {
  const mark = useStore(prMarksStore, (s) => markForBranch(s.repos[repo], branch));
  if (!mark) return null;
  const state = mark.state === "MERGED" ? "merged" : mark.isDraft ? "draft" : "open";
  const failing = mark.state === "OPEN" && mark.checksState === "FAILING";
  const running = mark.state === "OPEN" && mark.checksState === "RUNNING";
  const words = [
    `Pull request #${mark.number}: ${state}`,
    ...(mark.state === "OPEN" ? [kReadinessWords[mergeReadiness(mark)]] : []),
    ...(failing ? ["checks failing"] : running ? ["checks running"] : []),
  ].join(", ");
  return (
    <span className={`pr-mark pr-mark-${state}${failing ? " pr-mark-failing" : ""}`} title={words} aria-label={words}>
      #{mark.number}
      {running && <span className="pr-mark-running" aria-hidden />}
      {failing && <span className="pr-mark-words">checks failing</span>}
    </span>
  );
}

// The labels of the history's commits: which branches, remote-tracking
// branches and tags stand for each commit, and where HEAD is.
import type { GitRef } from "../../client/commands";

export interface RefLabel {
  kind: GitRef["kind"];
  text: string;
  title: string;
}

const kOrder: Record<GitRef["kind"], number> = { head: 0, branch: 1, remote: 2, tag: 3 };

// Commit to its labels, HEAD first, then branches, remote-tracking branches
// and tags, each kind in git's order. HEAD on the checked-out branch is one
// label with that branch, as `git log --decorate` draws it.
export function labelsByCommit(refs: GitRef[] | null, branch: string | null): Map<string, RefLabel[]> {
  const labels = new Map<string, RefLabel[]>();
  if (!refs) return labels;
  const head = refs.find((r) => r.kind === "head");
  const attached = head && branch !== null && refs.some((r) => r.kind === "branch" && r.name === branch && r.sha === head.sha);
  const sorted = refs.map((ref, index) => ({ ref, index })).sort((a, b) => kOrder[a.ref.kind] - kOrder[b.ref.kind] || a.index - b.index);
  for (const { ref } of sorted) {
    let label: RefLabel;
    if (ref.kind === "head")
      label = attached
        ? { kind: "head", text: `HEAD → ${branch}`, title: `${branch} is checked out here` }
        : { kind: "head", text: "HEAD", title: "HEAD is detached at this commit" };
    else if (ref.kind === "branch") {
      if (attached && ref.name === branch) continue;
      label = { kind: "branch", text: ref.name, title: `Branch ${ref.name}` };
    } else if (ref.kind === "remote") label = { kind: "remote", text: ref.name, title: `Remote-tracking branch ${ref.name}` };
    else label = { kind: "tag", text: ref.name, title: `Tag ${ref.name}` };
    const list = labels.get(ref.sha);
    if (list) list.push(label);
    else labels.set(ref.sha, [label]);
  }
  return labels;
}

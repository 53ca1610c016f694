import { useEffect, useRef, useState } from "react";
import { GitBranch, GitBranchPlus } from "lucide-react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { ErrorText } from "../../components/Notice";
import { Picker, PickerKeys, type PickerItem } from "../../components/Picker";
import type { BranchComparison, CommitEntry } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { useStore } from "../../app/store";
import { useSubmit } from "../../app/submit";
import { gitActions, gitStore } from "./store";

// Switches to another branch or creates one from the typed name. With
// uncommitted changes it offers to stash them first.
export function BranchPicker({ onClose }: { onClose: () => void }) {
  const branches = useStore(gitStore, (s) => s.branches);
  const dirty = useStore(gitStore, (s) => s.status?.dirty ?? 0);
  const { error, attempt } = useSubmit();
  const [confirm, setConfirm] = useState<string | null>(null);
  const current = branches?.current ?? null;
  const elsewhere = new Map((branches?.checkouts ?? []).map((c) => [c.branch, c.path]));

  const items: PickerItem[] = (branches?.branches ?? []).map((name) => ({
    id: `branch:${name}`,
    label: name,
    icon: <GitBranch size={14} />,
    detail:
      name === current
        ? "current"
        : elsewhere.has(name)
          ? `checked out in ${elsewhere.get(name)}`
          : name === branches?.defaultBase
            ? "default"
            : undefined,
    disabled: name === current || elsewhere.has(name),
  }));

  const [highlighted, setHighlighted] = useState<string | null>(null);
  const comparison = useComparison(highlighted && highlighted !== current ? highlighted : null);

  const switchTo = async (name: string, stash: boolean) => {
    const done = await attempt(async () => {
      await gitActions.switchBranch(name, stash);
      onClose();
    });
    if (!done) setConfirm(null);
  };

  const create = async (name: string) => {
    await attempt(async () => {
      await gitActions.createBranch(name);
      onClose();
    });
  };

  if (confirm)
    return (
      <StashDialog
        branch={confirm}
        dirty={dirty}
        onStash={() => switchTo(confirm, true)}
        onKeep={() => switchTo(confirm, false)}
        onClose={() => setConfirm(null)}
      />
    );
  return (
    <Picker
      label="Branches"
      placeholder="Switch to a branch, or type a new branch's name"
      items={items}
      error={error}
      extra={(query) => {
        const name = query.trim();
        if (!name || branches?.branches.includes(name)) return [];
        return [{ id: `create:${name}`, label: `Create branch “${name}”`, icon: <GitBranchPlus size={14} /> }];
      }}
      onChoose={(item) => {
        if (item.id.startsWith("create:")) void create(item.id.slice("create:".length));
        else {
          const name = item.id.slice("branch:".length);
          if (dirty > 0) setConfirm(name);
          else void switchTo(name, false);
        }
      }}
      onClose={onClose}
      onActive={(item) => setHighlighted(item?.id.startsWith("branch:") ? item.id.slice("branch:".length) : null)}
      aside={comparison && <ComparisonView comparison={comparison} />}
      footer={<PickerKeys enter="switch" move={false} />}
    />
  );
}

// The highlighted branch's comparison, asked a moment after the highlight
// settles and kept for the picker's life; a failure shows as its sentence.
function useComparison(branch: string | null): BranchComparison | { branch: string; error: string } | null {
  const known = useRef(new Map<string, BranchComparison | { branch: string; error: string }>());
  const [, redraw] = useState(0);
  useEffect(() => {
    if (!branch || known.current.has(branch)) return;
    let live = true;
    const timer = setTimeout(() => {
      gitActions
        .compareBranch(branch)
        .then((found) => found && known.current.set(branch, found))
        .catch((reason) => known.current.set(branch, { branch, error: errorSentence(reason) }))
        .finally(() => live && redraw((n) => n + 1));
    }, 120);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [branch]);
  return branch ? (known.current.get(branch) ?? null) : null;
}

function ComparisonView({ comparison }: { comparison: BranchComparison | { branch: string; error: string } }) {
  if ("error" in comparison) return <ErrorText>{comparison.error}</ErrorText>;
  const { branch, against, ahead, behind } = comparison;
  const base = against ?? "HEAD";
  const label = `${branch} against ${base}`;
  if (ahead === 0 && behind === 0)
    return (
      <section className="branch-compare" aria-label={label}>
        <p className="branch-compare-summary">
          <span className="mono">{branch}</span> is even with <span className="mono">{base}</span>.
        </p>
      </section>
    );
  return (
    <section className="branch-compare" aria-label={label}>
      <p className="branch-compare-summary">
        <span className="mono">{branch}</span> is {ahead} {ahead === 1 ? "commit" : "commits"} ahead and {behind} behind{" "}
        <span className="mono">{base}</span>
      </p>
      <CommitLines title={`Only on ${branch}`} sign="+" commits={comparison.aheadCommits} total={ahead} />
      <CommitLines title={`Only on ${base}`} sign="−" commits={comparison.behindCommits} total={behind} />
    </section>
  );
}

function CommitLines({ title, sign, commits, total }: { title: string; sign: string; commits: CommitEntry[]; total: number }) {
  if (total === 0) return null;
  return (
    <ul className="branch-compare-commits" aria-label={title}>
      {commits.map((c) => (
        <li key={c.sha}>
          <span className="branch-compare-sign" aria-hidden="true">
            {sign}
          </span>
          <span className="mono branch-compare-sha">{c.sha.slice(0, 7)}</span>
          <span className="branch-compare-subject">{c.subject}</span>
        </li>
      ))}
      {total > commits.length && <li className="branch-compare-more">and {total - commits.length} more</li>}
    </ul>
  );
}

function StashDialog({
  branch,
  dirty,
  onStash,
  onKeep,
  onClose,
}: {
  branch: string;
  dirty: number;
  onStash: () => Promise<void>;
  onKeep: () => Promise<void>;
  onClose: () => void;
}) {
  const { busyWith: busy, error, submit } = useSubmit<"stash" | "keep">();
  const run = (which: "stash" | "keep") => submit(which === "stash" ? onStash : onKeep, which);
  return (
    <Dialog
      title={`Switch to ${branch}`}
      onClose={onClose}
      onSubmit={() => run("stash")}
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button onClick={() => run("keep")} busy={busy === "keep"}>
            Bring changes along
          </Button>
          <Button type="submit" variant="primary" busy={busy === "stash"}>
            Stash and switch
          </Button>
        </>
      }
    >
      <div className="dialog-message">
        <p>
          {dirty} {dirty === 1 ? "file has" : "files have"} uncommitted changes. Stash them to leave this branch clean, or
          bring them along to <span className="mono">{branch}</span>.
        </p>
      </div>
      <ErrorText>{error}</ErrorText>
    </Dialog>
  );
}

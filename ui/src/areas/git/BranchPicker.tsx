import { useEffect, useRef, useState } from "react";
import { GitBranch, GitBranchPlus } from "lucide-react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { ErrorText } from "../../components/Notice";
import { Picker, PickerKeys, type PickerItem } from "../../components/Picker";
import { Field, TextInput } from "../../components/Field";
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
  const elsewhere = new Map((branches?.checkouts ?? []).map((c) => [c.branch, c]));

  // A branch held by a worktree whose folder is gone stays choosable: the
  // switch's refusal says how to free it.
  const items: PickerItem[] = (branches?.branches ?? []).map((name) => {
    const held = elsewhere.get(name);
    return {
      id: `branch:${name}`,
      label: name,
      icon: <GitBranch size={14} />,
      detail:
        name === current
          ? "current"
          : held
            ? held.exists
              ? `checked out in ${held.path}`
              : `registered to a missing worktree at ${held.path}`
            : name === branches?.defaultBase
              ? "default"
              : undefined,
      disabled: name === current || (held?.exists ?? false),
    };
  });

  const [highlighted, setHighlighted] = useState<string | null>(null);
  const comparison = useComparison(highlighted && highlighted !== current ? highlighted : null);

  // Commits a detached HEAD alone holds would drop out of view: say so
  // first, as git does, and offer to keep them on a branch.
  const [leaving, setLeaving] = useState<BranchComparison | null>(null);
  // The branch that took a detached HEAD's commits on the way, for the
  // switch's last word.
  const kept = useRef<{ branch: string; count: number } | null>(null);
  const proceed = (name: string) => {
    setLeaving(null);
    // The switch refuses a stale worktree's branch before it stashes anything.
    if (elsewhere.has(name)) void switchTo(name, false);
    else if ((gitStore.get().branches?.dirty ?? dirty) > 0) setConfirm(name);
    else void switchTo(name, false);
  };
  const choose = async (name: string) => {
    if (current === null) {
      const comparison = await gitActions.compareBranch(name).catch(() => null);
      if (comparison && comparison.unheld > 0) return setLeaving(comparison);
    }
    proceed(name);
  };

  const switchTo = async (name: string, stash: boolean) => {
    const done = await attempt(async () => {
      await gitActions.switchBranch(name, stash, kept.current);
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

  if (leaving)
    return (
      <LeaveCommitsDialog
        comparison={leaving}
        onKeep={async (name) => {
          await gitActions.createBranch(name, true);
          kept.current = { branch: name, count: leaving.unheld };
          proceed(leaving.branch);
        }}
        onLeave={() => proceed(leaving.branch)}
        onClose={() => setLeaving(null)}
      />
    );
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
          void choose(item.id.slice("branch:".length));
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

function LeaveCommitsDialog({
  comparison,
  onKeep,
  onLeave,
  onClose,
}: {
  comparison: BranchComparison;
  onKeep: (name: string) => Promise<void>;
  onLeave: () => void;
  onClose: () => void;
}) {
  const { unheld, unheldCommits, branch } = comparison;
  const [name, setName] = useState(`kept-${unheldCommits[0]?.sha.slice(0, 7) ?? "commits"}`);
  const { busy, error, submit } = useSubmit();
  const count = unheld === 1 ? "1 commit" : `${unheld} commits`;
  return (
    <Dialog
      title={`Keep the ${count} no branch holds?`}
      onClose={onClose}
      width={520}
      onSubmit={() => void submit(() => onKeep(name.trim()))}
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button onClick={onLeave}>Switch without them</Button>
          <Button type="submit" variant="primary" busy={busy} disabled={!name.trim()}>
            Keep on branch and switch
          </Button>
        </>
      }
    >
      <div className="dialog-message">
        <p>
          HEAD is detached, and {unheld === 1 ? "its last commit is" : `${count} on it are`} on no branch, remote-tracking branch or tag.
          After the switch to <span className="mono">{branch}</span> only git's reflog names {unheld === 1 ? "it" : "them"}, until git
          prunes {unheld === 1 ? "it" : "them"}.
        </p>
        <CommitLines title="Commits no branch holds" sign="•" commits={unheldCommits} total={unheld} />
      </div>
      <Field label="New branch for them">
        {(id) => <TextInput id={id} value={name} onChange={(event) => setName(event.target.value)} autoFocus spellCheck={false} mono />}
      </Field>
      <ErrorText>{error}</ErrorText>
    </Dialog>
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

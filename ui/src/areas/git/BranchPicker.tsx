import { useState } from "react";
import { GitBranch, GitBranchPlus } from "lucide-react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { ErrorText } from "../../components/Notice";
import { Picker, PickerKeys, type PickerItem } from "../../components/Picker";
import { errorSentence } from "../../client/transport";
import { useStore } from "../../app/store";
import { gitActions, gitStore } from "./store";

// Switches to another branch or creates one from the typed name. With
// uncommitted changes it offers to stash them first.
export function BranchPicker({ onClose }: { onClose: () => void }) {
  const branches = useStore(gitStore, (s) => s.branches);
  const dirty = useStore(gitStore, (s) => s.status?.dirty ?? 0);
  const [error, setError] = useState<string | null>(null);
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

  const switchTo = async (name: string, stash: boolean) => {
    setError(null);
    try {
      await gitActions.switchBranch(name, stash);
      onClose();
    } catch (reason) {
      setError(errorSentence(reason));
      setConfirm(null);
    }
  };

  const create = async (name: string) => {
    setError(null);
    try {
      await gitActions.createBranch(name);
      onClose();
    } catch (reason) {
      setError(errorSentence(reason));
    }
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
      footer={<PickerKeys enter="switch" move={false} />}
    />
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
  const [busy, setBusy] = useState<"stash" | "keep" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async (which: "stash" | "keep") => {
    setBusy(which);
    try {
      await (which === "stash" ? onStash() : onKeep());
    } catch (reason) {
      setError(errorSentence(reason));
      setBusy(null);
    }
  };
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

import { useEffect, useState } from "react";
import { Button } from "../../components/Button";
import { ConfirmDialog, Dialog } from "../../components/Dialog";
import { PathField } from "../../components/Field";
import { Spinner } from "../../components/Notice";
import { application, type SessionItem, type WorktreeDisposition } from "../../client/commands";
import { backend, errorSentence } from "../../client/transport";
import { navigate } from "../../app/router";
import { say } from "../../app/status";
import { useLateDefault } from "../../app/late_default";
import { useSubmit } from "../../app/submit";
import { sessionActions } from "./store";
import { transcriptFileName } from "./transcript";

// Saves a session's conversation as Markdown. The path is typed, or in the
// application window chosen with the system's save dialog.
export function ExportTranscriptDialog({ item, onClose }: { item: SessionItem; onClose: () => void }) {
  const name = transcriptFileName(item.title);
  const file = useLateDefault();
  const path = file.value;
  const setPath = file.setValue;
  const { busy, error, submit, attempt } = useSubmit();
  const native = backend() === "webkit";

  useEffect(() => {
    let live = true;
    application
      .documentsFolder()
      .then((folder) => live && file.offer(`${folder.replace(/\/$/, "")}/${name}`))
      .catch(() => live && file.offer(`${item.projectPath}/${name}`));
    return () => {
      live = false;
    };
  }, [item.sessionId]);

  const save = (chosen: string) =>
    submit(async () => {
      await sessionActions.exportTranscript(item, chosen.trim());
      say(`Saved the transcript to ${chosen.trim()}.`, "success");
      onClose();
    });

  const browse = () =>
    attempt(async () => {
      const chosen = await application.chooseSaveFile("Save the transcript", path || name);
      if (chosen) {
        setPath(chosen);
        await save(chosen);
      }
    });

  return (
    <Dialog
      title="Export the transcript"
      onClose={onClose}
      onSubmit={() => void save(path)}
      width={520}
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" busy={busy}>
            Save
          </Button>
        </>
      }
    >
      <PathField
        label="File"
        hint="The conversation as a Markdown file (.md)."
        error={error}
        value={path}
        onChange={setPath}
        onChoose={native ? () => void browse() : undefined}
        inputRef={file.ref}
      />
    </Dialog>
  );
}

function plural(count: number, one: string, many: string) {
  return `${count.toLocaleString()} ${count === 1 ? one : many}`;
}

// What removing the worktree throws away, in one sentence.
export function dispositionSentence(d: WorktreeDisposition): string {
  if (!d.exists) return "The worktree's folder is already gone; the session moves back to the project's checkout.";
  const lost: string[] = [];
  if (d.changedFiles > 0) lost.push(plural(d.changedFiles, "changed file", "changed files"));
  // The worktree's own branch stays, but it is the only ref that holds these.
  if (d.unpushedCommits > 0) lost.push(`${plural(d.unpushedCommits, "commit", "commits")} that only its branch holds`);
  const parts = [
    lost.length
      ? `Lost with it: ${lost.join(" and ")}.`
      : "Nothing in it is lost: no changed files, and every commit is also on another branch, a remote-tracking branch or a tag.",
  ];
  if (d.lockedBy) parts.push(`It is locked by ${d.lockedBy}.`);
  if (d.unreadable) parts.push("Part of its state could not be read.");
  return parts.join(" ");
}

// Removes a session's worktree after showing what would be lost; the
// session then runs in the project's checkout.
export function RemoveWorktreeDialog({ item, onClose }: { item: SessionItem; onClose: () => void }) {
  const [disposition, setDisposition] = useState<WorktreeDisposition | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  useEffect(() => {
    sessionActions.worktreeDisposition(item).then(setDisposition, (error) => setReadError(errorSentence(error)));
  }, [item.sessionId]);
  const risky = disposition !== null && (disposition.changedFiles > 0 || disposition.unpushedCommits > 0);
  return (
    <ConfirmDialog
      title="Remove the session's worktree?"
      message={
        <>
          <p>
            The agent stops, the worktree <span className="mono">{item.worktreeName}</span> is removed, and the session goes on in the project's checkout.
          </p>
          {disposition ? <p className={risky ? "warning-text" : undefined}>{dispositionSentence(disposition)}</p> : readError ? <p className="error-text">{readError}</p> : <Spinner label="Looking at the worktree…" />}
        </>
      }
      confirm="Remove worktree"
      onConfirm={async () => {
        await sessionActions.removeWorktree(item);
        say("Removed the worktree; the session runs in the project's checkout.", "success");
      }}
      onClose={onClose}
    />
  );
}

// Takes the last prompt and everything after it back.
export function RewindDialog({ item, onClose }: { item: SessionItem; onClose: () => void }) {
  return (
    <ConfirmDialog
      title="Rewind the last turn?"
      message={<p>The last prompt and everything after it leave the conversation; files the agent changed stay as they are.</p>}
      confirm="Rewind"
      onConfirm={async () => {
        await sessionActions.rewind(item);
        say("Rewound the last turn.", "success");
      }}
      onClose={onClose}
    />
  );
}

// A new session with a copy of this one's history, here or in a worktree.
export function ForkDialog({ item, worktree, onClose }: { item: SessionItem; worktree: boolean; onClose: () => void }) {
  return (
    <ConfirmDialog
      title={worktree ? "Fork into a new worktree?" : "Fork this session?"}
      message={
        <p>
          {worktree
            ? "A new session starts with a copy of this one's history, in a worktree of its own."
            : "A new session starts with a copy of this one's history, in the same folder."}
        </p>
      }
      confirm="Fork"
      danger={false}
      onConfirm={async () => {
        await sessionActions.fork(item, worktree);
        navigate.session("conversation");
        say("Forked the session.", "success");
      }}
      onClose={onClose}
    />
  );
}

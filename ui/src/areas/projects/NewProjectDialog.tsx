import { useEffect, useState } from "react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { Field, TextInput } from "../../components/Field";
import { ErrorText } from "../../components/Notice";
import { useLateDefault } from "../../app/late_default";
import { useSubmit } from "../../app/submit";
import { say } from "../../app/status";
import { gitActions } from "../git/store";
import { projectActions } from "./store";

// New project: a new folder, by the typed name inside the chosen place or
// with a made-up name under Documents/quorvel, added to the workspace with
// a first commit. When git knows no author on this computer, the dialog
// asks for one before that commit.
export function NewProjectDialog({ onClose, workspaceName, documents }: { onClose: () => void; workspaceName: string; documents: () => Promise<string> }) {
  const [name, setName] = useState("");
  // The place is Documents/quorvel once the core has said where that is.
  const parent = useLateDefault();
  // The folder made and added, still without a repository.
  const [unborn, setUnborn] = useState<string | null>(null);
  const { busyWith: busy, error, setError, submit } = useSubmit<"named" | "quick" | "commit">();
  useEffect(() => {
    void documents().then(
      (dir) => parent.offer(`${dir.replace(/\/$/, "")}/quorvel`),
      () => {},
    );
  }, [documents, parent.offer]);

  const create = async (named: boolean) => {
    if (named && !name.trim()) {
      setError("Name the project's folder.");
      return;
    }
    await submit(
      async () => {
        const made = await projectActions.create(parent.value.trim(), named ? name.trim() : null);
        void gitActions.refresh();
        if (made.repository) onClose();
        else setUnborn(made.path);
      },
      named ? "named" : "quick",
    );
  };

  if (unborn !== null)
    return (
      <AuthorStep
        path={unborn}
        busy={busy === "commit"}
        error={error}
        onCommit={(author, email) =>
          submit(async () => {
            await projectActions.firstCommit(unborn, author, email);
            void gitActions.refresh();
            onClose();
          }, "commit")
        }
        onClose={() => {
          say("The project has no repository yet; its Git view can make one.", "info");
          onClose();
        }}
      />
    );

  return (
    <Dialog
      title="New project"
      onClose={onClose}
      onSubmit={() => void create(true)}
      footer={
        <>
          <Button onClick={() => void create(false)} busy={busy === "quick"} title="A folder with a made-up name under Documents/quorvel">
            Make one up
          </Button>
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" busy={busy === "named"}>
            Create project
          </Button>
        </>
      }
    >
      <Field label="Name" hint={`A new folder; it joins ${workspaceName} with a first commit.`}>
        {(id, describedBy) => (
          <TextInput id={id} autoFocus spellCheck={false} autoComplete="off" placeholder="my-project" value={name} aria-describedby={describedBy} onChange={(event) => setName(event.target.value)} />
        )}
      </Field>
      <Field label="Inside">
        {(id) => (
          <TextInput ref={parent.ref} id={id} mono spellCheck={false} autoComplete="off" value={parent.value} onChange={(event) => parent.setValue(event.target.value)} />
        )}
      </Field>
      <ErrorText>{error}</ErrorText>
    </Dialog>
  );
}

// The first commit needs an author, which git does not know here.
function AuthorStep({ path, busy, error, onCommit, onClose }: { path: string; busy: boolean; error: string | null; onCommit: (name: string, email: string) => void; onClose: () => void }) {
  const [author, setAuthor] = useState("");
  const [email, setEmail] = useState("");
  return (
    <Dialog
      title="New project"
      onClose={onClose}
      onSubmit={() => onCommit(author, email)}
      footer={
        <>
          <Button onClick={onClose}>Not now</Button>
          <Button type="submit" variant="primary" busy={busy}>
            Record first commit
          </Button>
        </>
      }
    >
      <p>
        The folder <span className="mono">{path}</span> was added, but Git has no author name and email on this computer, so it has no first commit yet. Who
        records it?
      </p>
      <Field label="Author name">
        {(id) => <TextInput id={id} autoFocus autoComplete="name" value={author} onChange={(event) => setAuthor(event.target.value)} />}
      </Field>
      <Field label="Author email" error={error}>
        {(id, describedBy) => (
          <TextInput id={id} type="email" autoComplete="email" value={email} aria-describedby={describedBy} onChange={(event) => setEmail(event.target.value)} />
        )}
      </Field>
    </Dialog>
  );
}

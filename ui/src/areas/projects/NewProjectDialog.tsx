import { useEffect, useState } from "react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { Field, TextInput } from "../../components/Field";
import { ErrorText } from "../../components/Notice";
import { useSubmit } from "../../app/submit";
import { gitActions } from "../git/store";
import { projectActions } from "./store";

// New project: a new folder, by the typed name inside the chosen place or
// with a made-up name under Documents/quorvel, added to the workspace with
// a first commit.
export function NewProjectDialog({ onClose, workspaceName, documents }: { onClose: () => void; workspaceName: string; documents: () => Promise<string> }) {
  const [name, setName] = useState("");
  const [parent, setParent] = useState("");
  const { busyWith: busy, error, setError, submit } = useSubmit<"named" | "quick">();
  useEffect(() => {
    void documents().then(
      (dir) => setParent((now) => now || `${dir.replace(/\/$/, "")}/quorvel`),
      () => {},
    );
  }, [documents]);

  const create = async (named: boolean) => {
    if (named && !name.trim()) {
      setError("Name the project's folder.");
      return;
    }
    await submit(
      async () => {
        await projectActions.create(parent.trim(), named ? name.trim() : null);
        onClose();
        void gitActions.refresh();
      },
      named ? "named" : "quick",
    );
  };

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
        {(id) => <TextInput id={id} mono spellCheck={false} autoComplete="off" value={parent} onChange={(event) => setParent(event.target.value)} />}
      </Field>
      <ErrorText>{error}</ErrorText>
    </Dialog>
  );
}

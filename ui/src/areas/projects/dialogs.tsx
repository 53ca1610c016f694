import { useState } from "react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { Field, PathField, TextInput } from "../../components/Field";
import { application } from "../../client/commands";
import { backend, errorSentence } from "../../client/transport";
import { useSubmit } from "../../app/submit";
import { projectActions } from "./store";

const kElsewhere = /belongs to another workspace/;

// Adds a project. In the application window the folder comes from the
// system's folder chooser; in a browser tab, which has none, it is typed.
export function AddProjectDialog({ onClose, workspaceName }: { onClose: () => void; workspaceName: string }) {
  const [path, setPath] = useState("");
  const { busy, error, setError, submit, attempt } = useSubmit();
  // The folder is a project of another workspace: it can be moved here.
  const [elsewhere, setElsewhere] = useState(false);
  const native = backend() === "webkit";

  const add = async (chosen: string) => {
    if (!chosen.trim()) {
      setError("Type the path of a folder.");
      return;
    }
    setElsewhere(false);
    await submit(async () => {
      try {
        await projectActions.add(chosen);
      } catch (reason) {
        setElsewhere(kElsewhere.test(errorSentence(reason)));
        throw reason;
      }
      onClose();
    });
  };

  const moveHere = () =>
    submit(async () => {
      await projectActions.moveHere(path);
      onClose();
    });

  const browse = () =>
    attempt(async () => {
      const chosen = await application.chooseFolder("Add a project");
      if (chosen) {
        setPath(chosen);
        await add(chosen);
      }
    });

  return (
    <Dialog
      title="Add project"
      onClose={onClose}
      onSubmit={() => add(path)}
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          {elsewhere ? (
            <Button variant="primary" busy={busy} onClick={() => void moveHere()}>
              Move it here
            </Button>
          ) : (
            <Button type="submit" variant="primary" busy={busy}>
              Add project
            </Button>
          )}
        </>
      }
    >
      <PathField
        label="Folder"
        hint={`A git repository on this computer; it joins ${workspaceName}.`}
        error={error}
        autoFocus
        placeholder="/home/you/src/project"
        value={path}
        onChange={setPath}
        onChoose={native ? () => void browse() : undefined}
      />
    </Dialog>
  );
}

// One line of text: a new workspace's name, or a new name for one.
export function NameDialog({
  title,
  label,
  initial,
  confirm,
  onSubmit,
  onClose,
}: {
  title: string;
  label: string;
  initial: string;
  confirm: string;
  onSubmit: (name: string) => Promise<void>;
  onClose: () => void;
}) {
  const [name, setName] = useState(initial);
  const { busy, error, submit: run } = useSubmit();
  const submit = () =>
    run(async () => {
      await onSubmit(name);
      onClose();
    });
  return (
    <Dialog
      title={title}
      onClose={onClose}
      onSubmit={submit}
      width={380}
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" busy={busy}>
            {confirm}
          </Button>
        </>
      }
    >
      <Field label={label} error={error}>
        {(id, describedBy) => (
          <TextInput
            id={id}
            autoFocus
            value={name}
            maxLength={64}
            aria-describedby={describedBy}
            onChange={(event) => setName(event.target.value)}
            onFocus={(event) => event.currentTarget.select()}
          />
        )}
      </Field>
    </Dialog>
  );
}

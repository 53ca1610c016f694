import { useState } from "react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { Field, TextInput } from "../../components/Field";
import type { GitProjectStatus } from "../../client/commands";
import { useSubmit } from "../../app/submit";
import { gitActions } from "./store";

// Makes the folder a repository with one empty first commit.
export function InitializeDialog({ repo, onClose }: { repo: GitProjectStatus; onClose: () => void }) {
  const [message, setMessage] = useState("Initial commit");
  const [name, setName] = useState(repo.name);
  const [email, setEmail] = useState(repo.email);
  const { busy, error, submit: run } = useSubmit();
  const submit = () =>
    run(async () => {
      await gitActions.initialize(message, name, email);
      onClose();
    });
  return (
    <Dialog
      title="Initialize repository"
      onClose={onClose}
      onSubmit={submit}
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" busy={busy}>
            Record first commit
          </Button>
        </>
      }
    >
      <Field label="Message">
        {(id) => <TextInput id={id} autoFocus value={message} onChange={(e) => setMessage(e.target.value)} />}
      </Field>
      <Field label="Author name">
        {(id) => <TextInput id={id} value={name} onChange={(e) => setName(e.target.value)} />}
      </Field>
      <Field label="Author email" error={error}>
        {(id, describedBy) => (
          <TextInput id={id} type="email" value={email} aria-describedby={describedBy} onChange={(e) => setEmail(e.target.value)} />
        )}
      </Field>
    </Dialog>
  );
}

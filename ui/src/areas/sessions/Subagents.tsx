import { useState } from "react";
import { MessageSquare, Pencil, Square } from "lucide-react";
import { Button, IconButton } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { Field, TextArea, TextInput } from "../../components/Field";
import { ErrorText } from "../../components/Notice";
import { errorSentence } from "../../client/transport";
import { say } from "../../app/status";
import { useSubmit } from "../../app/submit";
import type { NamedSubagent } from "./conversation";
import { sessionActions } from "./store";

type Open = { kind: "message" | "rename"; agent: NamedSubagent } | null;

// The open session's named subagents: each can be sent a message (now, or
// after its current turn), renamed or stopped while it has not exited.
export function SubagentList({ agents }: { agents: NamedSubagent[] }) {
  const [open, setOpen] = useState<Open>(null);
  const stop = async (agent: NamedSubagent) => {
    try {
      await sessionActions.stopSubagent(agent.handle);
      say(`Stopped ${agent.name}.`, "success");
    } catch (error) {
      say(errorSentence(error), "error");
    }
  };
  return (
    <>
      <ul className="jobs" aria-label="Named subagents">
        {agents.map((agent) => {
          const live = agent.state !== "exited";
          return (
            <li key={agent.handle} className="job subagent-entry">
              <span className="subagent-label">{agent.name}</span> <span className="faint">{agent.state}</span>
              {agent.tokens !== null && <span className="faint"> · {agent.tokens.toLocaleString()} tokens</span>}
              {(agent.error ?? agent.activity ?? agent.lastText) && <span className="job-tail faint">{agent.error ?? agent.activity ?? agent.lastText}</span>}
              {live && (
                <span className="job-actions">
                  <IconButton label={`Message ${agent.name}`} icon={<MessageSquare size={13} />} onClick={() => setOpen({ kind: "message", agent })} />
                  <IconButton label={`Rename ${agent.name}`} icon={<Pencil size={13} />} onClick={() => setOpen({ kind: "rename", agent })} />
                  <IconButton label={`Stop ${agent.name}`} icon={<Square size={12} />} onClick={() => void stop(agent)} />
                </span>
              )}
            </li>
          );
        })}
      </ul>
      {open?.kind === "message" && <MessageDialog agent={open.agent} onClose={() => setOpen(null)} />}
      {open?.kind === "rename" && <RenameDialog agent={open.agent} onClose={() => setOpen(null)} />}
    </>
  );
}

function MessageDialog({ agent, onClose }: { agent: NamedSubagent; onClose: () => void }) {
  const [message, setMessage] = useState("");
  const { busyWith: busy, error, submit } = useSubmit<"steer" | "follow">();
  const send = (followUp: boolean) =>
    submit(
      async () => {
        await sessionActions.steerSubagent(agent.handle, message, followUp);
        say(followUp ? `${agent.name} reads it after its current turn.` : `Sent to ${agent.name}.`, "success");
        onClose();
      },
      followUp ? "follow" : "steer",
    );
  return (
    <Dialog
      title={`Message ${agent.name}`}
      onClose={onClose}
      onSubmit={() => void send(false)}
      width={480}
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button onClick={() => void send(true)} busy={busy === "follow"} disabled={busy !== null}>
            After its turn
          </Button>
          <Button type="submit" variant="primary" busy={busy === "steer"} disabled={busy !== null}>
            Send now
          </Button>
        </>
      }
    >
      <Field label="Message" hint="Enter sends it now, into the current turn; Ctrl+Enter after that turn; Shift+Enter starts a new line.">
        {(id, describedBy) => (
          <TextArea
            id={id}
            aria-describedby={describedBy}
            rows={4}
            value={message}
            onChange={(event) => setMessage(event.target.value)}
            onKeyDown={(event) => {
              if (event.key !== "Enter" || event.shiftKey || busy) return;
              event.preventDefault();
              void send(event.ctrlKey || event.metaKey);
            }}
          />
        )}
      </Field>
      <ErrorText>{error}</ErrorText>
    </Dialog>
  );
}

function RenameDialog({ agent, onClose }: { agent: NamedSubagent; onClose: () => void }) {
  const [name, setName] = useState(agent.name);
  const { busy, error, submit } = useSubmit();
  const save = () =>
    submit(async () => {
      await sessionActions.renameSubagent(agent.handle, name);
      onClose();
    });
  return (
    <Dialog
      title={`Rename ${agent.name}`}
      onClose={onClose}
      onSubmit={() => void save()}
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" busy={busy}>
            Rename
          </Button>
        </>
      }
    >
      <Field label="Name">{(id) => <TextInput id={id} value={name} onChange={(event) => setName(event.target.value)} onFocus={(event) => event.target.select()} />}</Field>
      <ErrorText>{error}</ErrorText>
    </Dialog>
  );
}

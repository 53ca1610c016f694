import { useState } from "react";
import { Paperclip, X } from "lucide-react";
import { Dialog } from "../../components/Dialog";
import { Button, IconButton } from "../../components/Button";
import { Field, TextArea, TextInput } from "../../components/Field";
import { Segmented } from "../../components/Segmented";
import { ErrorText } from "../../components/Notice";
import { Markdown } from "../../components/Markdown";
import { application } from "../../client/commands";
import { brief, type BriefExchange, type BriefKind, type BriefMaterial } from "../../client/cloud_work";
import { backend, errorSentence } from "../../client/transport";
import { say } from "../../app/status";
import { useSubmit } from "../../app/submit";
import { issueTasks } from "../../client/issue_tasks";
import { navigate } from "../../app/router";
import "./brief.css";

const kWhat: Record<BriefKind, string> = { bug: "What happens, and what should happen instead", feature: "What it does, from the user's side" };

// The intake brief: the user describes a change roughly, the workspace's
// model asks what it must, round by round, and writes the brief.
export function BriefDialog({ project, onClose }: { project: string; onClose: () => void }) {
  const [kind, setKind] = useState<BriefKind>("bug");
  const [title, setTitle] = useState("");
  const [what, setWhat] = useState("");
  const [done, setDone] = useState("");
  const [links, setLinks] = useState("");
  const [material, setMaterial] = useState<BriefMaterial[]>([]);
  const [typedPath, setTypedPath] = useState<string | null>(null);
  const [exchanges, setExchanges] = useState<BriefExchange[]>([]);
  const [questions, setQuestions] = useState<string[]>([]);
  const [answers, setAnswers] = useState<string[]>([]);
  const [written, setWritten] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  const { busyWith: busy, error, setError, submit } = useSubmit<"ask" | "attach" | "file">();

  const addPaths = async (paths: string[]) => {
    const fresh = paths.filter((p) => p.trim() && !material.some((m) => m.path === p));
    if (fresh.length === 0) return;
    await submit(async () => {
      const read = await brief.material(fresh);
      setMaterial((old) => [...old, ...read]);
    }, "attach");
  };

  const attach = async () => {
    if (backend() !== "webkit") {
      setTypedPath("");
      return;
    }
    try {
      const chosen = await application.chooseFiles("Attach to the brief", project);
      await addPaths(chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen]);
    } catch (reason) {
      setError(errorSentence(reason));
    }
  };

  const ask = async () => {
    if (busy) return;
    const answered = [...exchanges, ...questions.map((question, i) => ({ question, answer: answers[i] ?? "" }))];
    await submit(async () => {
      const reply = await brief.ask(project, {
        kind,
        title,
        fields: { what, done },
        exchanges: answered,
        material: material.filter((m) => !m.refused),
        links: links.split(/\s+/),
      });
      setExchanges(answered);
      setRound(reply.round);
      setQuestions(reply.questions);
      setAnswers(reply.questions.map(() => ""));
      setWritten(reply.brief ?? null);
    }, "ask");
  };

  const copy = async () => {
    if (!written) return;
    try {
      await navigator.clipboard.writeText(`# ${title.trim()}\n\n${written}\n`);
      say("Copied the brief.", "success");
    } catch (reason) {
      setError(errorSentence(reason));
    }
  };

  // The brief becomes a GitHub issue, and its task starts in the cloud.
  const file = async () => {
    if (!written || busy) return;
    await submit(async () => {
      await issueTasks.fileBrief(project, kind, title, written, []);
      say("Filed the brief as an issue; its task is starting.", "success");
      onClose();
      navigate.issues();
    }, "file");
  };

  const footer = written ? (
    <>
      <Button size="sm" onClick={() => { setWritten(null); setExchanges([]); setQuestions([]); setRound(0); }}>Start over</Button>
      <Button size="sm" onClick={() => void copy()}>Copy the brief</Button>
      <Button size="sm" variant="primary" busy={busy === "file"} onClick={() => void file()}>File as an issue and start its task</Button>
    </>
  ) : (
    <>
      <Button size="sm" onClick={onClose}>Cancel</Button>
      <Button type="submit" size="sm" variant="primary" busy={busy === "ask"} disabled={!title.trim()} title="Ctrl+Enter">
        {questions.length > 0 ? "Answer" : "Ask for the brief"}
      </Button>
    </>
  );

  return (
    <Dialog title="Describe a change" onClose={onClose} width={620} onSubmit={() => void ask()} footer={footer}>
      <div
        className="brief-form"
        onKeyDown={(event) => {
          if (event.key === "Enter" && (event.ctrlKey || event.metaKey) && !written) {
            event.preventDefault();
            void ask();
          }
        }}
      >
        {written ? (
          <div className="brief-written" aria-label="The brief">
            <h3 className="brief-title">{title.trim()}</h3>
            <Markdown text={written} />
          </div>
        ) : questions.length > 0 ? (
          <div className="brief-questions">
            <p className="faint">Round {round}: the intake asks what the brief still needs.</p>
            {questions.map((question, i) => (
              <Field key={question} label={question}>
                {(id) => (
                  <TextArea
                    id={id}
                    rows={2}
                    data-autofocus={i === 0 ? "" : undefined}
                    value={answers[i] ?? ""}
                    onChange={(event) => setAnswers((old) => old.map((a, j) => (j === i ? event.target.value : a)))}
                  />
                )}
              </Field>
            ))}
          </div>
        ) : (
          <>
            <Segmented<BriefKind> label="Kind of change" value={kind} onChange={setKind} options={[{ id: "bug", label: "Bug" }, { id: "feature", label: "Feature" }]} />
            <Field label="Title">{(id) => <TextInput id={id} data-autofocus="" value={title} onChange={(event) => setTitle(event.target.value)} />}</Field>
            <Field label={kWhat[kind]}>{(id) => <TextArea id={id} rows={3} value={what} onChange={(event) => setWhat(event.target.value)} />}</Field>
            <Field label="Done when">{(id) => <TextArea id={id} rows={2} value={done} onChange={(event) => setDone(event.target.value)} />}</Field>
            <Field label="Links" hint="Separated by spaces or lines.">{(id, note) => <TextInput id={id} aria-describedby={note} value={links} onChange={(event) => setLinks(event.target.value)} />}</Field>
            <div className="brief-material">
              <Button size="sm" icon={<Paperclip size={13} />} busy={busy === "attach"} onClick={() => void attach()}>
                Attach files
              </Button>
              <span className="faint">Markdown, text, PDF and pictures, up to 12.</span>
            </div>
            {typedPath !== null && (
              <TextInput
                mono
                aria-label="Path of a file to attach"
                placeholder="Type a file's path and press Enter"
                value={typedPath}
                onChange={(event) => setTypedPath(event.target.value)}
                onKeyDown={(event) => {
                  if (event.key === "Enter" && !event.ctrlKey && !event.metaKey) {
                    event.preventDefault();
                    void addPaths([typedPath]).then(() => setTypedPath(""));
                  }
                }}
              />
            )}
            {material.length > 0 && (
              <ul className="brief-files" aria-label="Attached files">
                {material.map((m) => (
                  <li key={m.path} className={m.refused ? "refused" : undefined}>
                    <span className="mono">{m.name}</span>
                    {m.refused ? <span className="brief-refusal">{m.refused}</span> : <span className="faint">{m.kind}</span>}
                    <IconButton label={`Remove ${m.name}`} icon={<X size={12} />} onClick={() => setMaterial((old) => old.filter((x) => x.path !== m.path))} />
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
        <ErrorText>{error}</ErrorText>
      </div>
    </Dialog>
  );
}

// The panes of one coworker: tasks, activity, what waits on the user,
// routines and secrets.
import { useState } from "react";
import { Button } from "../../components/Button";
import { Field, TextArea, TextInput } from "../../components/Field";
import { Segmented } from "../../components/Segmented";
import { ToggleRow } from "../../components/Toggle";
import { useStore } from "../../app/store";
import { navigate } from "../../app/router";
import { findSession, sessionActions, sessionsStore } from "../sessions/store";
import type { Coworker, CoworkerTask, SecretScheme } from "../../client/coworkers";
import { coworkerActions, coworkersStore } from "./store";

const when = (ms: number | null) => (ms === null ? "" : new Date(ms).toLocaleString());

function openSession(sessionId: string) {
  void sessionActions.open(sessionId);
  navigate.session("conversation");
}

export function TasksPane({ coworker }: { coworker: Coworker }) {
  const tasks = useStore(coworkersStore, (s) => s.detail.tasks);
  if (tasks.length === 0) return <p className="cw-quiet">{coworker.name} has asked for no tasks yet.</p>;
  return (
    <ul className="cw-items" aria-label="Tasks">
      {tasks.map((task) => (
        <TaskRow key={task.id} task={task} coworker={coworker} />
      ))}
    </ul>
  );
}

function TaskRow({ task, coworker }: { task: CoworkerTask; coworker: Coworker }) {
  const session = useStore(sessionsStore, (s) => findSession(s, task.id));
  const busy = useStore(coworkersStore, (s) => s.busy === `task:${task.id}`);
  const waiting = task.status === "requested" && !session;
  return (
    <li className="cw-item">
      <div className="cw-item-main">
        <div className="cw-item-title">
          {task.title}
          <span className={`badge cw-badge${waiting ? " tone-wait" : session ? " tone-busy" : ""}`}>
            {session ? "Running here" : task.status === "requested" ? "Waiting" : task.status}
          </span>
          {task.fromOutside && <span className="badge cw-badge tone-wait" title="Written after reading text from outside">Outside text</span>}
        </div>
        <div className="cw-item-text">{task.prompt}</div>
        {task.answer && (
          <div className={waiting ? "cw-item-note" : "cw-item-text"}>{task.answer}</div>
        )}
        <div className="cw-item-meta">Asked {when(task.requestedAt)}</div>
      </div>
      <div className="cw-item-actions">
        {session ? (
          <Button size="sm" onClick={() => openSession(task.id)}>Open session</Button>
        ) : waiting ? (
          <Button size="sm" variant="primary" busy={busy} disabled={!coworker.model}
            title={coworker.model ? "Start it here as a sandboxed session" : "Choose the coworker's model first"}
            onClick={() => void coworkerActions.startTask(task.id)}>
            Start here
          </Button>
        ) : null}
      </div>
    </li>
  );
}

export function CoworkerActivityPane({ coworker }: { coworker: Coworker }) {
  const feed = useStore(coworkersStore, (s) => s.detail.feed);
  const busy = useStore(coworkersStore, (s) => s.busy === "send");
  const [text, setText] = useState("");
  const send = async () => {
    if (await coworkerActions.send(text)) setText("");
  };
  return (
    <div className="cw-feed">
      <ol className="cw-feed-items" aria-label="Activity" aria-live="polite">
        {feed.length === 0 && <li className="cw-quiet">Nothing yet.</li>}
        {feed.map((item) => (
          <li key={item.seq} className={`cw-feed-item kind-${item.kind}${item.needsYou ? " needs-you" : ""}`}>
            {item.kind === "message" ? (
              <div className="cw-feed-mine">{item.detail}</div>
            ) : item.kind !== "reply" ? (
              <div className="cw-feed-line">
                <span className="cw-feed-title">{item.title}</span>
                {item.detail && <span className="cw-feed-detail">{item.detail}</span>}
                <span className="cw-item-meta">{when(item.at)}</span>
              </div>
            ) : (
              <>
                <div className="cw-feed-line">
                  <span className="cw-feed-title">{item.title}</span>
                  <span className="cw-item-meta">{when(item.at)}</span>
                </div>
                {item.detail && <div className="cw-item-text">{item.detail}</div>}
              </>
            )}
          </li>
        ))}
      </ol>
      <form className="cw-compose" onSubmit={(e) => { e.preventDefault(); void send(); }}>
        <TextArea aria-label={`Message ${coworker.name}`} rows={2} value={text} placeholder={`Message ${coworker.name}…`}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              void send();
            }
          }} />
        <Button type="submit" variant="primary" busy={busy} title="Send (Ctrl+Enter)">Send</Button>
      </form>
    </div>
  );
}

export function WaitingPane() {
  const approvals = useStore(coworkersStore, (s) => s.detail.approvals);
  const handoff = useStore(coworkersStore, (s) => s.detail.handoff);
  const items = useStore(coworkersStore, (s) => s.detail.items);
  const busy = useStore(coworkersStore, (s) => s.busy);
  const [teach, setTeach] = useState(false);
  const [keepSignIn, setKeepSignIn] = useState(false);
  return (
    <div className="cw-sections">
      {handoff && (
        <section className="cw-section" aria-label="Browser hand-off">
          <h3 className="cw-section-title">Browser hand-off</h3>
          <p className="cw-item-text">{handoff.instructions}</p>
          <div className="cw-row-buttons">
            <a className="btn btn-default btn-sm" href={handoff.liveUrl} target="_blank" rel="noreferrer">Open the live browser</a>
          </div>
          <ToggleRow label="Learn these steps as a skill" description="Field values are never recorded." checked={teach} onChange={setTeach} />
          <ToggleRow label="Keep the sign-in in its browser" checked={keepSignIn} onChange={setKeepSignIn} />
          <Button size="sm" variant="primary" busy={busy === "handoff"} onClick={() => void coworkerActions.handoffDone(teach, keepSignIn)}>
            I'm done
          </Button>
        </section>
      )}
      <section className="cw-section" aria-label="Approvals">
        <h3 className="cw-section-title">Approvals</h3>
        {approvals.length === 0 ? (
          <p className="cw-quiet">Nothing waits for a decision.</p>
        ) : (
          <ul className="cw-items">
            {approvals.map((approval) => (
              <li key={approval.id} className="cw-item">
                <div className="cw-item-main">
                  <div className="cw-item-title">
                    {approval.summary}
                    <span className={`badge cw-badge${approval.status === "pending" ? " tone-wait" : ""}`}>{approval.status}</span>
                  </div>
                  <div className="cw-item-meta">{approval.tool} · {approval.class} · asked {when(approval.createdAt)}</div>
                  {approval.status === "pending" && <div className="cw-item-meta">Refused on its own if nobody answers within a day.</div>}
                </div>
                {approval.status === "pending" && (
                  <div className="cw-item-actions">
                    <Button size="sm" variant="primary" busy={busy === `approval:${approval.id}`} onClick={() => void coworkerActions.approve(approval.id, true)}>Allow</Button>
                    <Button size="sm" onClick={() => void coworkerActions.approve(approval.id, false)}>Deny</Button>
                  </div>
                )}
              </li>
            ))}
          </ul>
        )}
      </section>
      <section className="cw-section" aria-label="Open items">
        <h3 className="cw-section-title">Open items</h3>
        {items.length === 0 ? (
          <p className="cw-quiet">It waits on nothing.</p>
        ) : (
          <ul className="cw-items">
            {items.map((item) => (
              <li key={item.id} className={`cw-item${item.status === "resolved" ? " resolved" : ""}`}>
                <div className="cw-item-main">
                  <div className="cw-item-title">{item.title}</div>
                  {item.note && <div className="cw-item-text">{item.note}</div>}
                  {item.sourceUrl && (
                    <a className="cw-link" href={item.sourceUrl} target="_blank" rel="noreferrer">{item.sourceUrl}</a>
                  )}
                </div>
                <div className="cw-item-actions">
                  <Button size="sm" busy={busy === `item:${item.id}`} onClick={() => void coworkerActions.toggleItem(item)}>
                    {item.status === "resolved" ? "Open again" : "Resolved"}
                  </Button>
                </div>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}

export function RoutinesPane() {
  const routines = useStore(coworkersStore, (s) => s.detail.routines);
  const busy = useStore(coworkersStore, (s) => s.busy);
  const [name, setName] = useState("");
  const [prompt, setPrompt] = useState("");
  const [when_, setWhen] = useState<"cron" | "at">("cron");
  const [schedule, setSchedule] = useState("");
  const create = async () => {
    const routine = when_ === "cron" ? { name, prompt, cron: schedule } : { name, prompt, at: schedule };
    if (await coworkerActions.createRoutine(routine)) {
      setName("");
      setPrompt("");
      setSchedule("");
    }
  };
  return (
    <div className="cw-sections">
      <ul className="cw-items" aria-label="Routines">
        {routines.length === 0 && <li className="cw-quiet">No routines.</li>}
        {routines.map((routine) => (
          <li key={routine.id} className="cw-item">
            <div className="cw-item-main">
              <div className="cw-item-title">
                {routine.name}
                {!routine.enabled && <span className="badge cw-badge tone-quiet">Off</span>}
              </div>
              <div className="cw-item-text">{routine.prompt}</div>
              <div className="cw-item-meta">
                {routine.cron ? `${routine.cron} (UTC)` : routine.at ? `once at ${routine.at}` : ""}
                {routine.lastRun && ` · last ${routine.lastRun.outcome} ${when(routine.lastRun.at)}`}
                {routine.nextRun !== null && ` · next ${when(routine.nextRun)}`}
              </div>
            </div>
            <div className="cw-item-actions">
              <Button size="sm" busy={busy === `routine:${routine.id}`} onClick={() => void coworkerActions.runRoutine(routine)}>Run now</Button>
              <Button size="sm" onClick={() => void coworkerActions.setRoutineEnabled(routine, !routine.enabled)}>
                {routine.enabled ? "Turn off" : "Turn on"}
              </Button>
              <Button size="sm" variant="ghost" onClick={() => void coworkerActions.deleteRoutine(routine)}>Remove</Button>
            </div>
          </li>
        ))}
      </ul>
      <form className="cw-section cw-form" aria-label="New routine" onSubmit={(e) => { e.preventDefault(); void create(); }}>
        <h3 className="cw-section-title">New routine</h3>
        <Field label="Name">{(id) => <TextInput id={id} value={name} onChange={(e) => setName(e.target.value)} />}</Field>
        <Field label="What it does">{(id) => <TextArea id={id} rows={2} value={prompt} onChange={(e) => setPrompt(e.target.value)} />}</Field>
        <Segmented label="When" small value={when_} onChange={setWhen} options={[{ id: "cron", label: "On a schedule" }, { id: "at", label: "Once" }]} />
        <Field label={when_ === "cron" ? "Schedule" : "Time"} hint={when_ === "cron" ? "Five cron fields, in UTC: minute hour day month weekday." : "In UTC, like 2026-11-01T09:00:00Z."}>
          {(id, describedBy) => <TextInput id={id} mono aria-describedby={describedBy} value={schedule} onChange={(e) => setSchedule(e.target.value)} />}
        </Field>
        <div><Button type="submit" variant="primary" busy={busy === "routine"}>Add routine</Button></div>
      </form>
    </div>
  );
}

export function SecretsPane() {
  const secrets = useStore(coworkersStore, (s) => s.detail.secrets);
  const busy = useStore(coworkersStore, (s) => s.busy);
  const [name, setName] = useState("");
  const [origin, setOrigin] = useState("");
  const [scheme, setScheme] = useState<SecretScheme>("bearer");
  const [header, setHeader] = useState("");
  const [value, setValue] = useState("");
  const store = async () => {
    if (await coworkerActions.putSecret(name, origin, scheme, scheme === "header" ? header : null, value)) {
      setName("");
      setValue("");
      setHeader("");
    }
  };
  return (
    <div className="cw-sections">
      <ul className="cw-items" aria-label="Secrets">
        {secrets.length === 0 && <li className="cw-quiet">No secrets. A secret is used only over HTTPS, at the origin it is stored for.</li>}
        {secrets.map((secret) => (
          <li key={secret.name} className="cw-item">
            <div className="cw-item-main">
              <div className="cw-item-title mono">{secret.name}</div>
              <div className="cw-item-meta">{secret.origin} · {secret.scheme}{secret.header ? ` ${secret.header}` : ""} · stored {when(secret.createdAt)}</div>
            </div>
            <div className="cw-item-actions">
              <Button size="sm" variant="ghost" busy={busy === `secret:${secret.name}`} onClick={() => void coworkerActions.deleteSecret(secret.name)}>Remove</Button>
            </div>
          </li>
        ))}
      </ul>
      <form className="cw-section cw-form" aria-label="New secret" onSubmit={(e) => { e.preventDefault(); void store(); }}>
        <h3 className="cw-section-title">Store a secret</h3>
        <p className="cw-quiet">The value is sent to zuf once and never shown again.</p>
        <Field label="Name">{(id) => <TextInput id={id} mono value={name} onChange={(e) => setName(e.target.value)} />}</Field>
        <Field label="Origin">{(id) => <TextInput id={id} mono placeholder="https://api.example.com" value={origin} onChange={(e) => setOrigin(e.target.value)} />}</Field>
        <Segmented label="Sent as" small value={scheme} onChange={setScheme}
          options={[{ id: "bearer", label: "Bearer token" }, { id: "basic", label: "Basic auth" }, { id: "header", label: "Header" }]} />
        {scheme === "header" && <Field label="Header">{(id) => <TextInput id={id} mono value={header} onChange={(e) => setHeader(e.target.value)} />}</Field>}
        <Field label="Value">{(id) => <TextInput id={id} type="password" autoComplete="off" value={value} onChange={(e) => setValue(e.target.value)} />}</Field>
        <div><Button type="submit" variant="primary" busy={busy === "secret"}>Store</Button></div>
      </form>
    </div>
  );
}

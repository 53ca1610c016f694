// The project's coworkers on the maker's service: a list on the left (arrows
// move, Enter opens), and the selected coworker on the right in tabs: its
// tasks (started here as sandboxed sessions), its activity with a message
// box, what waits on the user (approvals, a browser hand-off, open items),
// routines, secrets, and its settings (name, job, model and the consent to
// lend this user's sign-in, pause, webhook address, outside mark).
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Bot, Plus, RefreshCw } from "lucide-react";
import { Button, IconButton } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { Field, TextArea, TextInput } from "../../components/Field";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { Tabs } from "../../components/Tabs";
import { useStore } from "../../app/store";
import type { Coworker } from "../../client/coworkers";
import type { Project } from "../../client/commands";
import { coworkerActions, coworkersStore } from "./store";
import { CoworkerSettings } from "./CoworkerSettings";
import { CoworkerActivityPane, RoutinesPane, SecretsPane, TasksPane, WaitingPane } from "./CoworkerPanes";
import "./coworkers.css";

type Tab = "tasks" | "activity" | "waiting" | "routines" | "secrets" | "settings";

export function CoworkersView({ project }: { project: Project }) {
  const loading = useStore(coworkersStore, (s) => s.loading);
  const unavailable = useStore(coworkersStore, (s) => s.unavailable);
  const list = useStore(coworkersStore, (s) => s.list);
  const selectedId = useStore(coworkersStore, (s) => s.selectedId);
  const [creating, setCreating] = useState(false);
  const detailRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    void coworkerActions.open(project.path);
    return () => coworkerActions.close();
  }, [project.path]);

  const selected = list.find((c) => c.id === selectedId) ?? null;
  const moveSelection = (event: KeyboardEvent<HTMLDivElement>) => {
    const index = list.findIndex((c) => c.id === selectedId);
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const next = list[Math.min(list.length - 1, Math.max(0, index + (event.key === "ArrowDown" ? 1 : -1)))];
      if (next) void coworkerActions.select(next.id);
    } else if (event.key === "Enter" && selected) {
      event.preventDefault();
      detailRef.current?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]')?.focus();
    }
  };

  return (
    <div className="coworkers-view">
      <header className="cw-header">
        <Bot size={16} aria-hidden />
        <h1 className="cw-title">Coworkers</h1>
        <span className="cw-subtitle">{project.name}</span>
        <span className="cw-spacer" />
        <IconButton label="Read the coworkers again" icon={<RefreshCw size={14} />} onClick={() => void coworkerActions.reload()} />
        <Button size="sm" icon={<Plus size={14} />} disabled={Boolean(unavailable)} onClick={() => setCreating(true)}>
          New coworker
        </Button>
      </header>
      {unavailable ? (
        <div className="cw-empty">
          <EmptyState icon={<Bot size={32} />} title={unavailable} action="Check again" onAction={() => void coworkerActions.reload()} />
        </div>
      ) : loading && list.length === 0 ? (
        <div className="cw-empty">
          <Spinner label="Asking zuf for this project's coworkers…" />
        </div>
      ) : list.length === 0 ? (
        <div className="cw-empty">
          <EmptyState
            icon={<Bot size={32} />}
            title="No coworkers yet. A coworker works on this project's GitHub repository, and asks this computer to start the tasks it wants done."
            action="New coworker…"
            onAction={() => setCreating(true)}
          />
        </div>
      ) : (
        <div className="cw-body">
          <div className="cw-list" role="listbox" aria-label="Coworkers" tabIndex={0} onKeyDown={moveSelection}
            aria-activedescendant={selectedId ? `cw-${selectedId}` : undefined}>
            {list.map((coworker) => (
              <CoworkerRow key={coworker.id} coworker={coworker} selected={coworker.id === selectedId} />
            ))}
          </div>
          <div className="cw-detail" ref={detailRef}>
            {selected && <CoworkerDetail key={selected.id} coworker={selected} />}
          </div>
        </div>
      )}
      {creating && <CreateDialog onClose={() => setCreating(false)} />}
    </div>
  );
}

function CoworkerRow({ coworker, selected }: { coworker: Coworker; selected: boolean }) {
  const consents = useStore(coworkersStore, (s) => s.consents);
  const waiting = coworker.pending.approvals + (coworker.pending.handoff ? 1 : 0);
  return (
    <div
      id={`cw-${coworker.id}`}
      role="option"
      aria-selected={selected}
      className="cw-row"
      onClick={() => void coworkerActions.select(coworker.id)}
    >
      <div className="cw-row-top">
        <span className="cw-name">{coworker.name}</span>
        {coworker.paused ? (
          <span className="badge cw-badge tone-quiet">Paused</span>
        ) : coworker.status ? (
          <span className={`badge cw-badge${coworker.status === "working" ? " tone-busy" : ""}`}>{coworker.status}</span>
        ) : null}
        {waiting > 0 && <span className="badge cw-badge tone-wait" title="Waiting on you">{waiting}</span>}
      </div>
      <div className="cw-row-meta">{coworker.model ? `${coworker.model.provider}/${coworker.model.modelId}` : "No model"}</div>
      <div className="cw-row-meta">
        <span>{coworker.createdBy ? `by ${coworker.createdBy}` : coworker.repo}</span>
        {coworker.model && !consents.includes(coworker.id) && <span className="tone-wait">· not lent from here</span>}
      </div>
    </div>
  );
}

function CoworkerDetail({ coworker }: { coworker: Coworker }) {
  const [tab, setTab] = useState<Tab>("tasks");
  const detail = useStore(coworkersStore, (s) => s.detail);
  const error = useStore(coworkersStore, (s) => s.error);
  const waiting = detail.approvals.filter((a) => a.status === "pending").length + (detail.handoff ? 1 : 0);
  return (
    <>
      <div className="cw-detail-head">
        <h2 className="cw-detail-name">{coworker.name}</h2>
        <span className="cw-detail-repo">{coworker.repo}</span>
        {coworker.outside && <span className="badge cw-badge tone-wait" title="It read text from outside: it asks before acting">Read outside text</span>}
      </div>
      <p className="cw-job">{coworker.job}</p>
      <div className="cw-tabs">
      <Tabs
        label="Coworker"
        value={tab}
        onChange={setTab}
        tabs={[
          { id: "tasks", label: "Tasks", count: detail.tasks.filter((t) => t.status === "requested").length || undefined },
          { id: "activity", label: "Activity" },
          { id: "waiting", label: "Waiting on you", count: waiting || undefined },
          { id: "routines", label: "Routines", count: detail.routines.length || undefined },
          { id: "secrets", label: "Secrets", count: detail.secrets.length || undefined },
          { id: "settings", label: "Settings" },
        ]}
      />
      </div>
      {error && (
        <div className="cw-error">
          <ErrorText>{error}</ErrorText>
        </div>
      )}
      <div className="cw-pane" role="tabpanel" aria-label={tab}>
        {tab === "tasks" && <TasksPane coworker={coworker} />}
        {tab === "activity" && <CoworkerActivityPane coworker={coworker} />}
        {tab === "waiting" && <WaitingPane />}
        {tab === "routines" && <RoutinesPane />}
        {tab === "secrets" && <SecretsPane />}
        {tab === "settings" && <CoworkerSettings coworker={coworker} />}
      </div>
    </>
  );
}

function CreateDialog({ onClose }: { onClose: () => void }) {
  const [name, setName] = useState("");
  const [job, setJob] = useState("");
  const busy = useStore(coworkersStore, (s) => s.busy === "create");
  const error = useStore(coworkersStore, (s) => s.error);
  const submit = async () => {
    if (await coworkerActions.create(name, job)) onClose();
  };
  return (
    <Dialog
      title="New coworker"
      onClose={onClose}
      onSubmit={() => void submit()}
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="primary" type="submit" busy={busy}>
            Create
          </Button>
        </>
      }
    >
      <Field label="Name" hint="2 to 40 characters.">
        {(id, describedBy) => <TextInput id={id} aria-describedby={describedBy} value={name} onChange={(e) => setName(e.target.value)} data-autofocus />}
      </Field>
      <Field label="Its job" hint="What it keeps doing for this repository, in your words." error={error}>
        {(id, describedBy) => <TextArea id={id} aria-describedby={describedBy} rows={4} value={job} onChange={(e) => setJob(e.target.value)} />}
      </Field>
    </Dialog>
  );
}


import { useEffect, useId, useState } from "react";
import { Plus, Trash2 } from "lucide-react";
import { Button, IconButton } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { Field, TextInput } from "../../components/Field";
import { ErrorText } from "../../components/Notice";
import type { Effort, RosterEntry, Seat, WorkflowSpec } from "../../client/workflows";
import type { ModelRow } from "../../client/commands";
import { navigate } from "../../app/router";
import { useStore } from "../../app/store";
import { say } from "../../app/status";
import { useSubmit } from "../../app/submit";
import { kSeatNames } from "./runs";
import { workflowActions, workflowsStore } from "./store";

// The levels pi offers; "ultra" is refused by the core, so it is not listed.
const kEfforts: Effort[] = ["low", "medium", "high", "xhigh", "max"];

type SeatKey = "root" | "plan" | "critic" | "escalate" | "worker" | "workerUi" | "workerTerminal" | "retry" | "judge" | "adjudicator" | "secondJudge";

const kSeats: { key: SeatKey; label: string; required: boolean; hint: string }[] = [
  { key: "root", label: kSeatNames.root, required: true, hint: "The session model it arms on" },
  { key: "plan", label: kSeatNames.plan, required: true, hint: "Writes the plan" },
  { key: "critic", label: kSeatNames.critic, required: false, hint: "Reviews the plan" },
  { key: "escalate", label: kSeatNames.escalate, required: false, hint: "Replans after a failure" },
  { key: "worker", label: kSeatNames.worker, required: true, hint: "Makes the change" },
  { key: "workerUi", label: kSeatNames.workerUi, required: false, hint: "For interface work" },
  { key: "workerTerminal", label: kSeatNames.workerTerminal, required: false, hint: "For terminal work" },
  { key: "retry", label: kSeatNames.retry, required: true, hint: "Takes a retried step" },
  { key: "judge", label: kSeatNames.judge, required: true, hint: "Accepts the work; another model than the ones that wrote it" },
  { key: "adjudicator", label: kSeatNames.adjudicator, required: false, hint: "Settles the review panel" },
  { key: "secondJudge", label: kSeatNames.secondJudge, required: false, hint: "A second acceptance" },
];

interface SeatDraft {
  model: string;
  thinking: Effort | "";
  fast: boolean;
}

const blank: SeatDraft = { model: "", thinking: "", fast: false };

// The levels a seat's model supports; all of them for a model not set up here.
function effortsFor(models: ModelRow[], model: string): Effort[] {
  const row = models.find((m) => m.id === model.trim());
  return row ? kEfforts.filter((e) => row.efforts.includes(e)) : kEfforts;
}

// A thinking level the chosen model does not support goes back to Default,
// so that a copy of a definition made for other models saves as it stands.
function fitted(draft: SeatDraft, models: ModelRow[]): SeatDraft {
  return draft.thinking && !effortsFor(models, draft.model).includes(draft.thinking) ? { ...draft, thinking: "" } : draft;
}

function draftOf(seat: Seat | null | undefined): SeatDraft {
  return seat ? { model: `${seat.provider}/${seat.model}`, thinking: seat.thinking ?? "", fast: seat.fast === true } : { ...blank };
}

// "provider/model"; an empty choice is all provider, and the core says the
// seat needs a model.
function seatOf(draft: SeatDraft): Seat {
  const text = draft.model.trim();
  const slash = text.indexOf("/");
  const seat: Seat = {
    provider: slash < 0 ? text : text.slice(0, slash),
    model: slash < 0 ? "" : text.slice(slash + 1),
    thinking: draft.thinking || null,
  };
  if (draft.fast) seat.fast = true;
  return seat;
}

export function specOf(name: string, title: string, seats: Record<SeatKey, SeatDraft>, reviewers: SeatDraft[]): WorkflowSpec {
  const optional = (key: SeatKey) => (seats[key].model.trim() ? seatOf(seats[key]) : null);
  const spec: WorkflowSpec = {
    name,
    title,
    root: seatOf(seats.root),
    plan: seatOf(seats.plan),
    critic: optional("critic"),
    reviewers: reviewers.map(seatOf),
    escalate: optional("escalate"),
    worker: seatOf(seats.worker),
    workerUi: optional("workerUi"),
    workerTerminal: optional("workerTerminal"),
    retry: seatOf(seats.retry),
    judge: seatOf(seats.judge),
  };
  const adjudicator = optional("adjudicator");
  if (adjudicator) spec.adjudicator = adjudicator;
  const second = optional("secondJudge");
  if (second) spec.secondJudge = second;
  return spec;
}

// The configured models, by provider; a seat's model that no provider here
// offers stays listed, marked, so opening and saving a definition keeps it.
function SeatRow({ label, hint, required, value, models, onChange }: { label: string; hint: string; required: boolean; value: SeatDraft; models: ModelRow[]; onChange: (next: SeatDraft) => void }) {
  const id = useId();
  const current = value.model.trim();
  const known = models.some((m) => m.id === current);
  const providers = [...new Set(models.map((m) => m.provider))];
  return (
    <div className="wf-seat">
      <label htmlFor={id} className="wf-seat-label" title={hint}>
        {label}
      </label>
      <select id={id} className="input mono" value={current} onChange={(event) => onChange(fitted({ ...value, model: event.target.value }, models))}>
        {required ? (
          <option value="" disabled>
            {models.length ? "Choose a model" : "No model set up"}
          </option>
        ) : (
          <option value="">None</option>
        )}
        {current && !known && <option value={current}>{current} (not set up here)</option>}
        {providers.map((provider) => (
          <optgroup key={provider} label={provider}>
            {models
              .filter((m) => m.provider === provider)
              .map((m) => (
                <option key={m.id} value={m.id}>
                  {m.id}
                </option>
              ))}
          </optgroup>
        ))}
      </select>
      <select aria-label={`${label} thinking`} className="input" value={value.thinking} onChange={(event) => onChange({ ...value, thinking: event.target.value as Effort | "" })}>
        <option value="">Default</option>
        {effortsFor(models, current).map((e) => (
          <option key={e} value={e}>
            {e}
          </option>
        ))}
      </select>
      <label className="wf-fast">
        <input type="checkbox" checked={value.fast} onChange={(event) => onChange({ ...value, fast: event.target.checked })} />
        fast
      </label>
    </div>
  );
}

// A workflow definition: its name and title, a model for every seat, and a
// review panel of none or two to four. The core checks it and answers with
// the sentence shown above the buttons.
export function WorkflowEditor({ entry, onClose }: { entry: RosterEntry | null; onClose: () => void }) {
  const spec = entry?.spec;
  const [name, setName] = useState(spec?.name ?? "");
  const [title, setTitle] = useState(spec?.title ?? "");
  const [seats, setSeats] = useState<Record<SeatKey, SeatDraft>>(() => Object.fromEntries(kSeats.map((s) => [s.key, draftOf(spec?.[s.key] as Seat | null | undefined)])) as Record<SeatKey, SeatDraft>);
  const [reviewers, setReviewers] = useState<SeatDraft[]>(() => (spec?.reviewers ?? []).map(draftOf));
  const { busy, error, submit } = useSubmit();
  const models = useStore(workflowsStore, (s) => s.models);
  const rows = models ?? [];

  useEffect(() => {
    if (models === null) {
      void workflowActions.loadModels();
      return;
    }
    setSeats((all) => Object.fromEntries(Object.entries(all).map(([key, draft]) => [key, fitted(draft, models)])) as Record<SeatKey, SeatDraft>);
    setReviewers((all) => all.map((draft) => fitted(draft, models)));
  }, [models]);

  const save = () =>
    submit(async () => {
      const saved = await workflowActions.save(specOf(name, title, seats, reviewers));
      say(`Saved ${saved.spec.title || saved.spec.name}.`, "success");
      onClose();
    });

  return (
    <Dialog
      title={entry ? `Edit ${spec?.title || spec?.name}` : "New workflow"}
      onClose={onClose}
      onSubmit={() => void save()}
      width={640}
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" busy={busy}>
            Save workflow
          </Button>
        </>
      }
    >
      <div className="wf-editor">
        <div className="wf-editor-names">
          <Field label="Name" hint="Lowercase letters, digits and hyphens">
            {(id, describedBy) => (
              <TextInput id={id} aria-describedby={describedBy} mono value={name} disabled={entry !== null} onChange={(event) => setName(event.target.value)} data-autofocus={entry === null || undefined} />
            )}
          </Field>
          <Field label="Title">
            {(id) => <TextInput id={id} value={title} onChange={(event) => setTitle(event.target.value)} />}
          </Field>
        </div>
        {models !== null && models.length === 0 && (
          <div className="wf-no-models" role="note">
            <p>No model is set up yet, so no seat can be filled. Add a model provider with its API key in Settings → Model providers; its models are then offered here.</p>
            <Button
              size="sm"
              onClick={() => {
                onClose();
                navigate.settings("providers");
              }}
            >
              Set up a provider
            </Button>
          </div>
        )}
        <div className="wf-seats" role="group" aria-label="Seats">
          {kSeats.map((s) => (
            <SeatRow key={s.key} label={s.label} hint={s.hint} required={s.required} value={seats[s.key]} models={rows} onChange={(next) => setSeats((all) => ({ ...all, [s.key]: next }))} />
          ))}
        </div>
        <div className="wf-reviewers" role="group" aria-label="Review panel">
          <div className="wf-reviewers-head">
            <span className="wf-seat-label">Review panel</span>
            <span className="faint">none for the ordinary review, or two to four reviewers</span>
            <Button size="sm" variant="ghost" icon={<Plus size={14} />} disabled={reviewers.length >= 4} onClick={() => setReviewers((r) => [...r, { ...blank }])}>
              Add reviewer
            </Button>
          </div>
          {reviewers.map((r, i) => (
            <div key={i} className="wf-reviewer">
              <SeatRow label={`Reviewer ${i + 1}`} hint="Reviews the work" required value={r} models={rows} onChange={(next) => setReviewers((all) => all.map((x, j) => (j === i ? next : x)))} />
              <IconButton label={`Remove reviewer ${i + 1}`} icon={<Trash2 size={14} />} onClick={() => setReviewers((all) => all.filter((_, j) => j !== i))} />
            </div>
          ))}
        </div>
        <ErrorText>{error}</ErrorText>
      </div>
    </Dialog>
  );
}

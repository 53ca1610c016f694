// One coworker's settings: name and job, its model and whether this user's
// sign-in is lent to it from this computer, pause, the webhook address, the
// outside-text mark, and deleting it.
import { useState } from "react";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/Dialog";
import { Field, TextArea, TextInput } from "../../components/Field";
import { ToggleRow } from "../../components/Toggle";
import { useStore } from "../../app/store";
import type { Coworker } from "../../client/coworkers";
import { coworkerActions, coworkersStore } from "./store";

export function CoworkerSettings({ coworker }: { coworker: Coworker }) {
  const busy = useStore(coworkersStore, (s) => s.busy);
  const consents = useStore(coworkersStore, (s) => s.consents);
  const webhookUrl = useStore(coworkersStore, (s) => s.detail.webhookUrl);
  const [name, setName] = useState(coworker.name);
  const [job, setJob] = useState(coworker.job);
  const [provider, setProvider] = useState(coworker.model?.provider ?? "");
  const [modelId, setModelId] = useState(coworker.model?.modelId ?? "");
  const [deleting, setDeleting] = useState(false);
  const lent = consents.includes(coworker.id);
  const models = useStore(coworkersStore, (s) => s.models);
  const providers = [...new Set(models.map((m) => m.provider))];
  const modelIds = models.filter((m) => m.provider === provider).map((m) => (m.id.startsWith(`${m.provider}/`) ? m.id.slice(m.provider.length + 1) : m.id));
  return (
    <div className="cw-sections">
      <form className="cw-section cw-form" aria-label="Name and job"
        onSubmit={(e) => { e.preventDefault(); void coworkerActions.update({ name, job }); }}>
        <Field label="Name">{(id) => <TextInput id={id} value={name} onChange={(e) => setName(e.target.value)} />}</Field>
        <Field label="Its job">{(id) => <TextArea id={id} rows={3} value={job} onChange={(e) => setJob(e.target.value)} />}</Field>
        <div><Button type="submit" busy={busy === "update"} disabled={name === coworker.name && job === coworker.job}>Save</Button></div>
      </form>
      <form className="cw-section cw-form" aria-label="Model"
        onSubmit={(e) => { e.preventDefault(); void coworkerActions.setModel(provider, modelId); }}>
        <h3 className="cw-section-title">Model</h3>
        <p className="cw-quiet">It thinks on a model you are signed in to on this computer, which lends it your sign-in.</p>
        <div className="cw-pair">
          <Field label="Provider">{(id) => <TextInput id={id} mono list="cw-providers" value={provider} placeholder="anthropic" onChange={(e) => setProvider(e.target.value)} />}</Field>
          <Field label="Model">{(id) => <TextInput id={id} mono list="cw-models" value={modelId} placeholder="claude-sonnet-4" onChange={(e) => setModelId(e.target.value)} />}</Field>
          <datalist id="cw-providers">{providers.map((p) => <option key={p} value={p} />)}</datalist>
          <datalist id="cw-models">{modelIds.map((m) => <option key={m} value={m} />)}</datalist>
        </div>
        <div><Button type="submit" variant="primary" busy={busy === "model"}>Use this model</Button></div>
        <ToggleRow
          label="Lend my sign-in and start its tasks here"
          description={coworker.createdBy ? `Made by ${coworker.createdBy}. Without this, this computer lends it nothing and starts none of its tasks on its own.` : "Without this, this computer lends it nothing and starts none of its tasks on its own."}
          checked={lent}
          disabled={busy === "consent"}
          onChange={(lend) => void coworkerActions.setConsent(lend)}
        />
      </form>
      <section className="cw-section" aria-label="State">
        <ToggleRow label="Paused" description="A paused coworker does nothing until it is resumed." checked={coworker.paused}
          disabled={busy === "update"} onChange={(paused) => void coworkerActions.update({ paused })} />
        {coworker.outside && (
          <div className="cw-setting">
            <p className="cw-item-text">It read text from outside (a webhook, an e-mail or a web page), so it asks before it reads the web, drives its browser, sends messages, schedules routines, starts tasks or uses apps.</p>
            <Button size="sm" busy={busy === "outside"} onClick={() => void coworkerActions.clearOutside()}>Trust it again</Button>
          </div>
        )}
      </section>
      <section className="cw-section" aria-label="Wake-ups">
        <h3 className="cw-section-title">Wake-ups</h3>
        {coworker.email && <p className="cw-item-meta">E-mail: <span className="mono">{coworker.email}</span></p>}
        <p className="cw-item-meta">{coworker.webhook ? "A webhook address exists. Making a new one turns the old one off." : "No webhook address yet."}</p>
        {webhookUrl !== null && (
          <TextInput aria-label="Webhook address" mono readOnly value={webhookUrl} onFocus={(e) => e.currentTarget.select()} />
        )}
        <div><Button size="sm" busy={busy === "webhook"} onClick={() => void coworkerActions.newWebhook()}>New webhook address</Button></div>
      </section>
      <section className="cw-section" aria-label="Delete">
        <Button size="sm" variant="danger" onClick={() => setDeleting(true)}>Delete coworker…</Button>
      </section>
      {deleting && (
        <ConfirmDialog
          title={`Delete ${coworker.name}?`}
          message={<p>zuf forgets this coworker, its routines and its secrets.</p>}
          confirm="Delete"
          onConfirm={() => coworkerActions.remove()}
          onClose={() => setDeleting(false)}
        />
      )}
    </div>
  );
}

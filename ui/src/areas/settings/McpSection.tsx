import { useEffect, useState } from "react";
import { Plus } from "lucide-react";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/Dialog";
import { Field, TextArea, TextInput } from "../../components/Field";
import { ErrorText, Spinner } from "../../components/Notice";
import { Segmented } from "../../components/Segmented";
import { mcpServers, type McpServerEdit, type McpServerView } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { useSubmit } from "../../app/submit";

type Draft = {
  original: McpServerView | null;
  name: string;
  kind: "local" | "remote";
  command: string;
  args: string;
  cwd: string;
  url: string;
  env: string;
  headers: string;
  enabled: boolean;
  description: string;
  timeout: string;
};

// A command or an address counts once it holds more than white space.
const hasContent = (text: string | null | undefined): boolean => (text ?? "").trim() !== "";

function draftOf(view: McpServerView | null): Draft {
  return {
    original: view,
    name: view?.name ?? "",
    kind: hasContent(view?.url) && !hasContent(view?.command) ? "remote" : "local",
    command: view?.command ?? "",
    args: (view?.args ?? []).join("\n"),
    cwd: view?.cwd ?? "",
    url: view?.url ?? "",
    // Stored values are never shown: a name with nothing after "=" keeps its value.
    env: (view?.env ?? []).map((n) => `${n}=`).join("\n"),
    headers: (view?.headers ?? []).map((n) => `${n}=`).join("\n"),
    enabled: view?.enabled ?? true,
    description: view?.description ?? "",
    timeout: view?.timeout != null ? String(view.timeout) : "",
  };
}

function pairs(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of text.split("\n")) {
    if (!line.trim()) continue;
    const at = line.indexOf("=");
    if (at < 0) out[line.trim()] = "";
    else out[line.slice(0, at).trim()] = line.slice(at + 1);
  }
  return out;
}

function editOf(d: Draft): McpServerEdit {
  const local = d.kind === "local";
  const timeout = d.timeout.trim() ? Number(d.timeout) : null;
  return {
    name: d.name.trim(),
    command: local ? d.command : null,
    args: local ? d.args.split("\n").filter((a) => a.length > 0) : [],
    cwd: local && d.cwd ? d.cwd : null,
    url: local ? null : d.url,
    env: local ? pairs(d.env) : {},
    headers: local ? {} : pairs(d.headers),
    enabled: d.enabled,
    description: d.description || null,
    timeout: timeout !== null && Number.isFinite(timeout) ? timeout : null,
    // Sent back as shown: blanked secret values keep the stored ones.
    oauth: local ? null : (d.original?.oauth ?? null),
  };
}

// The MCP servers every session gets: listed with what they run or reach,
// added, edited, switched off and removed.
export function McpSection() {
  const [servers, setServers] = useState<McpServerView[] | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const { busy, error, setError, submit } = useSubmit();
  useEffect(() => {
    mcpServers.list().then(setServers, (reason) => setError(errorSentence(reason)));
  }, []);
  const run = (work: () => Promise<McpServerView[]>) => submit(async () => setServers(await work()));

  if (!servers) return error ? <ErrorText>{error}</ErrorText> : <Spinner label="Reading mcp.json…" />;
  return (
    <div className="mcp-section">
      {servers.length === 0 && !draft && <p className="faint">No MCP servers yet. Sessions get the ones added here.</p>}
      <ul className="mcp-list" aria-label="MCP servers">
        {servers.map((s) => (
          <li key={s.name} className="mcp-row">
            <div className="mcp-row-text">
              <span className="mcp-name mono">{s.name}</span>
              <span className="faint mono mcp-target">{hasContent(s.command) ? [s.command, ...s.args].join(" ") : s.url}</span>
              {s.description && <span className="faint">{s.description}</span>}
              {s.refused && <span className="mcp-refused">Not offered to sessions: {s.refused}</span>}
            </div>
            <button
              type="button"
              role="switch"
              className="switch"
              aria-label={`Offer ${s.name} to sessions`}
              aria-checked={s.enabled}
              disabled={busy}
              onClick={() => void run(() => mcpServers.save({ ...editOf(draftOf(s)), enabled: !s.enabled }))}
            >
              <span className="switch-thumb" />
            </button>
            <Button size="sm" variant="ghost" onClick={() => setDraft(draftOf(s))}>
              Edit
            </Button>
            <Button size="sm" variant="ghost" onClick={() => setRemoving(s.name)}>
              Remove
            </Button>
          </li>
        ))}
      </ul>
      {!draft && (
        <div>
          <Button size="sm" icon={<Plus size={14} />} onClick={() => setDraft(draftOf(null))}>
            Add server
          </Button>
        </div>
      )}
      {error && <ErrorText>{error}</ErrorText>}
      {draft && (
        <McpForm
          draft={draft}
          busy={busy}
          onChange={setDraft}
          onCancel={() => setDraft(null)}
          onSave={async () => {
            if (await run(() => mcpServers.save(editOf(draft)))) setDraft(null);
          }}
        />
      )}
      {removing && (
        <ConfirmDialog
          title="Remove the MCP server"
          message={`Sessions started from now on no longer get ${removing}.`}
          confirm="Remove"
          onConfirm={async () => setServers(await mcpServers.remove(removing))}
          onClose={() => setRemoving(null)}
        />
      )}
    </div>
  );
}

function McpForm({ draft, busy, onChange, onCancel, onSave }: { draft: Draft; busy: boolean; onChange: (d: Draft) => void; onCancel: () => void; onSave: () => void }) {
  const set = (patch: Partial<Draft>) => onChange({ ...draft, ...patch });
  const local = draft.kind === "local";
  return (
    <form
      className="mcp-form"
      aria-label={draft.original ? `Edit ${draft.original.name}` : "Add an MCP server"}
      onSubmit={(event) => {
        event.preventDefault();
        onSave();
      }}
      onKeyDown={(event) => {
        if (event.key === "Escape") onCancel();
      }}
    >
      <Field label="Name" hint="Letters, digits, dashes and underscores.">
        {(id, hint) => <TextInput id={id} aria-describedby={hint} mono value={draft.name} onChange={(e) => set({ name: e.target.value })} autoFocus />}
      </Field>
      <Segmented<"local" | "remote">
        label="Kind of server"
        value={draft.kind}
        onChange={(kind) => set({ kind })}
        options={[
          { id: "local", label: "Program on this computer" },
          { id: "remote", label: "Remote address" },
        ]}
      />
      {local ? (
        <>
          <Field label="Command">{(id) => <TextInput id={id} mono value={draft.command} onChange={(e) => set({ command: e.target.value })} />}</Field>
          <Field label="Arguments" hint="One per line.">
            {(id, hint) => <TextArea id={id} aria-describedby={hint} rows={3} value={draft.args} onChange={(e) => set({ args: e.target.value })} />}
          </Field>
          <Field label="Working folder">{(id) => <TextInput id={id} mono value={draft.cwd} onChange={(e) => set({ cwd: e.target.value })} />}</Field>
          <Field label="Environment" hint="NAME=value, one per line; a name with nothing after = keeps its stored value.">
            {(id, hint) => <TextArea id={id} aria-describedby={hint} rows={3} className="mono" value={draft.env} onChange={(e) => set({ env: e.target.value })} />}
          </Field>
        </>
      ) : (
        <>
          <Field label="Address" hint="https://, or http:// on this computer.">
            {(id, hint) => <TextInput id={id} aria-describedby={hint} mono value={draft.url} onChange={(e) => set({ url: e.target.value })} />}
          </Field>
          <Field label="Headers" hint="Name=value, one per line; a name with nothing after = keeps its stored value.">
            {(id, hint) => <TextArea id={id} aria-describedby={hint} rows={3} className="mono" value={draft.headers} onChange={(e) => set({ headers: e.target.value })} />}
          </Field>
        </>
      )}
      <Field label="Note">{(id) => <TextInput id={id} value={draft.description} onChange={(e) => set({ description: e.target.value })} />}</Field>
      <Field label="Time limit (seconds)" hint="Empty: the agent's own.">
        {(id, hint) => <TextInput id={id} aria-describedby={hint} inputMode="decimal" value={draft.timeout} onChange={(e) => set({ timeout: e.target.value })} />}
      </Field>
      <div className="mcp-form-actions">
        <Button type="submit" size="sm" busy={busy} disabled={!draft.name.trim()}>
          Save
        </Button>
        <Button size="sm" variant="ghost" onClick={onCancel}>
          Cancel
        </Button>
      </div>
    </form>
  );
}

import { useState } from "react";
import { Button } from "../../components/Button";
import { Field, PathField, TextArea } from "../../components/Field";
import { ErrorText } from "../../components/Notice";
import { ToggleRow } from "../../components/Toggle";
import type { CorpusConnection, Workspace } from "../../client/commands";
import { useStore } from "../../app/store";
import { useSubmit } from "../../app/submit";
import { projectActions, projectsStore } from "./store";
import "./corpus.css";

// Each workspace's local code-search server (its corpus folder, the folder
// the server keeps its index in, the program and its arguments, and the
// SKILL.md that describes the corpus to the agent), and whether the
// workspace searches the team's shared corpus instead.
export function CorpusSection() {
  const workspaces = useStore(projectsStore, (s) => s.workspaces);
  const live = workspaces.filter((w) => !w.archived);
  return (
    <div className="corpus-list">
      {live.map((workspace) => (
        <CorpusRow key={workspace.id} workspace={workspace} />
      ))}
    </div>
  );
}

interface Draft {
  root: string;
  stateDir: string;
  command: string;
  args: string;
  skillPath: string;
}

function draftOf(corpus: CorpusConnection | null | undefined): Draft {
  return {
    root: corpus?.root ?? "",
    stateDir: corpus?.stateDir ?? "",
    command: corpus?.command ?? "",
    args: (corpus?.args ?? []).join("\n"),
    skillPath: corpus?.skillPath ?? "",
  };
}

// One argument a line, as given: blank lines are not arguments.
function corpusOf(draft: Draft): CorpusConnection {
  return {
    root: draft.root.trim(),
    stateDir: draft.stateDir.trim(),
    command: draft.command.trim(),
    args: draft.args.split("\n").filter((line) => line.trim() !== ""),
    skillPath: draft.skillPath.trim() === "" ? null : draft.skillPath.trim(),
  };
}

function CorpusRow({ workspace }: { workspace: Workspace }) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState<Draft>(() => draftOf(workspace.corpus));
  const { busy, error, submit } = useSubmit();
  const shared = workspace.sharedCorpus ?? false;
  const set = (key: keyof Draft) => (value: string) => setDraft((d) => ({ ...d, [key]: value }));
  const save = (corpus: CorpusConnection | null, sharedCorpus: boolean) =>
    void submit(async () => {
      await projectActions.saveWorkspaceCorpus(workspace, corpus, sharedCorpus);
      setEditing(false);
    });
  return (
    <section className="corpus-row" aria-label={`Code search of ${workspace.name}`}>
      <div className="corpus-head">
        <h3 className="corpus-name">{workspace.name}</h3>
        <span className="faint mono corpus-where">{workspace.corpus ? workspace.corpus.root : "no local corpus server"}</span>
        {!editing && (
          <Button
            size="sm"
            onClick={() => {
              setDraft(draftOf(workspace.corpus));
              setEditing(true);
            }}
          >
            {workspace.corpus ? "Edit" : "Set up"}
          </Button>
        )}
        {!editing && workspace.corpus && (
          <Button size="sm" variant="ghost" busy={busy} onClick={() => save(null, shared)}>
            Remove
          </Button>
        )}
      </div>
      <ToggleRow
        label={`${workspace.name} searches the team's shared corpus`}
        description="On: the agent's code search goes to zuf's hosted index. Off: to the local server below."
        checked={shared}
        disabled={busy}
        onChange={(on) => save(workspace.corpus ?? null, on)}
      />
      {editing && (
        <form
          className="corpus-form"
          onSubmit={(event) => {
            event.preventDefault();
            save(corpusOf(draft), shared);
          }}
        >
          <PathField label="Corpus folder" hint="The folder whose code is searched, as a canonical absolute path." value={draft.root} onChange={set("root")} />
          <PathField label="State folder" hint="Where the server keeps its index." value={draft.stateDir} onChange={set("stateDir")} />
          <PathField label="Server program" value={draft.command} onChange={set("command")} />
          <Field label="Arguments" hint="One a line, at most 16.">
            {(id, describedBy) => (
              <TextArea id={id} className="mono" rows={3} spellCheck={false} aria-describedby={describedBy} value={draft.args} onChange={(event) => set("args")(event.target.value)} />
            )}
          </Field>
          <PathField label="SKILL.md (optional)" hint="The file that tells the agent what the corpus holds." value={draft.skillPath} onChange={set("skillPath")} />
          <div className="corpus-actions">
            <Button type="submit" variant="primary" busy={busy}>
              Save
            </Button>
            <Button variant="ghost" disabled={busy} onClick={() => setEditing(false)}>
              Cancel
            </Button>
          </div>
        </form>
      )}
      <ErrorText>{error}</ErrorText>
    </section>
  );
}

import { useEffect, useState } from "react";
import { ListChecks, MoreHorizontal } from "lucide-react";
import { Button, IconButton } from "../../components/Button";
import { ConfirmDialog } from "../../components/Dialog";
import { Menu, useMenu, type MenuEntry } from "../../components/Menu";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import type { RosterEntry } from "../../client/workflows";
import { navigate } from "../../app/router";
import { useStore } from "../../app/store";
import { WorkflowEditor } from "./WorkflowEditor";
import { providerNamesOf, workflowActions, workflowsStore } from "./store";

// The editor of a definition, opened from the view's header, the palette or
// a roster row; null opens an empty definition.
export function useEditor() {
  const [editing, setEditing] = useState<{ entry: RosterEntry | null } | null>(null);
  return {
    open: (entry: RosterEntry | null) => setEditing({ entry }),
    dialog: editing && <WorkflowEditor entry={editing.entry} onClose={() => setEditing(null)} />,
  };
}

function stateWords(entry: RosterEntry, unready: string[]): { text: string; tone: string; title: string } {
  const root = `${entry.spec.root.provider}/${entry.spec.root.model}`;
  if (!entry.enabled) return { text: "Off", tone: "quiet", title: "Switched off: it never starts." };
  if (entry.factGated) return { text: "Triage", tone: "quiet", title: "Starts only when triage asks for it." };
  if (entry.armed) return { text: "Armed", tone: "good", title: `Starts by itself in sessions on ${root}.` };
  if (entry.displaced) return { text: "By name", tone: "quiet", title: `Another workflow arms on ${root}; this one starts when asked for by name.` };
  return { text: "Not ready", tone: "wait", title: `Sign in to ${unready.join(", ")} for it to arm: add it with its key in Settings → Model providers, or edit a copy that uses the models you have.` };
}

// "…/quorvel-default/SKILL.md" names its skill by the folder.
function skillFolder(path: string): string {
  const parts = path.split("/").filter(Boolean);
  return parts.length >= 2 ? parts[parts.length - 2] : path;
}

type Pending = { kind: "remove" | "reset"; entry: RosterEntry } | null;

// The workflows in force: each with its root model, whether it arms, the
// providers it still lacks, a switch, and its edits.
export function RosterPane({ onEdit }: { onEdit: (entry: RosterEntry | null) => void }) {
  const roster = useStore(workflowsStore, (s) => s.roster);
  const error = useStore(workflowsStore, (s) => s.rosterError);
  const busy = useStore(workflowsStore, (s) => s.rosterBusy);
  const actionError = useStore(workflowsStore, (s) => s.rosterActionError);
  const providerNames = useStore(workflowsStore, (s) => s.providerNames);
  const lacking = roster?.some((entry) => entry.unready.length > 0 || entry.standIn.length > 0) ?? false;
  useEffect(() => {
    if (lacking && providerNames === null) void workflowActions.loadProviderNames();
  }, [lacking, providerNames]);
  const menu = useMenu();
  const [menuEntry, setMenuEntry] = useState<RosterEntry | null>(null);
  const [pending, setPending] = useState<Pending>(null);

  if (error && !roster)
    return (
      <div className="view-error">
        <ErrorText>{error}</ErrorText>
      </div>
    );
  if (!roster)
    return (
      <div className="view-loading">
        <Spinner label="Reading the workflows…" />
      </div>
    );
  if (roster.length === 0)
    return <EmptyState icon={<ListChecks size={28} />} title="No workflow is defined yet; a workflow names the models that plan, work and judge." action="New workflow" onAction={() => onEdit(null)} />;

  const entries = (entry: RosterEntry): MenuEntry[] => [
    { id: "edit", label: entry.shipped ? "Edit a copy…" : "Edit…", onSelect: () => onEdit(entry) },
    ...(entry.shipped
      ? [{ id: "reset", label: "Reset to the shipped definition…", onSelect: () => setPending({ kind: "reset", entry }) }]
      : [{ id: "remove", label: "Remove…", danger: true, onSelect: () => setPending({ kind: "remove", entry }) }]),
  ];

  return (
    <div className="wf-roster">
      <ul className="wf-roster-list" aria-label="Workflows">
        {roster.map((entry) => {
          const unready = providerNamesOf(entry.unready, providerNames);
          const state = stateWords(entry, unready);
          const name = entry.spec.name;
          return (
            <li key={name} className="wf-roster-row">
              <div className="wf-roster-main">
                <div className="wf-roster-line">
                  <span className="wf-run-title">{entry.spec.title || name}</span>
                  <span className="mono faint">{name}</span>
                  {entry.shipped && <span className="wf-tag">built-in</span>}
                  <span className={`badge wf-badge tone-${state.tone}`} title={state.title}>
                    {state.text}
                  </span>
                </div>
                <div className="wf-run-meta">
                  <span className="mono">
                    {entry.spec.root.provider}/{entry.spec.root.model}
                  </span>
                  <span>
                    judge <span className="mono">{entry.spec.judge.provider}/{entry.spec.judge.model}</span>
                  </span>
                  {entry.spec.reviewers.length > 0 && <span>{entry.spec.reviewers.length} reviewers</span>}
                  {entry.unready.length > 0 && (
                    <span className="wf-unready">
                      <span className="tone-wait">needs a sign-in to {unready.join(", ")}</span>
                      <button type="button" className="link-button" onClick={() => navigate.settings("providers")}>
                        Set up {unready.length === 1 ? unready[0] : "providers"}
                      </button>
                      <span>or</span>
                      <button type="button" className="link-button" onClick={() => onEdit(entry)}>
                        {entry.shipped ? "edit a copy" : "edit it"} with your models
                      </button>
                    </span>
                  )}
                  {entry.standIn.length > 0 && (
                    <span title={`The seats on ${entry.standIn.join(", ")} run on ${entry.spec.root.provider} until they are signed in.`}>
                      no sign-in to {providerNamesOf(entry.standIn, providerNames).join(", ")}; {providerNamesOf([entry.spec.root.provider], providerNames)[0]} stands in
                    </span>
                  )}
                  <span title={entry.skillPath}>
                    skill <span className="mono">{skillFolder(entry.skillPath)}</span>
                  </span>
                  {entry.agents.length > 0 && (
                    <span title={entry.agents.join(", ")}>{entry.agents.length === 1 ? "1 agent" : `${entry.agents.length} agents`}</span>
                  )}
                </div>
                {actionError?.name === name && (
                  <div className="wf-control-error">
                    <ErrorText>{actionError.message}</ErrorText>
                    <Button size="sm" variant="ghost" onClick={workflowActions.dismissRosterError}>
                      Dismiss
                    </Button>
                  </div>
                )}
              </div>
              <button
                type="button"
                role="switch"
                className="switch"
                aria-checked={entry.enabled}
                aria-label={`${entry.spec.title || name} switched on`}
                disabled={busy !== null}
                onClick={() => void workflowActions.setEnabled(name, !entry.enabled)}
              >
                <span className="switch-thumb" />
              </button>
              <IconButton
                label={`Actions for ${entry.spec.title || name}`}
                icon={<MoreHorizontal size={14} />}
                aria-haspopup="menu"
                onClick={(event) => {
                  setMenuEntry(entry);
                  menu.open(event.currentTarget);
                }}
              />
            </li>
          );
        })}
      </ul>
      {menu.anchor && menuEntry && <Menu label={`Actions for ${menuEntry.spec.name}`} anchor={menu.anchor} entries={entries(menuEntry)} align="end" onClose={menu.close} />}
      {pending && (
        <ConfirmDialog
          title={pending.kind === "remove" ? `Remove ${pending.entry.spec.title || pending.entry.spec.name}?` : `Reset ${pending.entry.spec.title || pending.entry.spec.name}?`}
          message={
            <p>
              {pending.kind === "remove"
                ? "Its definition, skill and agent files go; runs already made keep their records."
                : "Your copy of this built-in workflow goes, and the shipped definition is in force again."}
            </p>
          }
          confirm={pending.kind === "remove" ? "Remove" : "Reset"}
          onConfirm={() => (pending.kind === "remove" ? workflowActions.remove(pending.entry.spec.name) : workflowActions.reset(pending.entry.spec.name))}
          onClose={() => setPending(null)}
        />
      )}
    </div>
  );
}

import { useEffect, useMemo, useState } from "react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { Field, TextArea } from "../../components/Field";
import { ErrorText } from "../../components/Notice";
import type { SessionItem } from "../../client/commands";
import { useStore } from "../../app/store";
import { useSubmit } from "../../app/submit";
import { navigate } from "../../app/router";
import { relativeTime } from "../sessions/SessionList";
import { providerNamesOf, workflowActions, workflowsStore } from "./store";

const kDefaultWorkflow = "default";

// Each session by its title; sessions that share one are told apart by
// where they work and when they last changed, and by their id at last.
export function sessionChoices(sessions: SessionItem[], now = Date.now()): Map<string, string> {
  const title = (item: SessionItem) => item.title || "Untitled session";
  const count = (labels: string[], label: string) => labels.filter((l) => l === label).length;
  const titles = sessions.map(title);
  const detailed = sessions.map((item, i) => {
    if (count(titles, titles[i]) < 2) return titles[i];
    const where = item.worktreeName && !item.worktreeRemoved ? `worktree ${item.worktreeName}` : (item.branch ?? item.cwd);
    const when = relativeTime(item.modified, now);
    return `${titles[i]} — ${where}${when ? `, ${when === "now" ? "just now" : `${when} ago`}` : ""}`;
  });
  return new Map(sessions.map((item, i) => [item.sessionId, count(detailed, detailed[i]) < 2 ? detailed[i] : `${detailed[i]} (${item.sessionId.slice(-6)})`]));
}

// Start run: the workflow, the goal in the user's words and the session
// whose agent runs it, with the session's own permission mode. The core's
// refusal (a run already under way) stays in the dialog; a workflow that
// cannot start (a provider its seats use has no sign-in) says so before
// Start. `again` fills it from a run that is started again.
export function StartRunDialog({
  sessions,
  sessionId,
  again,
  onClose,
}: {
  sessions: SessionItem[];
  sessionId: string | null;
  again?: { workflow: string | null; goal: string };
  onClose: () => void;
}) {
  const roster = useStore(workflowsStore, (s) => s.roster);
  const rosterError = useStore(workflowsStore, (s) => s.rosterError);
  const [workflow, setWorkflow] = useState<string | null>(again?.workflow ?? null);
  const [goal, setGoal] = useState(again?.goal ?? "");
  const [session, setSession] = useState(sessionId && sessions.some((s) => s.sessionId === sessionId) ? sessionId : (sessions[0]?.sessionId ?? ""));
  const [hard, setHard] = useState(false);
  const [analysis, setAnalysis] = useState(false);
  const { busy, error, setError, submit } = useSubmit();
  const labels = useMemo(() => sessionChoices(sessions), [sessions]);

  useEffect(() => {
    if (roster === null) void workflowActions.loadRoster();
  }, [roster]);
  const enabled = (roster ?? []).filter((e) => e.enabled);
  const chosen = workflow ?? (enabled.some((e) => e.spec.name === kDefaultWorkflow) ? kDefaultWorkflow : (enabled[0]?.spec.name ?? kDefaultWorkflow));
  const entry = enabled.find((e) => e.spec.name === chosen);
  const title = entry?.spec.title || chosen;
  const unready = entry?.unready ?? [];
  const providerNames = useStore(workflowsStore, (s) => s.providerNames);
  const unreadyNames = providerNamesOf(unready, providerNames);
  useEffect(() => {
    if (unready.length > 0 && providerNames === null) void workflowActions.loadProviderNames();
  }, [unready.length, providerNames]);

  const start = async () => {
    const item = sessions.find((s) => s.sessionId === session);
    if (!item) {
      setError("Choose the session whose agent runs the workflow.");
      return;
    }
    if (!goal.trim()) {
      setError("Write the goal of the run.");
      return;
    }
    if (unready.length > 0) return;
    await submit(async () => {
      await workflowActions.launch(item.sessionId, { workflow: chosen, goal: goal.trim(), hard, analysis }, item.permissionMode, `“${title}” in “${item.title}”`);
      onClose();
    });
  };

  return (
    <Dialog
      title="Start a workflow run"
      onClose={onClose}
      onSubmit={() => void start()}
      width={520}
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" busy={busy} disabled={sessions.length === 0 || unready.length > 0}>
            Start run
          </Button>
        </>
      }
    >
      <Field label="Goal" hint="Ctrl+Enter starts the run.">
        {(id, describedBy) => (
          <TextArea
            id={id}
            aria-describedby={describedBy}
            rows={4}
            value={goal}
            placeholder="What the run should achieve"
            onChange={(event) => {
              setGoal(event.target.value);
              setError(null);
            }}
            onKeyDown={(event) => {
              if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
                event.preventDefault();
                void start();
              }
            }}
          />
        )}
      </Field>
      <div className="wf-start-row">
        <Field label="Workflow" error={rosterError}>
          {(id, describedBy) => (
            <select id={id} aria-describedby={describedBy} className="input" value={chosen} onChange={(event) => setWorkflow(event.target.value)}>
              {enabled.length === 0 && <option value={kDefaultWorkflow}>{kDefaultWorkflow}</option>}
              {enabled.map((entry) => (
                <option key={entry.spec.name} value={entry.spec.name}>
                  {entry.spec.title || entry.spec.name}
                  {entry.unready.length > 0 ? " (not ready)" : ""}
                </option>
              ))}
            </select>
          )}
        </Field>
        <Field label="Session" hint={sessions.length === 0 ? "Start a session in this project first; its agent runs the workflow." : undefined}>
          {(id, describedBy) => (
            <select id={id} aria-describedby={describedBy} className="input" value={session} onChange={(event) => setSession(event.target.value)} disabled={sessions.length === 0}>
              {sessions.map((item) => (
                <option key={item.sessionId} value={item.sessionId}>
                  {labels.get(item.sessionId)}
                </option>
              ))}
            </select>
          )}
        </Field>
      </div>
      <div className="wf-start-checks">
        <label className="wf-start-check">
          <input type="checkbox" checked={hard} onChange={(event) => setHard(event.target.checked)} /> The task is hard
        </label>
        <label className="wf-start-check">
          <input type="checkbox" checked={analysis} onChange={(event) => setAnalysis(event.target.checked)} /> Analysis only, no changes
        </label>
      </div>
      {unready.length > 0 && (
        <p className="wf-start-unready" role="alert">
          <span>
            {title} is not ready: it needs a sign-in or API key for {unreadyNames.join(", ")} before it can start.
          </span>
          <button
            type="button"
            className="link-button"
            onClick={() => {
              onClose();
              navigate.settings("providers");
            }}
          >
            Set up {unreadyNames.length === 1 ? unreadyNames[0] : "providers"}
          </button>
          <span>or</span>
          <button
            type="button"
            className="link-button"
            onClick={() => {
              onClose();
              workflowActions.show("roster");
            }}
          >
            edit it to use models you have
          </button>
        </p>
      )}
      <ErrorText>{error}</ErrorText>
    </Dialog>
  );
}

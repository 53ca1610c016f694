import { useEffect } from "react";
import { Hourglass } from "lucide-react";
import { Button } from "../../components/Button";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import type { RunSummary } from "../../client/workflows";
import type { SessionRuns } from "./store";
import { BlockedNextStep } from "./LaunchNotice";
import { useStore } from "../../app/store";
import { projectActions, projectsStore } from "../projects/store";
import { findSession, sessionsStore } from "../sessions/store";
import { stageLabel, workflowSentence } from "./runs";
import { RunControls } from "./RunDetail";
import { StatusBadge } from "./StatusBadge";
import { workflowActions, workflowSeatsOf, workflowsStore } from "./store";

// The sessions' newest runs that are blocked: ended, and going nowhere
// unless the user starts them again.
export function blockedRuns(held: Record<string, SessionRuns>, sessionIds: string[]): RunSummary[] {
  return sessionIds
    .map((id) => (held[id]?.runs ?? []).reduce<RunSummary | null>((newest, run) => (!newest || run.createdAt > newest.createdAt ? run : newest), null))
    .filter((run): run is RunSummary => run?.status === "blocked" && !run.corruption)
    .sort((a, b) => b.updatedAt - a.updatedAt);
}

// Every run, in any session, that waits on the user: paused, or stopped
// mid-step and needing to be reconciled; and the project's blocked runs,
// each with its next step.
export function WaitingPane({ blocked }: { blocked: RunSummary[] }) {
  const waiting = useStore(workflowsStore, (s) => s.waiting);
  const error = useStore(workflowsStore, (s) => s.waitingError);
  // A card names the seat that ran the step it stopped at.
  useEffect(() => void workflowActions.readRosterOnce(), []);
  if (error && !waiting)
    return (
      <div className="view-error">
        <ErrorText>{error}</ErrorText>
      </div>
    );
  if (!waiting)
    return (
      <div className="view-loading">
        <Spinner label="Looking for runs that wait for you…" />
      </div>
    );
  if (waiting.length === 0 && blocked.length === 0)
    return (
      <EmptyState
        icon={<Hourglass size={28} />}
        title="Nothing waits for you: paused runs, runs to reconcile and blocked runs show up here."
        action="Show the runs"
        onAction={() => workflowActions.show("runs")}
      />
    );
  return (
    <div className="wf-waiting">
      {error && <ErrorText>{error}</ErrorText>}
      {waiting.length > 0 && (
        <ul className="wf-waiting-list" aria-label="Runs waiting for you">
          {waiting.map((run) => (
            <WaitingRun key={`${run.sessionId}/${run.id}`} run={run} />
          ))}
        </ul>
      )}
      {blocked.length > 0 && (
        <ul className="wf-waiting-list" aria-label="Blocked runs">
          {blocked.map((run) => (
            <WaitingRun key={`${run.sessionId}/${run.id}`} run={run} />
          ))}
        </ul>
      )}
    </div>
  );
}

function WaitingRun({ run }: { run: RunSummary }) {
  const session = useStore(sessionsStore, (s) => findSession(s, run.sessionId));
  const selectedPath = useStore(projectsStore, (s) => s.selectedPath);
  const seats = useStore(workflowsStore, (s) => workflowSeatsOf(s, run.workflow));
  const ownProject = useStore(projectsStore, (s) => (session ? s.projects.some((p) => p.path === session.projectPath) : false));
  const open = () => {
    // The run's own project comes first, then its session's runs.
    if (session && ownProject && session.projectPath !== selectedPath) projectActions.select(session.projectPath);
    workflowActions.filterSession(run.sessionId);
    workflowActions.select(run.sessionId, run.id);
    workflowActions.show("runs");
  };
  return (
    <li className="wf-waiting-card">
      <div className="wf-waiting-head">
        <StatusBadge status={run.status} />
        <span className="wf-run-title">{run.title || run.goal || run.workflow}</span>
        <span className="faint">{stageLabel(run.stage)}</span>
        <span className="faint wf-run-session">{session?.title || `Task ${run.sessionId.slice(0, 8)}`}</span>
        {ownProject && (
          <Button size="sm" variant="ghost" onClick={open}>
            Open
          </Button>
        )}
      </div>
      {(run.corruption ?? run.reason) && <p className="wf-reason">{run.corruption ?? workflowSentence(run.reason!, seats)}</p>}
      {run.readerNote && <p className="wf-note">{run.readerNote}</p>}
      <RunControls run={run} />
      <BlockedNextStep run={run} />
    </li>
  );
}

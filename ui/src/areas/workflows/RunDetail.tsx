import { useEffect, useState } from "react";
import { Check, ChevronLeft, GitPullRequest, GraduationCap, X } from "lucide-react";
import { Button } from "../../components/Button";
import { ErrorText, Spinner } from "../../components/Notice";
import { Tabs } from "../../components/Tabs";
import type { RunSummary, WorkspaceOwner } from "../../client/workflows";
import { useActions } from "../../app/actions";
import { useStore } from "../../app/store";
import { findSession, sessionsStore } from "../sessions/store";
import { AttemptsPanel } from "./AttemptsPanel";
import { DraftDialog } from "./DraftDialog";
import { BlockedNextStep } from "./LaunchNotice";
import { ReceiptPanel } from "./ReceiptPanel";
import { actionLabel, allowedActions, formatDuration, isActive, formatTokens, stageLabel, stageTrack, tokensUsed, workflowSentence } from "./runs";
import { StatusBadge } from "./StatusBadge";
import { detailStore, workflowActions, workflowSeatsOf, workflowsStore } from "./store";

type DetailTab = "attempts" | "receipt" | "checkpoints";

// The controls a run's state allows, with the sentence of a refused one
// right under them.
export function RunControls({ run }: { run: RunSummary }) {
  const busy = useStore(workflowsStore, (s) => s.busy);
  const error = useStore(workflowsStore, (s) => (s.actionError?.runId === run.id ? s.actionError.message : null));
  const actions = allowedActions(run);
  if (actions.length === 0 && !error) return null;
  return (
    <div className="wf-controls">
      <div className="wf-control-row" role="group" aria-label="Run controls">
        {actions.map((action) => (
          <Button
            key={action}
            size="sm"
            variant={action === "cancel" || action === "stop_executor" ? "danger" : action === actions[0] ? "primary" : "default"}
            busy={busy?.runId === run.id && busy.action === action}
            disabled={busy !== null}
            onClick={() => void workflowActions.control(run, action)}
          >
            {actionLabel(action, run)}
          </Button>
        ))}
      </div>
      {error && (
        <div className="wf-control-error">
          <ErrorText>{error}</ErrorText>
          <Button size="sm" variant="ghost" onClick={workflowActions.dismissActionError}>
            Dismiss
          </Button>
        </div>
      )}
    </div>
  );
}

function StageTrack({ run }: { run: RunSummary }) {
  return (
    <ol className="wf-track" aria-label="Stages">
      {stageTrack(run).map(({ stage, state, here }) => (
        <li key={stage} className={`wf-step ${state}`} aria-current={here && state !== "done" ? "step" : undefined}>
          {state === "done" && <Check size={12} aria-hidden />}
          {state === "failed" && <X size={12} aria-label="failed" />}
          {stageLabel(stage)}
        </li>
      ))}
    </ol>
  );
}

function Budget({ used, total, label, format }: { used: number; total: number; label: string; format: (n: number) => string }) {
  const share = total > 0 ? Math.min(1, used / total) : 0;
  return (
    <div className="wf-budget">
      <span className="wf-budget-label">{label}</span>
      <span className="wf-bar" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={total} aria-valuenow={Math.min(used, total)}>
        <span className={`wf-bar-fill${share >= 1 ? " full" : ""}`} style={{ width: `${share * 100}%` }} />
      </span>
      <span className="mono wf-budget-figure">
        {format(used)} of {format(total)}
      </span>
    </div>
  );
}

// One run: where it stands, its controls, its stages and budgets, then its
// attempts, its receipt and its checkpoints.
export function RunDetail({ run: current, sessionTitle, owner }: { run: RunSummary; sessionTitle: string; owner: WorkspaceOwner | null }) {
  const [tab, setTab] = useState<DetailTab>("attempts");
  const revision = useStore(detailStore, (s) => s.revision);
  const checkpoints = useStore(detailStore, (s) => s.checkpoints);
  const atRevision = revision === null ? null : checkpoints.find((c) => c.revision === revision) ?? null;
  const run = atRevision ?? current;
  const used = tokensUsed(run.attempts);
  // The summary has no pause clock: time is counted from the start to now
  // while the run is active, else to its last change.
  const elapsed = Math.max(0, (!atRevision && isActive(run.status) ? Date.now() : run.updatedAt) - run.createdAt);

  useEffect(() => setTab("attempts"), [current.id]);
  // Why the run stopped names the seat that ran the step.
  const seats = useStore(workflowsStore, (s) => workflowSeatsOf(s, run.workflow));
  useEffect(() => void workflowActions.readRosterOnce(), []);

  // The draft is of the task, from its newest finished run.
  const [drafting, setDrafting] = useState(false);
  const taskRuns = useStore(workflowsStore, (s) => s.sessions[current.sessionId]?.runs ?? null);
  const session = useStore(sessionsStore, (s) => findSession(s, current.sessionId));
  const cwd = current.sandbox ? null : (session?.cwd ?? current.workspace);
  const lessons = () => {
    workflowActions.filterSession(current.sessionId);
    workflowActions.show("lessons");
  };
  useActions(
    () => [
      { id: "workflows.draft", title: "Draft a pull request from this task's runs", group: "Workflows", shortcut: "Ctrl+Shift+D", inFields: true, run: () => setDrafting(true) },
      { id: "workflows.run-lessons", title: "Show the lessons of this run's checkout", group: "Workflows", run: lessons },
    ],
    [current.sessionId],
  );

  return (
    <article className="wf-detail" aria-label={`Run ${run.title}`}>
      <header className="wf-detail-head">
        <div className="wf-detail-title">
          <h2>{run.title || run.goal || run.workflow}</h2>
          <StatusBadge status={run.status} />
          <span className="wf-detail-links">
            <Button size="sm" variant="ghost" icon={<GraduationCap size={14} />} onClick={lessons}>
              Lessons
            </Button>
            <Button size="sm" variant="ghost" icon={<GitPullRequest size={14} />} title="Draft a pull request (Ctrl+Shift+D)" onClick={() => setDrafting(true)}>
              Pull request
            </Button>
          </span>
        </div>
        <div className="wf-detail-sub faint">
          <span className="mono">{run.workflow}</span>
          <span>{sessionTitle}</span>
          <span>revision {run.revision}</span>
        </div>
      </header>
      {drafting && <DraftDialog sessionId={current.sessionId} cwd={cwd} runs={taskRuns ?? [current]} onClose={() => setDrafting(false)} />}

      {atRevision && (
        <div className="wf-banner">
          <span>
            The run as it stood at revision {atRevision.revision}, {new Date(atRevision.updatedAt).toLocaleString()}.
          </span>
          <Button size="sm" icon={<ChevronLeft size={14} />} onClick={() => workflowActions.viewRevision(null)}>
            Back to now
          </Button>
        </div>
      )}
      {run.corruption && <p className="wf-reason tone-bad">{run.corruption}</p>}
      {!run.corruption && run.reason && (
        <p className={`wf-reason${run.status === "paused" || run.status === "needs_reconciliation" ? " tone-wait" : ""}`} title={run.reason}>
          {workflowSentence(run.reason, seats)}
        </p>
      )}
      {run.readerNote && <p className="wf-note">{run.readerNote}</p>}
      {!atRevision && <RunControls run={current} />}
      {!atRevision && <BlockedNextStep run={current} />}
      {owner && !atRevision && isActive(current.status) && (
        <p className="wf-note">
          {owner.title} holds this checkout with a writing run, so this session's runs wait for it.
        </p>
      )}

      <StageTrack run={run} />

      <div className="wf-facts">
        {run.goal && (
          <p className="wf-goal" title="Goal">
            {run.goal}
          </p>
        )}
        {run.tokenBudget > 0 && <Budget label="Tokens" used={used} total={run.tokenBudget} format={formatTokens} />}
        {run.timeBudgetMs > 0 && <Budget label="Time" used={elapsed} total={run.timeBudgetMs} format={formatDuration} />}
        {(run.retries > 0 || run.route > 0) && (
          <p className="faint">
            {run.retries === 1 ? "1 retry" : `${run.retries} retries`} · route {run.route + 1}
          </p>
        )}
        {run.routeDecision && <p className="faint wf-route">{run.routeDecision}</p>}
      </div>

      <div className="wf-detail-tabs">
        <Tabs<DetailTab>
          label="Run views"
          value={tab}
          onChange={setTab}
          tabs={[
            { id: "attempts", label: "Attempts", count: run.attempts.length },
            { id: "receipt", label: "Receipt" },
            { id: "checkpoints", label: "Checkpoints" },
          ]}
        />
      </div>
      {tab === "attempts" ? <AttemptsPanel run={run} /> : tab === "receipt" ? <ReceiptPanel run={run} /> : <CheckpointsPanel />}
    </article>
  );
}

function CheckpointsPanel() {
  const d = useStore(detailStore, (s) => s);
  useEffect(() => {
    if (!d.historyLoaded && !d.historyLoading) void workflowActions.loadHistory(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [d.key]);
  if (d.historyError && d.checkpoints.length === 0) return <ErrorText>{d.historyError}</ErrorText>;
  if (!d.historyLoaded) return <Spinner label="Reading the checkpoints…" />;
  return (
    <div className="wf-panel">
      {d.warnings.map((w) => (
        <p key={w} className="warning-text">
          {w}
        </p>
      ))}
      {d.checkpoints.length === 0 ? (
        <p className="faint">This run has no checkpoints yet.</p>
      ) : (
        <ul className="wf-checkpoints" aria-label="Checkpoints">
          {d.checkpoints.map((c) => (
            <li key={c.revision}>
              <button
                type="button"
                className={`wf-checkpoint${d.revision === c.revision ? " selected" : ""}`}
                aria-pressed={d.revision === c.revision}
                onClick={() => workflowActions.viewRevision(d.revision === c.revision ? null : c.revision)}
              >
                <span className="mono wf-rev">r{c.revision}</span>
                <StatusBadge status={c.status} />
                <span>{stageLabel(c.stage)}</span>
                <span className="faint">{c.attempts.length === 1 ? "1 attempt" : `${c.attempts.length} attempts`}</span>
                <span className="faint wf-checkpoint-time">{new Date(c.updatedAt).toLocaleString()}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {d.historyError && <ErrorText>{d.historyError}</ErrorText>}
      {d.nextBefore !== null && (
        <Button size="sm" busy={d.historyLoading} onClick={() => void workflowActions.loadHistory(false)}>
          Show older checkpoints
        </Button>
      )}
    </div>
  );
}

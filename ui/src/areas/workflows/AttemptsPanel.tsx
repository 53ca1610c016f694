import { X } from "lucide-react";
import { IconButton } from "../../components/Button";
import { ErrorText, Spinner } from "../../components/Notice";
import type { AttemptSummary, AttemptView, RunSummary, WorkflowBranch } from "../../client/workflows";
import { useStore } from "../../app/store";
import { describeEvent, formatDuration, formatTokens, stageLabel, statusTone, tokensUsed } from "./runs";
import { detailStore, workflowActions } from "./store";

function modelOf(a: { provider: string | null; model: string | null; thinking: string | null; resolved?: { provider: string; model: string; thinking: string | null } | null }) {
  const seat = a.resolved ?? (a.provider || a.model ? { provider: a.provider ?? "", model: a.model ?? "", thinking: a.thinking } : null);
  if (!seat) return null;
  return `${seat.provider}/${seat.model}${seat.thinking ? ` · ${seat.thinking}` : ""}`;
}

function Word({ status }: { status: string }) {
  return <span className={`wf-word tone-${statusTone(status)}`}>{status.replace(/_/g, " ")}</span>;
}

function Branches({ branches, label }: { branches: WorkflowBranch[]; label: string }) {
  if (branches.length === 0) return null;
  return (
    <ul className="wf-branches" aria-label={label}>
      {branches.map((b) => (
        <li key={b.id} className="wf-branch">
          <div className="wf-branch-line">
            <Word status={b.status} />
            <span className="wf-branch-title">{b.title || b.id}</span>
            <span className="faint mono">
              {b.provider}/{b.model}
            </span>
            <span className="faint">{b.toolCount === 1 ? "1 tool call" : `${b.toolCount} tool calls`}</span>
          </div>
          {(b.summary || b.action) && <p className="wf-branch-summary">{b.summary || b.action}</p>}
          {b.report && <pre className="wf-text">{b.report}</pre>}
        </li>
      ))}
    </ul>
  );
}

// The run's attempts in order, its readers, and the attempt opened whole.
export function AttemptsPanel({ run }: { run: RunSummary }) {
  const openId = useStore(detailStore, (s) => s.attemptId);
  const view = useStore(detailStore, (s) => s.attempt);
  const loading = useStore(detailStore, (s) => s.attemptLoading);
  const error = useStore(detailStore, (s) => s.attemptError);

  if (run.attempts.length === 0) return <p className="wf-panel faint">No attempt has started yet.</p>;
  return (
    <div className="wf-panel">
      <table className="wf-table wf-attempts">
        <thead>
          <tr>
            <th>Stage</th>
            <th>Status</th>
            <th>Model</th>
            <th>Took</th>
            <th>Tokens</th>
            <th>Trace</th>
          </tr>
        </thead>
        <tbody>
          {run.attempts.map((a) => (
            <AttemptRow key={a.id} attempt={a} open={a.id === openId} />
          ))}
        </tbody>
      </table>
      {openId && (
        <section className="wf-attempt" aria-label="Attempt">
          <header className="wf-attempt-head">
            <h3>{view ? `${stageLabel(view.stage)} · attempt ${Math.max(1, view.attemptNumber)}` : "Attempt"}</h3>
            <IconButton label="Close the attempt" icon={<X size={14} />} onClick={workflowActions.closeAttempt} />
          </header>
          {error ? <ErrorText>{error}</ErrorText> : !view ? loading && <Spinner label="Reading the attempt…" /> : <AttemptBody view={view} />}
        </section>
      )}
      {run.readers.length > 0 && (
        <>
          <h3 className="wf-heading">Readers</h3>
          <Branches branches={run.readers} label="Readers" />
        </>
      )}
    </div>
  );
}

function AttemptRow({ attempt: a, open }: { attempt: AttemptSummary; open: boolean }) {
  const took = a.endedAt !== null ? formatDuration(a.endedAt - a.startedAt) : a.status === "running" ? "running" : "—";
  const used = tokensUsed([a]);
  return (
    <tr
      className={`wf-attempt-row${open ? " selected" : ""}`}
      tabIndex={0}
      aria-current={open || undefined}
      onClick={() => void workflowActions.openAttempt(a.id)}
      onKeyDown={(event) => {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          void workflowActions.openAttempt(a.id);
        }
      }}
    >
      <td>
        {stageLabel(a.stage)}
        {a.attemptNumber > 1 && <span className="faint"> #{a.attemptNumber}</span>}
      </td>
      <td>
        <Word status={a.status} />
      </td>
      <td className="mono wf-cell-model" title={modelOf(a) ?? undefined}>
        {modelOf(a) ?? <span className="faint">—</span>}
        {a.fast && <span className="wf-tag">fast</span>}
      </td>
      <td>{took}</td>
      <td className="mono">{used > 0 ? formatTokens(used) : "—"}</td>
      <td className="faint">
        {a.eventCount > 0 ? `${a.eventCount} · ${a.lastEvent ?? ""}` : "—"}
      </td>
    </tr>
  );
}

function AttemptBody({ view }: { view: AttemptView }) {
  const events = Array.isArray(view.events) ? view.events : [];
  return (
    <div className="wf-attempt-body">
      <dl className="wf-pairs">
        <dt>Model</dt>
        <dd className="mono">{modelOf(view) ?? "—"}</dd>
        <dt>Started</dt>
        <dd>{new Date(view.startedAt).toLocaleString()}</dd>
        {view.endedAt !== null && (
          <>
            <dt>Ended</dt>
            <dd>{new Date(view.endedAt).toLocaleString()}</dd>
          </>
        )}
        {view.stage === "worker" && (
          <>
            <dt>Shell</dt>
            {/* Writing tools are held to the contract's paths; bash is not. */}
            <dd className="warning-text">Not confined to the contract's paths; verification finds what it changed outside them.</dd>
          </>
        )}
        {view.permissionDenied && (
          <>
            <dt>Permissions</dt>
            <dd className="tone-bad">A tool call was denied.</dd>
          </>
        )}
      </dl>
      <Branches branches={view.branches} label="Branches" />
      <details>
        <summary>Prompt</summary>
        <pre className="wf-text">{view.prompt}</pre>
      </details>
      {view.result && (
        <details open>
          <summary>Result</summary>
          <pre className="wf-text">{view.result}</pre>
        </details>
      )}
      <h4 className="wf-heading">{events.length === 1 ? "1 trace event" : `${events.length} trace events`}</h4>
      {events.length > 0 && (
        <ol className="wf-events" aria-label="Trace">
          {events.map((event, index) => (
            <li key={index} className="mono">
              {describeEvent(event)}
            </li>
          ))}
        </ol>
      )}
      {view.receipt !== null && view.receipt !== undefined && (
        <details>
          <summary>Step receipt</summary>
          <pre className="wf-text">{JSON.stringify(view.receipt, null, 2)}</pre>
        </details>
      )}
    </div>
  );
}

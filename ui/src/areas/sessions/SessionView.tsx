import { lazy, Suspense, useState } from "react";
import { GitBranch, MessageSquare } from "lucide-react";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { Tabs } from "../../components/Tabs";
import { useActions } from "../../app/actions";
import { navigate, routerStore, type SessionTab } from "../../app/router";
import { useStore } from "../../app/store";
import { projectsStore } from "../projects/store";
import { PermissionCardView, QuestionCardView } from "./Cards";
import { Composer } from "./Composer";
import { ConversationList } from "./Conversation";
import { activityOf, findSession, openStore, sessionActions, sessionsStore } from "./store";
import { StatusDot } from "./SessionList";
import "./sessions.css";

const SessionChanges = lazy(() => import("./SessionChanges").then((m) => ({ default: m.SessionChanges })));

function ContextMeter({ used, max }: { used: number; max: number }) {
  const share = Math.min(1, used / max);
  return (
    <span className="context-meter" title={`${used.toLocaleString()} of ${max.toLocaleString()} tokens of context`}>
      <span className="context-bar" role="meter" aria-label="Context used" aria-valuemin={0} aria-valuemax={max} aria-valuenow={used}>
        <span style={{ width: `${share * 100}%` }} />
      </span>
      {Math.round(share * 100)}%
    </span>
  );
}

// One session: its conversation (or its changes), the cards waiting for
// the user, and the composer. Without a session, the draft of a new one.
export function SessionView() {
  const tab = useStore(routerStore, (s) => s.sessionTab);
  const state = useStore(sessionsStore, (s) => s);
  const sessionId = useStore(openStore, (s) => s.sessionId);
  const loading = useStore(openStore, (s) => s.loading);
  const openError = useStore(openStore, (s) => s.error);
  const c = useStore(openStore, (s) => s.conversation);
  const projects = useStore(projectsStore, (s) => s.projects);
  const selectedPath = useStore(projectsStore, (s) => s.selectedPath);
  const item = findSession(state, sessionId);
  const [offer, setOffer] = useState<string | null>(null);

  useActions(
    () =>
      item
        ? [
            { id: "session.conversation", title: "Show the conversation", group: "Sessions", shortcut: "Ctrl+1", inFields: true, run: () => navigate.session("conversation") },
            { id: "session.changes", title: "Show the session's changes", group: "Sessions", shortcut: "Ctrl+2", inFields: true, run: () => navigate.session("changes") },
          ]
        : [],
    [item?.sessionId],
  );

  if (state.draft) {
    const project = projects.find((p) => p.path === state.draft!.projectPath);
    return (
      <section className="session-view" aria-label="New session">
        <header className="view-header">
          <div className="view-title">
            <h1 className="project-title">New session</h1>
            <span className="project-title-path mono">{project?.name ?? state.draft.projectPath}</span>
          </div>
        </header>
        <div className="session-body">
          <div className="conversation conversation-empty">
            <EmptyState icon={<MessageSquare size={28} />} title="Describe the task; the agent starts working when you send it." />
          </div>
          <Composer item={undefined} working={false} offer={null} />
        </div>
      </section>
    );
  }

  if (!sessionId)
    return (
      <EmptyState
        icon={<MessageSquare size={28} />}
        title="Choose a session in the sidebar, or start a new one."
        action={selectedPath ? "New session" : undefined}
        onAction={() => selectedPath && sessionActions.startDraft(selectedPath)}
      />
    );

  const working = c.working || item?.status === "in_progress";
  return (
    <section className="session-view" aria-label={item?.title || "Session"}>
      <header className="view-header">
        <div className="view-title">
          {item && <StatusDot activity={activityOf(state, item)} />}
          <h1 className="project-title session-heading">{item?.title || "Untitled session"}</h1>
          {item?.branch && (
            <span className="session-branch mono" title={item.cwd}>
              <GitBranch size={12} /> {item.branch}
            </span>
          )}
        </div>
        <div className="view-actions">
          {c.compacting && <span className="faint">Compacting the context…</span>}
          {c.context && <ContextMeter used={c.context.used} max={c.context.max} />}
          {c.usage?.costUsd ? <span className="faint">${c.usage.costUsd.toFixed(2)}</span> : null}
        </div>
      </header>
      <div className="view-tabs">
        <Tabs<SessionTab>
          label="Session views"
          value={tab}
          onChange={(id) => navigate.session(id)}
          tabs={[
            { id: "conversation", label: "Conversation", shortcut: "Ctrl+1" },
            { id: "changes", label: "Changes", shortcut: "Ctrl+2" },
          ]}
        />
      </div>
      {openError ? (
        <div className="view-error">
          <ErrorText>{openError}</ErrorText>
        </div>
      ) : loading ? (
        <div className="view-loading">
          <Spinner label="Reading the session…" />
        </div>
      ) : tab === "changes" && item ? (
        <Suspense fallback={<div className="view-loading"><Spinner label="Reading the changes…" /></div>}>
          <SessionChanges key={item.sessionId} item={item} baseline={c.baseline} />
        </Suspense>
      ) : (
        <div className="session-body">
          <ConversationList key={sessionId} rows={c.rows} preview={c.preview} working={working} onOffer={(message) => setOffer(message)} />
          {(c.permissions.length > 0 || c.questions.length > 0) && (
            <div className="cards" aria-label="Waiting for you">
              {c.permissions.map((card, i) => (
                <PermissionCardView key={card.requestId} card={card} autoFocus={i === 0} />
              ))}
              {c.questions.map((card, i) => (
                <QuestionCardView key={card.requestId} card={card} autoFocus={c.permissions.length === 0 && i === 0} />
              ))}
            </div>
          )}
          {c.subagents.length > 0 && (
            <ul className="jobs" aria-label="Named subagents">
              {c.subagents.map((agent) => (
                <li key={agent.handle} className="job">
                  <span className="subagent-label">{agent.name}</span> <span className="faint">{agent.state}</span>
                  {(agent.error ?? agent.activity ?? agent.lastText) && <span className="job-tail faint">{agent.error ?? agent.activity ?? agent.lastText}</span>}
                </li>
              ))}
            </ul>
          )}
          {c.jobs.length > 0 && (
            <ul className="jobs" aria-label="Background jobs">
              {c.jobs.map((job) => (
                <li key={job.id} className="job">
                  <span className="mono">{job.tool ?? job.id}</span> <span className="faint">{job.state}</span>
                  {job.state === "running" && (
                    <button type="button" className="link-button" onClick={() => void sessionActions.stopJob(job.id)}>
                      Stop
                    </button>
                  )}
                  {job.tail && <span className="job-tail mono faint">{job.tail.split("\n").filter(Boolean).pop()}</span>}
                </li>
              ))}
            </ul>
          )}
          <Composer item={item} working={working} offer={offer} />
        </div>
      )}
    </section>
  );
}

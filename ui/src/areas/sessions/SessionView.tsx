import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { AutofixSwitch } from "../autofix/AutofixSwitch";
import { AlertTriangle, GitBranch, Info, MessageSquare } from "lucide-react";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { Tabs } from "../../components/Tabs";
import { Button } from "../../components/Button";
import { PartFailed, ViewBoundary } from "../../components/ViewBoundary";
import { useActions } from "../../app/actions";
import { navigate, routerStore, type SessionTab } from "../../app/router";
import { useStore } from "../../app/store";
import { projectsStore } from "../projects/store";
import { sessionBranch, useCheckoutBranch } from "./branch";
import { useCheckoutHead } from "../git/heads";
import { PermissionCardView, QuestionCardView, type CardKeys } from "./Cards";
import { Composer } from "./Composer";
import { ConversationList, type PromptAction } from "./Conversation";
import { contextUse, type Row } from "./conversation";
import { ConfirmDialog } from "../../components/Dialog";
import { activityOf, findSession, openStore, sessionActions, sessionsStore } from "./store";
import { StatusDot } from "./SessionList";
import { ForkDialog, RewindDialog } from "./SessionDialogs";
import { useOpenIn } from "../files/OpenIn";
import { SubagentList } from "./Subagents";
import { SetupProgress } from "../sandbox/SetupProgress";
import { SandboxBar, SandboxSetupLine } from "../sandbox/SandboxBar";
import { rootedWorkflow, workflowActions, workflowsStore } from "../workflows/store";
import "./sessions.css";
import "../context/context.css";

const ContextDialog = lazy(() => import("../context/ContextDialog").then((m) => ({ default: m.ContextDialog })));
const SessionChanges = lazy(() => import("./SessionChanges").then((m) => ({ default: m.SessionChanges })));
const CloudChanges = lazy(() => import("../sandbox/CloudChanges").then((m) => ({ default: m.CloudChanges })));

// A session whose model is an armed workflow's root hands its changes to
// runs of that workflow; outside a run its agent's own edits and commands
// are refused (except when it runs with bypassPermissions).
function WorkflowRootNote({ model, mode, sessionId }: { model: string; mode: string; sessionId: string }) {
  const roster = useStore(workflowsStore, (s) => s.roster);
  // Read again for each session: a sign-in or an edit may have armed one.
  useEffect(() => void workflowActions.loadRoster(), [sessionId]);
  const entry = rootedWorkflow(roster, model);
  if (!entry || mode === "bypassPermissions") return null;
  return (
    <p className="session-root-note" role="note">
      <Info size={13} />
      <span>
        <strong>This session roots “{entry.spec.title || entry.spec.name}”.</strong> Its model, <span className="mono">{model}</span>, is
        that workflow's root: the agent answers questions itself and hands every change to a workflow run, so Quorvel refuses its own
        edits and commands outside a run. Start a run with Ctrl+Shift+R, or choose another model to change files directly.
      </span>
    </p>
  );
}

function ContextMeter({ used, max, onOpen }: { used: number; max: number; onOpen: () => void }) {
  const share = Math.min(1, used / max);
  return (
    <button
      type="button"
      className="context-meter"
      title={`The model's context window: ${used.toLocaleString()} of ${max.toLocaleString()} tokens used. Open it to see what fills it, and the notes (Ctrl+Shift+X)`}
      onClick={onOpen}
    >
      <span className="faint">Context</span>
      <span className="context-bar" role="meter" aria-label="Context used" aria-valuemin={0} aria-valuemax={max} aria-valuenow={used}>
        <span style={{ width: `${share * 100}%` }} />
      </span>
      {Math.round(share * 100)}%
    </button>
  );
}

// One session: its conversation (or its changes), the cards waiting for
// the user, and the composer. Without a session, the draft of a new one.
export function SessionView() {
  const tab = useStore(routerStore, (s) => s.sessionTab);
  const state = useStore(sessionsStore, (s) => s);
  const sessionId = useStore(openStore, (s) => s.sessionId);
  const loading = useStore(openStore, (s) => s.loading);
  const glimpse = useStore(openStore, (s) => s.glimpse);
  const sending = useStore(openStore, (s) => s.sending);
  const openError = useStore(openStore, (s) => s.error);
  const readError = useStore(openStore, (s) => s.readError);
  // Field by field: a streaming reply changes only the preview, which the
  // conversation list draws on its own, so this view stays as it is.
  const rows = useStore(openStore, (s) => s.conversation.rows);
  const permissions = useStore(openStore, (s) => s.conversation.permissions);
  const questions = useStore(openStore, (s) => s.conversation.questions);
  const subagents = useStore(openStore, (s) => s.conversation.subagents);
  const jobs = useStore(openStore, (s) => s.conversation.jobs);
  const agentWorking = useStore(openStore, (s) => s.conversation.working);
  const compacting = useStore(openStore, (s) => s.conversation.compacting);
  const usageContext = useStore(openStore, (s) => s.conversation.context);
  const breakdown = useStore(openStore, (s) => s.conversation.breakdown);
  const context = useMemo(() => contextUse({ breakdown, context: usageContext }), [breakdown, usageContext]);
  const usage = useStore(openStore, (s) => s.conversation.usage);
  const baseline = useStore(openStore, (s) => s.conversation.baseline);
  // What the next prompt runs with: the composer's choice, else the session's.
  const choice = useStore(openStore, (s) => s.choice);
  const projects = useStore(projectsStore, (s) => s.projects);
  const selectedPath = useStore(projectsStore, (s) => s.selectedPath);
  const item = findSession(state, sessionId);
  const checkoutBranch = useCheckoutBranch(item?.projectPath);
  const head = useCheckoutHead(item && item.harness !== "pi_sandbox" ? item.cwd : null);
  const branch = item ? sessionBranch(item, checkoutBranch, head) : null;
  // Text put into the composer (a next-step offer, an edited prompt); a new
  // object each time, so the same text can be offered twice.
  const [offer, setOffer] = useState<{ text: string } | null>(null);
  const [rewinding, setRewinding] = useState<{ row: Extract<Row, { kind: "user" }>; action: "edit" | "retry" } | null>(null);
  // Rewind and fork act on the whole last turn, as their sidebar items do.
  const [turnAction, setTurnAction] = useState<"rewind" | "fork" | null>(null);
  const onPrompt = useCallback((row: Extract<Row, { kind: "user" }>, action: PromptAction) => {
    if (action === "rewind" || action === "fork") setTurnAction(action);
    else setRewinding({ row, action });
  }, []);
  const onOffer = useCallback((text: string) => setOffer({ text }), []);
  const [contextShown, setContextShown] = useState(false);
  // The first permission card's chooser, for the number keys.
  const cardKeys: CardKeys = useRef(null);

  const lastPrompt = useMemo(() => {
    for (let i = rows.length - 1; i >= 0; i--) {
      const row = rows[i];
      if (row.kind === "user") return row;
    }
    return null;
  }, [rows]);
  const idle = !agentWorking && item?.status !== "in_progress";
  useActions(
    () =>
      item
        ? [
            { id: "session.conversation", title: "Show the conversation", group: "Sessions", shortcut: "Ctrl+1", inFields: true, run: () => navigate.session("conversation") },
            { id: "session.changes", title: "Show the session's changes", group: "Sessions", shortcut: "Ctrl+2", inFields: true, run: () => navigate.session("changes") },
            { id: "session.context", title: "Show the context and its notes", group: "Sessions", shortcut: "Ctrl+Shift+X", inFields: true, keywords: "tokens window breakdown", run: () => setContextShown(true) },
            ...(lastPrompt && idle
              ? [
                  { id: "session.edit-prompt", title: "Edit the last prompt…", group: "Sessions", run: () => setRewinding({ row: lastPrompt, action: "edit" as const }) },
                  { id: "session.retry-prompt", title: "Retry the last prompt…", group: "Sessions", run: () => setRewinding({ row: lastPrompt, action: "retry" as const }) },
                ]
              : []),
          ]
        : [],
    [item?.sessionId, lastPrompt, idle],
  );

  // Hooks come before the early returns: a draft that becomes a session
  // must render the same hooks in the same order.
  const [openInError, setOpenInError] = useState<string | null>(null);
  const openIn = useOpenIn(setOpenInError, "end");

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
        {state.draft.sandbox && <SandboxSetupLine />}
        {choice?.model && <WorkflowRootNote model={choice.model} mode={choice.permissionMode} sessionId={state.draft.sessionId} />}
        <div className="session-body">
          {rows.length > 0 ? (
            <ConversationList key="draft" rows={rows} working={sending || agentWorking} onOffer={onOffer} cwd={state.draft.projectPath} />
          ) : (
            <div className="conversation conversation-empty">
              <EmptyState icon={<MessageSquare size={28} />} title="Describe the task; the agent starts working when you send it." />
            </div>
          )}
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

  const working = agentWorking || item?.status === "in_progress";
  return (
    <section className="session-view" aria-label={item?.title || "Session"}>
      <header className="view-header">
        <div className="view-title">
          {item && <StatusDot activity={activityOf(state, item)} />}
          <h1 className="project-title session-heading">{item?.title || "Untitled session"}</h1>
          {branch && (
            <span className="session-branch mono" title={item?.cwd}>
              <GitBranch size={12} /> {branch}
            </span>
          )}
          {item && item.harness === "pi" && <AutofixSwitch item={item} />}
        </div>
        <div className="view-actions">
          {item && <LinkState sessionId={item.sessionId} />}
          {item && <MemoryState />}
          {compacting && agentWorking && <span className="faint">Compacting the context…</span>}
          {context ? (
            <ContextMeter used={context.used} max={context.max} onOpen={() => setContextShown(true)} />
          ) : (
            item && (
              <Button size="sm" variant="ghost" onClick={() => setContextShown(true)} title="What fills the context, and the notes (Ctrl+Shift+X)">
                Context
              </Button>
            )
          )}
          {usage?.costUsd ? <span className="faint">${usage.costUsd.toFixed(2)}</span> : null}
          {item?.cwd && item.harness !== "pi_sandbox" && (
            <Button
              size="sm"
              variant="ghost"
              aria-haspopup="menu"
              title="Open the session's folder in an editor, a terminal or the file manager"
              onClick={(event) => {
                setOpenInError(null);
                void openIn.show(event.currentTarget, item.cwd, true);
              }}
            >
              Open in…
            </Button>
          )}
          {openIn.menu}
        </div>
      </header>
      {openInError && (
        <div className="view-error">
          <ErrorText>{openInError}</ErrorText>
        </div>
      )}
      <SetupProgress sessionId={sessionId} />
      {item?.harness === "pi_sandbox" && <SandboxBar item={item} />}
      <SignInBanners />
      {item && (choice?.model || item.model) && (
        <WorkflowRootNote model={choice?.model || item.model} mode={choice?.permissionMode ?? item.permissionMode} sessionId={item.sessionId} />
      )}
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
      ) : loading && glimpse && tab === "conversation" ? (
        // The newest part, while the rest of the history is read.
        <div className="session-body">
          <ViewBoundary name="the conversation" resetKey={sessionId}>
            <ConversationList key={`${sessionId}:glimpse`} rows={glimpse} working={false} onOffer={onOffer} cwd={item?.cwd ?? null} busy />
          </ViewBoundary>
        </div>
      ) : loading ? (
        <div className="view-loading">
          <Spinner label="Reading the session…" />
        </div>
      ) : tab === "changes" && item ? (
        // A fault in the changes keeps the session's header, its tabs and,
        // a tab away, its conversation and composer.
        <ViewBoundary name="the session's changes" resetKey={sessionId}>
          <Suspense fallback={<div className="view-loading"><Spinner label="Reading the changes…" /></div>}>
            {item.harness === "pi_sandbox" ? (
              <CloudChanges key={item.sessionId} item={item} />
            ) : (
              <SessionChanges key={item.sessionId} item={item} baseline={baseline} />
            )}
          </Suspense>
        </ViewBoundary>
      ) : (
        <div
          className="session-body"
          onKeyDown={(event) => {
            // The first card's number keys work from the conversation too.
            const target = event.target as HTMLElement;
            if (event.ctrlKey || event.metaKey || event.altKey || !target.closest?.(".conversation")) return;
            if (target.isContentEditable || target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) return;
            if (cardKeys.current?.(event.key)) event.preventDefault();
          }}
        >
          {readError ? (
            <PartFailed
              sentence="Quorvel could not read the conversation; the rest of the window still works."
              report={readError}
              onRetry={() => sessionActions.readAgain(sessionId)}
            />
          ) : (
            <ViewBoundary
              name="the conversation"
              resetKey={sessionId}
              onFailed={() => sessionId && sessionActions.conversationFailed(sessionId)}
              onRetry={() => sessionId && sessionActions.readAgain(sessionId)}
            >
              <ConversationList key={sessionId} sessionId={sessionId} rows={rows} working={working} onOffer={onOffer} onPrompt={item ? onPrompt : undefined} cwd={item?.cwd ?? null} />
            </ViewBoundary>
          )}
          {(permissions.length > 0 || questions.length > 0) && (
            <div className="cards" aria-label="Waiting for you">
              {permissions.map((card, i) => (
                <PermissionCardView key={card.requestId} card={card} autoFocus={i === 0} keys={i === 0 ? cardKeys : undefined} />
              ))}
              {questions.map((card, i) => (
                <QuestionCardView key={card.requestId} card={card} autoFocus={permissions.length === 0 && i === 0} />
              ))}
            </div>
          )}
          {subagents.length > 0 && <SubagentList agents={subagents} />}
          {jobs.length > 0 && (
            <ul className="jobs" aria-label="Background jobs">
              {jobs.map((job) => (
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
      {rewinding && item && (
        <ConfirmDialog
          title={rewinding.action === "edit" ? "Edit the last prompt?" : "Retry the last prompt?"}
          message={
            <p>
              {rewinding.action === "edit"
                ? "The prompt and the reply to it leave the conversation, and the prompt waits in the composer; files the agent changed stay as they are."
                : "The reply to the prompt leaves the conversation and the prompt is sent again; files the agent changed stay as they are."}
            </p>
          }
          confirm={rewinding.action === "edit" ? "Edit" : "Retry"}
          danger={false}
          onConfirm={async () => {
            const { row, action } = rewinding;
            await sessionActions.rewind(item, row.id);
            if (action === "edit") setOffer({ text: row.text });
            else await sessionActions.resend(row.text);
          }}
          onClose={() => setRewinding(null)}
        />
      )}
      {turnAction === "rewind" && item && <RewindDialog item={item} onClose={() => setTurnAction(null)} />}
      {turnAction === "fork" && item && <ForkDialog item={item} worktree={false} onClose={() => setTurnAction(null)} />}
      {contextShown && item && (
        <Suspense fallback={null}>
          <ContextDialog sessionId={item.sessionId} live={breakdown} meter={context} onClose={() => setContextShown(false)} />
        </Suspense>
      )}
    </section>
  );
}

// A cloud session's agent link: connected, reconnecting with its attempt, or
// dropped with what that means for the turn.
const kMemoryMisses: Record<string, string> = {
  no_token: "this computer has no sign-in to the workspace's hosted memory",
  signed_out: "the memory service asks for the workspace to be connected again",
  refused: "the memory service refused the read",
  bad_reply: "the memory service's answer held no memory",
  unreachable: "the memory service could not be reached",
  timeout: "the read took too long; it goes on in the background for the next start",
};

// What the agent's start was given of the workspace's memory.
// A banner for each provider whose sign-in the agent found wanting; it
// stays until the agent says that sign-in works again.
function SignInBanners() {
  const banners = useStore(openStore, (s) => s.conversation.signIns);
  if (banners.length === 0) return null;
  return (
    <div className="sign-in-banners">
      {banners.map((banner) => (
        <div key={banner.provider} className="sign-in-banner" role="status" data-provider={banner.provider}>
          <AlertTriangle size={14} />
          <span>{banner.text}</span>
          {banner.mend && (
            <Button size="sm" onClick={() => navigate.settings("providers")}>
              Sign in again
            </Button>
          )}
        </div>
      ))}
    </div>
  );
}

function MemoryState() {
  const memory = useStore(openStore, (s) => s.conversation.memory);
  if (!memory) return null;
  if (memory.state === "local")
    return (
      <span className="memory-state" role="status" title="The workspace keeps no hosted memory: the agent reads the project's local notes">
        Memory not connected
      </span>
    );
  if (memory.state === "missed")
    return (
      <span className="memory-state memory-missed" role="status">
        Memory not loaded: {memory.reason ? (kMemoryMisses[memory.reason] ?? memory.reason) : "no reason was given"}
      </span>
    );
  const scopes = memory.scopes.map((s) => `${s.scope} ${s.initialized ? (s.revision ?? "").slice(0, 7) || "loaded" : "empty"}${s.truncated ? " (cut)" : ""}`);
  return (
    <span
      className="memory-state"
      role="status"
      title={memory.reused ? "Read for an earlier start and reused for this one" : "Read from the hosted memory as the agent started"}
    >
      Memory loaded{scopes.length > 0 ? `: ${scopes.join(", ")}` : ""}
      {memory.reused ? " (reused)" : ""}
    </span>
  );
}

function LinkState({ sessionId }: { sessionId: string }) {
  const link = useStore(sessionsStore, (s) => s.links[sessionId]);
  if (!link) return null;
  if (link.state === "connected")
    return (
      <span className="link-state link-connected" role="status" title="The cloud task's agent is reached over its link">
        Cloud link connected
      </span>
    );
  if (link.state === "reconnecting")
    return (
      <span className="link-state link-reconnecting" role="status">
        Reconnecting to the cloud task{link.attempt ? ` (attempt ${link.attempt})` : ""}…
      </span>
    );
  return (
    <span className="link-state link-dropped" role="status" title={link.reason}>
      Cloud link dropped: the running turn stopped here; send again to reconnect
    </span>
  );
}

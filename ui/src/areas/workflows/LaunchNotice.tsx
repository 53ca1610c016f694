import { Button } from "../../components/Button";
import { ErrorText, Spinner } from "../../components/Notice";
import type { RunSummary } from "../../client/workflows";
import { navigate } from "../../app/router";
import { useStore } from "../../app/store";
import { findSession, sessionActions, sessionsStore } from "../sessions/store";
import { workflowActions, workflowsStore } from "./store";

function openSession(sessionId: string) {
  void sessionActions.open(sessionId);
  navigate.session("conversation");
}

// The last start handed to a session's agent, until a run of it shows: the
// core's refusal whole (the status line has room for its start only), or
// that no run came of it in time, each with what to do next.
export function LaunchNotice() {
  const launch = useStore(workflowsStore, (s) => s.launch);
  const session = useStore(sessionsStore, (s) => (launch ? findSession(s, launch.sessionId) : undefined));
  if (!launch) return null;
  const what = launch.what ?? `The run in “${session?.title || "the session"}”`;
  const actions = (
    <span className="wf-launch-actions">
      {session && (
        <Button size="sm" onClick={() => openSession(launch.sessionId)}>
          Open the session
        </Button>
      )}
      {launch.phase === "failed" && /sign-in|API key|provider/i.test(launch.message ?? "") && (
        <Button size="sm" onClick={() => navigate.settings("providers")}>
          Set up providers
        </Button>
      )}
      <Button size="sm" variant="ghost" onClick={workflowActions.dismissLaunch}>
        Dismiss
      </Button>
    </span>
  );
  return (
    <section className={`wf-launch wf-launch-${launch.phase}`} aria-label="Workflow start">
      {launch.phase === "starting" && <Spinner label={`Starting ${what}: waiting for the session's agent to take it…`} />}
      {launch.phase === "failed" && (
        <>
          <p className="wf-launch-title">{launch.what ? `${launch.what} did not start.` : "A workflow run did not start."}</p>
          <ErrorText>{launch.message}</ErrorText>
        </>
      )}
      {launch.phase === "silent" && (
        <p className="wf-launch-title">
          No run of {what} has started yet: the session's agent has not taken the start. It may still be busy with a turn, and it starts the run after it;
          the session shows what the agent is doing.
        </p>
      )}
      {launch.phase !== "starting" && actions}
    </section>
  );
}

// A blocked run has ended and will not go on by itself: it is started again
// with its goal, or the session's agent is told what to change.
export function BlockedNextStep({ run }: { run: RunSummary }) {
  if (run.status !== "blocked" || run.corruption) return null;
  return (
    <div className="wf-next-step" role="group" aria-label="Next step">
      <p className="wf-note">This run is blocked: it has ended, and nothing more happens unless you start it again or tell the session's agent what to change.</p>
      <div className="wf-control-row">
        <Button size="sm" variant="primary" onClick={() => workflowActions.openStart(run.sessionId, { workflow: run.workflow, goal: run.goal })}>
          Start again…
        </Button>
        <Button size="sm" onClick={() => openSession(run.sessionId)}>
          Open the session
        </Button>
      </div>
    </div>
  );
}

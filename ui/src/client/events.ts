// Every event the interface listens to, each name once, with its payload.
export interface AgentLinkStateEvent {
  sessionId: string;
  state: "connected" | "reconnecting" | "dropped";
  // The attempt of a reconnection, from 1.
  attempt?: number;
  // Why a dropped link ended, in words.
  reason?: string;
}
import { onReconnected, subscribe, type Unlisten } from "./transport";
import type { AgentEvent, SandboxPhase, SandboxView, SessionStatus, TurnStop, WindowPresentation } from "./commands";

// The step a session's cloud sandbox has reached while it is set up.
export type SetupPhase = "snapshotting" | "baseline" | "pushing" | "staging" | "starting" | "ready";
export interface SessionSetupEvent {
  sessionId: string;
  phase: SetupPhase;
}

export interface SessionStatusEvent {
  sessionId: string;
  status: SessionStatus;
  modified: string | null;
  stop: TurnStop | null;
}


// An event whose listeners also hear `again` once the connection is back:
// what they refresh on it may have changed while it was lost.
async function withReconnection(subscribed: Promise<Unlisten>, again: () => void): Promise<Unlisten> {
  const unlisten = await subscribed;
  const off = onReconnected(again);
  return () => {
    off();
    unlisten();
  };
}

export const events = {
  // The connection to the core is back after it was lost: the events sent
  // meanwhile never came, so views read what they show again.
  reconnected: (callback: () => void): Promise<Unlisten> => Promise.resolve(onReconnected(callback)),
  // The window was hidden or shown, or the machine slept or woke.
  windowPresentation: (callback: (state: WindowPresentation) => void) => subscribe<WindowPresentation>("window_presentation", callback),
  // The user chose Quit: the page confirms (confirm_quit) or not (dismiss_quit).
  quitRequested: (callback: () => void) => subscribe<null>("quit_requested", () => callback()),
  // The model catalogue changed.
  modelsChanged: (callback: () => void) =>
    withReconnection(subscribe<null>("models_changed", () => callback()), callback),
  // One event of a session, stored or live (deltas, cards, usage).
  agentEvent: (callback: (event: AgentEvent) => void) => subscribe<AgentEvent>("agent_event", callback),
  sessionStatus: (callback: (event: SessionStatusEvent) => void) =>
    subscribe<SessionStatusEvent>("session_status", callback),
  // A queued follow-up was delivered.
  queuedSettled: (callback: (event: { sessionId: string; id: string }) => void) =>
    subscribe<{ sessionId: string; id: string }>("queued_settled", callback),
  // The user clicked a session's system notification.
  notificationActivated: (callback: (sessionId: string) => void) => subscribe<string>("notification_activated", callback),
  // The state of a cloud session's agent link changed.
  agentLinkState: (callback: (event: AgentLinkStateEvent) => void) =>
    subscribe<AgentLinkStateEvent>("agent_link_state", callback),
  // A session's title was generated.
  sessionTitle: (callback: (event: { sessionId: string; title: string }) => void) =>
    subscribe<{ sessionId: string; title: string }>("session_title", callback),
  // A session's workflow runs changed; "*" when any session's may have.
  workflowChanged: (callback: (sessionId: string) => void) =>
    withReconnection(subscribe<string>("workflow_changed", callback), () => callback("*")),
  // A session's cloud sandbox reached the next step of its setup.
  sessionSetup: (callback: (event: SessionSetupEvent) => void) =>
    subscribe<SessionSetupEvent>("session_setup", callback),
  // A session's sandbox changed phase.
  sandboxLifecycle: (callback: (event: { sessionId: string; phase: SandboxPhase; message: string }) => void) =>
    subscribe<{ sessionId: string; phase: SandboxPhase; message: string }>("sandbox_lifecycle", callback),
  // A session's sandbox after an action or a checkpoint.
  sandboxStatus: (callback: (view: SandboxView) => void) => subscribe<SandboxView>("sandbox_status", callback),
  // A workflow command typed in a session failed.
  workflowError: (callback: (event: { sessionId: string; message: string }) => void) =>
    subscribe<{ sessionId: string; message: string }>("workflow_error", callback),
};

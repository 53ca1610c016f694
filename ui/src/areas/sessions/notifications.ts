// System notifications for sessions while the window has no focus: a turn
// that ended, a card or question that waits, a turn that failed. With focus
// the window's own status dot and cards say it. A click on a notification
// opens its session.
import { application, type SessionItem } from "../../client/commands";
import { events } from "../../client/events";
import { errorSentence } from "../../client/transport";
import { navigate } from "../../app/router";
import { say } from "../../app/status";
import { ownerOf, projectActions, projectsStore } from "../projects/store";

export type NotificationKind = "completed" | "asking" | "attention";

const kNotYet = /is not available yet\./;
let unavailable = false;
// One notification per session and kind until the window is focused again.
const shown = new Set<string>();

export function notificationText(kind: NotificationKind, item: SessionItem | undefined, projectName: string | null) {
  const title = kind === "completed" ? "The agent finished" : kind === "asking" ? "The agent is waiting for you" : "The agent needs your attention";
  const session = item?.title || "Untitled session";
  return { title, body: projectName ? `${session} · ${projectName}` : session };
}

export function notifySession(sessionId: string, kind: NotificationKind, item: SessionItem | undefined) {
  if (unavailable || document.hasFocus()) return;
  const key = `${sessionId}:${kind}`;
  if (shown.has(key)) return;
  shown.add(key);
  const project = projectsStore.get().projects.find((p) => p.path === item?.projectPath);
  const { title, body } = notificationText(kind, item, project?.name ?? null);
  application.notifySession(sessionId, kind, title, body).catch((error) => {
    // Without the desktop's notifications the window's own signs remain.
    if (kNotYet.test(errorSentence(error))) unavailable = true;
    else say(errorSentence(error), "error");
  });
}

// The sidebar shows the project (and its workspace) of a session opened
// from a notification.
export function revealProjectOf(item: SessionItem | undefined) {
  const state = projectsStore.get();
  const project = state.projects.find((p) => p.path === item?.projectPath && !p.archived);
  if (!project || project.path === state.selectedPath) return;
  const owner = ownerOf(state, project.path);
  if (owner !== state.workspaceId && state.workspaces.some((w) => w.id === owner && !w.archived)) projectActions.switchWorkspace(owner);
  if (ownerOf(projectsStore.get(), project.path) === projectsStore.get().workspaceId) projectActions.select(project.path);
}

let listening = false;

export function listenForActivations(open: (sessionId: string) => void) {
  if (listening) return;
  listening = true;
  window.addEventListener("focus", () => shown.clear());
  void events.notificationActivated((sessionId) => {
    open(sessionId);
    navigate.session("conversation");
  });
}

// The page's address carries the route (after "r=" in the fragment, beside
// the bridge's "t=" token), so a reload comes back to the same view and the
// browser's Back goes to the one before. A change of view, session or
// project is a new history entry; a change of tab replaces the current one.
// The window keeps the last route too: a new start, whose address has none
// (in browser mode a new port as well), comes back to it.
import { navigate, routerStore, type GitTab, type SessionTab } from "./router";
import { projectActions, projectsStore } from "../areas/projects/store";
import { findSession, sessionActions, sessionsStore } from "../areas/sessions/store";
import { revealProjectOf } from "../areas/sessions/notifications";
import { readLocal, writeLocal } from "./storage";

const kSessionTabs: SessionTab[] = ["conversation", "changes"];
const kGitTabs: GitTab[] = ["changes", "history", "pull", "files", "merge"];

// The route of what the page shows now, and the part of it that makes a new
// history entry when it changes.
function current(): { route: string; place: string } | null {
  const { view, sessionTab, gitTab, settingsSection } = routerStore.get();
  const openId = sessionsStore.get().openId;
  const project = projectsStore.get().selectedPath;
  if (view === "session" && openId) return { route: `session/${openId}/${sessionTab}`, place: `session/${openId}` };
  if (view === "settings") return { route: `settings/${encodeURIComponent(settingsSection)}`, place: "settings" };
  if (view === "workflows") return { route: "workflows", place: "workflows" };
  if (view === "project" && project) return { route: `project/${gitTab}/${encodeURIComponent(project)}`, place: `project/${project}` };
  return null;
}

function routeInAddress(): string | null {
  for (const part of location.hash.slice(1).split("&")) if (part.startsWith("r=")) return decodeURIComponent(part.slice(2));
  return null;
}

function addressWith(route: string): string {
  const kept = location.hash.slice(1).split("&").filter((part) => part !== "" && !part.startsWith("r="));
  return `#${[...kept, `r=${encodeURIComponent(route)}`].join("&")}`;
}

// Shows the view a route names, when what it names still exists.
function apply(route: string): boolean {
  const [kind, first, ...rest] = route.split("/");
  if (kind === "session" && first) {
    const item = findSession(sessionsStore.get(), first);
    if (!item) return false;
    revealProjectOf(item);
    void sessionActions.open(item.sessionId);
    navigate.session(kSessionTabs.includes(rest[0] as SessionTab) ? (rest[0] as SessionTab) : "conversation");
    return true;
  }
  if (kind === "project" && first && rest.length > 0) {
    const path = decodeURIComponent(rest.join("/"));
    if (!projectsStore.get().projects.some((p) => p.path === path)) return false;
    projectActions.select(path);
    navigate.project(kGitTabs.includes(first as GitTab) ? (first as GitTab) : "changes");
    return true;
  }
  if (kind === "settings") {
    navigate.settings(first ? decodeURIComponent(first) : undefined);
    return true;
  }
  if (kind === "workflows") {
    navigate.workflows();
    return true;
  }
  return false;
}

let started = false;

// Restores the route of the address once projects and sessions are read,
// then keeps the address following the page.
export function followAddress() {
  if (started) return;
  started = true;
  // `restoring` until the first route is shown; `applying` while Back or
  // Forward sets the stores, whose changes are the entry's own, not new ones.
  let restoring = true;
  let applying = false;
  let shown = current();
  // A click or a key before the lists are read is the user going somewhere:
  // the address's route would then take them away from it.
  let acted = false;
  const act = () => {
    acted = true;
  };
  document.addEventListener("pointerdown", act, { capture: true });
  document.addEventListener("keydown", act, { capture: true });

  const record = () => {
    if (restoring || applying) return;
    const next = current();
    if (!next || next.route === shown?.route) return;
    const address = addressWith(next.route);
    if (shown && next.place !== shown.place) history.pushState(null, "", address);
    else history.replaceState(null, "", address);
    writeLocal("route", next.route);
    shown = next;
  };

  const restore = () => {
    if (!restoring || !projectsStore.get().loaded || !sessionsStore.get().loaded) return;
    restoring = false;
    document.removeEventListener("pointerdown", act, { capture: true });
    document.removeEventListener("keydown", act, { capture: true });
    const wanted = acted ? null : (routeInAddress() ?? readLocal("route"));
    applying = true;
    try {
      if (wanted) apply(wanted);
    } finally {
      applying = false;
    }
    shown = null;
    record();
  };

  for (const store of [routerStore, sessionsStore, projectsStore] as const)
    store.subscribe(() => {
      restore();
      record();
    });
  restore();

  window.addEventListener("popstate", () => {
    const wanted = routeInAddress();
    if (!wanted) return;
    applying = true;
    try {
      apply(wanted);
    } finally {
      applying = false;
    }
    shown = current();
  });
}

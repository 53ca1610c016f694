// Which view the main area shows, and which overlay is open.
import { createStore } from "./store";

export type View = "project" | "settings" | "session" | "workflows" | "issues" | "coworkers";
export type GitTab = "changes" | "history" | "pull" | "files" | "merge";
export type SessionTab = "conversation" | "changes";
export type Overlay = "palette" | "shortcuts" | "add-project" | "file-finder" | "brief" | "chat-search" | null;

export const routerStore = createStore<{
  view: View;
  gitTab: GitTab;
  sessionTab: SessionTab;
  settingsSection: string;
  overlay: Overlay;
  terminal: boolean;
}>({
  view: "project",
  gitTab: "changes",
  sessionTab: "conversation",
  terminal: false,
  settingsSection: "appearance",
  overlay: null,
});

export const navigate = {
  project: (gitTab?: GitTab) => routerStore.set((s) => ({ view: "project", gitTab: gitTab ?? s.gitTab })),
  settings: (section?: string) =>
    routerStore.set((s) => ({ view: "settings", settingsSection: section ?? s.settingsSection })),
  session: (sessionTab?: SessionTab) =>
    routerStore.set((s) => ({ view: "session", sessionTab: sessionTab ?? s.sessionTab })),
  workflows: () => routerStore.set({ view: "workflows" }),
  issues: () => routerStore.set({ view: "issues" }),
  coworkers: () => routerStore.set({ view: "coworkers" }),
  overlay: (overlay: Overlay) => routerStore.set({ overlay }),
  terminal: (terminal: boolean) => routerStore.set({ terminal }),
};

// Which view the main area shows, and which overlay is open.
import { createStore } from "./store";

export type View = "project" | "settings";
export type GitTab = "changes" | "history";
export type Overlay = "palette" | "shortcuts" | "add-project" | null;

export const routerStore = createStore<{ view: View; gitTab: GitTab; settingsSection: string; overlay: Overlay }>({
  view: "project",
  gitTab: "changes",
  settingsSection: "appearance",
  overlay: null,
});

export const navigate = {
  project: (gitTab?: GitTab) => routerStore.set((s) => ({ view: "project", gitTab: gitTab ?? s.gitTab })),
  settings: (section?: string) =>
    routerStore.set((s) => ({ view: "settings", settingsSection: section ?? s.settingsSection })),
  overlay: (overlay: Overlay) => routerStore.set({ overlay }),
};

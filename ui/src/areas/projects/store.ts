// Projects and workspaces: the registry lists as the core answers them, the
// workspace the sidebar shows and the selected project.
import {
  application,
  git,
  kPersonalWorkspaceId,
  projects as projectCommands,
  workspaces as workspaceCommands,
  type CorpusConnection,
  type Project,
  type Workspace,
  type WorkspaceRegistry,
} from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";
import { readLocal, writeLocal } from "../../app/storage";
import { navigate } from "../../app/router";
import { say } from "../../app/status";

interface ProjectsState {
  loaded: boolean;
  loadError: string | null;
  projects: Project[];
  workspaces: Workspace[];
  owners: Record<string, string>;
  workspaceId: string;
  selectedPath: string | null;
}

export const projectsStore = createStore<ProjectsState>({
  loaded: false,
  loadError: null,
  projects: [],
  workspaces: [],
  owners: {},
  workspaceId: readLocal("workspace") ?? kPersonalWorkspaceId,
  selectedPath: null,
});

export function ownerOf(state: Pick<ProjectsState, "owners">, path: string): string {
  return state.owners[path] ?? kPersonalWorkspaceId;
}

export function projectsIn(state: ProjectsState, workspaceId: string): Project[] {
  return state.projects.filter((p) => ownerOf(state, p.path) === workspaceId);
}

export function currentWorkspace(state: ProjectsState): Workspace | undefined {
  return state.workspaces.find((w) => w.id === state.workspaceId);
}

export function selectedProject(state: ProjectsState): Project | undefined {
  return state.projects.find((p) => p.path === state.selectedPath);
}

function takeRegistry(registry: WorkspaceRegistry) {
  projectsStore.set((state) => {
    const known = registry.workspaces.some((w) => w.id === state.workspaceId && !w.archived);
    const workspaceId = known ? state.workspaceId : kPersonalWorkspaceId;
    if (!known) writeLocal("workspace", workspaceId);
    return { workspaces: registry.workspaces, owners: registry.owners, workspaceId };
  });
  keepSelectionInWorkspace();
}

function takeProjects(list: Project[]) {
  projectsStore.set({ projects: list });
  keepSelectionInWorkspace();
}

// The selection stays on a live project of the shown workspace; otherwise
// the most recently selected one there (the list comes newest first).
function keepSelectionInWorkspace() {
  const state = projectsStore.get();
  const shown = projectsIn(state, state.workspaceId).filter((p) => !p.archived);
  if (state.selectedPath && shown.some((p) => p.path === state.selectedPath)) return;
  const latest = [...shown].sort((a, b) => b.lastSelected.localeCompare(a.lastSelected))[0];
  projectsStore.set({ selectedPath: latest?.path ?? null });
}

const kFirstCommitMessage = "Initial commit";

export const projectActions = {
  async load() {
    try {
      const [registry, list] = await Promise.all([workspaceCommands.list(), projectCommands.list()]);
      projectsStore.set({ loaded: true, loadError: null });
      takeRegistry(registry);
      takeProjects(list);
    } catch (error) {
      projectsStore.set({ loaded: true, loadError: errorSentence(error) });
    }
  },

  // Adds the folder to the shown workspace and selects it. Rejects with the
  // command's sentence, which the add dialog shows.
  async add(path: string) {
    const state = projectsStore.get();
    const before = new Set(state.projects.map((p) => p.path));
    const list = await projectCommands.add(path.trim(), state.workspaceId);
    const registry = await workspaceCommands.list();
    takeRegistry(registry);
    takeProjects(list);
    const added =
      list.find((p) => p.path === path.trim()) ??
      [...list].sort((a, b) => b.lastSelected.localeCompare(a.lastSelected))[0];
    if (added) {
      projectsStore.set({ selectedPath: added.path });
      // The new project is shown, from wherever it was added (Settings too),
      // on its changes: the tab last used belongs to another repository.
      navigate.project("changes");
      say(before.has(added.path) ? `${added.name} is already in your projects; it is shown now.` : `Added ${added.name}.`, before.has(added.path) ? "info" : "success");
    }
  },

  // Makes a new folder (named, or with a made-up name when `name` is null),
  // adds it to the shown workspace and records a first commit in it when
  // git knows the author. `repository` is false when it does not: the
  // caller asks for one and calls `firstCommit`.
  async create(parent: string, name: string | null): Promise<{ path: string; repository: boolean }> {
    const path = name === null ? await projectCommands.quickStartFolder() : await projectCommands.createFolder(parent, name);
    await projectActions.add(path);
    const repo = await git.projectStatus(path);
    if (repo.repository) return { path, repository: true };
    if (!repo.name || !repo.email) return { path, repository: false };
    await git.initialize(path, kFirstCommitMessage, repo.name, repo.email);
    return { path, repository: true };
  },

  // The new project's repository, its first commit by the author given.
  async firstCommit(path: string, name: string, email: string) {
    await git.initialize(path, kFirstCommitMessage, name, email);
  },

  documentsFolder: () => application.documentsFolder(),

  // The project of another workspace, moved into the shown one and selected.
  async moveHere(path: string) {
    const state = projectsStore.get();
    const list = await projectCommands.moveHere(path.trim(), state.workspaceId);
    takeRegistry(await workspaceCommands.list());
    takeProjects(list);
    const moved = list.find((p) => p.path === path.trim()) ?? [...list].sort((a, b) => b.lastSelected.localeCompare(a.lastSelected))[0];
    if (moved) {
      projectsStore.set({ selectedPath: moved.path });
      say(`Moved ${moved.name} into ${currentWorkspace(projectsStore.get())?.name ?? "this workspace"}.`, "success");
    }
  },

  select(path: string) {
    projectsStore.set({ selectedPath: path });
    // Remembered for the next start; a failure here changes nothing the user sees.
    projectCommands.select(path).catch((error) => say(errorSentence(error), "error"));
  },

  async setArchived(path: string, archived: boolean) {
    takeProjects(await projectCommands.setArchived(path, archived));
  },

  async remove(path: string) {
    takeProjects(await projectCommands.remove(path));
  },

  switchWorkspace(id: string) {
    writeLocal("workspace", id);
    projectsStore.set({ workspaceId: id, selectedPath: null });
    keepSelectionInWorkspace();
  },

  async createWorkspace(name: string) {
    const registry = await workspaceCommands.create(name.trim());
    const created = registry.workspaces.find(
      (w) => w.name === name.trim() && !projectsStore.get().workspaces.some((old) => old.id === w.id),
    );
    takeRegistry(registry);
    if (created) projectActions.switchWorkspace(created.id);
  },

  async renameWorkspace(workspace: Workspace, name: string) {
    takeRegistry(await workspaceCommands.save(workspace.id, name.trim(), workspace.archived, workspace.corpus ?? null));
  },

  async setWorkspaceArchived(workspace: Workspace, archived: boolean) {
    takeRegistry(await workspaceCommands.save(workspace.id, workspace.name, archived, workspace.corpus ?? null));
  },

  // Rejects with the command's sentence (a path that is not canonical, a
  // folder another workspace uses) for the section to show.
  async saveWorkspaceCorpus(workspace: Workspace, corpus: CorpusConnection | null, sharedCorpus: boolean) {
    takeRegistry(await workspaceCommands.save(workspace.id, workspace.name, workspace.archived, corpus, sharedCorpus));
  },

  async removeWorkspace(id: string) {
    takeRegistry(await workspaceCommands.remove(id));
  },

  githubAccounts: () => workspaceCommands.githubAccounts(),

  // Both reject with the command's sentence for the section to show.
  async connectGithub(workspaceId: string, host: string, login: string) {
    takeRegistry(await workspaceCommands.connectGithub(workspaceId, host, login));
    say(`Connected ${login} on ${host}.`, "success");
  },

  async disconnectGithub(workspaceId: string) {
    takeRegistry(await workspaceCommands.disconnectGithub(workspaceId));
  },

  async moveProject(path: string, workspaceId: string) {
    takeRegistry(await workspaceCommands.moveProject(path, workspaceId));
  },
};

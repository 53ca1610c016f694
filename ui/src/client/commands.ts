// Every command the interface calls, each name once, with its arguments and
// its reply. Area stores import these; views never call them directly.
import { invoke } from "./transport";

// ---- Projects and workspaces ------------------------------------------------

export interface Project {
  path: string;
  name: string;
  lastSelected: string;
  archived: boolean;
}

export interface Workspace {
  id: string;
  name: string;
  archived: boolean;
  revision: number;
}

export interface WorkspaceRegistry {
  workspaces: Workspace[];
  // Project path -> owning workspace id; a project missing here is Personal's.
  owners: Record<string, string>;
}

export const kPersonalWorkspaceId = "personal";

export const projects = {
  list: () => invoke<Project[]>("list_projects"),
  add: (path: string, workspaceId: string) => invoke<Project[]>("add_project", { path, workspaceId }),
  select: (path: string) => invoke<null>("set_last_selected_project", { path }),
  setArchived: (path: string, archived: boolean) =>
    invoke<Project[]>("set_project_archived", { path, archived }),
  remove: (path: string) => invoke<Project[]>("remove_project", { path }),
};

export const workspaces = {
  list: () => invoke<WorkspaceRegistry>("list_workspaces"),
  create: (displayName: string) => invoke<WorkspaceRegistry>("create_workspace", { displayName }),
  save: (id: string, displayName: string, archived: boolean) =>
    invoke<WorkspaceRegistry>("save_workspace", { id, displayName, archived }),
  // Removes the workspace; its projects go back to Personal.
  remove: (workspaceId: string) => invoke<WorkspaceRegistry>("remove_workspace", { workspaceId }),
  // Deletes a workspace that holds no projects.
  delete: (workspaceId: string) => invoke<WorkspaceRegistry>("delete_workspace", { workspaceId }),
  moveProject: (projectPath: string, workspaceId: string) =>
    invoke<WorkspaceRegistry>("move_workspace_project", { projectPath, workspaceId }),
};

// ---- Git --------------------------------------------------------------------

export interface GitProjectStatus {
  repository: boolean;
  name: string;
  email: string;
}

export interface WorkStatus {
  dirty: number;
  branch: string | null;
  upstream: string | null;
  ahead: number;
  defaultBranch: string | null;
  aheadOfBase: number | null;
}

export interface BranchList {
  current: string | null;
  branches: string[];
  defaultBase: string | null;
  dirty: number;
  checkouts: { branch: string; path: string; exists: boolean }[] | null;
}

export interface CommitEntry {
  sha: string;
  parent: string | null;
  parents: string[];
  subject: string;
  body: string;
  author: string;
  authorEmail: string;
  authoredAt: string;
}

export type ChangeStatus = "added" | "modified" | "deleted" | "renamed";

export interface ChangedFile {
  path: string;
  oldPath: string | null;
  status: ChangeStatus;
  added: number;
  removed: number;
  binary: boolean;
}

export interface ChangeSet {
  base: string;
  head: string;
  files: ChangedFile[];
  added: number;
  removed: number;
  top: string | null;
}

export interface FileChange {
  oldText: string | null;
  newText: string | null;
  unreadable: "binary" | "too_large" | null;
}

export const kEmptyTreeId = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
export const kMaxCommitPage = 200;

export const git = {
  projectStatus: (cwd: string) => invoke<GitProjectStatus>("git_project_status", { cwd }),
  initialize: (cwd: string, message: string, name: string, email: string) =>
    invoke<GitProjectStatus>("initialize_git_project", { cwd, message, name, email }),
  workStatus: (cwd: string) => invoke<WorkStatus>("work_status", { cwd }),
  branches: (cwd: string) => invoke<BranchList>("list_branches", { cwd }),
  createBranch: (cwd: string, name: string) => invoke<unknown>("create_branch", { cwd, name }),
  checkoutBranch: (cwd: string, branch: string, stash: boolean) =>
    invoke<unknown>("checkout_branch", { cwd, branch, stash }),
  log: (cwd: string, limit: number, skip: number) =>
    invoke<CommitEntry[]>("log_commits", { cwd, limit, skip }),
  headTree: (cwd: string) => invoke<string | null>("head_tree", { cwd }),
  indexTree: (cwd: string) => invoke<string | null>("index_tree", { cwd }),
  // Without `head`, the working tree as it is now, snapshotted by the core.
  changesSince: (cwd: string, baseline: string, head?: string) =>
    invoke<ChangeSet>("changes_since", head === undefined ? { cwd, baseline } : { cwd, baseline, head }),
  fileChange: (cwd: string, base: string, head: string, path: string, oldPath: string | null) =>
    invoke<FileChange>("file_change", oldPath ? { cwd, base, head, path, oldPath } : { cwd, base, head, path }),
  stage: (cwd: string, paths: string[]) => invoke<unknown>("stage_paths", { cwd, paths }),
  unstage: (cwd: string, paths: string[]) => invoke<unknown>("unstage_paths", { cwd, paths }),
  commit: (cwd: string, summary: string, description: string | null, paths: string[]) =>
    invoke<unknown>(
      "commit_files",
      description ? { cwd, summary, description, paths } : { cwd, summary, paths },
    ),
  push: (cwd: string) => invoke<unknown>("push_branch", { cwd }),
};

// ---- Settings ---------------------------------------------------------------

export interface AnalyticsView {
  analyticsEnabled: boolean;
  analyticsLocked: boolean;
}

export interface GitSettings {
  deleteRemoteBranchAfterMerge: boolean;
}

export interface WorktreeSettings {
  autoCleanup: boolean;
  maxWorktrees: number;
  maxTotalGb: number;
}

export interface WorkflowCheckSettings {
  projectChecks: boolean;
  deepChecks: boolean;
}

export type Delegation = "onRequest" | "whenHelpful";

export interface IntakeView {
  enabled: boolean;
  hasOwnKey: boolean;
  shippedKeyPresent: boolean;
  accountId: string | null;
  baseUrl: string | null;
  model: string;
  routeModel: string | null;
  fallbackModel: string | null;
  bypassGuard: boolean;
  cacheEnabled: boolean;
  cache: { state: string; hits: number; misses: number; error: string | null };
}

export interface IntakeUpdate {
  enabled: boolean;
  apiKey?: string;
  accountId?: string;
  baseUrl?: string;
  routeModel?: string;
  fallbackModel?: string;
  bypassGuard?: boolean;
  cacheEnabled?: boolean;
}

export type ProviderApi = "anthropic-messages" | "openai-completions" | "openai-responses";
export const kProviderApis: ProviderApi[] = ["anthropic-messages", "openai-completions", "openai-responses"];

export interface ProviderModel {
  id: string;
  name?: string | null;
  contextWindow?: number | null;
  maxTokens?: number | null;
  efforts?: string[];
  defaultEffort?: string | null;
  acceptsImages?: boolean;
}

// A provider as the core lists it: never its key, only whether one is set
// and a hint of its end.
export interface ProviderEntry {
  name: string;
  api: ProviderApi;
  baseUrl: string;
  hasKey: boolean;
  keyHint: string | null;
  models: ProviderModel[];
  enabled: boolean;
}

// `apiKey` left out keeps the stored key; an empty one removes it.
export interface ProviderEdit {
  name: string;
  api: ProviderApi;
  baseUrl: string;
  apiKey?: string;
  models: ProviderModel[];
  enabled: boolean;
}

export interface ModelRow {
  id: string;
  label: string;
  provider: string;
  arg: string;
  efforts: string[];
  defaultEffort: string | null;
  acceptsImages: boolean;
  contextWindow: number | null;
  secondary: boolean;
}

export interface SkillRow {
  name: string;
  description: string;
  path: string;
  source: string;
  symlink: boolean;
}

export interface HookRow {
  name: string;
  path: string;
  description: string;
}

export interface RepoSettingsView {
  path: string;
  name: string;
  projectSkills: SkillRow[];
  userSkills: SkillRow[];
  projectHooks: HookRow[];
  userHooks: HookRow[];
}

export interface SlashCommand {
  name: string;
  description: string;
  argumentHint: string | null;
  aliases: string[];
}

export const settings = {
  analytics: () => invoke<AnalyticsView>("get_settings"),
  setAnalytics: (enabled: boolean) => invoke<AnalyticsView>("set_analytics_enabled", { enabled }),
  keepAwake: () => invoke<boolean>("get_keep_awake"),
  setKeepAwake: (enabled: boolean) => invoke<boolean>("set_keep_awake", { enabled }),
  delegation: () => invoke<Delegation>("get_delegation"),
  setDelegation: (delegation: Delegation) => invoke<Delegation>("set_delegation", { delegation }),
  contextWindowsEnabled: () => invoke<boolean>("get_context_windows_enabled"),
  setContextWindowsEnabled: (enabled: boolean) => invoke<boolean>("set_context_windows_enabled", { enabled }),
  contextWindowCap: () => invoke<number>("get_context_window_cap"),
  setContextWindowCap: (cap: number) => invoke<number>("set_context_window_cap", { cap }),
  cloudSandboxDefault: () => invoke<boolean>("get_cloud_sandbox_default"),
  setCloudSandboxDefault: (enabled: boolean) => invoke<boolean>("set_cloud_sandbox_default", { enabled }),
  git: () => invoke<GitSettings>("get_git_settings"),
  setGit: (git: GitSettings) => invoke<GitSettings>("set_git_settings", { git }),
  worktree: () => invoke<WorktreeSettings>("get_worktree_settings"),
  setWorktree: (worktree: WorktreeSettings) => invoke<WorktreeSettings>("set_worktree_settings", { worktree }),
  checks: () => invoke<WorkflowCheckSettings>("get_workflow_check_settings"),
  setChecks: (checks: WorkflowCheckSettings) =>
    invoke<WorkflowCheckSettings>("set_workflow_check_settings", { checks }),
  intake: () => invoke<IntakeView>("get_intake_settings"),
  setIntake: (update: IntakeUpdate) => invoke<IntakeView>("set_intake_settings", { update }),
  setDictationMute: (mute: boolean) => invoke<null>("set_transcription_mute", { mute }),
  setDictationDevice: (device: string | null) =>
    invoke<null>("select_transcription_device", device ? { device } : {}),
  providers: () => invoke<ProviderEntry[]>("providers_list"),
  saveProvider: (edit: ProviderEdit) => invoke<ProviderEntry[]>("providers_save", { edit }),
  removeProvider: (name: string) => invoke<ProviderEntry[]>("providers_remove", { name }),
  hiddenProviders: () => invoke<string[]>("hidden_providers_get"),
  setProviderHidden: (provider: string, hidden: boolean) =>
    invoke<string[]>("hidden_providers_set", { provider, hidden }),
  models: (project?: string) => invoke<ModelRow[]>("list_models", project ? { project } : {}),
  refreshModels: () => invoke<null>("refresh_models"),
  repoSettings: (path: string) => invoke<RepoSettingsView>("repo_settings", { path }),
  slashCommands: (cwd: string) => invoke<SlashCommand[]>("list_slash_commands", { cwd, harness: "pi" }),
};

// ---- The application --------------------------------------------------------

export const application = {
  confirmQuit: () => invoke<null>("confirm_quit"),
  dismissQuit: () => invoke<null>("dismiss_quit"),
  documentsFolder: () => invoke<string>("user_documents_dir"),
  // The window's native folder chooser; null when cancelled. Only in the
  // application window: in a browser tab the path is typed.
  chooseFolder: (title: string, defaultPath?: string) =>
    invoke<string | null>("plugin:dialog|open", { directory: true, multiple: false, title, defaultPath }),
};

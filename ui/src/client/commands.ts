// Every command the interface calls, each name once, with its arguments and
// its reply. Area stores import these; views never call them directly.
import { invoke, invokeRaw } from "./transport";

// ---- Projects and workspaces ------------------------------------------------

export interface Project {
  path: string;
  name: string;
  lastSelected: string;
  archived: boolean;
}

export interface GithubIdentity {
  host: string;
  login: string;
  avatarUrl?: string | null;
}

export interface Workspace {
  id: string;
  name: string;
  archived: boolean;
  revision: number;
  // The GitHub account the workspace's git and gh calls use.
  github?: GithubIdentity | null;
  // The local corpus server's configuration; a save must carry it back, as
  // a save without it removes it.
  corpus?: CorpusConnection | null;
  sharedCorpus?: boolean;
}

export interface CorpusConnection {
  root: string;
  stateDir: string;
  command: string;
  args: string[];
  skillPath?: string | null;
}

// An account the GitHub CLI is signed in to.
export interface GhAccount {
  host: string;
  login: string;
  active: boolean;
}

export interface WorkspaceRegistry {
  workspaces: Workspace[];
  // Project path -> owning workspace id; a project missing here is Personal's.
  owners: Record<string, string>;
}

export const kPersonalWorkspaceId = "personal";

export type PullRequestState = "open" | "closed" | "merged";

export interface PullRequestRow {
  number: number;
  title: string;
  url: string;
  state: string;
  draft: boolean;
  author: string;
  base: string;
  head: string;
  updatedAt: string;
}

export interface PullRequestPage {
  repository: { host: string; owner: string; name: string };
  items: PullRequestRow[];
  cursor?: string | null;
}

export const projects = {
  list: () => invoke<Project[]>("list_projects"),
  add: (path: string, workspaceId: string) => invoke<Project[]>("add_project", { path, workspaceId }),
  select: (path: string) => invoke<null>("set_last_selected_project", { path }),
  setArchived: (path: string, archived: boolean) =>
    invoke<Project[]>("set_project_archived", { path, archived }),
  remove: (path: string) => invoke<Project[]>("remove_project", { path }),
  // Moves a project (recorded first when it is new) into the workspace; its
  // running sessions stop.
  moveHere: (path: string, workspaceId: string) => invoke<Project[]>("move_project_here", { path, workspaceId }),
  // A page of the project's pull requests on GitHub, newest change first,
  // through the workspace's GitHub account.
  pullRequests: (projectPath: string, state: PullRequestState, search: string, cursor: string | null) =>
    invoke<PullRequestPage>(
      "project_pull_requests",
      cursor ? { projectPath, state, search, cursor } : { projectPath, state, search },
    ),
  // A new empty folder named `name` inside `parent`; answers its path.
  createFolder: (parent: string, name: string) => invoke<string>("create_project_folder", { parent, name }),
  // A new empty folder with a made-up two-word name under Documents/quorvel.
  quickStartFolder: () => invoke<string>("quick_start_folder"),
};

export const workspaces = {
  list: () => invoke<WorkspaceRegistry>("list_workspaces"),
  create: (displayName: string) => invoke<WorkspaceRegistry>("create_workspace", { displayName }),
  // Writes every value given over the stored ones: the corpus as it is
  // kept, or none; the shared-corpus flag only when given.
  save: (id: string, displayName: string, archived: boolean, corpus: CorpusConnection | null, sharedCorpus?: boolean) =>
    invoke<WorkspaceRegistry>(
      "save_workspace",
      sharedCorpus === undefined ? { id, displayName, archived, corpus } : { id, displayName, archived, corpus, sharedCorpus },
    ),
  // Removes the workspace; its projects go back to Personal.
  remove: (workspaceId: string) => invoke<WorkspaceRegistry>("remove_workspace", { workspaceId }),
  moveProject: (projectPath: string, workspaceId: string) =>
    invoke<WorkspaceRegistry>("move_workspace_project", { projectPath, workspaceId }),
  githubAccounts: () => invoke<GhAccount[]>("github_cli_accounts"),
  // Verified against GitHub before it is kept.
  connectGithub: (workspaceId: string, host: string, login: string) =>
    invoke<WorkspaceRegistry>("connect_workspace_github", { workspaceId, host, login }),
  disconnectGithub: (workspaceId: string) => invoke<WorkspaceRegistry>("disconnect_workspace_github", { workspaceId }),
  // Forgets the workspace's zuf connection (or the record of one that
  // ended) without asking zuf anything.
  disconnectZuf: (workspaceId: string) => invoke<WorkspaceRegistry>("disconnect_workspace_nimbra", { workspaceId }),
};

// ---- Files of a project -------------------------------------------------------

// One file the finder matched, its path relative to the searched folder.
export interface FileHit {
  path: string;
  name: string;
  dir: string;
}

export const files = {
  // Builds the folder's index ahead of the first search; answers at once.
  warm: (cwd: string) => invoke<null>("warm_file_index", { cwd }),
  // The best matches first; a limit of 0 answers every match.
  search: (cwd: string, query: string, limit: number) => invoke<FileHit[]>("search_files", { cwd, query, limit }),
  // One folder's entries, folders first, marked where git's ignore rules leave them out.
  listDir: (path: string) => invoke<ExplorerEntry[]>("list_dir", { path }),
  pathKind: (path: string) => invoke<"file" | "dir" | "missing">("path_kind", { path }),
  // A text file whole (up to 1 MiB), and saved back: "stale" when the file no
  // longer holds `expect` (null overwrites whatever it holds).
  readDoc: (path: string) => invoke<string>("read_doc", { path }),
  saveDoc: (path: string, text: string, expect: string | null) =>
    invoke<"saved" | "stale">("save_doc", expect === null ? { path, text } : { path, text, expect }),
};

export interface ExplorerEntry {
  name: string;
  dir: boolean;
  ignored: boolean;
}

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
  // A remote named origin exists, where a first push publishes the branch.
  hasOrigin: boolean;
  // Without an upstream: origin has a branch of this name, which a push takes up.
  onOrigin: boolean;
}

export interface CheckoutHead {
  path: string;
  branch: string | null;
}

export const kMaxCheckoutHeads = 64;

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

// Another local branch against the checked-out one: the commits only it
// has (ahead) and only the checkout has (behind), the lists cut short.
export interface BranchComparison {
  branch: string;
  against: string | null;
  ahead: number;
  behind: number;
  aheadCommits: CommitEntry[];
  behindCommits: CommitEntry[];
  // On a detached HEAD: its commits that no branch, remote-tracking branch
  // or tag holds, which a switch leaves to the reflog alone.
  unheld: number;
  unheldCommits: CommitEntry[];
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

// What staging by instruction staged (or, when the classifier's answers
// were not calibrated, would stage: `suggested`).
export interface StagingOutcome {
  staged: { path: string; hunksStaged: number; hunksTotal: number }[];
  skipped: string[];
  backend: string;
  suggested: boolean;
}

export const kEmptyTreeId = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
export const kMaxCommitPage = 200;

// The message of the stash entry a switch to `branch` leaves, as the core writes it.
export const stashEntryName = (branch: string) => `quorvel: switching to ${branch}`;

export const git = {
  projectStatus: (cwd: string) => invoke<GitProjectStatus>("git_project_status", { cwd }),
  initialize: (cwd: string, message: string, name: string, email: string) =>
    invoke<GitProjectStatus>("initialize_git_project", { cwd, message, name, email }),
  workStatus: (cwd: string) => invoke<WorkStatus>("work_status", { cwd }),
  // The branch each checkout is on now (null: detached); folders in no checkout are left out.
  checkoutHeads: (paths: string[]) => invoke<CheckoutHead[]>("checkout_heads", { paths }),
  branches: (cwd: string) => invoke<BranchList>("list_branches", { cwd }),
  createBranch: (cwd: string, name: string) => invoke<unknown>("create_branch", { cwd, name }),
  // With `stash`, the changes go into one stash entry named by `stashEntryName`.
  checkoutBranch: (cwd: string, branch: string, stash: boolean) =>
    invoke<unknown>("checkout_branch", { cwd, branch, stash }),
  // From HEAD, or with `allBranches` from every branch and tag as well.
  log: (cwd: string, limit: number, skip: number, allBranches = false) =>
    invoke<CommitEntry[]>("log_commits", { cwd, limit, skip, allBranches }),
  // Only the commits the current branch added since it started.
  branchLog: (cwd: string, limit: number, skip: number) =>
    invoke<CommitEntry[]>("log_branch_commits", { cwd, limit, skip }),
  compareBranch: (cwd: string, branch: string) => invoke<BranchComparison>("compare_branch", { cwd, branch }),
  // The local and remote-tracking branches and the tags, each with its
  // commit (an annotated tag's, not its own), in git's order; then HEAD's
  // commit as the entry of kind "head" when HEAD resolves.
  refs: (cwd: string) => invoke<GitRef[]>("git_refs", { cwd }),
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
  // The project's classifier picks the unstaged hunks and files the
  // sentence names.
  stageByInstruction: (cwd: string, instruction: string) =>
    invoke<StagingOutcome>("stage_by_instruction", { cwd, instruction }),
};

// ---- Sessions ---------------------------------------------------------------

export type SessionStatus = "idle" | "in_progress" | "completed" | "failed";
export type PermissionMode = "plan" | "manual" | "auto" | "dontAsk" | "bypassPermissions";
// Named as the permission cards name them ("Manual mode asks before every
// command."), with what each mode does.
export const kPermissionModes: { id: PermissionMode; label: string; hint: string }[] = [
  { id: "manual", label: "Manual", hint: "Manual mode asks before every command and every edit." },
  { id: "auto", label: "Auto", hint: "Auto mode asks before a command that is not read-only and before an edit outside the project." },
  { id: "plan", label: "Plan", hint: "Plan mode reads and searches files; it runs no command and edits no files." },
  { id: "dontAsk", label: "Don't ask", hint: "Don't-ask mode never asks: read-only commands and edits inside the project run without a rule; anything else no rule allows is refused." },
  { id: "bypassPermissions", label: "Bypass permissions", hint: "Bypass mode runs tools without asking." },
];
export type Effort = "low" | "medium" | "high" | "xhigh" | "max" | "ultra";
export type ToolKind = "shell" | "file_read" | "file_edit" | "search" | "web" | "mcp" | "subagent_spawn" | "other";

export interface StopTool {
  label: string;
  toolType: ToolKind;
}

export interface TurnStop {
  status: "success" | "error";
  stopReason: string | null;
  text: string | null;
  openTool: StopTool | null;
  failedTool: StopTool | null;
}

// One row of the session index.
export interface SessionItem {
  sessionId: string;
  harness: string;
  cwd: string;
  projectPath: string;
  branch: string | null;
  worktreeName: string | null;
  worktreeRemoved: boolean;
  title: string;
  model: string;
  effort: Effort | null;
  permissionMode: PermissionMode;
  fast?: true;
  status: SessionStatus;
  stop?: TurnStop;
  forkFrom: string | null;
  threadId: string | null;
  created: string;
  modified: string;
  archived: boolean;
  pinned: boolean;
  // The list's preview of the first prompt, cut short; only the session
  // list carries it.
  firstPrompt?: string | null;
}

export interface BlockRef {
  messageId: string;
  index: number;
}

export interface ImageRef {
  path?: string | null;
  url?: string | null;
  mimeType?: string | null;
}

// The session that sent a prompt to another session.
export interface MessageSender {
  sessionId: string;
  title: string;
}

// A picture an agent's reply links to: `source` as the text names it,
// `path` the copy the core stored.
export interface ReplyPicture {
  source: string;
  path: string;
}

export interface ToolResult {
  text: string;
  isError: boolean;
  structured?: unknown;
  exitCode?: number | null;
  durationMs?: number | null;
  images?: ImageRef[];
}

export interface PermissionOption {
  id: string;
  label: string;
  kind: "once" | "session_rule" | "always_rule" | "always_directory" | "switch_mode" | "deny";
  behavior: "allow" | "deny";
}

export interface QuestionOption {
  label: string;
  description?: string | null;
  preview?: string | null;
}

export interface Question {
  question: string;
  header?: string | null;
  multiSelect: boolean;
  options: QuestionOption[];
  freeText: boolean;
}

export interface Usage {
  inputTokens?: number | null;
  outputTokens?: number | null;
  cachedInputTokens?: number | null;
  totalTokens?: number | null;
  costUsd?: number | null;
  contextWindow?: { usedTokens: number; maxTokens: number } | null;
  model?: string | null;
}

// The payload of an agent event, tagged by "type". Kinds the views do not
// draw are kept as their bare tag.
export type AgentPayload =
  | { type: "user_message"; text: string; images?: ImageRef[]; baseline?: string | null; queued?: boolean; from?: MessageSender | null; cwd?: string | null; web?: { member: string } | null; files?: string[] }
  | { type: "assistant_text"; block?: BlockRef | null; text: string; pictures?: ReplyPicture[] | null }
  | { type: "reasoning"; block?: BlockRef | null; text: string; encrypted?: boolean }
  | { type: "delta"; delta: "block_start"; block: BlockRef; blockType: { type: "text" | "thinking" } | { type: "tool_use"; id: string; name: string } }
  | { type: "delta"; delta: "text_delta"; block: BlockRef; text: string }
  | { type: "delta"; delta: "input_delta"; block: BlockRef; partialJson: string }
  | { type: "delta"; delta: "block_stop"; block: BlockRef }
  | { type: "tool_call_started"; callId: string; name: string; toolType: ToolKind; input: unknown; rawInput?: string | null; title?: string | null }
  | { type: "tool_call_completed"; callId: string; result: ToolResult }
  | { type: "turn_started"; model?: string | null; cwd?: string | null }
  | { type: "turn_completed"; status: "success" | "error"; stopReason?: string | null; finalText?: string | null; usage?: Usage | null; durationMs?: number | null }
  | { type: "turn_outcome"; kind: string; confidence: number | null }
  | { type: "host_notice"; text: string }
  | { type: "workflow_armed"; workflow: string; rootModel: string; sessionModel?: string | null; armed: boolean }
  | { type: "sign_in_notice"; provider: string; label: string; cause: string }
  | { type: "plan_updated"; steps: { content: string; status: string }[] }
  | { type: "next_step_offered"; recap: string; question?: string | null; actions: { label: string; message: string }[] }
  | { type: "subagent_started"; agentId: string; label: string; description?: string | null; prompt?: string | null }
  | { type: "subagent_progress"; agentId: string; description?: string | null; lastTool?: string | null; usage?: Usage | null }
  | { type: "subagent_completed"; agentId: string; status: string; summary?: string | null; usage?: Usage | null }
  | { type: "background_job"; kind: string; id?: string | null; callId?: string | null; tool?: string | null; state?: string | null; exitCode?: number | null; tail?: string | null }
  | { type: "subagent_registry"; kind: string; handle?: string | null; name?: string | null; state?: string | null; writing?: boolean; turns?: number; queued?: number; activity?: string | null; lastText?: string | null; error?: string | null; totalTokens?: number | null }
  | ({ type: "usage_update" } & Usage)
  | { type: "permission_requested"; requestId: string; toolUseId: string; toolName: string; displayName?: string | null; title?: string | null; description?: string | null; input: unknown; blockedPath?: string | null; decisionReason?: string | null; options: PermissionOption[] }
  | { type: "questions_asked"; requestId: string; toolUseId: string; questions: Question[] }
  | { type: "permission_decided"; requestId: string; toolUseId: string; behavior: "allow" | "deny"; label: string; automatic?: boolean }
  | { type: "api_retry"; attempt: number; maxRetries: number; status?: number | null; reason?: string | null }
  | { type: "memory_loaded"; hosted: boolean; available: boolean; scopes: MemoryScopeLoaded[]; missed?: string | null; waitedMs?: number | null }
  | { type: "context_window_started"; windowId: string; trigger: string; preTokens?: number | null; postTokens?: number | null; maxTokens?: number | null }
  | ({ type: "context_breakdown" } & ContextBreakdown)
  | { type: "context_compacted" }
  | { type: "context_compaction_failed" }
  | { type: "error"; source: string; message: string; fatal?: boolean }
  | {
      type:
        | "model_request_started"
        | "context_compaction_started"
        | "execution_trace"
        | "sandbox_rewind_requested"
        | "unrecognized";
    };

export interface MemoryScopeLoaded {
  scope: string;
  revision?: string | null;
  initialized?: boolean;
  truncated?: boolean;
}

export interface AgentEvent {
  id: string;
  sessionId: string;
  harness: string;
  seq: number;
  ts: string;
  turnId: string | null;
  subagent: { id: string; label: string | null } | null;
  payload: AgentPayload;
}

// `seq`: the number of the last delta the text holds.
export interface StreamPreview {
  messageId: string;
  index: number;
  blockType: "text" | "thinking" | "tool_use";
  callId: string | null;
  toolName: string | null;
  text: string;
  seq: number;
}

export interface SessionWithEvents extends SessionItem {
  events: AgentEvent[];
}

export interface QueuedSend {
  id: string;
  sessionId: string;
  text: string;
  attachmentPaths: string[];
}

export interface SendArgs {
  sessionId: string;
  // "pi_sandbox" for a session that runs in its own sandbox.
  harness?: "pi" | "pi_sandbox";
  prompt: string;
  attachmentPaths: string[];
  model: string;
  effort: Effort | null;
  permissionMode: PermissionMode;
  fast: boolean;
  cwd: string;
  branch: string | null;
  useWorktree: boolean;
  worktreeName: string | null;
  isNewSession: boolean;
}

export type WorktreeCleanupOutcome = "removed" | "alreadyGone" | "skippedDirty" | "skippedLocked" | "skippedLive" | "skippedUnmanaged";

// What removing a session's worktree would throw away.
export interface WorktreeDisposition {
  exists: boolean;
  changedFiles: number;
  unpushedCommits: number;
  lockedBy: string | null;
  unreadable?: boolean;
}

export interface SteerArgs {
  sessionId: string;
  handle: string;
  message: string;
  followUp: boolean;
  model: string;
  effort: Effort | null;
  permissionMode: PermissionMode;
  fast: boolean;
}

// Whether sessions of an agent kind can start here, and how to install its
// program when it is missing.
export interface AgentAvailability {
  harness: string;
  available: boolean;
  label: string;
  reason: string;
  installCommand: string | null;
  docsUrl: string | null;
}

export const agents = {
  availability: () => invoke<AgentAvailability[]>("agent_availability"),
};

// Workspace memory as the settings show it: the state and files of a
// workspace's hosted memory, and reading and writing one file.
export type MemoryScope = "workspace" | "personal";
export type MemoryState = "connected" | "not_connected" | "signed_out" | "unreachable" | "refused";

export interface MemoryFile {
  path: string;
  // Null when the service does not say.
  bytes: number | null;
}

export interface MemoryScopeView {
  scope: MemoryScope;
  revision: string | null;
  files: MemoryFile[];
  // The sentence when this scope could not be listed.
  error: string | null;
}

// The import of one project's legacy notes into personal memory.
export interface MemoryImport {
  projectPath: string;
  imported: number | null;
  retained: number | null;
  complete: boolean | null;
  pending: boolean;
  lastError: string | null;
}

export interface MemoryOverview {
  state: MemoryState;
  message: string | null;
  scopes: MemoryScopeView[];
  imports: MemoryImport[];
}

export interface MemoryEntry {
  path: string;
  content: string;
  revision: string | null;
}

export const memory = {
  // Warms the hosted memory the project's next session starts with; answers at once.
  prefetch: (projectPath: string) => invoke<null>("prefetch_memory", { projectPath }),
  overview: (workspaceId: string) => invoke<MemoryOverview>("memory_overview", { workspaceId }),
  read: (workspaceId: string, scope: MemoryScope, path: string) =>
    invoke<MemoryEntry>("memory_read", { workspaceId, scope, path }),
  // Against the revision the file was read at; null for a repository that holds nothing yet.
  write: (workspaceId: string, scope: MemoryScope, path: string, content: string, revision: string | null) =>
    invoke<{ path: string; revision: string | null }>("memory_write", { workspaceId, scope, path, content, revision }),
};

export const sessions = {
  // Starts the session's agent ahead of its next prompt; false when there is
  // nothing to prepare (a running agent, a fork, an archived session). A
  // new session's draft names the project folder it opens in.
  prepare: (sessionId: string, model: string, effort: Effort | null, permissionMode: PermissionMode, fast: boolean, cwd?: string) =>
    invoke<boolean>("prepare_session", { sessionId, model, ...(effort ? { effort } : {}), permissionMode, fast, ...(cwd ? { cwd } : {}) }),
  list: (archived: boolean) => invoke<SessionItem[]>("list_session_index_items", { archived }),
  get: (sessionId: string) => invoke<SessionWithEvents | null>("get_session_by_id", { sessionId }),
  // The newest events of the same answer, read from the log's end, to draw
  // before the whole history has come; null when the end holds no prompt.
  tail: (sessionId: string) => invoke<{ events: AgentEvent[] } | null>("get_session_tail", { sessionId }),
  // The block the agent is streaming, with its text so far (never stored).
  streamPreview: (sessionId: string) => invoke<StreamPreview | null>("get_stream_preview", { sessionId }),
  send: (args: SendArgs) =>
    invoke<{ snapshot: SessionWithEvents | null; queued: QueuedSend | null }>("send_msg", {
      sessionId: args.sessionId,
      prompt: args.prompt,
      attachmentPaths: args.attachmentPaths,
      harness: args.harness ?? "pi",
      model: args.model,
      effort: args.effort,
      permissionMode: args.permissionMode,
      fast: args.fast,
      cwd: args.cwd,
      branch: args.branch,
      useWorktree: args.useWorktree,
      worktreeName: args.worktreeName,
      isNewSession: args.isNewSession,
    }),
  interrupt: (sessionId: string) => invoke<null>("interrupt_session", { sessionId }),
  // Every follow-up waiting in the session, those restored after a stop included.
  listQueued: (sessionId: string) => invoke<QueuedSend[]>("list_queued", { sessionId }),
  cancelQueued: (sessionId: string, id: string) => invoke<QueuedSend | null>("cancel_queued", { sessionId, id }),
  sendQueuedNow: (sessionId: string, id: string) => invoke<null>("flush_queued_now", { sessionId, id }),
  setFlags: (sessionId: string, flags: { archived?: boolean; pinned?: boolean }) =>
    invoke<SessionItem | null>("set_session_flags", { sessionId, ...flags }),
  fork: (sessionId: string, forkId: string, worktree: boolean) =>
    invoke<SessionWithEvents>("fork_session", { sessionId, forkId, worktree }),
  // `messageId` is the last prompt's event id: the core refuses when the
  // conversation moved on since the page showed it.
  rewind: (sessionId: string, messageId: string | null = null) =>
    invoke<SessionWithEvents>("rewind_last_turn", messageId ? { sessionId, messageId } : { sessionId }),
  // True when the session's row was dropped.
  remove: (sessionId: string) => invoke<boolean>("delete_session", { sessionId }),
  // A finished session the user has now seen: "idle" when it was "completed".
  markIdle: (sessionId: string) => invoke<"idle" | null>("mark_session_idle", { sessionId }),
  exportTranscript: (path: string, markdown: string) => invoke<null>("export_transcript", { path, markdown }),
  worktreeDisposition: (sessionId: string) => invoke<WorktreeDisposition>("worktree_disposition", { sessionId }),
  removeWorktree: (sessionId: string) => invoke<SessionItem>("remove_session_worktree", { sessionId }),
  // Removes the session's worktree only when nothing would be lost (no
  // uncommitted change, no lock, no agent in it); says what it did.
  cleanUpWorktree: (sessionId: string) =>
    invoke<{ outcome: WorktreeCleanupOutcome; item?: SessionItem | null }>("cleanup_session_worktree", { sessionId }),
  stopSubagent: (sessionId: string, handle: string) => invoke<null>("stop_subagent", { sessionId, handle }),
  renameSubagent: (sessionId: string, handle: string, name: string) => invoke<null>("rename_subagent", { sessionId, handle, name }),
  // The settings the page shows go along, so the core refuses a steer the
  // running agent would take under older ones.
  steerSubagent: (args: SteerArgs) =>
    invoke<null>("steer_subagent", {
      sessionId: args.sessionId,
      handle: args.handle,
      message: args.message,
      followUp: args.followUp,
      model: args.model,
      effort: args.effort,
      permissionMode: args.permissionMode,
      fast: args.fast,
    }),
  toBackground: (sessionId: string, callId: string) => invoke<null>("send_to_background", { sessionId, callId }),
  stopJob: (sessionId: string, id: string) => invoke<null>("stop_background_job", { sessionId, id }),
  respondPermission: (sessionId: string, requestId: string, optionId: string, reason?: string) =>
    invoke<null>("respond_permission", reason ? { sessionId, requestId, optionId, reason } : { sessionId, requestId, optionId }),
  answerQuestions: (sessionId: string, requestId: string, answers: unknown) =>
    invoke<null>("answer_questions", { sessionId, requestId, answers }),
  // The events that showed the cards still open, of every session.
  openDialogs: () => invoke<AgentEvent[]>("list_open_dialogs"),
};

// ---- Sandboxes ------------------------------------------------------------------

export interface SandboxSettings {
  previewPort: number;
  idleStopMinutes: number;
  stoppedRetentionDays: number;
  finishedRetentionDays: number;
}

export type SandboxPhase = "setup" | "preparing" | "ready" | "starting" | "running" | "stopped" | "trashed" | "error";

// A session's sandbox as the core sees it.
export interface SandboxView {
  available: boolean;
  message: string;
  phase: SandboxPhase;
  sessionId: string | null;
  changedFiles: number;
  cloud: boolean;
  // "{start tree}:{branch tree}"; null until the sandbox branch exists.
  reviewRevision: string | null;
  landed: number | null;
  // The sandbox's local branch, once the project has it.
  branch: string | null;
  stoppedConfirmed: boolean | null;
}

export type SandboxAction = "start" | "refresh" | "land" | "merge" | "checkout" | "pullrequest" | "pause" | "retire";

// A sandbox this computer keeps on disk.
export interface StoredSandbox {
  sessionId: string;
  // The session's title; its id when the session is gone.
  title: string;
  running: boolean;
  changedFiles: number;
  // A window shows it right now.
  open: boolean;
}

// What the cloud sandbox service says about itself.
export interface CloudHealth {
  ok: boolean;
  version: string;
  image: string;
}

export const sandboxes = {
  settings: () => invoke<SandboxSettings>("get_sandbox_settings"),
  // Answers the section as stored; a value out of bounds is refused.
  setSettings: (sandbox: SandboxSettings) => invoke<SandboxSettings>("set_sandbox_settings", { sandbox }),
  status: (sessionId: string) => invoke<SandboxView>("sandbox_status", { sessionId }),
  // Tells the core which sandbox this window shows (none: `sessionId` null);
  // the view when `report`, null for a stale call or one without `report`.
  view: (revision: number, sessionId: string | null, report: boolean) =>
    invoke<SandboxView | null>("sandbox_view", { revision, sessionId, report }),
  // The view after the action, its outcome in `message`.
  act: (sessionId: string, action: SandboxAction) => invoke<SandboxView>("sandbox_action", { sessionId, action }),
  changeCounts: (sessionId: string) => invoke<{ added: number; removed: number }>("sandbox_change_counts", { sessionId }),
  attach: (sessionId: string) => invoke<null>("attach_session", { sessionId }),
  stored: () => invoke<{ sandboxes: StoredSandbox[] }>("sandbox_storage"),
  // "{workspace} · {zuf workspace}/{corpus}" of the project (the first one
  // when null), or the sentence saying what is missing.
  connection: (project: string | null) => invoke<string>("cloud_sandbox_connection", { project }),
  check: (project: string | null) => invoke<CloudHealth>("check_cloud_sandbox", { project }),
};

// ---- Managed worktrees ----------------------------------------------------------

// A worktree Quorvel made for a session, oldest first.
export interface ManagedWorktree {
  path: string;
  name: string;
  project: string;
  sizeBytes: number;
  sessionTitle: string | null;
}

export const worktrees = {
  list: () => invoke<ManagedWorktree[]>("list_managed_worktrees"),
  // Moves the worktree to the Trash, after the core's checks.
  remove: (path: string) => invoke<null>("delete_managed_worktree", { path }),
  // Cleans up by the limits in the worktree settings, now.
  sweep: () => invoke<null>("run_worktree_sweep"),
};

// ---- Context of a session -----------------------------------------------------

export interface ContextItem {
  name: string;
  tokens: number;
  count: number | null;
}

// What fills the agent's context window, as it last reported it.
export interface ContextBreakdown {
  model: string | null;
  contextWindow: number;
  windowId: string;
  windowNumber: number;
  reserve: "rollover" | "compaction" | "none";
  lineAt: number | null;
  remindAt: number | null;
  categories: { id: string; tokens: number; count: number | null; items: ContextItem[] }[];
  hidden: { count: number; tokens: number } | null;
}

export interface ContextNotesPage {
  notes: { path: string; revision: string }[];
  nextCursor: number | null;
  // Some notes could not be read.
  partial: boolean;
}

export interface ContextNoteChunk {
  path: string;
  revision: string;
  content: string;
  nextOffset: number | null;
}

export const context = {
  // Null until the agent has reported one in this run of the application.
  breakdown: (sessionId: string) => invoke<ContextBreakdown | null>("get_context_breakdown", { sessionId }),
  notes: (sessionId: string, cursor: number) => invoke<ContextNotesPage>("list_context_notes", { sessionId, cursor }),
  readNote: (sessionId: string, path: string, revision: string, offset: number) =>
    invoke<ContextNoteChunk>("read_context_note", { sessionId, path, revision, offset }),
};

// ---- Permission rules ---------------------------------------------------------

// A granted rule: a command prefix, edits inside a folder, or a tool by name.
export type PermissionRule = { kind: "command"; prefix: string } | { kind: "edits"; dir: string } | { kind: "tool"; name: string };

// One standing rule: of a project (kept in the rules file) or of one
// session (kept until the application quits).
export interface StandingRule {
  scope: "project" | "session";
  project: string;
  sessionId: string | null;
  sessionTitle: string | null;
  rule: PermissionRule;
}

export const permissions = {
  rules: () => invoke<StandingRule[]>("permission_rules_list"),
  // Answers the rules left.
  remove: (rule: StandingRule) => invoke<StandingRule[]>("permission_rule_remove", { rule }),
};

// ---- Terminals --------------------------------------------------------------

export const terminals = {
  // `onData` receives raw chunks, `onExit` the exit code; both are channels
  // the caller made with `channel()`.
  open: (cwd: string, cols: number, rows: number, onData: unknown, onExit: unknown) =>
    invoke<number>("terminal_open", { cwd, cols, rows, onData, onExit }),
  write: (id: number, bytes: Uint8Array) => invokeRaw<null>("terminal_write", bytes, { "x-terminal-id": String(id) }),
  ack: (id: number, bytes: number) => invoke<null>("terminal_ack_output", { id, bytes }),
  resize: (id: number, cols: number, rows: number) => invoke<null>("terminal_resize", { id, cols, rows }),
  close: (id: number) => invoke<null>("terminal_close", { id }),
  // Ends every shell; answers how many were open.
  closeAll: () => invoke<number>("terminal_close_all"),
  busy: (id: number) => invoke<string | null>("terminal_busy", { id }),
  shellName: () => invoke<string>("terminal_shell_name"),
};

// ---- The merge tool ------------------------------------------------------------

export interface MergeSide {
  oid: string;
  mode: string;
}

export interface MergeConflict {
  path: string;
  base: MergeSide | null;
  ours: MergeSide | null;
  theirs: MergeSide | null;
}

export interface MergeState {
  revision: string;
  branch: string | null;
  head: string | null;
  incoming: string | null;
  operation: "none" | "merge" | "unsupported";
  conflicts: MergeConflict[];
  staged: string[];
  unstaged: boolean;
  message: string;
  // What keeps the tool out while "operation" is "unsupported": a Git
  // operation, several heads merged at once, or unmerged paths that no
  // operation left (a conflicting "git stash pop"); null otherwise.
  underWay: "rebase" | "am" | "cherry-pick" | "revert" | "sequence" | "octopus" | "unmerged" | null;
}

export interface MergeDocument {
  path: string;
  fingerprint: string;
  stages: MergeSide[];
  base: string | null;
  ours: string | null;
  theirs: string | null;
  result: string | null;
  unsupported: string | null;
  // The length of the file's conflict markers; null when unsupported.
  markerSize: number | null;
  // The lines of "result" (from 0) that are the markers git wrote; a
  // marker-looking line of the sides' own text is not among them. Null when
  // unsupported.
  markerLines?: number[] | null;
}

export interface GitRef {
  sha: string;
  name: string;
  kind: "branch" | "remote" | "tag" | "head";
}

// One read of the checkout for the git view: the merge state, the refs,
// and a fingerprint that changes whenever the changed files do.
export interface GitWorkspaceRead {
  state: MergeState;
  refs: GitRef[];
  observation: string;
}

export const merge = {
  workspace: (cwd: string) => invoke<GitWorkspaceRead>("git_workspace_read", { cwd }),
  state: (cwd: string) => invoke<MergeState>("git_merge_state", { cwd }),
  begin: (cwd: string, revision: string, target: string, targetOid: string) =>
    invoke<MergeState>("git_merge_begin", { cwd, revision, target, targetOid }),
  document: (cwd: string, revision: string, path: string) =>
    invoke<MergeDocument>("git_merge_document", { cwd, revision, path }),
  resolve: (cwd: string, revision: string, path: string, fingerprint: string, result: string) =>
    invoke<MergeState>("git_merge_resolve", { cwd, revision, path, fingerprint, result }),
  complete: (cwd: string, revision: string, message: string) =>
    invoke<MergeState>("git_merge_complete", { cwd, revision, message }),
  abort: (cwd: string, revision: string) => invoke<MergeState>("git_merge_abort", { cwd, revision }),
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
  // The model's faster, dearer tier; absent when it has none.
  fast?: { multiplier?: number; unavailable: boolean; [key: string]: unknown };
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

// One of the user's skills and whether it goes with the project's cloud tasks.
export type CloudSkillReason = "always" | "named" | "workspace" | "chosen" | "general";
export interface CloudSkillRow {
  name: string;
  description: string;
  chosen: boolean;
  reason?: CloudSkillReason;
}
export interface CloudSkillsReply {
  skills: CloudSkillRow[];
  // The project has a saved choice (else the rules chose).
  custom: boolean;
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
  skills: () => invoke<SkillRow[]>("skills_list"),
  cloudSkills: (path: string) => invoke<CloudSkillsReply>("cloud_skills", { path }),
  setCloudSkills: (path: string, names: string[] | null) =>
    invoke<CloudSkillsReply>("set_cloud_skills", { path, names }),
  cloudTaskMissingSkills: (sessionId: string) => invoke<string[]>("cloud_task_missing_skills", { sessionId }),
  slashCommands: (cwd: string, harness = "pi") => invoke<SlashCommand[]>("list_slash_commands", { cwd, harness }),
};

// ---- The application --------------------------------------------------------

// Whether the window can be seen and the machine is awake; a newer
// revision replaces an older one.
export interface WindowPresentation {
  revision: number;
  occluded: boolean;
  sleeping: boolean;
}

export const application = {
  presentation: () => invoke<WindowPresentation>("window_presentation_state"),
  confirmQuit: () => invoke<null>("confirm_quit"),
  dismissQuit: () => invoke<null>("dismiss_quit"),
  documentsFolder: () => invoke<string>("user_documents_dir"),
  // The window's native folder chooser; null when cancelled. Only in the
  // application window: in a browser tab the path is typed.
  chooseFolder: (title: string, defaultPath?: string) =>
    invoke<string | null>("plugin:dialog|open", { directory: true, multiple: false, title, defaultPath }),
  // The native file chooser for attachments; null when cancelled.
  chooseFiles: (title: string, defaultPath?: string) =>
    invoke<string[] | string | null>("plugin:dialog|open", { directory: false, multiple: true, title, defaultPath }),
  // A browser tab's chooser is the path field the page shows: the files
  // typed there, handed to the core as chosen. The paths as typed.
  chooseTypedFiles: (paths: string[]) => invoke<string[]>("plugin:dialog|open", { directory: false, multiple: true, typedPaths: paths }),
  // A system notification for a session, asked for while the window has no
  // focus; a click on it answers with "notification_activated".
  notifySession: (sessionId: string, kind: "completed" | "asking" | "attention", title: string, body: string) =>
    invoke<null>("notify_session", { sessionId, kind, title, body }),
  // The native save chooser; null when cancelled.
  chooseSaveFile: (title: string, defaultPath?: string) => invoke<string | null>("plugin:dialog|save", { title, defaultPath }),
};

// Pull requests of a branch on GitHub, through `gh` with the workspace's account.
export type ChecksState = "RUNNING" | "FAILING" | "CLEAR";
export interface PullRequestCheck {
  name: string;
  state: "success" | "failure" | "pending" | "skipped" | "cancelled" | "neutral";
  url: string | null;
  workflow: string | null;
  avatar: string | null;
}
export interface ReviewComment {
  author: string;
  avatar: string | null;
  body: string;
  createdAt: string;
  url: string;
  kind: "comment" | "approved" | "changes_requested" | "reviewed";
  path: string | null;
  resolved: boolean;
  replies: ReviewComment[];
}
export interface PullRequestDetail {
  number: number;
  title: string;
  url: string;
  state: string;
  isDraft: boolean;
  author: string;
  baseRefName: string;
  headRefName: string;
  headRefOid: string;
  headRefExists: boolean;
  isCrossRepository: boolean;
  mergeable: string;
  mergeStateStatus: string;
  reviewDecision: string | null;
  checks: PullRequestCheck[];
  checksState: ChecksState;
  checksTotal: number;
  comments: ReviewComment[];
  additions: number;
  deletions: number;
  changedFiles: number;
  updatedAt: string;
}
export interface PrMark {
  number: number;
  headRefName: string;
  isDraft: boolean;
  state: "OPEN" | "MERGED";
  checksState: ChecksState;
  mergeable: string | null;
  mergeStateStatus: string | null;
}
export type MergeMethod = "merge" | "squash" | "rebase";

export const pullRequests = {
  forBranch: (cwd: string, branch: string) => invoke<PullRequestDetail[]>("prs_for_branch", { cwd, branch }),
  marks: (cwd: string) => invoke<PrMark[]>("pr_marks", { cwd }),
  create: (cwd: string, title: string, body: string) => invoke<string>("create_pr", { cwd, title, body }),
  markReady: (cwd: string, number: number) => invoke<null>("mark_pr_ready", { cwd, number }),
  reopen: (cwd: string, number: number) => invoke<null>("reopen_pr", { cwd, number }),
  deleteBranch: (cwd: string, number: number) => invoke<null>("delete_branch", { cwd, number }),
  merge: (cwd: string, number: number, method: MergeMethod, headOid: string) =>
    invoke<null>("merge_pr", { cwd, number, method, headOid }),
};

export const kNoRemoteSentence =
  "This repository has no remote, so it has no pull requests on GitHub. Add its GitHub repository as origin to see them here.";

// A failure that asking again cannot mend until something changes here
// (gh installed, a remote added, origin moved to GitHub).
export function githubQueryIsLasting(sentence: string): boolean {
  try {
    const kind = (JSON.parse(sentence) as { kind?: string }).kind;
    return kind === "no_cli" || kind === "no_remote" || kind === "not_github";
  } catch {
    return false;
  }
}

// The read commands fail with {"kind", "detail"} as their sentence; this
// says it in words.
export function githubQuerySentence(sentence: string): string {
  try {
    const error = JSON.parse(sentence) as { kind?: string; detail?: string };
    switch (error.kind) {
      case "no_cli":
        return "GitHub CLI (gh) is not installed: install it to see pull requests here.";
      case "not_authenticated":
        return "GitHub CLI (gh) is not signed in, so GitHub cannot be asked. Connect an account in Settings → GitHub, or run gh auth login in a terminal, then try again.";
      case "no_remote":
        return kNoRemoteSentence;
      case "not_github":
        return "origin is not a GitHub repository, so there are no pull requests to show here. Pull requests are read from a GitHub origin.";
      case "no_access":
      case "other":
        return error.detail ?? sentence;
    }
  } catch {
    // a plain sentence
  }
  return sentence;
}

// The user's MCP servers ("mcp.json"); listings carry names, never values,
// of a server's variables and headers.
export interface McpServerView {
  name: string;
  command: string | null;
  args: string[];
  cwd: string | null;
  url: string | null;
  env: string[];
  headers: string[];
  enabled: boolean;
  description: string | null;
  timeout: number | null;
  oauth: Record<string, unknown> | null;
  extra: string[];
  refused: string | null;
}
export interface McpServerEdit {
  name: string;
  command: string | null;
  args: string[];
  cwd: string | null;
  url: string | null;
  // An empty value keeps the stored one.
  env: Record<string, string>;
  headers: Record<string, string>;
  enabled: boolean;
  description: string | null;
  timeout: number | null;
  oauth: Record<string, unknown> | null;
}
export const mcpServers = {
  list: () => invoke<McpServerView[]>("mcp_servers_list"),
  save: (edit: McpServerEdit) => invoke<McpServerView[]>("mcp_servers_save", { edit }),
  remove: (name: string) => invoke<McpServerView[]>("mcp_servers_remove", { name }),
};

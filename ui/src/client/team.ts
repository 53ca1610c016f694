// The team repository service, each command and event once: the device
// sign-in and its page, the team and its devices, the hosted index, signing
// out, the connection list, and the workspace's code index.
import { invoke, subscribe } from "./transport";

// A device sign-in waiting for the user to confirm its code in the browser.
export interface DeviceSignIn {
  userCode: string;
  verificationUrl: string;
  // Seconds since the epoch.
  expiresAt: number;
  deviceName: string;
  // "" for a sign-in that makes a new workspace.
  workspaceId: string;
  expects: string | null;
  avoids: string | null;
}

export interface MemberRef {
  name: string;
  email: string;
  role: string;
}

export type TeamConnectionState = "local" | "connected" | "signedOut";
export type EndedReason = "keyMissing" | "revoked" | "lostAccess";

// How one workspace stands with the service.
export interface WorkspaceConnection {
  workspaceId: string;
  name: string;
  state: TeamConnectionState;
  endedReason?: EndedReason;
  endedAt?: number;
  zufWorkspaceName?: string;
  zufCorpusName?: string;
  managementUrl?: string;
  member?: MemberRef;
  sharesWith: string[];
  heldBy?: string;
  pending?: DeviceSignIn;
}

export interface TeamDevice {
  id: string;
  label: string;
  client: string | null;
  // Milliseconds since the epoch.
  lastUsedAt: number | null;
  current: boolean;
}

export interface TeamMember {
  id: string;
  userId: string;
  role: string;
  name: string;
  email: string;
  devices: TeamDevice[];
}

export interface Team {
  organizationId: string;
  role: string;
  you: string;
  canManage: boolean;
  members: TeamMember[];
  invitations: { id: string; email: string; role: string; expiresAt: number }[];
}

export interface IndexRepository {
  repository: string;
  branch: string | null;
  status: string;
  indexedSha: string | null;
  latestSha: string | null;
  stale: boolean;
  indexedAt: number | null;
  files: number;
  chunks: number;
  error: string | null;
}

export interface IndexRepositories {
  github: { connected: boolean; account: string | null; installUrl: string | null };
  canManage: boolean;
  limits: { repositories: number | null };
  repositories: IndexRepository[];
  unavailable: boolean;
}

export interface IndexStatus {
  indexed: boolean;
  embeddingVersion: string | null;
  refreshedAt: number | null;
  refresh: string | null;
  limits: { repositories: number | null };
  repositories: IndexRepository[];
}

export type SignOutKey = "revoked" | "noKey" | "inUse" | "unreached";

// What happened to a workspace's connection outside a command's own reply.
export interface NimbraConnectEvent {
  workspaceId: string;
  event: "connected" | "taken" | "error" | "denied" | "expired" | "cancelled" | "revoked";
  message: string | null;
  otherWorkspaceId: string | null;
  target: string | null;
}

export const team = {
  connectNew: () => invoke<DeviceSignIn>("nimbra_connect_new"),
  connectStart: (workspaceId: string, change: boolean) => invoke<DeviceSignIn>("nimbra_connect_start", { workspaceId, change }),
  cancel: (workspaceId: string) => invoke<null>("nimbra_connect_cancel", { workspaceId }),
  reopen: (verificationUrl: string) => invoke<null>("nimbra_connect_reopen", { verificationUrl }),
  openWorkspaces: () => invoke<null>("nimbra_open_workspaces"),
  team: (workspaceId: string) => invoke<Team>("nimbra_team", { workspaceId }),
  revokeDevice: (workspaceId: string, deviceId: string) => invoke<Team>("nimbra_revoke_device", { workspaceId, deviceId }),
  repositories: (workspaceId: string) => invoke<IndexRepositories>("nimbra_repositories", { workspaceId }),
  refresh: (workspaceId: string, repository: string | null) =>
    invoke<IndexRepositories>("nimbra_index_refresh", { workspaceId, repository }),
  indexStatus: (workspaceId: string) => invoke<IndexStatus>("nimbra_index_status", { workspaceId }),
  signOut: (workspaceId: string) => invoke<{ key: SignOutKey }>("nimbra_sign_out", { workspaceId }),
  connections: () => invoke<WorkspaceConnection[]>("zuf_connections"),
  corpus: (workspaceId: string, operation: string, args: Record<string, unknown>) =>
    invoke<unknown>("workspace_corpus", { workspaceId, operation, arguments: args }),
  onConnect: (callback: (event: NimbraConnectEvent) => void) => subscribe<NimbraConnectEvent>("nimbra_connect", callback),
};

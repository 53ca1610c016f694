// The team service as the views show it: how each workspace stands, the
// sign-in waiting for the user, the last message of a "nimbra_connect"
// event, and the team and index of the workspace on screen.
import { createStore } from "../../app/store";
import { errorSentence } from "../../client/transport";
import {
  team as teamCommands,
  type DeviceSignIn,
  type IndexRepositories,
  type IndexStatus,
  type NimbraConnectEvent,
  type Team,
  type WorkspaceConnection,
} from "../../client/team";
import { workspaces as workspaceCommands } from "../../client/commands";
import { projectActions } from "../projects/store";

interface TeamState {
  connections: WorkspaceConnection[] | null;
  connectionsError: string | null;
  // The sign-in for a new workspace (the others live in their rows).
  newSignIn: DeviceSignIn | null;
  // What the last event said, by the workspace it concerns ("" for a new one).
  notices: Record<string, { tone: "ok" | "error"; text: string }>;
  // The workspace a sign-in just connected, which the view turns to.
  focus: string | null;
  team: Record<string, Team | undefined>;
  teamError: Record<string, string | undefined>;
  index: Record<string, IndexRepositories | undefined>;
  indexStatus: Record<string, IndexStatus | undefined>;
  indexError: Record<string, string | undefined>;
  // The projects' index badge, by workspace: asked at most once a minute.
  badge: Record<string, { indexed: boolean; at: number } | undefined>;
}

export const teamStore = createStore<TeamState>({
  connections: null,
  connectionsError: null,
  newSignIn: null,
  notices: {},
  focus: null,
  team: {},
  teamError: {},
  index: {},
  indexStatus: {},
  indexError: {},
  badge: {},
});

const kBadgeFreshMs = 60_000;

function notice(workspaceId: string, tone: "ok" | "error", text: string) {
  teamStore.set((s) => ({ notices: { ...s.notices, [workspaceId]: { tone, text } } }));
}

// The sentence the view shows for each event.
export function eventNotice(event: NimbraConnectEvent): { tone: "ok" | "error"; text: string } | null {
  switch (event.event) {
    case "connected":
      return { tone: "ok", text: event.message ?? "Connected to zuf." };
    case "taken":
    case "error":
      return { tone: "error", text: event.message ?? "The sign-in did not finish." };
    case "denied":
      return { tone: "error", text: "The sign-in was refused in the browser." };
    case "expired":
      return { tone: "error", text: "The sign-in code expired before it was confirmed. Start again." };
    case "revoked":
      return { tone: "error", text: event.message ?? "This computer was signed out of the workspace." };
    case "cancelled":
      return null;
  }
}

let listening = false;

export const teamActions = {
  // Listens to "nimbra_connect" once for the window's life.
  listen() {
    if (listening) return;
    listening = true;
    void teamActions.loadConnections();
    void teamCommands.onConnect((event) => {
      const key = event.target ?? event.workspaceId;
      if (key === "") teamStore.set({ newSignIn: null });
      const said = eventNotice(event);
      if (said) notice(event.workspaceId || key, said.tone, said.text);
      void teamActions.loadConnections();
      void projectActions.load();
      if (event.event === "connected" && event.workspaceId) {
        teamStore.set({ focus: event.workspaceId });
        void teamActions.loadTeam(event.workspaceId);
      }
    });
  },
  clearFocus: () => teamStore.set({ focus: null }),
  async loadConnections() {
    try {
      teamStore.set({ connections: await teamCommands.connections(), connectionsError: null });
    } catch (error) {
      teamStore.set({ connectionsError: errorSentence(error) });
    }
  },
  async signInNew() {
    const started = await teamCommands.connectNew();
    teamStore.set({ newSignIn: started });
  },
  async signIn(workspaceId: string, change: boolean) {
    await teamCommands.connectStart(workspaceId, change);
    await teamActions.loadConnections();
  },
  async cancel(workspaceId: string) {
    await teamCommands.cancel(workspaceId);
    if (workspaceId === "") teamStore.set({ newSignIn: null });
    await teamActions.loadConnections();
  },
  reopen: (url: string) => teamCommands.reopen(url),
  openWorkspaces: () => teamCommands.openWorkspaces(),
  async signOut(workspaceId: string) {
    const out = await teamCommands.signOut(workspaceId);
    const text =
      out.key === "revoked"
        ? "Signed out; zuf revoked this computer's key."
        : out.key === "inUse"
          ? "Signed out. A running task still holds the key; the next sign-in revokes it."
          : out.key === "unreached"
            ? "Signed out, but zuf did not confirm that it revoked this computer's key; the next sign-in tries again."
            : "Signed out.";
    notice(workspaceId, "ok", text);
    teamStore.set((s) => ({ team: { ...s.team, [workspaceId]: undefined }, index: { ...s.index, [workspaceId]: undefined } }));
    await teamActions.loadConnections();
    void projectActions.load();
  },
  // Clears an ended connection's record (and its notice) without asking
  // zuf; a key this computer still holds stays for a later sign-in to revoke.
  async forget(workspaceId: string) {
    await workspaceCommands.disconnectZuf(workspaceId);
    teamStore.set((s) => {
      const notices = { ...s.notices };
      delete notices[workspaceId];
      return { notices };
    });
    await teamActions.loadConnections();
    void projectActions.load();
  },
  async loadTeam(workspaceId: string) {
    try {
      const team = await teamCommands.team(workspaceId);
      teamStore.set((s) => ({ team: { ...s.team, [workspaceId]: team }, teamError: { ...s.teamError, [workspaceId]: undefined } }));
    } catch (error) {
      teamStore.set((s) => ({ teamError: { ...s.teamError, [workspaceId]: errorSentence(error) } }));
    }
  },
  async revokeDevice(workspaceId: string, deviceId: string) {
    const team = await teamCommands.revokeDevice(workspaceId, deviceId);
    teamStore.set((s) => ({ team: { ...s.team, [workspaceId]: team } }));
  },
  async loadIndex(workspaceId: string) {
    try {
      const [index, status] = await Promise.all([teamCommands.repositories(workspaceId), teamCommands.indexStatus(workspaceId)]);
      teamStore.set((s) => ({
        index: { ...s.index, [workspaceId]: index },
        indexStatus: { ...s.indexStatus, [workspaceId]: status },
        indexError: { ...s.indexError, [workspaceId]: undefined },
      }));
    } catch (error) {
      teamStore.set((s) => ({ indexError: { ...s.indexError, [workspaceId]: errorSentence(error) } }));
    }
  },
  // A failed status counts as not indexed.
  async indexBadge(workspaceId: string) {
    const known = teamStore.get().badge[workspaceId];
    if (known && Date.now() - known.at < kBadgeFreshMs) return;
    teamStore.set((s) => ({ badge: { ...s.badge, [workspaceId]: { indexed: known?.indexed ?? false, at: Date.now() } } }));
    let indexed = false;
    try {
      indexed = (await teamCommands.indexStatus(workspaceId)).indexed;
    } catch {
      indexed = false;
    }
    teamStore.set((s) => ({ badge: { ...s.badge, [workspaceId]: { indexed, at: Date.now() } } }));
  },
  corpusStatus: (workspaceId: string) => teamCommands.corpus(workspaceId, "corpus_status", {}),
  async refreshIndex(workspaceId: string, repository: string | null) {
    const index = await teamCommands.refresh(workspaceId, repository);
    teamStore.set((s) => ({ index: { ...s.index, [workspaceId]: index } }));
  },
};

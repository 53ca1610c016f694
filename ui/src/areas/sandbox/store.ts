// The sandbox settings section: the preview port, when an idle sandbox
// stops, and how long stopped and finished ones are kept; whether new
// sessions start in a sandbox; the cloud sandbox's connection and its
// check; the sandboxes kept on disk with Stop and Retire.
import { sandboxes, settings as settingsCommands, type CloudHealth, type SandboxAction, type SandboxSettings, type StoredSandbox } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";
import { say } from "../../app/status";

export type { SandboxSettings, StoredSandbox };

// The cloud sandbox's connection for one project: its line, or the
// sentence saying what is missing.
export interface SandboxConnection {
  project: string | null;
  line: string | null;
  refusal: string | null;
}

interface SandboxState {
  settings: SandboxSettings | null;
  error: string | null;
  saveError: string | null;
  saving: boolean;
  // Whether a new session starts in a sandbox when its project can run one.
  startInSandbox: boolean | null;
  defaultError: string | null;
  connection: SandboxConnection | null;
  health: CloudHealth | null;
  checking: boolean;
  checkError: string | null;
  stored: StoredSandbox[] | null;
  storedError: string | null;
  // The session whose sandbox is being stopped or retired, and the outcome.
  acting: string | null;
  actError: { sessionId: string; text: string } | null;
}

export const sandboxStore = createStore<SandboxState>({
  settings: null,
  error: null,
  saveError: null,
  saving: false,
  startInSandbox: null,
  defaultError: null,
  connection: null,
  health: null,
  checking: false,
  checkError: null,
  stored: null,
  storedError: null,
  acting: null,
  actError: null,
});

export async function readConnection(project: string | null): Promise<SandboxConnection> {
  try {
    return { project, line: await sandboxes.connection(project), refusal: null };
  } catch (error) {
    return { project, line: null, refusal: errorSentence(error) };
  }
}

export const sandboxActions = {
  async load() {
    try {
      sandboxStore.set({ settings: await sandboxes.settings(), error: null });
    } catch (error) {
      sandboxStore.set({ error: errorSentence(error) });
    }
  },

  async save(settings: SandboxSettings) {
    sandboxStore.set({ saving: true, saveError: null });
    try {
      sandboxStore.set({ settings: await sandboxes.setSettings(settings) });
      say("Saved the sandbox settings.", "success");
    } catch (error) {
      sandboxStore.set({ saveError: errorSentence(error) });
    } finally {
      sandboxStore.set({ saving: false });
    }
  },

  async loadDefault() {
    try {
      sandboxStore.set({ startInSandbox: await settingsCommands.cloudSandboxDefault(), defaultError: null });
    } catch (error) {
      sandboxStore.set({ defaultError: errorSentence(error) });
    }
  },

  async setDefault(enabled: boolean) {
    sandboxStore.set({ defaultError: null });
    try {
      sandboxStore.set({ startInSandbox: await settingsCommands.setCloudSandboxDefault(enabled) });
    } catch (error) {
      sandboxStore.set({ defaultError: errorSentence(error) });
    }
  },

  // The connection a project's sandboxes would run through (the first
  // project's when null).
  async loadConnection(project: string | null) {
    const connection = await readConnection(project);
    const same = sandboxStore.get().connection?.project === project;
    sandboxStore.set(same ? { connection } : { connection, health: null, checkError: null });
  },

  async check(project: string | null) {
    sandboxStore.set({ checking: true, health: null, checkError: null });
    try {
      sandboxStore.set({ health: await sandboxes.check(project) });
    } catch (error) {
      sandboxStore.set({ checkError: errorSentence(error) });
    } finally {
      sandboxStore.set({ checking: false });
    }
  },

  async loadStored() {
    try {
      const { sandboxes: list } = await sandboxes.stored();
      sandboxStore.set({ stored: list, storedError: null });
    } catch (error) {
      sandboxStore.set({ storedError: errorSentence(error) });
    }
  },

  // Stop ("pause") a running sandbox or retire a stopped one from the list.
  async act(sessionId: string, action: Extract<SandboxAction, "pause" | "retire">) {
    if (sandboxStore.get().acting) return;
    sandboxStore.set({ acting: sessionId, actError: null });
    try {
      await sandboxes.act(sessionId, action);
      say(action === "retire" ? "The sandbox's files are in the Trash." : "The sandbox is stopped; its files are kept.", "success");
    } catch (error) {
      sandboxStore.set({ actError: { sessionId, text: errorSentence(error) } });
    } finally {
      sandboxStore.set({ acting: null });
      await sandboxActions.loadStored();
    }
  },
};

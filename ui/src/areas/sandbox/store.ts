// The sandbox settings section: the preview port, when an idle sandbox
// stops, and how long stopped and finished ones are kept.
import { sandboxes, type SandboxSettings } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";
import { say } from "../../app/status";

export type { SandboxSettings };

export const sandboxStore = createStore<{ settings: SandboxSettings | null; error: string | null; saveError: string | null; saving: boolean }>({
  settings: null,
  error: null,
  saveError: null,
  saving: false,
});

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
};

// The settings the core keeps, read when the settings view opens and
// written one control at a time; each control's failure is kept under its
// own key so the sentence shows beside it.
import {
  settings as commands,
  type AnalyticsView,
  type CloudSkillsReply,
  type Delegation,
  type GitSettings,
  type IntakeUpdate,
  type IntakeView,
  type ModelRow,
  type ProviderEdit,
  type ProviderEntry,
  type RepoSettingsView,
  type SlashCommand,
  type WorkflowCheckSettings,
  type WorktreeSettings,
} from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";
import { readLocal, writeLocal } from "../../app/storage";
import { say } from "../../app/status";

interface SettingsState {
  loaded: boolean;
  analytics: AnalyticsView | null;
  keepAwake: boolean | null;
  delegation: Delegation | null;
  contextWindows: boolean | null;
  contextWindowCap: number | null;
  git: GitSettings | null;
  worktree: WorktreeSettings | null;
  checks: WorkflowCheckSettings | null;
  intake: IntakeView | null;
  providers: ProviderEntry[] | null;
  hiddenProviders: string[];
  models: ModelRow[] | null;
  modelsRefreshing: boolean;
  repo: { path: string; view: RepoSettingsView | null; commands: SlashCommand[] | null; error: string | null } | null;
  // The skills that go with the repository's cloud tasks.
  cloudSkills: { path: string; reply: CloudSkillsReply | null; error: string | null; saving: boolean } | null;
  // The dictation choices as last set from here: the core has no reader for
  // them yet, so the page remembers what it sent.
  dictationMute: boolean;
  dictationDevice: string;
  errors: Record<string, string | undefined>;
}

export const settingsStore = createStore<SettingsState>({
  loaded: false,
  analytics: null,
  keepAwake: null,
  delegation: null,
  contextWindows: null,
  contextWindowCap: null,
  git: null,
  worktree: null,
  checks: null,
  intake: null,
  providers: null,
  hiddenProviders: [],
  models: null,
  modelsRefreshing: false,
  repo: null,
  cloudSkills: null,
  dictationMute: readLocal("dictation.mute") !== "false",
  dictationDevice: readLocal("dictation.device") ?? "",
  errors: {},
});

function setError(key: string, error: unknown) {
  settingsStore.set((s) => ({ errors: { ...s.errors, [key]: error === null ? undefined : errorSentence(error) } }));
}

// Runs one read; its failure is kept under `key`.
async function read<K extends keyof SettingsState>(key: K, errorKey: string, work: Promise<SettingsState[K]>) {
  try {
    const value = await work;
    settingsStore.set({ [key]: value } as unknown as Partial<SettingsState>);
    setError(errorKey, null);
  } catch (error) {
    setError(errorKey, error);
  }
}

// Runs one write; the reply replaces the stored value, a failure keeps the
// old one and shows the sentence.
async function write<K extends keyof SettingsState>(key: K, errorKey: string, work: Promise<SettingsState[K]>) {
  setError(errorKey, null);
  try {
    const value = await work;
    settingsStore.set({ [key]: value } as unknown as Partial<SettingsState>);
    return true;
  } catch (error) {
    setError(errorKey, error);
    return false;
  }
}

export const settingsActions = {
  async load() {
    await Promise.all([
      read("analytics", "analytics", commands.analytics()),
      read("keepAwake", "keepAwake", commands.keepAwake()),
      read("delegation", "delegation", commands.delegation()),
      read("contextWindows", "contextWindows", commands.contextWindowsEnabled()),
      read("contextWindowCap", "contextWindowCap", commands.contextWindowCap()),
      read("git", "git", commands.git()),
      read("worktree", "worktree", commands.worktree()),
      read("checks", "checks", commands.checks()),
      read("intake", "intake", commands.intake()),
      read("providers", "providers", commands.providers()),
      // Its own key: its success must not clear the providers list's failure.
      read("hiddenProviders", "hiddenProviders", commands.hiddenProviders()),
      read("models", "models", commands.models()),
    ]);
    settingsStore.set({ loaded: true });
  },

  setAnalytics: (enabled: boolean) => write("analytics", "analytics", commands.setAnalytics(enabled)),
  setKeepAwake: (enabled: boolean) => write("keepAwake", "keepAwake", commands.setKeepAwake(enabled)),
  setDelegation: (value: Delegation) => write("delegation", "delegation", commands.setDelegation(value)),
  setContextWindows: (enabled: boolean) =>
    write("contextWindows", "contextWindows", commands.setContextWindowsEnabled(enabled)),
  setContextWindowCap: (cap: number) => write("contextWindowCap", "contextWindowCap", commands.setContextWindowCap(cap)),
  setGit: (value: GitSettings) => write("git", "git", commands.setGit(value)),
  setWorktree: (value: WorktreeSettings) => write("worktree", "worktree", commands.setWorktree(value)),
  setChecks: (value: WorkflowCheckSettings) => write("checks", "checks", commands.setChecks(value)),
  setIntake: (update: IntakeUpdate) => write("intake", "intake", commands.setIntake(update)),

  async setDictationMute(mute: boolean) {
    setError("dictation", null);
    try {
      await commands.setDictationMute(mute);
      writeLocal("dictation.mute", String(mute));
      settingsStore.set({ dictationMute: mute });
    } catch (error) {
      setError("dictation", error);
    }
  },

  async setDictationDevice(device: string) {
    setError("dictation", null);
    try {
      await commands.setDictationDevice(device.trim() || null);
      writeLocal("dictation.device", device.trim());
      settingsStore.set({ dictationDevice: device.trim() });
      say(device.trim() ? `Dictation listens to ${device.trim()}.` : "Dictation listens to the system's default input.", "success");
    } catch (error) {
      setError("dictation", error);
    }
  },

  // Rejects with the command's sentence for the provider form to show.
  async saveProvider(edit: ProviderEdit) {
    const list = await commands.saveProvider(edit);
    settingsStore.set({ providers: list });
    await read("models", "models", commands.models());
  },

  async removeProvider(name: string) {
    const list = await commands.removeProvider(name);
    settingsStore.set({ providers: list });
    await read("models", "models", commands.models());
  },

  setProviderHidden: (provider: string, hidden: boolean) =>
    write("hiddenProviders", "providers", commands.setProviderHidden(provider, hidden)),

  async refreshModels() {
    settingsStore.set({ modelsRefreshing: true });
    setError("models", null);
    try {
      await commands.refreshModels();
      await read("models", "models", commands.models());
    } catch (error) {
      setError("models", error);
    } finally {
      settingsStore.set({ modelsRefreshing: false });
    }
  },

  // The composer's model list, read once when first needed.
  loadModels() {
    if (settingsStore.get().models === null) void read("models", "models", commands.models());
  },

  // Reloads the list when the core says the catalogue changed.
  modelsChanged() {
    void read("models", "models", commands.models());
  },

  async loadCloudSkills(path: string) {
    settingsStore.set({ cloudSkills: { path, reply: null, error: null, saving: false } });
    try {
      const reply = await commands.cloudSkills(path);
      if (settingsStore.get().cloudSkills?.path === path)
        settingsStore.set({ cloudSkills: { path, reply, error: null, saving: false } });
    } catch (error) {
      if (settingsStore.get().cloudSkills?.path === path)
        settingsStore.set({ cloudSkills: { path, reply: null, error: errorSentence(error), saving: false } });
    }
  },

  // Saves the project's choice; null returns it to the rules' choice.
  async saveCloudSkills(path: string, names: string[] | null) {
    const current = settingsStore.get().cloudSkills;
    if (!current || current.path !== path || current.saving) return;
    settingsStore.set({ cloudSkills: { ...current, saving: true, error: null } });
    try {
      const reply = await commands.setCloudSkills(path, names);
      if (settingsStore.get().cloudSkills?.path === path)
        settingsStore.set({ cloudSkills: { path, reply, error: null, saving: false } });
    } catch (error) {
      const now = settingsStore.get().cloudSkills;
      if (now?.path === path) settingsStore.set({ cloudSkills: { ...now, error: errorSentence(error), saving: false } });
    }
  },

  async loadRepo(path: string) {
    settingsStore.set({ repo: { path, view: null, commands: null, error: null } });
    try {
      const [view, slash] = await Promise.all([commands.repoSettings(path), commands.slashCommands(path)]);
      if (settingsStore.get().repo?.path === path)
        settingsStore.set({ repo: { path, view, commands: slash, error: null } });
    } catch (error) {
      if (settingsStore.get().repo?.path === path)
        settingsStore.set({ repo: { path, view: null, commands: null, error: errorSentence(error) } });
    }
  },
};

// The worktrees Quorvel made for sessions, as Settings → Git lists them.
import { worktrees, type ManagedWorktree } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";
import { say, track } from "../../app/status";

export type { ManagedWorktree };

export const worktreesStore = createStore<{ list: ManagedWorktree[] | null; error: string | null; sweeping: boolean }>({
  list: null,
  error: null,
  sweeping: false,
});

export const worktreeActions = {
  async load() {
    try {
      worktreesStore.set({ list: await worktrees.list(), error: null });
    } catch (error) {
      worktreesStore.set({ error: errorSentence(error) });
    }
  },

  // Rejects with the core's sentence for the confirmation to show.
  async remove(worktree: ManagedWorktree) {
    await worktrees.remove(worktree.path);
    say(`Moved ${worktree.name} to the Trash.`, "success");
    await worktreeActions.load();
  },

  async sweep() {
    if (worktreesStore.get().sweeping) return;
    worktreesStore.set({ sweeping: true });
    try {
      await track("Cleaning up worktrees…", worktrees.sweep(), "Cleaned up the worktrees past the limits.");
    } catch {
      // The status line shows the sentence.
    } finally {
      worktreesStore.set({ sweeping: false });
      await worktreeActions.load();
    }
  },
};

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

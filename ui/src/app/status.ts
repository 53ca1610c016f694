// The status line's message: what the last action did, what is under way,
// or the sentence of a failure that has no better place to show.
import { createStore } from "./store";

export type Tone = "info" | "success" | "error" | "progress";

export const statusStore = createStore<{ message: string | null; tone: Tone; serial: number }>({
  message: null,
  tone: "info",
  serial: 0,
});

let clearTimer: number | undefined;

export function say(message: string, tone: Tone = "info") {
  window.clearTimeout(clearTimer);
  statusStore.set((state) => ({ message, tone, serial: state.serial + 1 }));
  // Errors stay until the next message; news fades after a while.
  if (tone === "info" || tone === "success") {
    const serial = statusStore.get().serial;
    clearTimer = window.setTimeout(() => {
      if (statusStore.get().serial === serial) statusStore.set({ message: null });
    }, 6000);
  }
}

// Shows `label` while `work` runs, then `done` (or the error's sentence).
export async function track<T>(label: string, work: Promise<T>, done?: string): Promise<T> {
  say(label, "progress");
  try {
    const value = await work;
    if (done) say(done, "success");
    else if (statusStore.get().message === label) statusStore.set({ message: null });
    return value;
  } catch (error) {
    say(error instanceof Error ? error.message : String(error), "error");
    throw error;
  }
}

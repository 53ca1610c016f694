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
const kNewsShownMs = 6000;
const kErrorShownMs = 20000;

export function say(message: string, tone: Tone = "info") {
  window.clearTimeout(clearTimer);
  statusStore.set((state) => ({ message, tone, serial: state.serial + 1 }));
  // News fades after a while, an error after a longer one: it was shown
  // where the user acted too, and must not follow them into every view.
  if (tone !== "progress") {
    const serial = statusStore.get().serial;
    clearTimer = window.setTimeout(() => {
      if (statusStore.get().serial === serial) statusStore.set({ message: null });
    }, tone === "error" ? kErrorShownMs : kNewsShownMs);
  }
}

// Takes `message` off the line when it is still the one shown: for an error
// the user dismissed where it was also shown.
export function unsay(message: string | null | undefined) {
  if (!message || statusStore.get().message !== message) return;
  window.clearTimeout(clearTimer);
  statusStore.set({ message: null });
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

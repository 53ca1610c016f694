// A checkout changed by someone other than the views: a command that ended
// in one of the app's terminals, a tool call of an agent. They say in which
// folder; the views that show a checkout holding it read it again, once
// the changes have settled.
import { useEffect, useRef } from "react";

type Listener = (folder: string) => void;

const listeners = new Set<Listener>();

// How long a view waits after the last change before it reads again: a
// burst of finished commands or tool calls costs one read.
export const kSettleMs = 300;

export function checkoutTouched(folder: string): void {
  for (const listener of [...listeners]) listener(folder);
}

// `folder` is `root` or lies below it.
export function inside(folder: string, root: string): boolean {
  const base = root.endsWith("/") && root !== "/" ? root.slice(0, -1) : root;
  return folder === base || folder.startsWith(base === "/" ? "/" : `${base}/`);
}

// Calls `read` (the newest one given) a moment after something in `root`
// changed, while mounted; one read at a time, and one more after it when
// more changed meanwhile.
export function useFollowCheckout(root: string | null | undefined, read: () => unknown): void {
  const latest = useRef(read);
  latest.current = read;
  useEffect(() => {
    if (!root) return;
    let timer = 0;
    let running = false;
    let again = false;
    let stopped = false;
    const run = () => {
      timer = 0;
      if (stopped) return;
      if (running) {
        again = true;
        return;
      }
      running = true;
      void Promise.resolve()
        .then(() => latest.current())
        .catch(() => undefined)
        .finally(() => {
          running = false;
          if (again && !stopped) {
            again = false;
            run();
          }
        });
    };
    const listener: Listener = (folder) => {
      if (!inside(folder, root)) return;
      window.clearTimeout(timer);
      timer = window.setTimeout(run, kSettleMs);
    };
    listeners.add(listener);
    return () => {
      stopped = true;
      listeners.delete(listener);
      window.clearTimeout(timer);
    };
  }, [root]);
}

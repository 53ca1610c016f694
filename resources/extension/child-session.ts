// The lifecycle of a nested session: a stop of the parent also ends the child, including while
// the child is still being set up (the stop is remembered and acted on once the child exists).

/**
 * Calls `stop` once when `signal` aborts, at once when it already has. Returns the function
 * that stops watching.
 */
export function watchParentStop(signal: AbortSignal | undefined, stop: () => void): () => void {
  if (!signal) return () => {};
  let done = false;
  const fire = () => {
    if (done) return;
    done = true;
    stop();
  };
  if (signal.aborted) {
    queueMicrotask(fire);
    return () => {
      done = true;
    };
  }
  signal.addEventListener("abort", fire, { once: true });
  return () => {
    done = true;
    signal.removeEventListener("abort", fire);
  };
}

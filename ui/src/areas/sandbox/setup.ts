// The setup steps of the sessions whose cloud sandbox is being prepared, as
// the core reports them ("session_setup"). A session is dropped once it is
// ready or its start failed, so the store holds only setups still under way.
import { events, type SetupPhase } from "../../client/events";
import { createStore } from "../../app/store";

export type { SetupPhase };

export const setupStore = createStore<{ phases: Record<string, SetupPhase> }>({ phases: {} });

// In order; "snapshotting" belongs to local sandboxes and is shown as copying too.
export const kSetupSteps: { phase: SetupPhase; label: string }[] = [
  { phase: "baseline", label: "Copying the project" },
  { phase: "pushing", label: "Sending the start commit" },
  { phase: "staging", label: "Preparing the agent's home" },
  { phase: "starting", label: "Starting the cloud sandbox" },
];

let listening = false;

export function listenForSetup() {
  if (listening) return;
  listening = true;
  void events.sessionSetup(({ sessionId, phase }) => {
    setupStore.set((s) => {
      const phases = { ...s.phases };
      if (phase === "ready") delete phases[sessionId];
      else phases[sessionId] = phase;
      return { phases };
    });
  });
  // A start that failed ends its setup too.
  void events.sandboxLifecycle(({ sessionId, phase }) => {
    if (phase !== "error" || !setupStore.get().phases[sessionId]) return;
    setupStore.set((s) => {
      const phases = { ...s.phases };
      delete phases[sessionId];
      return { phases };
    });
  });
}

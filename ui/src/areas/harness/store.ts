// Whether the agent can start here, asked once when a session is about to
// be written, and its agent started ahead of the first prompt.
import { agents, sessions, type AgentAvailability, type Effort, type PermissionMode } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";

export type { AgentAvailability };

export const agentStore = createStore<{ pi: AgentAvailability | null; error: string | null }>({ pi: null, error: null });

let asked = false;
// The session last prepared, so that typing prepares it once.
let prepared: string | null = null;

export const agentActions = {
  // Asked once per page; installing the agent means a restart anyway.
  check() {
    if (asked) return;
    asked = true;
    agents.availability().then(
      (list) => agentStore.set({ pi: list.find((entry) => entry.harness === "pi") ?? null, error: null }),
      (error) => {
        asked = false;
        agentStore.set({ error: errorSentence(error) });
      },
    );
  },

  // Starts the session's agent while the user writes (a new session's in
  // the project folder `draftProject`); a refusal (an effort the model
  // lacks) is the send's to report.
  prepare(sessionId: string, choice: { model: string; effort: Effort | null; permissionMode: PermissionMode; fast: boolean }, draftProject?: string) {
    if (prepared === sessionId) return;
    prepared = sessionId;
    sessions.prepare(sessionId, choice.model, choice.effort, choice.permissionMode, choice.fast, draftProject).catch((error) => {
      prepared = null;
      console.warn(errorSentence(error));
    });
  },

  // After a send the agent runs; the next idle stretch may prepare again.
  sent(sessionId: string) {
    if (prepared === sessionId) prepared = null;
  },
};

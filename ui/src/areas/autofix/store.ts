// Each session's pull-request autofix watch, as the core last told it.
import { autofix, type AutofixStatus } from "../../client/attachments";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";

export const autofixStore = createStore<{ watches: Record<string, AutofixStatus | null>; errors: Record<string, string | null> }>({
  watches: {},
  errors: {},
});

let listening = false;
function listen() {
  if (listening) return;
  listening = true;
  void autofix.changed((status) =>
    autofixStore.set((s) => ({ watches: { ...s.watches, [status.sessionId]: status.enabled || status.note ? status : null } })),
  );
}

function setError(sessionId: string, error: string | null) {
  autofixStore.set((s) => ({ errors: { ...s.errors, [sessionId]: error } }));
}

export const autofixActions = {
  async load(sessionId: string) {
    listen();
    try {
      const status = await autofix.state(sessionId);
      autofixStore.set((s) => ({ watches: { ...s.watches, [sessionId]: status } }));
    } catch (error) {
      setError(sessionId, errorSentence(error));
    }
  },
  async set(sessionId: string, cwd: string, branch: string, number: number, enabled: boolean) {
    listen();
    setError(sessionId, null);
    try {
      const status = await autofix.set(sessionId, cwd, branch, number, enabled);
      autofixStore.set((s) => ({ watches: { ...s.watches, [sessionId]: status } }));
    } catch (error) {
      setError(sessionId, errorSentence(error));
    }
  },
};

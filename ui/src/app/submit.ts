import { useCallback, useState } from "react";
import { errorSentence } from "../client/transport";

export interface SubmitOptions {
  // The form stays busy after work that went through: an answer that the
  // core settles with an event, after which the form is gone.
  holdOnSuccess?: boolean;
}

// The busy-and-error pattern of a form or an action: while `work` runs the
// form is busy (`busyWith` says with which of its actions), and a failure is the command's
// sentence, shown where the user acted. Resolves whether the work went
// through. `attempt` is the same without the busy state, for work that is
// not the form's to show (a system chooser, a store's own busy flag).
export function useSubmit<Kind extends string = "busy">({ holdOnSuccess = false }: SubmitOptions = {}) {
  const [busyWith, setBusy] = useState<Kind | null>(null);
  const [error, setError] = useState<string | null>(null);
  const attempt = useCallback(async (work: () => Promise<unknown>): Promise<boolean> => {
    setError(null);
    try {
      await work();
      return true;
    } catch (reason) {
      setError(errorSentence(reason));
      return false;
    }
  }, []);
  const submit = useCallback(
    async (work: () => Promise<unknown>, kind?: Kind): Promise<boolean> => {
      setBusy(kind ?? ("busy" as Kind));
      const done = await attempt(work);
      if (!done || !holdOnSuccess) setBusy(null);
      return done;
    },
    [attempt, holdOnSuccess],
  );
  return { busy: busyWith !== null, busyWith, error, setError, submit, attempt };
}

import { useCallback, useState } from "react";
import { errorSentence } from "../client/transport";

// The busy-and-error pattern of a form or an action: while `work` runs the
// form is busy (`busyWith` says with which of its actions), and a failure is the command's
// sentence, shown where the user acted. Resolves whether the work went
// through.
export function useSubmit<Kind extends string = "busy">() {
  const [busyWith, setBusy] = useState<Kind | null>(null);
  const [error, setError] = useState<string | null>(null);
  const submit = useCallback(async (work: () => Promise<unknown>, kind?: Kind): Promise<boolean> => {
    setBusy(kind ?? ("busy" as Kind));
    setError(null);
    try {
      await work();
      return true;
    } catch (reason) {
      setError(errorSentence(reason));
      return false;
    } finally {
      setBusy(null);
    }
  }, []);
  return { busy: busyWith !== null, busyWith, error, setError, submit };
}

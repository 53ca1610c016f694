import { useCallback, useLayoutEffect, useRef, useState } from "react";

// A text field that starts empty and takes its default from an answer that
// may come after the user is already in the field. The default fills the
// field only while it is still empty; landing in the field that has the
// focus it is selected, so what the user types next replaces it instead of
// being added to its end.
export function useLateDefault<Control extends HTMLInputElement | HTMLTextAreaElement = HTMLInputElement>() {
  const [value, setValue] = useState("");
  const ref = useRef<Control>(null);
  // The default offered and not yet seen in the field.
  const offered = useRef<string | null>(null);
  const offer = useCallback((fallback: string) => {
    offered.current = fallback;
    setValue((now) => now || fallback);
  }, []);
  useLayoutEffect(() => {
    const field = ref.current;
    if (offered.current === null) return;
    if (value === offered.current && field && field === document.activeElement) field.select();
    offered.current = null;
  }, [value]);
  return { value, setValue, offer, ref };
}

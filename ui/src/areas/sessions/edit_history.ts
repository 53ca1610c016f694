// The prompt editor's own undo and redo. The field's text is the page's
// state, so the browser's built-in history misses what the page puts in
// (a chosen mention or skill, an offered text, the clearing on send): every
// change of the text is a step here, and typing in quick succession is one.
// The application menu's Undo and Redo reach the focused field as the
// cancelable page event "quorvel:history" (detail "undo" or "redo").
import { useCallback, useEffect, useRef, type KeyboardEvent, type RefObject } from "react";
import { EditHistory } from "./edit_steps";

export const kHistoryEvent = "quorvel:history";

// Keeps the history of `field`, whose text is `text`; `typed()` marks the
// next change as the user's typing. Ctrl+Z and Ctrl+Shift+Z (or Ctrl+Y) in
// the field step through it too, where no application menu takes them first.
export function usePromptHistory(field: RefObject<HTMLTextAreaElement | null>, text: string, setText: (text: string) => void) {
  const history = useRef(new EditHistory(text));
  const typing = useRef(false);
  const restored = useRef<string | null>(null);

  useEffect(() => {
    const wasTyped = typing.current;
    typing.current = false;
    if (restored.current === text) {
      restored.current = null;
      return;
    }
    history.current.record(text, field.current?.selectionEnd ?? text.length, wasTyped, performance.now());
  }, [text]);

  const step = useCallback(
    (way: "undo" | "redo") => {
      const state = way === "undo" ? history.current.undo() : history.current.redo();
      if (!state) return;
      restored.current = state.text;
      setText(state.text);
      requestAnimationFrame(() => {
        if (field.current?.value === state.text) field.current.setSelectionRange(state.caret, state.caret);
      });
    },
    [setText],
  );

  useEffect(() => {
    const element = field.current;
    if (!element) return;
    const onHistory = (event: Event) => {
      event.preventDefault();
      step((event as CustomEvent).detail === "redo" ? "redo" : "undo");
    };
    element.addEventListener(kHistoryEvent, onHistory);
    return () => element.removeEventListener(kHistoryEvent, onHistory);
  }, [step]);

  const onKeyDown = (event: KeyboardEvent): boolean => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey) return false;
    const key = event.key.toLowerCase();
    const way = key === "z" ? (event.shiftKey ? "redo" : "undo") : key === "y" && !event.shiftKey ? "redo" : null;
    if (!way) return false;
    event.preventDefault();
    step(way);
    return true;
  };

  return { typed: () => (typing.current = true), onKeyDown };
}

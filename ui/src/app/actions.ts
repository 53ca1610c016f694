// Every action of the frame, registered by the views that own them: the
// command palette lists them and the keyboard handler runs their shortcuts.
import { useEffect, useRef } from "react";
import { createStore } from "./store";

export interface Action {
  id: string;
  title: string;
  group: string;
  // "Ctrl+K", "Ctrl+Shift+N", "Alt+ArrowUp", "?" ...
  shortcut?: string;
  keywords?: string;
  // Whether the shortcut also fires while typing in a field.
  inFields?: boolean;
  run: () => void;
}

const registry = createStore<{ actions: Action[] }>({ actions: [] });
export const actionStore = registry;

// Registers the actions for as long as the calling component is mounted;
// the latest closures run, without re-registering on every render.
export function useActions(make: () => Action[], deps: unknown[]) {
  const latest = useRef(make);
  latest.current = make;
  useEffect(() => {
    const made = latest.current();
    const wrapped = made.map((action) => ({
      ...action,
      run: () => latest.current().find((a) => a.id === action.id)?.run(),
    }));
    registry.set((s) => ({ actions: [...s.actions.filter((a) => !made.some((m) => m.id === a.id)), ...wrapped] }));
    return () => registry.set((s) => ({ actions: s.actions.filter((a) => !wrapped.includes(a)) }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}

export function shortcutOf(event: KeyboardEvent): string {
  const parts: string[] = [];
  if (event.ctrlKey || event.metaKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  let key = event.key.length === 1 ? event.key.toUpperCase() : event.key;
  if (event.key === "?") return "?";
  // Shift+` types "~" (on most layouts): the key is named by its place.
  const backquote = event.code === "Backquote";
  if (backquote) key = "`";
  if (event.shiftKey && (event.key.length > 1 || backquote)) parts.push("Shift");
  else if (event.shiftKey && /^[A-Z]$/.test(key)) parts.push("Shift");
  if (key === " ") key = "Space";
  parts.push(key);
  return parts.join("+");
}

function typing(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  if (!element) return false;
  return element.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(element.tagName);
}

// Runs the action whose shortcut the key press spells. Plain keys do
// nothing while the user types in a field.
export function handleShortcut(event: KeyboardEvent): boolean {
  const pressed = shortcutOf(event);
  const action = registry.get().actions.find((a) => a.shortcut === pressed);
  if (!action) return false;
  // A dialog owns the keyboard while it is open.
  if (document.querySelector("dialog[open]")) return false;
  // Escape belongs to whatever nearer took it (a menu, a list, the terminal).
  if (pressed === "Escape" && event.defaultPrevented) return false;
  const modified = event.ctrlKey || event.metaKey || event.altKey;
  if (typing(event.target) && !modified && !action.inFields) return false;
  event.preventDefault();
  action.run();
  return true;
}

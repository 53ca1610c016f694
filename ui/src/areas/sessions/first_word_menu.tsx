import { useEffect, useState, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import "../../components/overlays.css";
import "../../components/picker.css";

// The word being completed: where it ends and what is typed of it so far.
export type PromptWord = { end: number; query: string };

export interface FirstWordMenu {
  menu: ReactNode;
  onKeyDown: (event: KeyboardEvent) => boolean;
  onCaret: () => void;
}

// A menu above the prompt that completes its first word: it opens while the
// caret is inside a word `wordAt` finds, `opened` runs when such a word is
// begun, arrows move, Enter or Tab completes the word with `inserted`,
// Escape closes.
export function useFirstWordMenu<T>({
  field,
  text,
  setText,
  wordAt,
  opened,
  choicesFor,
  inserted,
  label,
  render,
}: {
  field: RefObject<HTMLTextAreaElement | null>;
  text: string;
  setText: (text: string) => void;
  wordAt: (text: string, caret: number) => PromptWord | null;
  opened: () => void;
  choicesFor: (query: string) => T[];
  inserted: (choice: T) => string;
  label: string;
  render: (choice: T) => { key: string; title?: string; icon: ReactNode; name: ReactNode; detail?: string };
}): FirstWordMenu {
  const [word, setWord] = useState<PromptWord | null>(null);
  const [active, setActive] = useState(0);
  const [dismissed, setDismissed] = useState(false);

  const onCaret = () => {
    const node = field.current;
    if (!node) return;
    const found = node.selectionStart === node.selectionEnd ? wordAt(node.value, node.selectionStart) : null;
    if (!found) {
      setWord(null);
      setDismissed(false);
      return;
    }
    if (!word) opened();
    if (found.query !== word?.query) setActive(0);
    setWord(found);
  };
  useEffect(onCaret, [text]);

  const choices = word && !dismissed ? choicesFor(word.query) : [];
  const open = choices.length > 0;

  const choose = (choice: T) => {
    if (!word) return;
    const start = inserted(choice);
    const next = start + text.slice(word.end).replace(/^ /, "");
    setText(next);
    setWord(null);
    // Keys typed before the frame have already placed the caret themselves.
    requestAnimationFrame(() => {
      field.current?.focus();
      if (field.current?.value === next) field.current.setSelectionRange(start.length, start.length);
    });
  };

  const onKeyDown = (event: KeyboardEvent): boolean => {
    if (!open) return false;
    if (event.key === "ArrowDown") setActive((a) => (a + 1) % choices.length);
    else if (event.key === "ArrowUp") setActive((a) => (a - 1 + choices.length) % choices.length);
    else if ((event.key === "Enter" && !event.shiftKey) || event.key === "Tab") choose(choices[Math.min(active, choices.length - 1)]);
    else if (event.key === "Escape") setDismissed(true);
    else return false;
    event.preventDefault();
    return true;
  };

  const menu = open ? (
    <ul className="menu mention-menu" role="listbox" aria-label={label}>
      {choices.map((choice, index) => {
        const shown = render(choice);
        return (
          <li
            key={shown.key}
            role="option"
            aria-selected={index === active}
            className={`menu-item${index === active ? " active" : ""}`}
            title={shown.title}
            onMouseDown={(event) => {
              event.preventDefault();
              choose(choice);
            }}
            onMouseMove={() => index !== active && setActive(index)}
          >
            <span className="mention-icon">{shown.icon}</span>
            <span className="picker-label">{shown.name}</span>
            {shown.detail && <span className="picker-detail">{shown.detail}</span>}
          </li>
        );
      })}
    </ul>
  ) : null;

  return { menu, onKeyDown, onCaret };
}

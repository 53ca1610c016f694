import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { fileActions, FileQuery, kWarmDelayMs, type FileHit } from "./store";
import { fileIcon, markedPath } from "./marks";
import "../../components/overlays.css";
import "../../components/picker.css";
import "./files.css";

const kMentionLimit = 25;

// The "@" word under the caret: where it starts and what follows the "@".
export function mentionAt(text: string, caret: number): { start: number; end: number; query: string } | null {
  let start = caret;
  while (start > 0 && !/\s/.test(text[start - 1])) start--;
  if (text[start] !== "@") return null;
  let end = caret;
  while (end < text.length && !/\s/.test(text[end])) end++;
  return { start, end, query: text.slice(start + 1, caret) };
}

// Mentions of a file in a prompt: while the word under the caret starts
// with "@", the folder's matching files are offered above the field;
// arrows move, Enter or Tab puts "@path " in place of the word, Escape
// closes the list. The folder's index warms shortly after the field shows
// up, or as soon as it takes the focus.
export function useFileMention({
  cwd,
  field,
  text,
  setText,
}: {
  cwd: string | null;
  field: RefObject<HTMLTextAreaElement | null>;
  text: string;
  setText: (text: string) => void;
}): { menu: ReactNode; onKeyDown: (event: KeyboardEvent) => boolean; onCaret: () => void; onFocus: () => void } {
  const [word, setWord] = useState<{ start: number; end: number; query: string } | null>(null);
  const [hits, setHits] = useState<{ query: string; files: FileHit[] } | null>(null);
  const [active, setActive] = useState(0);
  const [dismissed, setDismissed] = useState<number | null>(null);
  const wordStart = useRef<number | null>(null);
  const search = useMemo(() => (cwd ? new FileQuery(cwd, kMentionLimit, (files, query) => setHits({ query, files })) : null), [cwd]);

  // Each time the field gets a folder, its index is warmed once: after a
  // pause, or at once when the field takes the focus.
  const warmedFor = useRef<string | null>(null);
  const warmOnce = () => {
    if (!cwd || warmedFor.current === cwd) return;
    warmedFor.current = cwd;
    fileActions.warmAgain(cwd);
  };
  useEffect(() => {
    warmedFor.current = null;
    if (!cwd) return;
    const timer = window.setTimeout(warmOnce, kWarmDelayMs);
    return () => window.clearTimeout(timer);
  }, [cwd]);
  useEffect(() => () => search?.stop(), [search]);

  const onCaret = () => {
    const node = field.current;
    if (!node || !search) return;
    const found = node.selectionStart === node.selectionEnd ? mentionAt(node.value, node.selectionStart) : null;
    if (!found || found.start === dismissed) {
      if (wordStart.current !== null) search.reset();
      wordStart.current = null;
      setWord(null);
      if (!found) setDismissed(null);
      return;
    }
    if (wordStart.current !== found.start) {
      search.reset();
      setHits(null);
      wordStart.current = found.start;
    }
    if (found.query !== word?.query || found.start !== word?.start) {
      setActive(0);
      search.ask(found.query);
    }
    setWord(found);
  };

  // The caret moves with the text: read it once React has put the text in.
  useEffect(onCaret, [text]);

  const choices = word && hits ? hits.files : [];
  const open = word !== null && choices.length > 0;

  const choose = (hit: FileHit) => {
    if (!word) return;
    const inserted = `@${hit.path} `;
    const next = text.slice(0, word.start) + inserted + text.slice(word.end).replace(/^ /, "");
    const caret = word.start + inserted.length;
    setText(next);
    wordStart.current = null;
    setWord(null);
    search?.reset();
    // Keys typed before the frame have already placed the caret themselves.
    requestAnimationFrame(() => {
      field.current?.focus();
      if (field.current?.value === next) field.current.setSelectionRange(caret, caret);
    });
  };

  const onKeyDown = (event: KeyboardEvent): boolean => {
    if (!open) return false;
    if (event.key === "ArrowDown") setActive((a) => (a + 1) % choices.length);
    else if (event.key === "ArrowUp") setActive((a) => (a - 1 + choices.length) % choices.length);
    else if ((event.key === "Enter" && !event.shiftKey) || event.key === "Tab") choose(choices[Math.min(active, choices.length - 1)]);
    else if (event.key === "Escape") {
      setDismissed(word.start);
      setWord(null);
    } else return false;
    event.preventDefault();
    return true;
  };

  const menu = open ? (
    <ul className="menu mention-menu" role="listbox" aria-label="Files to mention">
      {choices.map((hit, index) => {
        const marked = markedPath(hit.path, hits?.query ?? "");
        return (
          <li
            key={hit.path}
            role="option"
            aria-selected={index === active}
            className={`menu-item${index === active ? " active" : ""}`}
            onMouseDown={(event) => {
              event.preventDefault();
              choose(hit);
            }}
            onMouseMove={() => index !== active && setActive(index)}
          >
            <span className="mention-icon">{fileIcon(hit.path)}</span>
            <span className="picker-label file-hit-name">{marked.name}</span>
            {hit.dir && <span className="picker-detail file-hit-dir mono">{marked.dir}</span>}
          </li>
        );
      })}
    </ul>
  ) : null;

  return { menu, onKeyDown, onCaret, onFocus: warmOnce };
}

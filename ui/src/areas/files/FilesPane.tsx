import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { ChevronDown, ChevronRight, Folder } from "lucide-react";
import { ErrorText, Spinner } from "../../components/Notice";
import { files, type ExplorerEntry } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { fileIcon } from "./marks";
import { fileActions } from "./store";
import { useOpenIn } from "./OpenIn";
import "./files.css";

type Listing = { entries: ExplorerEntry[] } | { error: string } | "loading";

// The project's folders as a tree read one folder at a time as the user
// opens it; entries git ignores are dimmed. Arrows move, Right and Left open
// and close a folder, Enter opens a file, Shift+F10 or the context menu
// offers "Open in…" another application.
export function FilesPane({ root }: { root: string }) {
  const [listings, setListings] = useState<Record<string, Listing>>({});
  const [openInError, setOpenInError] = useState<string | null>(null);
  const openIn = useOpenIn(setOpenInError);
  const offerOpenIn = (row: HTMLElement) => {
    setOpenInError(null);
    const path = row.dataset.path ?? "";
    void openIn.show(row, path ? `${root}/${path}` : root, !path || row.dataset.dir !== undefined);
  };
  const [open, setOpen] = useState<Set<string>>(() => new Set([""]));
  const tree = useRef<HTMLUListElement>(null);
  const load = useCallback(
    async (dir: string) => {
      setListings((l) => ({ ...l, [dir]: "loading" }));
      try {
        const entries = await files.listDir(dir ? `${root}/${dir}` : root);
        setListings((l) => ({ ...l, [dir]: { entries } }));
      } catch (reason) {
        setListings((l) => ({ ...l, [dir]: { error: errorSentence(reason) } }));
      }
    },
    [root],
  );
  useEffect(() => {
    setListings({});
    setOpen(new Set([""]));
    void load("");
  }, [root, load]);

  const toggle = (dir: string, want?: boolean) => {
    const opening = want ?? !open.has(dir);
    setOpen((o) => {
      const next = new Set(o);
      if (opening) next.add(dir);
      else next.delete(dir);
      return next;
    });
    if (opening && !listings[dir]) void load(dir);
  };

  const onKey = (event: KeyboardEvent<HTMLUListElement>) => {
    const rows = Array.from(tree.current?.querySelectorAll<HTMLButtonElement>(".explorer-row") ?? []);
    const at = rows.indexOf(document.activeElement as HTMLButtonElement);
    if ((event.key === "F10" && event.shiftKey) || event.key === "ContextMenu") {
      if (at >= 0) {
        event.preventDefault();
        offerOpenIn(rows[at]);
      }
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const next = rows[Math.min(rows.length - 1, Math.max(0, at + (event.key === "ArrowDown" ? 1 : -1)))];
      next?.focus();
    } else if ((event.key === "ArrowRight" || event.key === "ArrowLeft") && at >= 0) {
      const row = rows[at];
      if (row.dataset.dir !== undefined) {
        event.preventDefault();
        toggle(row.dataset.path ?? "", event.key === "ArrowRight");
      }
    }
  };

  const render = (dir: string, depth: number) => {
    const listing = listings[dir];
    if (!listing || listing === "loading") return <li className="explorer-note" style={{ paddingLeft: 12 + depth * 14 }}><Spinner /></li>;
    if ("error" in listing)
      return (
        <li className="explorer-note" style={{ paddingLeft: 12 + depth * 14 }}>
          <ErrorText>{listing.error}</ErrorText>
        </li>
      );
    if (listing.entries.length === 0) return <li className="explorer-note faint" style={{ paddingLeft: 12 + depth * 14 }}>Empty folder</li>;
    return listing.entries.map((entry) => {
      const path = dir ? `${dir}/${entry.name}` : entry.name;
      const expanded = entry.dir && open.has(path);
      return (
        <li key={path} role="none">
          <button
            type="button"
            role="treeitem"
            aria-expanded={entry.dir ? expanded : undefined}
            className={`explorer-row${entry.ignored ? " explorer-ignored" : ""}`}
            style={{ paddingLeft: 8 + depth * 14 }}
            data-path={path}
            data-dir={entry.dir ? "" : undefined}
            title={entry.ignored ? `${path} (ignored by git)` : path}
            onClick={() => (entry.dir ? toggle(path) : void fileActions.open(root, path))}
            onContextMenu={(event) => {
              event.preventDefault();
              offerOpenIn(event.currentTarget);
            }}
          >
            {entry.dir ? (expanded ? <ChevronDown size={12} /> : <ChevronRight size={12} />) : <span className="explorer-spacer" />}
            {entry.dir ? <Folder size={14} /> : fileIcon(entry.name)}
            <span className="explorer-name">{entry.name}</span>
          </button>
          {expanded && (
            <ul role="group" className="explorer-group">
              {render(path, depth + 1)}
            </ul>
          )}
        </li>
      );
    });
  };

  return (
    <>
      <ul ref={tree} className="explorer" role="tree" aria-label="Files of the project" onKeyDown={onKey}>
        {render("", 0)}
      </ul>
      {openInError && <ErrorText>{openInError}</ErrorText>}
      {openIn.menu}
    </>
  );
}

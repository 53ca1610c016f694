import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { TextArea } from "../../components/Field";
import { files } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { useStore } from "../../app/store";
import { useSubmit } from "../../app/submit";
import { fileActions, filesStore } from "./store";
import { fileIcon } from "./marks";
import "../../components/diff.css";
import "./files.css";

const DiffView = lazy(() => import("../../components/DiffView").then((m) => ({ default: m.DiffView })));

const kLineHeight = 20;

// The file chosen in the finder: what changed in it since its last commit,
// or its text when nothing did.
export function FileViewer() {
  const viewed = useStore(filesStore, (s) => s.viewed);
  const [editing, setEditing] = useState(false);
  useEffect(() => setEditing(false), [viewed?.cwd, viewed?.path]);
  if (!viewed) return null;
  const { change, changed } = viewed;
  const readable = change !== null && !change.unreadable && !viewed.error;
  const absolute = `${viewed.cwd.replace(/\/$/, "")}/${viewed.path}`;
  if (editing)
    return (
      <Dialog title={viewed.path} onClose={fileActions.close} width={Math.min(1100, window.innerWidth - 48)}>
        <DocumentEditor
          path={absolute}
          onDone={(saved) => {
            setEditing(false);
            if (saved) void fileActions.open(viewed.cwd, viewed.path);
          }}
        />
      </Dialog>
    );
  return (
    <Dialog title={viewed.path} onClose={fileActions.close} width={Math.min(1100, window.innerWidth - 48)}>
      <div className="file-viewer">
        <p className="file-viewer-note faint">
          {fileIcon(viewed.path, 13)}
          <span>{changed === null ? "Reading…" : changed ? "Changed since the last commit" : "Unchanged since the last commit"}</span>
          {readable && (
            <Button size="sm" variant="ghost" className="file-viewer-edit" onClick={() => setEditing(true)}>
              Edit
            </Button>
          )}
        </p>
        <div className="file-viewer-body">
          {viewed.error ? (
            <ErrorText>{viewed.error}</ErrorText>
          ) : change === null ? (
            <div className="view-loading">
              <Spinner label="Reading the file…" />
            </div>
          ) : change.unreadable === "binary" ? (
            <EmptyState title="This is a binary file; it cannot be shown as text." />
          ) : change.unreadable === "too_large" ? (
            <EmptyState title="This file is larger than 1 MiB; it is not shown." />
          ) : changed ? (
            <Suspense fallback={null}>
              <DiffView label={`Changes in ${viewed.path}`} oldText={change.oldText} newText={change.newText} />
            </Suspense>
          ) : (
            <FileLines label={`Contents of ${viewed.path}`} text={change.newText ?? change.oldText ?? ""} />
          )}
        </div>
      </div>
    </Dialog>
  );
}

function FileLines({ label, text }: { label: string; text: string }) {
  const lines = text.endsWith("\n") ? text.slice(0, -1).split("\n") : text.split("\n");
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({ count: lines.length, getScrollElement: () => scroller.current, estimateSize: () => kLineHeight, overscan: 20 });
  if (text === "") return <EmptyState title="This file is empty." />;
  return (
    <div ref={scroller} className="diff" role="table" aria-label={label} tabIndex={0}>
      <div className="diff-inner" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => (
          <div key={item.key} role="row" className="diff-row diff-context" style={{ transform: `translateY(${item.start}px)` }}>
            <span className="diff-num file-line-num">{item.index + 1}</span>
            <span className="diff-text">{lines[item.index]}</span>
          </div>
        ))}
      </div>
    </div>
  );
}

// The file's text as it is on disk, edited and saved back (Ctrl+S). A save
// that finds the file changed since it was read says so, and the user
// chooses to overwrite it or read it again; the edits stay until then.
function DocumentEditor({ path, onDone }: { path: string; onDone: (saved: boolean) => void }) {
  const [base, setBase] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [stale, setStale] = useState(false);
  const { busy, error, setError, submit } = useSubmit();
  const read = async () => {
    try {
      const text = await files.readDoc(path);
      setBase(text);
      setDraft(text);
      setStale(false);
      setError(null);
    } catch (reason) {
      setError(errorSentence(reason));
    }
  };
  useEffect(() => {
    void read();
  }, [path]);
  const save = async (force: boolean) => {
    if (base === null || busy) return;
    await submit(async () => {
      const answer = await files.saveDoc(path, draft, force ? null : base);
      if (answer === "stale") setStale(true);
      else onDone(true);
    });
  };
  if (base === null) return error ? <ErrorText>{error}</ErrorText> : <Spinner label="Reading the file…" />;
  return (
    <div className="doc-editor">
      <TextArea
        aria-label={`Text of ${path}`}
        className="mono doc-editor-text"
        value={draft}
        autoFocus
        spellCheck={false}
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={(event) => {
          if (event.key === "s" && (event.ctrlKey || event.metaKey)) {
            event.preventDefault();
            void save(false);
          }
        }}
      />
      {stale && (
        <div className="inline-error" role="alert">
          <ErrorText>The file changed on disk since it was opened here.</ErrorText>
          <Button size="sm" onClick={() => void save(true)} busy={busy}>
            Overwrite it
          </Button>
          <Button size="sm" variant="ghost" onClick={() => void read()}>
            Read it again
          </Button>
        </div>
      )}
      {error && <ErrorText>{error}</ErrorText>}
      <div className="doc-editor-actions">
        <Button size="sm" onClick={() => void save(false)} busy={busy} disabled={draft === base} title="Save (Ctrl+S)">
          Save
        </Button>
        <Button size="sm" variant="ghost" onClick={() => onDone(false)}>
          Cancel
        </Button>
      </div>
    </div>
  );
}

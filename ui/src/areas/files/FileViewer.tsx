import { lazy, Suspense, useRef } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Dialog } from "../../components/Dialog";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { useStore } from "../../app/store";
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
  if (!viewed) return null;
  const { change, changed } = viewed;
  return (
    <Dialog title={viewed.path} onClose={fileActions.close} width={Math.min(1100, window.innerWidth - 48)}>
      <div className="file-viewer">
        <p className="file-viewer-note faint">
          {fileIcon(viewed.path, 13)}
          <span>{changed === null ? "Reading…" : changed ? "Changed since the last commit" : "Unchanged since the last commit"}</span>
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

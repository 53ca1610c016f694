import { useMemo, useRef } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { diffRows } from "./diff_rows";
import { EmptyState } from "./Notice";
import "./diff.css";

const kRowHeight = 20;

// A unified diff of one file, virtualised so that a file of tens of
// thousands of lines scrolls as smoothly as a short one.
export function DiffView({ oldText, newText, label }: { oldText: string | null; newText: string | null; label: string }) {
  const model = useMemo(() => diffRows(oldText, newText), [oldText, newText]);
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: model.rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => kRowHeight,
    overscan: 20,
  });

  if (model.tooLarge) return <EmptyState title="This change is too large to compare line by line." />;
  if (model.rows.length === 0) return <EmptyState title="The two versions of this file are the same." />;

  return (
    <div ref={scroller} className="diff" role="table" aria-label={label} tabIndex={0}>
      <div className="diff-inner" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const row = model.rows[item.index];
          return (
            <div
              key={item.key}
              role="row"
              className={`diff-row diff-${row.kind}`}
              style={{ transform: `translateY(${item.start}px)` }}
            >
              {row.kind === "hunk" ? (
                <span className="diff-hunk-text">{row.text}</span>
              ) : (
                <>
                  <span className="diff-num">{row.oldLine ?? ""}</span>
                  <span className="diff-num">{row.newLine ?? ""}</span>
                  <span className="diff-mark">{row.kind === "added" ? "+" : row.kind === "removed" ? "−" : ""}</span>
                  <span className="diff-text">{row.text}</span>
                </>
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}

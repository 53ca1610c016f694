import { useEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { History } from "lucide-react";
import { Button } from "../../components/Button";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { Splitter, usePaneSize } from "../../components/Splitter";
import { Segmented } from "../../components/Segmented";
import { DiffView } from "../../components/DiffView";
import type { ChangeSet, ChangedFile, CommitEntry, FileChange } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { useStore } from "../../app/store";
import { gitActions, gitStore } from "./store";
import { labelsByCommit, type RefLabel } from "./ref_labels";

const kRowHeight = 44;
// Labels a row shows before the rest are counted.
const kRowLabels = 3;

const relative = new Intl.RelativeTimeFormat(undefined, { numeric: "auto" });
const absolute = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

export function ago(iso: string, now = Date.now()): string {
  const then = Date.parse(iso);
  if (Number.isNaN(then)) return iso;
  const seconds = Math.round((then - now) / 1000);
  const steps: [number, Intl.RelativeTimeFormatUnit][] = [
    [60, "second"],
    [60, "minute"],
    [24, "hour"],
    [30, "day"],
    [12, "month"],
    [Infinity, "year"],
  ];
  let value = seconds;
  for (const [size, unit] of steps) {
    if (Math.abs(value) < size) return relative.format(value, unit);
    value = Math.round(value / size);
  }
  return absolute.format(then);
}

function RefLabels({ labels, limit = Infinity }: { labels: RefLabel[] | undefined; limit?: number }) {
  if (!labels?.length) return null;
  const shown = labels.slice(0, limit);
  const rest = labels.slice(limit);
  return (
    <span className="ref-labels">
      {shown.map((label) => (
        <span key={`${label.kind}-${label.text}`} className={`ref-label ref-${label.kind} mono`} title={label.title}>
          {label.text}
        </span>
      ))}
      {rest.length > 0 && (
        <span className="ref-label ref-more" title={rest.map((label) => label.title).join("\n")}>
          +{rest.length}
        </span>
      )}
    </span>
  );
}

export function HistoryPane() {
  const log = useStore(gitStore, (s) => s.log);
  const done = useStore(gitStore, (s) => s.logDone);
  const loading = useStore(gitStore, (s) => s.logLoading);
  const error = useStore(gitStore, (s) => s.logError);
  const scope = useStore(gitStore, (s) => s.logScope);
  const branch = useStore(gitStore, (s) => s.status?.branch ?? null);
  const refs = useStore(gitStore, (s) => s.refs);
  const refsError = useStore(gitStore, (s) => s.refsError);
  const labels = useMemo(() => labelsByCommit(refs, branch), [refs, branch]);
  const [selected, setSelected] = useState<string | null>(null);
  const [width, setWidth] = usePaneSize("history", 460, 280, 900);
  const scroller = useRef<HTMLDivElement>(null);
  // Focus that a click brings selects the row clicked, not one of its own.
  const pointing = useRef(false);
  const virtualizer = useVirtualizer({
    count: log.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => kRowHeight,
    overscan: 10,
  });
  const items = virtualizer.getVirtualItems();
  const last = items[items.length - 1];

  // The next page loads as the list nears its end; after a failed page it
  // waits for "Try again".
  useEffect(() => {
    if (last && last.index >= log.length - 20 && !done && !loading && !error) void gitActions.loadLog(false);
  }, [last, log.length, done, loading, error]);

  const index = log.findIndex((c) => c.sha === selected);
  const commit = index >= 0 ? log[index] : null;
  useEffect(() => {
    if (index >= 0) virtualizer.scrollToIndex(index, { align: "auto" });
  }, [index, virtualizer]);

  const scopeBar = (
    <div className="log-scope">
      <Segmented<"all" | "branch">
        small
        label="Commits shown"
        value={scope}
        onChange={gitActions.setLogScope}
        options={[
          { id: "all", label: "All history" },
          { id: "branch", label: `Only ${branch ?? "this branch"}'s commits` },
        ]}
      />
      {refsError && <ErrorText>{`The branch and tag labels could not be read: ${refsError}`}</ErrorText>}
    </div>
  );
  if (error && log.length === 0)
    return (
      <div className="history-empty">
        {scopeBar}
        <div className="view-error">
          <ErrorText>{error}</ErrorText>
          <Button size="sm" onClick={() => void gitActions.loadLog(true)}>
            Try again
          </Button>
        </div>
      </div>
    );
  if (log.length === 0)
    return (
      <div className="history-empty">
        {scopeBar}
        {loading || (!done && !error) ? (
          <div className="view-loading">
            <Spinner label="Reading the history…" />
          </div>
        ) : (
          <EmptyState
            icon={<History size={28} />}
            title={scope === "branch" ? `${branch ?? "This branch"} has no commits of its own since it started.` : "This branch has no commits yet."}
          />
        )}
      </div>
    );

  const move = (by: number) => {
    const next = Math.min(log.length - 1, Math.max(0, (index < 0 ? -1 : index) + by));
    setSelected(log[next].sha);
  };

  return (
    <div className="history">
      <div className="commit-column" style={{ width }}>
      {scopeBar}
      <div
        ref={scroller}
        className="commit-list"
        role="listbox"
        aria-label="Commits"
        tabIndex={0}
        aria-activedescendant={index >= 0 ? `commit-${index}` : undefined}
        onPointerDown={() => (pointing.current = true)}
        onPointerUp={() => (pointing.current = false)}
        onFocus={() => {
          // Reached by the keyboard with nothing chosen: the first row in view.
          const clicked = pointing.current;
          pointing.current = false;
          if (clicked || index >= 0) return;
          const top = Math.min(log.length - 1, Math.floor((scroller.current?.scrollTop ?? 0) / kRowHeight));
          setSelected(log[top].sha);
        }}
        onKeyDown={(event) => {
          if (event.key === "ArrowDown") move(1);
          else if (event.key === "ArrowUp") move(-1);
          else if (event.key === "PageDown") move(10);
          else if (event.key === "PageUp") move(-10);
          else if (event.key === "Home") move(-log.length);
          else if (event.key === "End") move(log.length);
          else return;
          event.preventDefault();
        }}
      >
        <div style={{ height: virtualizer.getTotalSize() + (done ? 0 : kRowHeight), position: "relative" }}>
          {items.map((item) => {
            const entry = log[item.index];
            return (
              <div
                key={entry.sha}
                id={`commit-${item.index}`}
                role="option"
                aria-selected={entry.sha === selected}
                className={`commit-row${entry.sha === selected ? " focused" : ""}`}
                style={{ transform: `translateY(${item.start}px)` }}
                onClick={() => setSelected(entry.sha)}
              >
                <div className="commit-subject">
                  <RefLabels labels={labels.get(entry.sha)} limit={kRowLabels} />
                  {entry.subject || <span className="faint">(no message)</span>}
                </div>
                <div className="commit-meta">
                  <span className="mono commit-sha">{entry.sha.slice(0, 8)}</span>
                  <span>{entry.author}</span>
                  <span title={absolute.format(Date.parse(entry.authoredAt))}>{ago(entry.authoredAt)}</span>
                </div>
              </div>
            );
          })}
          {!done && (
            <div className="commit-row commit-more" style={{ transform: `translateY(${virtualizer.getTotalSize()}px)` }}>
              {error ? (
                <span className="commit-more-error">
                  <ErrorText>{error}</ErrorText>
                  <Button size="sm" onClick={() => void gitActions.loadLog(false)}>
                    Try again
                  </Button>
                </span>
              ) : (
                <Spinner label="Loading more…" />
              )}
            </div>
          )}
        </div>
      </div>
      </div>
      <Splitter label="Resize the commit list" size={width} min={280} max={900} onResize={setWidth} />
      <div className="commit-detail">
        {commit ? <CommitDetail commit={commit} labels={labels.get(commit.sha)} /> : <EmptyState title="Choose a commit to read its message, files and changes." />}
      </div>
    </div>
  );
}

function CommitDetail({ commit, labels }: { commit: CommitEntry; labels: RefLabel[] | undefined }) {
  const [changes, setChanges] = useState<ChangeSet | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [file, setFile] = useState<ChangedFile | null>(null);
  const [change, setChange] = useState<FileChange | null>(null);

  useEffect(() => {
    let live = true;
    setChanges(null);
    setFile(null);
    setError(null);
    gitActions.commitChanges(commit).then(
      (read) => {
        if (!live || !read) return;
        setChanges(read);
        setFile(read.files[0] ?? null);
      },
      (reason) => live && setError(errorSentence(reason)),
    );
    return () => {
      live = false;
    };
  }, [commit.sha]);

  useEffect(() => {
    setChange(null);
    if (!changes || !file) return;
    let live = true;
    gitActions.commitFileChange(changes, file).then(
      (read) => live && setChange(read),
      (reason) => live && setError(errorSentence(reason)),
    );
    return () => {
      live = false;
    };
  }, [changes, file]);

  return (
    <article className="commit-card" aria-label="Commit">
      <h2 className="commit-title">{commit.subject}</h2>
      {commit.body.trim() && <pre className="commit-body">{commit.body.trim()}</pre>}
      <dl className="commit-facts">
        <dt>Commit</dt>
        <dd className="mono">{commit.sha}</dd>
        {labels && (
          <>
            <dt>Refs</dt>
            <dd>
              <RefLabels labels={labels} />
            </dd>
          </>
        )}
        <dt>Author</dt>
        <dd>
          {commit.author} <span className="faint">&lt;{commit.authorEmail}&gt;</span>
        </dd>
        <dt>Date</dt>
        <dd>{absolute.format(Date.parse(commit.authoredAt))}</dd>
        {commit.parents.length > 0 && (
          <>
            <dt>{commit.parents.length > 1 ? "Parents" : "Parent"}</dt>
            <dd className="mono">{commit.parents.map((p) => p.slice(0, 10)).join("  ")}</dd>
          </>
        )}
      </dl>
      <ErrorText>{error}</ErrorText>
      {!changes ? (
        !error && <Spinner label="Reading the commit's files…" />
      ) : changes.files.length === 0 ? (
        <p className="faint">This commit changes no files.</p>
      ) : (
        <>
          <ul className="commit-files" role="listbox" aria-label="Files in the commit">
            {changes.files.map((f) => (
              <li
                key={f.path}
                role="option"
                aria-selected={f.path === file?.path}
                tabIndex={f.path === file?.path ? 0 : -1}
                className={`commit-file${f.path === file?.path ? " selected" : ""}`}
                title={f.oldPath ? `${f.oldPath} → ${f.path}` : f.path}
                onClick={() => setFile(f)}
                onKeyDown={(event) => {
                  if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
                  event.preventDefault();
                  const at = changes.files.indexOf(f) + (event.key === "ArrowDown" ? 1 : -1);
                  const next = changes.files[Math.max(0, Math.min(changes.files.length - 1, at))];
                  setFile(next);
                  (event.currentTarget.parentElement?.children[changes.files.indexOf(next)] as HTMLElement | undefined)?.focus();
                }}
              >
                <span className={`change-letter change-${f.status}`}>{f.status[0].toUpperCase()}</span>
                <span className="mono commit-file-path">{f.path}</span>
                <span className="file-counts mono">
                  {f.binary ? (
                    <span className="faint">bin</span>
                  ) : (
                    <>
                      <span className="count-added">+{f.added}</span> <span className="count-removed">−{f.removed}</span>
                    </>
                  )}
                </span>
              </li>
            ))}
          </ul>
          {file &&
            (change ? (
              change.unreadable ? (
                <p className="faint">{change.unreadable === "binary" ? "This is a binary file." : "This file is too large to show."}</p>
              ) : (
                <DiffView oldText={change.oldText} newText={change.newText} label={`Changes in ${file.path}`} />
              )
            ) : (
              <Spinner />
            ))}
        </>
      )}
    </article>
  );
}

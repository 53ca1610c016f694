import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { CheckCircle2, FileDiff, WandSparkles } from "lucide-react";
import { Button, IconButton } from "../../components/Button";
import { TextArea, TextInput } from "../../components/Field";
import { Kbd } from "../../components/Kbd";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { Splitter, usePaneSize } from "../../components/Splitter";
import type { ChangeStatus, ChangedFile } from "../../client/commands";
import { useActions } from "../../app/actions";
import { useStore } from "../../app/store";
import { useSubmit } from "../../app/submit";
import { gitActions, gitStore } from "./store";
import { StageByInstructionDialog } from "./StageByInstruction";

// The line differ loads with the first diff shown.
const DiffView = lazy(() => import("../../components/DiffView").then((m) => ({ default: m.DiffView })));

const kRowHeight = 28;
const kStatusLetter: Record<ChangeStatus, string> = { added: "A", modified: "M", deleted: "D", renamed: "R" };

function splitPath(path: string) {
  const slash = path.lastIndexOf("/");
  return slash < 0 ? { dir: "", name: path } : { dir: path.slice(0, slash + 1), name: path.slice(slash + 1) };
}

export function ChangesPane() {
  const [width, setWidth] = usePaneSize("changes", 340, 240, 640);
  return (
    <div className="changes">
      <div className="changes-side" style={{ width }}>
        <FileList />
        <CommitBox />
      </div>
      <Splitter label="Resize the file list" size={width} min={240} max={640} onResize={setWidth} />
      <DiffPane />
    </div>
  );
}

function FileList() {
  const files = useStore(gitStore, (s) => s.files);
  const chosen = useStore(gitStore, (s) => s.chosen);
  const staged = useStore(gitStore, (s) => s.staged);
  const focused = useStore(gitStore, (s) => s.focused);
  const busy = useStore(gitStore, (s) => s.busy);
  const actionError = useStore(gitStore, (s) => s.actionError);
  const scroller = useRef<HTMLDivElement>(null);
  const [instructing, setInstructing] = useState(false);
  const list = files ?? [];
  const virtualizer = useVirtualizer({
    count: list.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => kRowHeight,
    overscan: 12,
  });
  const focusedIndex = list.findIndex((f) => f.path === focused);

  useEffect(() => {
    if (focusedIndex >= 0) virtualizer.scrollToIndex(focusedIndex, { align: "auto" });
  }, [focusedIndex, virtualizer]);

  const chosenPaths = list.filter((f) => chosen.has(f.path)).map((f) => f.path);
  const targets = () => (chosenPaths.length > 0 ? chosenPaths : focused ? [focused] : []);
  useActions(
    () =>
      list.length > 0
        ? [
            { id: "git.stage", title: "Stage chosen files", group: "Git", shortcut: "Ctrl+Shift+S", inFields: true, run: () => void gitActions.stage(targets()) },
            { id: "git.unstage", title: "Unstage chosen files", group: "Git", shortcut: "Ctrl+Shift+U", inFields: true, run: () => void gitActions.unstage(targets()) },
            { id: "git.stage-by-instruction", title: "Stage by instruction…", group: "Git", keywords: "classifier sentence", run: () => setInstructing(true) },
            { id: "git.choose-all", title: "Choose all changed files", group: "Git", run: () => gitActions.chooseAll(true) },
            { id: "git.choose-none", title: "Choose no files", group: "Git", run: () => gitActions.chooseAll(false) },
          ]
        : [],
    [list, chosen, focused],
  );

  if (files === null) {
    return (
      <div className="file-list-empty">
        <Spinner label="Reading changes…" />
      </div>
    );
  }
  if (files.length === 0) {
    return (
      <div className="file-list-empty">
        <EmptyState icon={<CheckCircle2 size={28} />} title="No changes: the working tree matches the last commit." />
      </div>
    );
  }

  const allChosen = chosenPaths.length === list.length;
  const move = (by: number) => {
    const next = Math.min(list.length - 1, Math.max(0, (focusedIndex < 0 ? -1 : focusedIndex) + by));
    gitActions.focus(list[next].path);
  };

  return (
    <div className="file-list-wrap">
      <div className="file-toolbar">
        <label className="check-all">
          <input
            type="checkbox"
            checked={allChosen}
            ref={(node) => {
              if (node) node.indeterminate = chosenPaths.length > 0 && !allChosen;
            }}
            onChange={() => gitActions.chooseAll(!allChosen)}
            aria-label={allChosen ? "Choose no files" : "Choose all files"}
          />
          <span>
            {list.length} changed {list.length === 1 ? "file" : "files"}
          </span>
        </label>
        <div className="file-toolbar-actions">
          <Button
            size="sm"
            variant="ghost"
            disabled={targets().length === 0}
            busy={busy === "stage"}
            onClick={() => void gitActions.stage(targets())}
            title="Stage the chosen files (Ctrl+Shift+S)"
          >
            Stage
          </Button>
          <Button
            size="sm"
            variant="ghost"
            disabled={targets().length === 0}
            busy={busy === "unstage"}
            onClick={() => void gitActions.unstage(targets())}
            title="Unstage the chosen files (Ctrl+Shift+U)"
          >
            Unstage
          </Button>
          <IconButton label="Stage by instruction…" icon={<WandSparkles size={14} />} onClick={() => setInstructing(true)} />
        </div>
      </div>
      {instructing && <StageByInstructionDialog onClose={() => setInstructing(false)} />}
      {(actionError?.kind === "stage" || actionError?.kind === "unstage") && (
        <div className="list-error">
          <ErrorText>{actionError.message}</ErrorText>
        </div>
      )}
      <div
        ref={scroller}
        className="file-list"
        role="listbox"
        aria-label="Changed files"
        aria-multiselectable="true"
        tabIndex={0}
        aria-activedescendant={focusedIndex >= 0 ? `file-${focusedIndex}` : undefined}
        onFocus={() => {
          if (focusedIndex < 0 && list.length > 0) gitActions.focus(list[0].path);
        }}
        onKeyDown={(event) => {
          if (event.key === "ArrowDown") move(1);
          else if (event.key === "ArrowUp") move(-1);
          else if (event.key === "Home") move(-list.length);
          else if (event.key === "End") move(list.length);
          else if (event.key === " " && focused) gitActions.toggleChosen(focused);
          else if (event.key.toLowerCase() === "s" && !event.ctrlKey && focused) void gitActions.stage([focused]);
          else if (event.key.toLowerCase() === "u" && !event.ctrlKey && focused) void gitActions.unstage([focused]);
          else return;
          event.preventDefault();
        }}
      >
        <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
          {virtualizer.getVirtualItems().map((item) => (
            <FileRow
              key={item.key}
              index={item.index}
              file={list[item.index]}
              start={item.start}
              chosen={chosen.has(list[item.index].path)}
              staged={staged?.has(list[item.index].path) ?? false}
              focused={list[item.index].path === focused}
            />
          ))}
        </div>
      </div>
    </div>
  );
}

function FileRow({
  file,
  index,
  start,
  chosen,
  staged,
  focused,
}: {
  file: ChangedFile;
  index: number;
  start: number;
  chosen: boolean;
  staged: boolean;
  focused: boolean;
}) {
  const { dir, name } = splitPath(file.path);
  return (
    <div
      id={`file-${index}`}
      role="option"
      aria-selected={chosen}
      className={`file-row${focused ? " focused" : ""}`}
      style={{ transform: `translateY(${start}px)` }}
      title={file.oldPath ? `${file.oldPath} → ${file.path}` : file.path}
      onClick={() => gitActions.focus(file.path)}
    >
      <input
        type="checkbox"
        tabIndex={-1}
        checked={chosen}
        aria-label={`Choose ${file.path} for the commit`}
        onClick={(event) => event.stopPropagation()}
        onChange={() => gitActions.toggleChosen(file.path)}
      />
      <span className={`change-letter change-${file.status}`} title={file.status}>
        {kStatusLetter[file.status]}
      </span>
      <span className="file-name">
        <span className="file-base">{name}</span>
        {dir && <span className="file-dir">{dir}</span>}
      </span>
      {staged && (
        <span className="staged-badge" title="Staged">
          staged
        </span>
      )}
      <span className="file-counts mono">
        {file.binary ? (
          <span className="faint">bin</span>
        ) : (
          <>
            {file.added > 0 && <span className="count-added">+{file.added}</span>}
            {file.removed > 0 && <span className="count-removed">−{file.removed}</span>}
          </>
        )}
      </span>
    </div>
  );
}

function CommitBox() {
  const chosen = useStore(gitStore, (s) => s.chosen);
  const files = useStore(gitStore, (s) => s.files);
  const branch = useStore(gitStore, (s) => s.status?.branch ?? null);
  const detached = useStore(gitStore, (s) => s.status !== null && s.status.branch === null);
  const busy = useStore(gitStore, (s) => s.busy);
  const [summary, setSummary] = useState("");
  const [description, setDescription] = useState("");
  const { error, setError, attempt } = useSubmit();
  const summaryField = useRef<HTMLInputElement>(null);
  if (!files || files.length === 0) return null;

  const count = files.filter((f) => chosen.has(f.path)).length;
  const ready = summary.trim() !== "" && count > 0 && busy === null;
  const commit = async () => {
    if (!summary.trim()) {
      setError("Write a summary for the commit.");
      summaryField.current?.focus();
      return;
    }
    if (count === 0) {
      setError("Choose at least one file to commit.");
      return;
    }
    await attempt(async () => {
      await gitActions.commit(summary, description);
      setSummary("");
      setDescription("");
    });
  };

  return (
    <form
      className="commit-box"
      aria-label="Commit"
      onSubmit={(event) => {
        event.preventDefault();
        void commit();
      }}
      onKeyDown={(event) => {
        if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
          event.preventDefault();
          void commit();
        }
      }}
    >
      <TextInput
        ref={summaryField}
        placeholder="Summary"
        aria-label="Commit summary"
        value={summary}
        maxLength={4096}
        onChange={(event) => setSummary(event.target.value)}
      />
      <TextArea
        placeholder="Description"
        aria-label="Commit description"
        rows={2}
        value={description}
        onChange={(event) => setDescription(event.target.value)}
      />
      <ErrorText>{error}</ErrorText>
      <Button type="submit" variant="primary" disabled={!ready} busy={busy === "commit"} className="commit-button">
        {count === 0 ? "Choose files to commit" : `Commit ${count} ${count === 1 ? "file" : "files"}`}
        {branch && count > 0 && (
          <>
            {" "}
            to <span className="mono">{branch}</span>
          </>
        )}
      </Button>
      <p className="commit-hint">
        <Kbd keys="Ctrl+Enter" /> commits
      </p>
      {detached && (
        <p className="commit-hint commit-detached">
          HEAD is detached: the commit is on no branch, and a switch leaves it behind. Create a branch for it with <Kbd keys="Ctrl+B" />.
        </p>
      )}
    </form>
  );
}

function DiffPane() {
  const diff = useStore(gitStore, (s) => s.diff);
  const files = useStore(gitStore, (s) => s.files);
  const file = files?.find((f) => f.path === diff?.path);
  if (!diff || !file) {
    return (
      <div className="diff-pane">
        {files && files.length > 0 ? (
          <EmptyState icon={<FileDiff size={28} />} title="Choose a file on the left to see what changed in it." />
        ) : null}
      </div>
    );
  }
  return (
    <div className="diff-pane">
      <div className="diff-header">
        <span className={`change-letter change-${file.status}`}>{kStatusLetter[file.status]}</span>
        <span className="mono diff-path" title={file.path}>
          {file.oldPath ? `${file.oldPath} → ${file.path}` : file.path}
        </span>
        {!file.binary && (
          <span className="file-counts mono">
            <span className="count-added">+{file.added}</span>
            <span className="count-removed">−{file.removed}</span>
          </span>
        )}
      </div>
      <div className="diff-body">
        {diff.error ? (
          <div className="view-error">
            <ErrorText>{diff.error}</ErrorText>
          </div>
        ) : diff.change === null ? (
          <div className="view-loading">
            <Spinner label="Reading the file…" />
          </div>
        ) : diff.change.unreadable === "binary" ? (
          <EmptyState title="This is a binary file; its change cannot be shown as text." />
        ) : diff.change.unreadable === "too_large" ? (
          <EmptyState title="This file is larger than 1 MiB; its change is not shown." />
        ) : (
          <Suspense fallback={null}>
            <DiffView label={`Changes in ${file.path}`} oldText={diff.change.oldText} newText={diff.change.newText} />
          </Suspense>
        )}
      </div>
    </div>
  );
}

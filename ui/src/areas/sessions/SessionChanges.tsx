import { useCallback, useEffect, useState } from "react";
import { CloudUpload, FileDiff, RefreshCw } from "lucide-react";
import { Button, IconButton } from "../../components/Button";
import { FileChangeDiff, LineCounts } from "../../components/FileChangeDiff";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import type { FileChange, SessionItem } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { say } from "../../app/status";
import { useSubmit } from "../../app/submit";
import { checkoutActions, type SessionChangesRead } from "../git/store";
import { useFollowCheckout } from "../git/touched";

// What the session changed since its first prompt (its baseline), with the
// selected file's diff; chosen files are staged, committed and pushed from
// the session's own folder.
export function SessionChanges({ item, baseline }: { item: SessionItem; baseline: string | null }) {
  const cwd = item.cwd;
  const [read, setRead] = useState<SessionChangesRead | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [focused, setFocused] = useState<string | null>(null);
  const [change, setChange] = useState<FileChange | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [summary, setSummary] = useState("");
  const { busyWith: busy, error: actionError, setError: setActionError, submit } = useSubmit<"stage" | "commit" | "push">();

  const refresh = useCallback(async () => {
    try {
      const next = await checkoutActions.readSince(cwd, baseline);
      setRead(next);
      setError(null);
      setChosen((old) => new Set(next.files.map((f) => f.path).filter((p) => old.size === 0 || old.has(p) || !read?.files.some((f) => f.path === p))));
      setFocused((old) => old ?? next.files[0]?.path ?? null);
    } catch (reason) {
      setError(errorSentence(reason));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cwd, baseline]);

  useEffect(() => {
    void refresh();
  }, [refresh]);
  // The agent's tool calls and the terminals' commands change the checkout as it shows.
  useFollowCheckout(cwd, refresh);

  const file = read?.files.find((f) => f.path === focused) ?? null;
  useEffect(() => {
    setChange(null);
    if (!read || !file) return;
    let live = true;
    checkoutActions
      .fileChange(cwd, read.base, read.head, file)
      .then((c) => live && setChange(c))
      .catch((reason) => live && setActionError(errorSentence(reason)));
    return () => {
      live = false;
    };
  }, [read, file?.path]);

  const run = (kind: "stage" | "commit" | "push", work: () => Promise<unknown>, done: string) =>
    submit(async () => {
      await work();
      say(done, "success");
      await refresh();
    }, kind);

  if (error) return <div className="view-error"><ErrorText>{error}</ErrorText></div>;
  if (!read) return <div className="view-loading"><Spinner label="Reading the changes…" /></div>;

  const paths = [...chosen].filter((p) => read.uncommitted.has(p));
  const commit = () => {
    if (!summary.trim() || paths.length === 0) return;
    void run("commit", () => checkoutActions.commit(cwd, summary.trim(), paths), `Committed ${paths.length === 1 ? "1 file" : `${paths.length} files`}.`).then((done) => done && setSummary(""));
  };
  return (
    <div className="session-changes">
      <div className="session-changes-side">
        <div className="changes-toolbar">
          <span className="faint">{read.files.length === 1 ? "1 file changed" : `${read.files.length} files changed`} since the session began</span>
          <IconButton label="Refresh the changes" icon={<RefreshCw size={13} />} onClick={() => void refresh()} />
        </div>
        {read.files.length === 0 ? (
          <EmptyState icon={<FileDiff size={24} />} title="The session has not changed any files yet." />
        ) : (
          <ul className="changed-files" role="listbox" aria-label="Session changes">
            {read.files.map((f) => (
              <li
                key={f.path}
                role="option"
                aria-selected={f.path === focused}
                className={`changed-file${f.path === focused ? " selected" : ""}`}
                onClick={() => setFocused(f.path)}
                tabIndex={f.path === focused ? 0 : -1}
                onKeyDown={(event) => {
                  const at = read.files.findIndex((x) => x.path === focused);
                  if (event.key === "ArrowDown" || event.key === "ArrowUp") {
                    event.preventDefault();
                    const next = read.files[Math.max(0, Math.min(read.files.length - 1, at + (event.key === "ArrowDown" ? 1 : -1)))];
                    setFocused(next.path);
                    (event.currentTarget.parentElement?.children[read.files.indexOf(next)] as HTMLElement | undefined)?.focus();
                  }
                }}
              >
                <input
                  type="checkbox"
                  aria-label={`Choose ${f.path} for the commit`}
                  checked={chosen.has(f.path) && read.uncommitted.has(f.path)}
                  disabled={!read.uncommitted.has(f.path)}
                  onClick={(event) => event.stopPropagation()}
                  onChange={(event) =>
                    setChosen((old) => {
                      const next = new Set(old);
                      if (event.target.checked) next.add(f.path);
                      else next.delete(f.path);
                      return next;
                    })
                  }
                />
                <span className={`change-letter change-${f.status}`}>{f.status[0].toUpperCase()}</span>
                <span className="changed-path mono">{f.path}</span>
                {read.staged.has(f.path) && <span className="staged-badge">staged</span>}
                {!read.uncommitted.has(f.path) && <span className="staged-badge" title="Everything this file changed is committed">committed</span>}
                <LineCounts added={f.added} removed={f.removed} />
              </li>
            ))}
          </ul>
        )}
        <form
          className="commit-box"
          onSubmit={(event) => {
            event.preventDefault();
            commit();
          }}
          onKeyDown={(event) => {
            if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
              event.preventDefault();
              commit();
            }
          }}
        >
          <input className="input" aria-label="Commit summary" placeholder="Commit summary" value={summary} onChange={(event) => setSummary(event.target.value)} />
          <div className="commit-actions">
            <Button size="sm" disabled={paths.length === 0} busy={busy === "stage"} onClick={() => void run("stage", () => checkoutActions.stage(cwd, paths), "Staged the chosen files.")}>
              Stage
            </Button>
            <Button type="submit" size="sm" variant="primary" disabled={paths.length === 0 || !summary.trim()} busy={busy === "commit"}>
              {read.uncommitted.size === 0 ? "Nothing to commit" : paths.length === 0 ? "Choose files to commit" : paths.length === 1 ? "Commit 1 file" : `Commit ${paths.length} files`}
            </Button>
            <Button
              size="sm"
              icon={<CloudUpload size={13} />}
              busy={busy === "push"}
              disabled={!read.upstream && !read.hasOrigin}
              onClick={() => void run("push", () => checkoutActions.push(cwd), "Pushed the branch.")}
            >
              {read.upstream || read.onOrigin ? "Push" : "Publish branch"}
            </Button>
          </div>
          {!read.upstream && !read.hasOrigin && <p className="faint commit-note">No remote to publish to: add one named origin to publish the branch.</p>}
          <ErrorText>{actionError}</ErrorText>
        </form>
      </div>
      <div className="changes-diff">
        <FileChangeDiff path={file?.path ?? null} change={change} />
      </div>
    </div>
  );
}

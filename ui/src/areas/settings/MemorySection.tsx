import { useCallback, useEffect, useState } from "react";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/Dialog";
import { TextArea } from "../../components/Field";
import { ErrorText, Spinner } from "../../components/Notice";
import { memory, type MemoryEntry, type MemoryImport, type MemoryOverview, type MemoryScope } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { navigate } from "../../app/router";
import { useStore } from "../../app/store";
import { projectsStore } from "../projects/store";
import { teamActions, teamStore } from "../team/store";
import { WorkspacePicker } from "../team/WorkspacePicker";
import { useSubmit } from "../../app/submit";

const kScopeNames: Record<MemoryScope, { title: string; description: string }> = {
  workspace: { title: "Workspace memory", description: "Shared with everyone on the workspace's team." },
  personal: { title: "Personal memory", description: "Yours alone, across this workspace's projects." },
};

const kStateWords: Record<MemoryOverview["state"], string> = {
  connected: "Connected",
  not_connected: "Not connected",
  signed_out: "Signed out",
  unreachable: "Unreachable",
  refused: "Refused",
};

function sizeOf(bytes: number | null): string {
  if (bytes === null) return "";
  if (bytes < 1024) return `${bytes} B`;
  return `${(bytes / 1024).toFixed(bytes < 10240 ? 1 : 0)} KB`;
}

function importWords(row: MemoryImport): string {
  if (row.lastError) return row.lastError;
  const counts = `${row.imported ?? 0} imported, ${row.retained ?? 0} kept on this computer`;
  if (row.complete) return `Done: ${counts}.`;
  if (row.pending || row.imported || row.retained) return `Under way: ${counts}.`;
  return "Not started; the next session of the project starts it.";
}

type Open = { scope: MemoryScope; entry: MemoryEntry; draft: string };

// Settings → Memory: what a workspace's hosted memory holds, in both of its
// scopes, each file opened, edited against the revision it was read at, or
// emptied; the memory's state and the import of the projects' legacy notes.
export function MemorySection() {
  const connections = useStore(teamStore, (s) => s.connections);
  const current = useStore(projectsStore, (s) => s.workspaceId);
  const projects = useStore(projectsStore, (s) => s.projects);
  const [chosen, setChosen] = useState<string | null>(null);
  const [overview, setOverview] = useState<MemoryOverview | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<Open | null>(null);
  const [emptying, setEmptying] = useState<{ scope: MemoryScope; path: string } | null>(null);
  const { busy, error: actionError, setError: setActionError, submit } = useSubmit();
  useEffect(() => {
    void teamActions.loadConnections();
  }, []);
  const rows = connections ?? [];
  const workspaceId = (rows.find((r) => r.workspaceId === (chosen ?? current)) ?? rows[0])?.workspaceId ?? null;

  const reload = useCallback(async () => {
    if (!workspaceId) return;
    setError(null);
    try {
      setOverview(await memory.overview(workspaceId));
    } catch (reason) {
      setError(errorSentence(reason));
    }
  }, [workspaceId]);
  useEffect(() => {
    setOverview(null);
    setOpen(null);
    setActionError(null);
    void reload();
  }, [reload, setActionError]);

  const openFile = (scope: MemoryScope, path: string) =>
    submit(async () => {
      const entry = await memory.read(workspaceId!, scope, path);
      setOpen({ scope, entry, draft: entry.content });
    });
  const save = (scope: MemoryScope, path: string, content: string, revision: string | null) =>
    submit(async () => {
      await memory.write(workspaceId!, scope, path, content, revision);
      setOpen(null);
      await reload();
    });

  if (connections === null) return <Spinner label="Reading the workspaces…" />;
  const projectName = (path: string) => projects.find((p) => p.path === path)?.name ?? path;
  return (
    <div className="memory-section">
      <div className="team-bar">
        <WorkspacePicker rows={rows} value={workspaceId ?? ""} onChange={setChosen} />
        <span className="team-bar-gap" />
        <Button size="sm" variant="ghost" disabled={!overview} onClick={() => void reload()}>
          Refresh
        </Button>
      </div>
      {!overview ? (
        error ? <ErrorText>{error}</ErrorText> : <Spinner label="Reading the workspace's memory…" />
      ) : (
        <>
          <p className="memory-state" role="status" aria-label="Memory state">
            <span className={`memory-state-badge memory-state-${overview.state}`}>{kStateWords[overview.state]}</span>
            {overview.message && <span>{overview.message}</span>}
            {(overview.state === "signed_out" || overview.state === "not_connected") && (
              <Button size="sm" variant="ghost" onClick={() => navigate.settings("team")}>
                Team settings
              </Button>
            )}
          </p>
          {overview.scopes.map((scope) => (
            <section key={scope.scope} className="memory-scope" aria-label={kScopeNames[scope.scope].title}>
              <h3 className="memory-scope-title">
                {kScopeNames[scope.scope].title}
                {scope.revision && <span className="faint mono"> · revision {scope.revision}</span>}
              </h3>
              <p className="faint memory-scope-description">{kScopeNames[scope.scope].description}</p>
              {scope.error && <ErrorText>{scope.error}</ErrorText>}
              {!scope.error && scope.files.length === 0 && <p className="faint">Nothing remembered yet.</p>}
              <ul className="mcp-list" aria-label={`${kScopeNames[scope.scope].title} files`}>
                {scope.files.map((file) => {
                  const editing = open?.scope === scope.scope && open.entry.path === file.path;
                  return (
                    <li key={file.path} className="memory-file">
                      <div className="mcp-row">
                        <span className="mono memory-path">{file.path}</span>
                        <span className="faint memory-size">{sizeOf(file.bytes)}</span>
                        <Button size="sm" variant="ghost" disabled={busy || editing} aria-label={`Edit ${file.path}`} onClick={() => void openFile(scope.scope, file.path)}>
                          Edit
                        </Button>
                        <Button size="sm" variant="ghost" disabled={busy} aria-label={`Empty ${file.path}`} onClick={() => setEmptying({ scope: scope.scope, path: file.path })}>
                          Empty
                        </Button>
                      </div>
                      {editing && open && (
                        <form
                          className="mcp-form memory-editor"
                          aria-label={`Edit ${file.path}`}
                          onSubmit={(event) => {
                            event.preventDefault();
                            void save(open.scope, open.entry.path, open.draft, open.entry.revision);
                          }}
                          onKeyDown={(event) => {
                            if (event.key === "Escape") setOpen(null);
                          }}
                        >
                          <TextArea
                            aria-label={`Content of ${file.path}`}
                            className="mono"
                            rows={Math.min(18, Math.max(6, open.draft.split("\n").length + 1))}
                            value={open.draft}
                            onChange={(e) => setOpen({ ...open, draft: e.target.value })}
                            autoFocus
                          />
                          <div className="mcp-form-actions">
                            <Button type="submit" size="sm" busy={busy} disabled={open.draft === open.entry.content}>
                              Save
                            </Button>
                            <Button size="sm" variant="ghost" onClick={() => setOpen(null)}>
                              Cancel
                            </Button>
                            <span className="faint memory-revision">Read at revision {open.entry.revision ?? "none"}</span>
                          </div>
                          {actionError && <ErrorText>{actionError}</ErrorText>}
                        </form>
                      )}
                    </li>
                  );
                })}
              </ul>
            </section>
          ))}
          {overview.imports.length > 0 && (
            <section className="memory-scope" aria-label="Legacy notes">
              <h3 className="memory-scope-title">Legacy notes</h3>
              <p className="faint memory-scope-description">Notes kept on this computer before memory was hosted, copied into personal memory. The local copies stay.</p>
              <ul className="mcp-list" aria-label="Legacy note imports">
                {overview.imports.map((row) => (
                  <li key={row.projectPath} className="mcp-row">
                    <span className="memory-path">{projectName(row.projectPath)}</span>
                    <span className={row.lastError ? "mcp-refused" : "faint"}>{importWords(row)}</span>
                  </li>
                ))}
              </ul>
            </section>
          )}
          {(error || (!open && actionError)) && <ErrorText>{error ?? actionError}</ErrorText>}
        </>
      )}
      {emptying && (
        <ConfirmDialog
          title={`Empty ${emptying.path}`}
          message="zuf has no way to delete a memory file; emptying it is the nearest. Its earlier revisions stay in the repository's history."
          confirm="Empty"
          onConfirm={async () => {
            const scope = overview?.scopes.find((s) => s.scope === emptying.scope);
            await memory.write(workspaceId!, emptying.scope, emptying.path, "", scope?.revision ?? null);
            await reload();
          }}
          onClose={() => setEmptying(null)}
        />
      )}
    </div>
  );
}

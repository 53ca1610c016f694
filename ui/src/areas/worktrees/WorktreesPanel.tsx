import { useEffect, useState } from "react";
import { FolderTree, Trash2 } from "lucide-react";
import { Button, IconButton } from "../../components/Button";
import { ConfirmDialog } from "../../components/Dialog";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { useStore } from "../../app/store";
import { sizeText, worktreeActions, worktreesStore, type ManagedWorktree } from "./store";
import "../../components/table.css";
import "./worktrees.css";

// The session worktrees on disk, oldest first, with their project, session
// and size; one goes to the Trash, or the limits are applied now.
export function WorktreesPanel() {
  const list = useStore(worktreesStore, (s) => s.list);
  const error = useStore(worktreesStore, (s) => s.error);
  const sweeping = useStore(worktreesStore, (s) => s.sweeping);
  const [removing, setRemoving] = useState<ManagedWorktree | null>(null);
  useEffect(() => {
    void worktreeActions.load();
  }, []);
  const total = (list ?? []).reduce((sum, w) => sum + w.sizeBytes, 0);
  return (
    <div className="worktrees-panel">
      <div className="panel-actions top">
        {list && list.length > 0 && (
          <span className="faint worktrees-total">
            {list.length} {list.length === 1 ? "worktree" : "worktrees"}, {sizeText(total)}
          </span>
        )}
        <Button size="sm" busy={sweeping} onClick={() => void worktreeActions.sweep()} title="Apply the limits above now">
          Clean up now
        </Button>
      </div>
      <ErrorText>{error}</ErrorText>
      {list === null && !error ? (
        <Spinner label="Measuring the worktrees…" />
      ) : list && list.length === 0 ? (
        <EmptyState icon={<FolderTree size={24} />} title="No session worktrees on disk." />
      ) : list ? (
        <table className="data-table" aria-label="Session worktrees">
          <thead>
            <tr>
              <th>Worktree</th>
              <th>Project</th>
              <th>Session</th>
              <th>Size</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {list.map((worktree) => (
              <tr key={worktree.path}>
                <td className="mono cell-wrap" title={worktree.path}>
                  {worktree.name}
                </td>
                <td>{worktree.project}</td>
                <td className="cell-wrap">{worktree.sessionTitle ?? <span className="faint">no session</span>}</td>
                <td className="mono">{sizeText(worktree.sizeBytes)}</td>
                <td className="cell-actions">
                  <IconButton label={`Move ${worktree.name} to the Trash`} icon={<Trash2 size={14} />} onClick={() => setRemoving(worktree)} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {removing && (
        <ConfirmDialog
          title={`Move ${removing.name} to the Trash?`}
          message={
            <p>
              The worktree of {removing.sessionTitle ? `“${removing.sessionTitle}”` : "no session"} in {removing.project} goes to the Trash with its files ({sizeText(removing.sizeBytes)}); its branch stays in the repository.
            </p>
          }
          confirm="Move to Trash"
          onConfirm={() => worktreeActions.remove(removing)}
          onClose={() => setRemoving(null)}
        />
      )}
    </div>
  );
}

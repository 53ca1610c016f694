import type { FileChange } from "../client/commands";
import { DiffView } from "./DiffView";
import { EmptyState, Spinner } from "./Notice";

// The diff of one changed file once it is read: a spinner while it is
// read, a sentence for a binary or an over-large file.
export function FileChangeDiff({ path, change }: { path: string | null; change: FileChange | null }) {
  if (!path) return null;
  if (!change) return <div className="view-loading"><Spinner /></div>;
  if (change.unreadable) {
    return <EmptyState title={change.unreadable === "binary" ? "This is a binary file." : "This file is too large to show."} />;
  }
  return <DiffView oldText={change.oldText} newText={change.newText} label={`Changes in ${path}`} />;
}

// A changed file's added and removed line counts.
export function LineCounts({ added, removed }: { added: number; removed: number }) {
  return (
    <span className="file-counts mono">
      <span className="count-added">+{added}</span>
      <span className="count-removed">−{removed}</span>
    </span>
  );
}

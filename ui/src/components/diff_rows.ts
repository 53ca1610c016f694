// Turns a file's old and new text into the rows the diff view draws: hunk
// headers and lines with their old and new numbers.
import { structuredPatch } from "diff";

export type DiffRow =
  | { kind: "hunk"; text: string }
  | { kind: "context" | "added" | "removed"; text: string; oldLine: number | null; newLine: number | null };

export interface DiffModel {
  rows: DiffRow[];
  added: number;
  removed: number;
  // Set when the comparison gave up (too many differences to finish in time).
  tooLarge: boolean;
}

// Lines of context around each change, as git shows them.
const kContext = 3;
// Past this the line diff stops and the view says so instead of freezing.
const kTimeoutMs = 1500;

export function diffRows(oldText: string | null, newText: string | null): DiffModel {
  const patch = structuredPatch("a", "b", oldText ?? "", newText ?? "", "", "", {
    context: kContext,
    timeout: kTimeoutMs,
  });
  if (!patch) return { rows: [], added: 0, removed: 0, tooLarge: true };
  const rows: DiffRow[] = [];
  let added = 0;
  let removed = 0;
  for (const hunk of patch.hunks) {
    rows.push({
      kind: "hunk",
      text: `@@ -${hunk.oldStart},${hunk.oldLines} +${hunk.newStart},${hunk.newLines} @@`,
    });
    let oldLine = hunk.oldStart;
    let newLine = hunk.newStart;
    for (const line of hunk.lines) {
      const mark = line[0];
      const text = line.slice(1);
      if (mark === "+") {
        rows.push({ kind: "added", text, oldLine: null, newLine: newLine++ });
        added++;
      } else if (mark === "-") {
        rows.push({ kind: "removed", text, oldLine: oldLine++, newLine: null });
        removed++;
      } else if (mark === " ") {
        rows.push({ kind: "context", text, oldLine: oldLine++, newLine: newLine++ });
      }
      // "\ No newline at end of file" carries no line of its own.
    }
  }
  return { rows, added, removed, tooLarge: false };
}

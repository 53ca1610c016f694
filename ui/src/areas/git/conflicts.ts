// Git's conflict markers in a file's text, and choosing a side for one block.
// One conflict block of a result with markers: the lines of each side.
export interface ConflictBlock {
  start: number;
  end: number;
  ours: string[];
  base: string[] | null;
  theirs: string[];
}

// The length of git's markers unless the file's "conflict-marker-size"
// attribute gives another.
export const kDefaultMarkerSize = 7;

type MarkerCharacter = "<" | "|" | "=" | ">";

// Git's rule: exactly `size` of the character, then a space, a tab, a
// carriage return or the line's end; a longer run (a title's underline) is
// text.
function isMarker(line: string, character: MarkerCharacter, size: number): boolean {
  if (size <= 0 || line.length < size) return false;
  for (let i = 0; i < size; i++) if (line[i] !== character) return false;
  const next = line[size];
  return next === undefined || next === " " || next === "\t" || next === "\r";
}

function markerKind(line: string, size: number): MarkerCharacter | null {
  const first = line[0];
  return (first === "<" || first === "|" || first === "=" || first === ">") && isMarker(line, first, size) ? first : null;
}

const opensOrCloses = (kind: MarkerCharacter | null) => kind === "<" || kind === ">";

// Whether the text keeps git's markers, as the core judges a result before
// it is saved: a "<" or ">" marker line anywhere. A run of "=" or "|" is a
// marker only inside a region that a "<" line opens (which counts already),
// so outside one it is text, such as a heading's underline.
export function hasConflictMarkers(text: string, size = kDefaultMarkerSize): boolean {
  return text.split("\n").some((line) => isMarker(line, "<", size) || isMarker(line, ">", size));
}

// Past this many added or removed lines two texts are not lined up; the core
// draws the line at the same count.
const kEditLimit = 2048;

// For each line of `a`, the line of `b` it stays as in a shortest edit from
// `a` to `b` (Myers's), or -1; null when that edit is longer than the limit.
export function keptLines(a: readonly string[], b: readonly string[]): number[] | null {
  const kept = new Array<number>(a.length).fill(-1);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) kept[head] = head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) {
    kept[a.length - 1 - tail] = b.length - 1 - tail;
    tail++;
  }
  const n = a.length - head - tail;
  const m = b.length - head - tail;
  // rows[d][k + d]: the furthest x on diagonal k = x - y after d edits, or -1.
  const rows: Int32Array[] = [];
  const reach = (d: number, k: number) => (d < 0 || k < -d || k > d ? -1 : rows[d][k + d]);
  // Where step d on diagonal k starts its run of kept lines, and whether it
  // came down from k + 1 (else right from k - 1); -1 for neither.
  const start = (d: number, k: number): [number, boolean] => {
    const above = reach(d - 1, k + 1);
    const left = reach(d - 1, k - 1);
    const down = above >= 0 && above - k <= m ? above : -1;
    const right = left >= 0 && left + 1 <= n ? left + 1 : -1;
    return [Math.max(down, right), down >= right];
  };
  let edits = -1;
  for (let d = 0; d <= Math.min(n + m, kEditLimit) && edits < 0; d++) {
    const row = new Int32Array(2 * d + 1).fill(-1);
    rows.push(row);
    for (let k = -d; k <= d; k += 2) {
      if (k < -m || k > n) continue;
      let x = d === 0 ? 0 : start(d, k)[0];
      if (x < 0) continue;
      let y = x - k;
      while (x < n && y < m && a[head + x] === b[head + y]) {
        x++;
        y++;
      }
      row[k + d] = x;
      if (x === n && y === m) edits = d;
    }
  }
  if (edits < 0) return null;
  let x = n;
  let y = m;
  for (let d = edits; d >= 0; d--) {
    const k = x - y;
    const [first, down] = d === 0 ? [0, true] : start(d, k);
    while (x > first) {
      x--;
      y--;
      kept[head + x] = head + y;
    }
    if (d === 0) break;
    x = down ? first : first - 1;
    y = down ? x - k - 1 : x - k + 1;
  }
  return kept;
}

// Which lines of a draft are git's markers, given the lines of the result it
// started from that git wrote as markers (the core's "markerLines"): those
// lines where the draft keeps them, and any "<" or ">" marker line the draft
// adds. A marker-looking line of the sides' own text stays text. `left` is
// whether the draft may not be saved yet, as the core judges it: a "<" or
// ">" line among them. Without
// the core's lines, every marker-looking line is taken for a marker.
export function draftMarkers(
  result: string,
  markerLines: readonly number[] | null | undefined,
  draft: string,
  size = kDefaultMarkerSize,
): { marks: boolean[]; left: boolean } {
  const after = draft.split("\n");
  const kinds = after.map((line) => markerKind(line, size));
  if (!markerLines) {
    const marks = kinds.map((kind) => kind !== null);
    return { marks, left: kinds.some(opensOrCloses) };
  }
  const before = result.split("\n");
  const fromGit = new Set(markerLines);
  // Null when the two are too far apart to line up: then nothing is kept.
  const kept = keptLines(before, after);
  const marks = new Array<boolean>(after.length).fill(false);
  const stays = new Array<boolean>(after.length).fill(false);
  let left = false;
  kept?.forEach((j, i) => {
    if (j < 0) return;
    stays[j] = true;
    if (!fromGit.has(i)) return;
    marks[j] = true;
    // A "=" or "|" line outside a block is text, as everywhere.
    if (opensOrCloses(kinds[j])) left = true;
  });
  // A marker-looking line of the file's own text may move: each one the
  // draft does not keep in place may come back once elsewhere.
  const own = new Map<string, number>();
  before.forEach((line, i) => {
    if (!fromGit.has(i) && (!kept || kept[i] < 0) && markerKind(line, size)) own.set(line, (own.get(line) ?? 0) + 1);
  });
  after.forEach((line, j) => {
    const kind = kinds[j];
    if (stays[j] || !kind) return;
    const count = own.get(line) ?? 0;
    if (count > 0) own.set(line, count - 1);
    else if (opensOrCloses(kind)) marks[j] = left = true;
    // Where nothing lines up, git's "=" and "|" lines are told only so.
    else if (!kept) marks[j] = true;
  });
  return { marks, left };
}

// The marks of a result whose marker lines the core named.
export function resultMarkers(result: string, markerLines: readonly number[] | null | undefined): boolean[] | undefined {
  if (!markerLines) return undefined;
  const marks = new Array<boolean>(result.split("\n").length).fill(false);
  for (const line of markerLines) if (line < marks.length) marks[line] = true;
  return marks;
}

// The line where each side's text reaches the first block: where that
// side's lines of the block begin in it (the place nearest the block's own
// line, when they occur more than once), else (a side the block leaves out,
// or lines not found) the first line where it parts from the other sides.
export function firstConflictLines(
  sides: { ours: string | null; base: string | null; theirs: string | null },
  result: string,
  size = kDefaultMarkerSize,
  markerLines?: readonly number[] | null,
): { ours: number; base: number; theirs: number } {
  const block = conflictBlocks(result, size, resultMarkers(result, markerLines))[0];
  const lines = (text: string | null) => (text === null ? [] : text.split("\n"));
  const find = (haystack: string[], needle: string[] | null, near: number): number => {
    if (!needle || needle.length === 0) return -1;
    let best = -1;
    for (let i = 0; i + needle.length <= haystack.length; i++) {
      let j = 0;
      while (j < needle.length && haystack[i + j] === needle[j]) j++;
      if (j === needle.length && (best < 0 || Math.abs(i - near) < Math.abs(best - near))) best = i;
    }
    return best;
  };
  const parting = (text: string[], others: string[][]): number => {
    let i = 0;
    while (i < text.length && others.every((other) => other[i] === text[i])) i++;
    return i;
  };
  const ours = lines(sides.ours);
  const base = lines(sides.base);
  const theirs = lines(sides.theirs);
  const at = (text: string[], needle: string[] | null, others: string[][]) => {
    if (!block) return 0;
    const found = find(text, needle, block.start);
    return found >= 0 ? found : parting(text, others);
  };
  return {
    ours: at(ours, block?.ours ?? null, [theirs]),
    base: at(base, block?.base ?? null, [ours, theirs]),
    theirs: at(theirs, block?.theirs ?? null, [ours]),
  };
}

// The conflict blocks of a text, by git's markers ("<<<<<<<", the optional
// "|||||||" base, "=======", ">>>>>>>" at the file's marker size); with
// `marks`, only the lines it marks are markers (see draftMarkers). An
// unterminated block is left out.
export function conflictBlocks(text: string, size = kDefaultMarkerSize, marks?: readonly boolean[]): ConflictBlock[] {
  const lines = text.split("\n");
  const blocks: ConflictBlock[] = [];
  const marker = (at: number, character: MarkerCharacter) => (marks ? marks[at] === true : true) && isMarker(lines[at], character, size);
  let i = 0;
  while (i < lines.length) {
    if (!marker(i, "<")) {
      i++;
      continue;
    }
    const start = i;
    const ours: string[] = [];
    let base: string[] | null = null;
    const theirs: string[] = [];
    let part: "ours" | "base" | "theirs" = "ours";
    let end = -1;
    for (i = i + 1; i < lines.length; i++) {
      const line = lines[i];
      if (part !== "theirs" && marker(i, "|")) {
        part = "base";
        base = [];
      } else if (part !== "theirs" && marker(i, "=")) part = "theirs";
      else if (part === "theirs" && marker(i, ">")) {
        end = i;
        break;
      } else if (part === "ours") ours.push(line);
      else if (part === "base") base!.push(line);
      else theirs.push(line);
    }
    if (end < 0) break;
    blocks.push({ start, end, ours, base, theirs });
    i = end + 1;
  }
  return blocks;
}

// What choosing a side needs beyond the text: which of its lines are git's
// markers (see draftMarkers), and the stages' texts, whose missing final
// newline a block at the file's end keeps.
export interface ChoiceContext {
  marks?: readonly boolean[];
  ours?: string | null;
  base?: string | null;
  theirs?: string | null;
}

// The text with block `index` replaced by the chosen side(s). A block that
// ends the file ends it as the last chosen side does, without a final
// newline where that side has none (as git's "-X theirs" and union merge
// do).
export function chooseSide(
  text: string,
  index: number,
  side: "ours" | "theirs" | "both" | "base",
  size = kDefaultMarkerSize,
  context: ChoiceContext = {},
): string {
  const block = conflictBlocks(text, size, context.marks)[index];
  if (!block) return text;
  const lines = text.split("\n");
  const chosen =
    side === "ours" ? block.ours : side === "theirs" ? block.theirs : side === "base" ? (block.base ?? []) : [...block.ours, ...block.theirs];
  const last = side === "both" ? (block.theirs.length > 0 ? "theirs" : "ours") : side;
  const endsFile = block.end === lines.length - 2 && lines[lines.length - 1] === "";
  const stage = context[last];
  lines.splice(block.start, block.end - block.start + 1, ...chosen);
  if (endsFile && chosen.length > 0 && typeof stage === "string" && !stage.endsWith("\n")) lines.pop();
  return lines.join("\n");
}

// What the prepared message names as merged in, as git names it: a branch,
// a remote-tracking branch or a tag; null for anything else (a commit id,
// several heads, no message).
export function mergedName(prepared: string): string | null {
  return /^Merge (?:remote-tracking branch|branch|tag) '([^']+)'/.exec(prepared)?.[1] ?? null;
}

// The message git prepared for the merge commit, as it would commit it
// from its editor: without its comment lines ("# Conflicts:" and the files
// under it) and the blank lines they leave at the end.
export function mergeMessage(prepared: string): string {
  return prepared
    .split("\n")
    .filter((line) => !line.startsWith("#"))
    .join("\n")
    .replace(/\s+$/, "")
    .replace(/^\s+/, "");
}

// Git's conflict regions in a file's text, kept as the pieces of the user's
// draft, and choosing a side for one region.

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

// Whether the text holds a "<" or ">" marker line anywhere, as the core's
// plain marker test reads it: a run of "=" or "|" alone is text, such as a
// heading's underline.
export function hasConflictMarkers(text: string, size = kDefaultMarkerSize): boolean {
  return text.split("\n").some((line) => isMarker(line, "<", size) || isMarker(line, ">", size));
}

// Past this many added or removed lines two texts are not lined up.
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

// Which lines of a result are git's markers: those the core names
// ("markerLines", from git's own merge made again), else every line that
// looks like one.
export function gitMarks(result: string, markerLines: readonly number[] | null | undefined, size = kDefaultMarkerSize): boolean[] {
  const lines = result.split("\n");
  if (!markerLines) return lines.map((line) => markerKind(line, size) !== null);
  const marks = new Array<boolean>(lines.length).fill(false);
  for (const line of markerLines) if (line >= 0 && line < marks.length) marks[line] = true;
  return marks;
}

// Whether a draft of `result` keeps a marker git wrote or adds one, as the
// core judges it: it may hold each marker-looking line no more often than
// the file's own text does once git's markers are taken out (a carriage
// return before the line's end aside).
export function markersLeft(result: string, markerLines: readonly number[] | null | undefined, draft: string, size = kDefaultMarkerSize): boolean {
  const key = (line: string) => (line.endsWith("\r") ? line.slice(0, -1) : line);
  const marks = gitMarks(result, markerLines, size);
  const own = new Map<string, number>();
  result.split("\n").forEach((line, i) => {
    if (!marks[i] && markerKind(line, size)) own.set(key(line), (own.get(key(line)) ?? 0) + 1);
  });
  for (const line of draft.split("\n")) {
    if (!markerKind(line, size)) continue;
    const count = own.get(key(line)) ?? 0;
    if (count === 0) return true;
    own.set(key(line), count - 1);
  }
  return false;
}

// One of git's conflict regions as git wrote it: each side's lines, every
// one with its "\n" (git ends a side's last line for the region), and
// whether the region ended the file.
export interface Region {
  ours: string;
  base: string | null;
  theirs: string;
  atEnd: boolean;
}

// The draft as pieces: text, or a region still as git wrote it ("text" is
// then its lines, markers included). The draft is their texts in order.
export interface DraftPiece {
  text: string;
  region?: Region;
}

const joinLines = (lines: readonly string[]) => lines.map((line) => `${line}\n`).join("");

// Drops empty pieces and joins neighbouring text.
function tidy(pieces: readonly DraftPiece[]): DraftPiece[] {
  const out: DraftPiece[] = [];
  for (const piece of pieces) {
    if (piece.text === "") continue;
    const last = out[out.length - 1];
    if (!piece.region && last && !last.region) out[out.length - 1] = { text: last.text + piece.text };
    else out.push(piece);
  }
  return out;
}

// The regions of a result, by git's marker lines (see gitMarks): "<", an
// optional "|", "=" and ">" in that order, with no other marker between.
// Anything else (an unterminated region, a marker out of order) stays text.
export function draftPieces(result: string, markerLines?: readonly number[] | null, size = kDefaultMarkerSize): DraftPiece[] {
  const lines = result.split("\n");
  const marks = gitMarks(result, markerLines, size);
  const kind = (i: number) => (marks[i] ? markerKind(lines[i], size) : null);
  const pieces: DraftPiece[] = [];
  let text = 0;
  let i = 0;
  while (i < lines.length) {
    if (kind(i) !== "<") {
      i++;
      continue;
    }
    const next = (from: number) => {
      let j = from;
      while (j < lines.length && !kind(j)) j++;
      return j;
    };
    let at = next(i + 1);
    const bar = kind(at) === "|" ? at : -1;
    if (bar >= 0) at = next(at + 1);
    const equals = kind(at) === "=" ? at : -1;
    const end = equals >= 0 ? next(equals + 1) : -1;
    // A region ends at its ">" line and the line break git writes after it.
    if (end < 0 || kind(end) !== ">" || end >= lines.length - 1) {
      i++;
      continue;
    }
    pieces.push({ text: joinLines(lines.slice(text, i)) });
    pieces.push({
      text: joinLines(lines.slice(i, end + 1)),
      region: {
        ours: joinLines(lines.slice(i + 1, bar >= 0 ? bar : equals)),
        base: bar >= 0 ? joinLines(lines.slice(bar + 1, equals)) : null,
        theirs: joinLines(lines.slice(equals + 1, end)),
        atEnd: end === lines.length - 2 && lines[lines.length - 1] === "",
      },
    });
    text = i = end + 1;
  }
  pieces.push({ text: lines.slice(text).join("\n") });
  return tidy(pieces);
}

export const draftText = (pieces: readonly DraftPiece[]) => pieces.map((piece) => piece.text).join("");

export const draftRegions = (pieces: readonly DraftPiece[]) => pieces.flatMap((piece) => (piece.region ? [piece.region] : []));

// Region `index` replaced by the chosen side(s), as git's "-X ours", "-X
// theirs" and union merge write it. A region that still ends the file ends
// it as that side does: git ended a side's last line for the region, and
// takes that line break away again where the side has none, except after
// ours in a union whose theirs is empty.
export function chooseSide(
  pieces: readonly DraftPiece[],
  index: number,
  side: "ours" | "theirs" | "both",
  stages: { ours?: string | null; theirs?: string | null } = {},
): DraftPiece[] {
  const at = pieces.map((piece, i) => (piece.region ? i : -1)).filter((i) => i >= 0)[index];
  const region = at === undefined ? undefined : pieces[at].region;
  if (!region) return [...pieces];
  const endsDraft = region.atEnd && pieces.slice(at + 1).every((piece) => piece.text === "");
  const ended = (chunk: string, stage: string | null | undefined) => {
    if (!endsDraft || chunk === "" || typeof stage !== "string" || stage.endsWith("\n")) return chunk;
    const last = stage.slice(stage.lastIndexOf("\n") + 1);
    const body = chunk.slice(0, -1);
    const line = body.slice(body.lastIndexOf("\n") + 1);
    if (line !== last && line !== `${last}\r`) return chunk;
    return body.slice(0, body.length - line.length) + last;
  };
  const text =
    side === "ours"
      ? ended(region.ours, stages.ours)
      : side === "theirs"
        ? ended(region.theirs, stages.theirs)
        : region.theirs === ""
          ? region.ours
          : region.ours + ended(region.theirs, stages.theirs);
  return tidy([...pieces.slice(0, at), { text }, ...pieces.slice(at + 1)]);
}

// The pieces after the draft was edited into `next`: the change is the
// span between the longest common head and tail of the two texts; a region
// it touches becomes text, the others stay regions.
export function editPieces(pieces: readonly DraftPiece[], next: string): DraftPiece[] {
  const old = draftText(pieces);
  let head = 0;
  while (head < old.length && head < next.length && old[head] === next[head]) head++;
  let tail = 0;
  while (tail < old.length - head && tail < next.length - head && old[old.length - 1 - tail] === next[next.length - 1 - tail]) tail++;
  // The span [head, old.length - tail) of the old text, widened to the
  // pieces it touches, is what changed.
  const before: DraftPiece[] = [];
  const after: DraftPiece[] = [];
  let from = head;
  let to = old.length - tail;
  let offset = 0;
  for (const piece of pieces) {
    const start = offset;
    const end = (offset += piece.text.length);
    if (end <= head) before.push(piece);
    else if (start >= old.length - tail) after.push(piece);
    else {
      from = Math.min(from, start);
      to = Math.max(to, end);
    }
  }
  return tidy([...before, { text: next.slice(from, next.length - (old.length - to)) }, ...after]);
}

// The line where each side's text reaches the first region: where that
// side's lines of the region begin in it (the place nearest the region's
// own line, when they occur more than once), else (a side the region
// leaves out, or lines not found) the line after the last one it shares
// with the result above the region.
export function firstConflictLines(
  sides: { ours: string | null; base: string | null; theirs: string | null },
  result: string,
  size = kDefaultMarkerSize,
  markerLines?: readonly number[] | null,
): { ours: number; base: number; theirs: number } {
  let start = 0;
  let region: Region | undefined;
  for (const piece of draftPieces(result, markerLines, size)) {
    if ((region = piece.region)) break;
    start += piece.text.split("\n").length - 1;
  }
  const resultLines = result.split("\n");
  const find = (haystack: string[], needle: string[], near: number): number => {
    if (needle.length === 0) return -1;
    let best = -1;
    for (let i = 0; i + needle.length <= haystack.length; i++) {
      let j = 0;
      while (j < needle.length && haystack[i + j] === needle[j]) j++;
      if (j === needle.length && (best < 0 || Math.abs(i - near) < Math.abs(best - near))) best = i;
    }
    return best;
  };
  const at = (text: string | null, chunk: string | null): number => {
    if (!region || text === null) return 0;
    const lines = text.split("\n");
    const found = chunk === null ? -1 : find(lines, chunk.split("\n").slice(0, -1), start);
    if (found >= 0) return found;
    const kept = keptLines(lines, resultLines);
    if (!kept) {
      let i = 0;
      while (i < lines.length && i < start && lines[i] === resultLines[i]) i++;
      return i;
    }
    let line = 0;
    kept.forEach((j, i) => {
      if (j >= 0 && j < start) line = i + 1;
    });
    return line;
  };
  return { ours: at(sides.ours, region?.ours ?? null), base: at(sides.base, region?.base ?? null), theirs: at(sides.theirs, region?.theirs ?? null) };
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

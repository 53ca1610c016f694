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

// Whether the text keeps git's markers, as the core judges a result before
// it is saved: a "<" or ">" marker line anywhere. A run of "=" or "|" is a
// marker only inside a region that a "<" line opens (which counts already),
// so outside one it is text, such as a heading's underline.
export function hasConflictMarkers(text: string, size = kDefaultMarkerSize): boolean {
  return text.split("\n").some((line) => isMarker(line, "<", size) || isMarker(line, ">", size));
}

// The line where each side's text reaches the first block: where that
// side's lines of the block begin in it (the place nearest the block's own
// line, when they occur more than once), else (a side the block leaves out,
// or lines not found) the first line where it parts from the other sides.
export function firstConflictLines(
  sides: { ours: string | null; base: string | null; theirs: string | null },
  result: string,
  size = kDefaultMarkerSize,
): { ours: number; base: number; theirs: number } {
  const block = conflictBlocks(result, size)[0];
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
// "|||||||" base, "=======", ">>>>>>>" at the file's marker size). An
// unterminated block is left out.
export function conflictBlocks(text: string, size = kDefaultMarkerSize): ConflictBlock[] {
  const lines = text.split("\n");
  const blocks: ConflictBlock[] = [];
  let i = 0;
  while (i < lines.length) {
    if (!isMarker(lines[i], "<", size)) {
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
      if (part !== "theirs" && isMarker(line, "|", size)) {
        part = "base";
        base = [];
      } else if (part !== "theirs" && isMarker(line, "=", size)) part = "theirs";
      else if (part === "theirs" && isMarker(line, ">", size)) {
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

// The text with block `index` replaced by the chosen side(s).
export function chooseSide(text: string, index: number, side: "ours" | "theirs" | "both" | "base", size = kDefaultMarkerSize): string {
  const block = conflictBlocks(text, size)[index];
  if (!block) return text;
  const lines = text.split("\n");
  const chosen =
    side === "ours" ? block.ours : side === "theirs" ? block.theirs : side === "base" ? (block.base ?? []) : [...block.ours, ...block.theirs];
  lines.splice(block.start, block.end - block.start + 1, ...chosen);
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

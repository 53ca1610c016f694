// A growing text cut into blocks at blank lines outside code fences, so that
// while it streams only its last block is rendered again.
export function streamingBlocks(text: string): string[] {
  const blocks: string[] = [];
  let start = 0;
  let fenced = false;
  let lineStart = 0;
  for (let i = 0; i <= text.length; i++) {
    if (i < text.length && text[i] !== "\n") continue;
    const line = text.slice(lineStart, i);
    if (/^\s*(```|~~~)/.test(line)) fenced = !fenced;
    else if (!fenced && line.trim() === "") {
      // Blank lines close the block before them; a run of them opens none.
      if (text.slice(start, lineStart).trim() !== "") blocks.push(text.slice(start, lineStart));
      start = i + 1;
    }
    lineStart = i + 1;
  }
  if (start < text.length) blocks.push(text.slice(start));
  return blocks;
}

// Scores how well `query` matches `text` as an ordered subsequence: 0 for no
// match; more for matches at word starts and in runs.
export function fuzzyScore(query: string, text: string): number {
  const q = query.trim().toLowerCase();
  if (!q) return 1;
  const t = text.toLowerCase();
  const direct = t.indexOf(q);
  if (direct >= 0) return 1000 - direct + (direct === 0 || /[\s/_\-.]/.test(t[direct - 1]) ? 200 : 0);
  let score = 0;
  let at = 0;
  let run = 0;
  for (const ch of q) {
    if (ch === " ") continue;
    const found = t.indexOf(ch, at);
    if (found < 0) return 0;
    run = found === at ? run + 1 : 0;
    score += 1 + run * 2 + (found === 0 || /[\s/_\-.]/.test(t[found - 1]) ? 5 : 0);
    at = found + 1;
  }
  return score;
}

// The positions in `text` of the letters `query` matches, for marking them:
// a run where the query appears whole, else its letters in order, each at
// its first place after the last. Empty when it does not match.
export function fuzzyPositions(query: string, text: string): number[] {
  const q = query.trim().toLowerCase().replace(/\s+/g, "");
  if (!q) return [];
  const t = text.toLowerCase();
  const direct = t.lastIndexOf(q);
  if (direct >= 0) return Array.from(q, (_, i) => direct + i);
  const positions: number[] = [];
  let at = 0;
  for (const ch of q) {
    const found = t.indexOf(ch, at);
    if (found < 0) return [];
    positions.push(found);
    at = found + 1;
  }
  return positions;
}

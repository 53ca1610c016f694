// The merge tool against git's own results. Random three-way merges of the
// kind that trips a merge tool (sides that hold lines of git's marker form,
// braces and blank lines; merge, diff3 and zdiff3 styles; CR LF; sides
// without a final newline) are merged by git, and the tool is held to two
// oracles: its regions to git's merge made again with markers 40 long, its
// "Use ours", "Use theirs" and "Use both" to `git merge -X ours`, `-X
// theirs` and the union driver. The page's half is its own TypeScript; the
// core's marker lines and its judgement of a result come through
// merge_probe, the core's own code.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { promisify } from "node:util";

const run = promisify(execFile);
const ui = path.join(import.meta.dirname, "..", "..", "ui");
const probe = process.env.QV_MERGE_PROBE;
const fixtures = JSON.parse(readFileSync(path.join(import.meta.dirname, "..", "git", "merge", "merge_fixtures.json"), "utf8"));
let c;
let out;

before(async () => {
  out = mkdtempSync(path.join(os.tmpdir(), "quorvel-merge-fuzz-"));
  execFileSync(
    path.join(ui, "node_modules", ".bin", "tsc"),
    ["--outDir", path.join(out, "js"), "--rootDir", path.join(ui, "src"), "--module", "es2022", "--target", "es2022", "--moduleResolution", "bundler", "--skipLibCheck", path.join(ui, "src/areas/git/conflicts.ts")],
    { cwd: ui, stdio: "inherit" },
  );
  writeFileSync(path.join(out, "js", "package.json"), '{"type":"module"}');
  c = await import(pathToFileURL(path.join(out, "js", "areas", "git", "conflicts.js")).href);
});
after(() => rmSync(out, { recursive: true, force: true }));

const gitEnv = { ...process.env, GIT_CONFIG_NOSYSTEM: "1", GIT_CONFIG_GLOBAL: "/dev/null", LC_ALL: "C" };
for (const name of Object.keys(gitEnv)) if (name.startsWith("GIT_") && !["GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_GLOBAL"].includes(name)) delete gitEnv[name];
const git = async (cwd, ...args) => (await run("git", args, { cwd, env: gitEnv, encoding: "utf8", maxBuffer: 1 << 28 })).stdout;
const gitMay = (cwd, ...args) => git(cwd, ...args).catch((error) => error.stdout ?? "");
const ask = (mode, request) => JSON.parse(execFileSync(probe, [mode], { input: JSON.stringify(request), maxBuffer: 1 << 28, encoding: "utf8" }));

function markerKind(line, size) {
  const first = line[0];
  if (!"<|=>".includes(first) || line.length < size) return null;
  for (let i = 0; i < size; i++) if (line[i] !== first) return null;
  const next = line[size];
  return next === undefined || next === " " || next === "\t" || next === "\r" ? first : null;
}
const markerLinesAt = (text, size) => text.split("\n").flatMap((line, i) => (markerKind(line, size) ? [i] : []));

// A repository whose "main" and "topic" change each file from its base
// ("null" for a file both add), in the given conflict style; and git's
// answers for the merge of topic, each made and aborted in turn: the files
// with markers 40 long, with "-X ours", "-X theirs" and the union driver.
// It is left stopped in the real merge.
async function mergeRepository(root, style, files) {
  mkdirSync(root, { recursive: true });
  await git(root, "init", "-q", "-b", "main");
  for (const [key, value] of [["user.name", "Test"], ["user.email", "test@example.invalid"], ["merge.conflictStyle", style], ["core.autocrlf", "false"]]) await git(root, "config", key, value);
  const put = async (side) => {
    for (const [name, sides] of Object.entries(files)) {
      const full = path.join(root, name);
      mkdirSync(path.dirname(full), { recursive: true });
      if (sides[side] === null) rmSync(full, { force: true });
      else writeFileSync(full, sides[side]);
    }
    await git(root, "add", "-A");
    await git(root, "commit", "-q", "--allow-empty", "-m", side);
  };
  await put("base");
  await git(root, "checkout", "-q", "-b", "topic");
  await put("theirs");
  await git(root, "checkout", "-q", "main");
  await put("ours");
  const merged = async (attributes, ...options) => {
    writeFileSync(path.join(root, ".git", "info", "attributes"), attributes);
    await gitMay(root, "merge", "-q", "--no-commit", "--no-ff", ...options, "topic");
    const texts = Object.fromEntries(Object.keys(files).map((name) => [name, readFileSync(path.join(root, name), "utf8")]));
    await git(root, "merge", "--abort");
    rmSync(path.join(root, ".git", "info", "attributes"));
    return texts;
  };
  const answers = {
    regions: await merged("* conflict-marker-size=40\n"),
    ours: await merged("", "-X", "ours"),
    theirs: await merged("", "-X", "theirs"),
    both: await merged("* merge=union\n"),
  };
  await gitMay(root, "merge", "-q", "topic");
  const conflicted = (await git(root, "diff", "--name-only", "--diff-filter=U", "-z")).split("\0").filter(Boolean);
  return { answers, conflicted };
}

// What the tool does with one conflicted file, as figures, with the texts
// the core is asked to judge: each press's draft (refused until the last
// region is chosen, then git's answer to be taken), git's three answers
// (taken), the file as git wrote it and the file without only git's "<" and
// ">" lines (refused).
function tryFile(doc, answers, name, order, side, figures, judged) {
  const size = doc.markerSize;
  const marks = answers.regions[name] === undefined ? null : markerLinesAt(answers.regions[name], 40);
  figures.merges++;
  if (JSON.stringify(marks) !== JSON.stringify(doc.markerLines)) figures.markerLinesWrong.push(name);
  const judge = (result, left, what) => judged.push({ query: { worktree: doc.result, markerLines: doc.markerLines, result, size }, left, what: `${name}: ${what}` });
  const pageJudges = (result, left, what) => {
    if (c.markersLeft(doc.result, doc.markerLines, result, size) === left) return;
    if (left) figures.stagedWrong.push(`${name}: page takes ${what}`);
    else figures.refused.push(`${name}: page refuses ${what}`);
  };
  let pieces = c.draftPieces(doc.result, doc.markerLines, size);
  if (c.draftRegions(pieces).length === 0) figures.noRegions.push(name);
  while (c.draftRegions(pieces).length > 0) {
    const left = c.draftRegions(pieces).length;
    pieces = c.chooseSide(pieces, order(left), side, { ours: doc.ours, theirs: doc.theirs });
    figures.presses++;
    const draft = c.draftText(pieces);
    const last = c.draftRegions(pieces).length === 0;
    if (!last) {
      judge(draft, true, `the draft with ${left - 1} regions left`);
      continue;
    }
    if (draft !== answers[side][name]) figures.wrong.push(`${name}: "Use ${side}" gives ${JSON.stringify(draft)} where git gives ${JSON.stringify(answers[side][name])}`);
    pageJudges(draft, draft !== answers[side][name], `the draft after "Use ${side}"`);
    judge(draft, draft !== answers[side][name], `the draft after "Use ${side}"`);
  }
  for (const answer of ["ours", "theirs", "both"]) {
    pageJudges(answers[answer][name], false, `git's ${answer} text`);
    judge(answers[answer][name], false, `git's ${answer} text`);
  }
  const lines = doc.result.split("\n");
  const gits = new Set(doc.markerLines);
  const ends = lines.filter((line, i) => !(gits.has(i) && "<>".includes(markerKind(line, size)))).join("\n");
  for (const [text, what] of [[doc.result, "the file as git wrote it"], [ends, "the file without git's < and > lines"]]) {
    pageJudges(text, true, what);
    judge(text, true, what);
  }
}

// The core's judgement of every text collected, against what it must be.
function judgeInCore(judged, figures) {
  const left = ask("judge", judged.map((row) => row.query));
  judged.forEach((row, i) => {
    if (left[i] === row.left) return;
    if (row.left) figures.stagedWrong.push(`core takes ${row.what}`);
    else figures.refused.push(`core refuses ${row.what}`);
  });
}

const emptyFigures = () => ({ merges: 0, presses: 0, wrong: [], stagedWrong: [], refused: [], markerLinesWrong: [], noRegions: [] });

// A small seeded generator, so a failure can be run again.
function generator(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { next, below: (n) => Math.floor(next() * n), pick: (items) => items[Math.floor(next() * items.length)] };
}

const kLines = ["a", "b", "c", "d", "e", "f", "g", "h", "x = 1;", "return;", "}", "}", "", "", "<<<<<<< HEAD", "=======", ">>>>>>> topic", "|||||||"];

// Both sides change the base near the same few places, so that most files
// conflict, many in more than one region.
function randomSides(r) {
  const base = Array.from({ length: 4 + r.below(20) }, () => r.pick(kLines));
  const sites = Array.from({ length: 1 + r.below(4) }, () => r.below(base.length + 1)).sort((a, b) => b - a);
  const changed = () => {
    const lines = [...base];
    for (const site of sites) {
      if (r.next() < 0.15) continue;
      const at = Math.max(0, Math.min(lines.length, site + r.below(3) - 1));
      const kind = r.below(3);
      if (kind === 0 && at < lines.length) lines[at] = r.pick(kLines);
      else if (kind === 1 || at >= lines.length) lines.splice(at, 0, ...Array.from({ length: 1 + r.below(3) }, () => r.pick(kLines)));
      else lines.splice(at, 1 + r.below(2));
    }
    return lines;
  };
  const eol = r.next() < 0.2 ? "\r\n" : "\n";
  const text = (lines) => {
    const joined = lines.map((line) => line + eol).join("");
    return r.next() < 0.25 ? joined.slice(0, joined.length - eol.length) : joined;
  };
  return { base: r.next() < 0.05 ? null : text(base), ours: text(changed()), theirs: text(changed()) };
}

describe("the merge tool against git's own merge", () => {
  test("gives git's regions and answers on 1,000 random merges, staging nothing else and refusing none of them", { timeout: 280_000 }, async () => {
    const seed = Number(process.env.QV_MERGE_FUZZ_SEED ?? 85);
    const r = generator(seed);
    const figures = emptyFigures();
    const judged = [];
    const repositories = ["merge", "diff3", "zdiff3"].map((style) => {
      const files = {};
      for (let i = 0; i < 460; i++) files[`${i % 10 === 0 ? "in a/folder/" : ""}f${String(i).padStart(3, "0")}.txt`] = randomSides(r);
      return { style, root: path.join(out, style), files };
    });
    // The three repositories are made at once.
    const started = Date.now();
    const made = await Promise.all(repositories.map(({ style, root, files }) => mergeRepository(root, style, files)));
    const merged = Date.now();
    for (const [i, { root }] of repositories.entries()) {
      const { answers, conflicted } = made[i];
      const docs = ask("documents", { cwd: root, paths: conflicted });
      for (const doc of docs) {
        if (doc.error) {
          figures.noRegions.push(`${doc.path}: ${doc.error}`);
          continue;
        }
        tryFile(doc, answers, doc.path, (left) => r.below(left), r.pick(["ours", "theirs", "both"]), figures, judged);
      }
    }
    const read = Date.now();
    judgeInCore(judged, figures);
    console.log(`merged by git in ${merged - started} ms, read by the core in ${read - merged} ms, judged in ${Date.now() - read} ms`);
    const counts = Object.fromEntries(Object.entries(figures).map(([key, value]) => [key, Array.isArray(value) ? value.length : value]));
    console.log(`merge fuzz (seed ${seed}): ${JSON.stringify(counts)}`);
    assert.ok(figures.merges >= 1000, `only ${figures.merges} conflicted files`);
    for (const key of ["wrong", "stagedWrong", "refused", "markerLinesWrong", "noRegions"]) assert.deepEqual(figures[key].slice(0, 5), [], key);
  });

  // The cases that tripped the tool, each pressed through in both orders
  // with each of the three choices.
  for (const fixture of fixtures)
    test(`gives git's regions and answers for ${fixture.name} (${fixture.style})`, async () => {
      const root = path.join(out, `fixture-${fixture.name}`);
      const { answers, conflicted } = await mergeRepository(root, fixture.style, { "f.txt": fixture });
      assert.deepEqual(conflicted, ["f.txt"]);
      const [doc] = ask("documents", { cwd: root, paths: conflicted });
      assert.equal(doc.error, undefined, doc.error);
      const figures = emptyFigures();
      const judged = [];
      for (const side of ["ours", "theirs", "both"]) {
        tryFile(doc, answers, "f.txt", () => 0, side, figures, judged);
        tryFile(doc, answers, "f.txt", (left) => left - 1, side, figures, judged);
      }
      judgeInCore(judged, figures);
      const quotes = [fixture.ours, fixture.theirs].some((text) => markerLinesAt(text, 7).length > 0);
      assert.equal(doc.markerLines.length < markerLinesAt(doc.result, 7).length, quotes, "git's markers are told from the lines that quote them");
      for (const key of ["wrong", "stagedWrong", "refused", "markerLinesWrong", "noRegions"]) assert.deepEqual(figures[key], [], key);
    });
});

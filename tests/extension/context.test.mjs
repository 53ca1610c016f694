// Context budget arithmetic, page room, and the note revision files that the host reads.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { load, tempDir } from "./bundle.mjs";

const context = await load("context.ts");
const storage = await load("context-storage.ts");
const sha = (text) => createHash("sha256").update(text).digest("hex");

describe("budget", () => {
  test("a 200,000-token window with a 16,384 reserve", () => {
    const budget = context.budgetOf(200_000, true, 16_384);
    assert.deepEqual(
      [budget.usable, budget.line, budget.reminderBuffer, budget.reminderLine, budget.lastStretchFrom, budget.supported],
      [183_616, 183_617, 18_361, 165_256, 146_895, true],
    );
  });

  test("a usable budget under 10,000 with compaction on is unsupported; with compaction off it is supported", () => {
    assert.equal(context.budgetOf(26_383, true, 16_384).supported, false);
    assert.equal(context.budgetOf(26_384, true, 16_384).supported, true);
    assert.equal(context.budgetOf(9_000, false, 16_384).supported, true);
  });

  test("page room: what is left before the line less charge, margin and pictures, at most 40,000", () => {
    const budget = context.budgetOf(200_000, true, 16_384);
    assert.equal(context.pageRoom(budget, 10_000, 0), 40_000);
    assert.equal(context.pageRoom(budget, 180_000, 0), (183_617 - 180_000 - 1_000) * 4);
    assert.equal(context.pageRoom(budget, 180_000, 500, 1), (183_617 - 180_000 - 500 - 1_000) * 4 - 4_800);
  });

  test("a page of an entry with pictures: text first, pictures with the text's end, as many as leave its room", () => {
    for (const [room, textLeft, picturesLeft, want] of [
      [60_000, 50_000, 2, { text: 40_000, pictures: 0 }],
      [60_000, 10_000, 9, { text: 10_000, pictures: 9 }],
      [60_000, 10_000, 20, { text: 10_000, pictures: 10 }],
      [12_000, 30, 3, { text: 30, pictures: 2 }],
      [12_000, 2_500, 3, { text: 2_500, pictures: 1 }],
      [12_000, 0, 5, { text: 0, pictures: 2 }],
      [4_000, 0, 1, { text: 0, pictures: 0 }],
      [45_000, 40_000, 1, { text: 40_000, pictures: 1 }],
    ]) {
      assert.deepEqual(context.planPage(room, textLeft, picturesLeft), want, JSON.stringify([room, textLeft, picturesLeft]));
    }
  });

  test("siblings of one batch share the room; usage that grew releases the charge, usage that fell clears it", () => {
    const charge = new context.PageCharge();
    charge.add(8_000, 150_000);
    assert.equal(charge.current(150_000), 2_000);
    assert.equal(charge.current(151_500), 500);
    charge.add(4_000, 151_500);
    assert.equal(charge.current(20_000), 0);
  });
});

describe("note revisions", () => {
  const root = () => join(tempDir("quorvel-notes-"), "a", "notes");

  test("a written revision has the fixed layout and id, and the next write takes the next number", () => {
    const dir = root();
    const first = storage.writeRevision(dir, "plan/current.md", "one");
    const second = storage.writeRevision(dir, "plan/current.md", "two", first.revision);
    const noteDir = join(dir, sha("plan/current.md"));
    const names = readdirSync(noteDir).sort();
    assert.deepEqual(names.filter((name) => !name.startsWith(".record-")), [
      "000000000001.json", "000000000001.json.meta", "000000000002.json", "000000000002.json.meta",
      `${first.revision}.revision`, `${second.revision}.revision`,
    ].sort());
    assert.equal(names.filter((name) => /^\.record-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.json$/.test(name)).length, 2);
    const text = readFileSync(join(noteDir, "000000000001.json"), "utf8");
    assert.equal(text, `${JSON.stringify({ path: "plan/current.md", content: "one", sequence: 1, revision: sha("1\nplan/current.md\none") })}\n`);
    assert.equal(readFileSync(join(noteDir, `${first.revision}.revision`), "utf8"), text);
    assert.equal(readFileSync(join(noteDir, "000000000001.json.meta"), "utf8"), `${JSON.stringify({ path: "plan/current.md", revision: first.revision, sequence: 1, bytes: 3 })}\n`);
    assert.equal(statSync(join(noteDir, "000000000001.json")).mode & 0o777, 0o600);
    assert.equal(storage.findNoteRevision(dir, "plan/current.md").revision, second.revision);
    assert.equal(storage.findNoteRevision(dir, "plan/current.md", first.revision).content, "one");
  });

  test("a write must name the newest revision to replace a note and none to make one; limits of size and count", () => {
    const dir = root();
    const first = storage.writeRevision(dir, "n", "one");
    const stale = "Note changed or already exists. Read its current revision and pass revision when replacing it";
    for (const expected of [undefined, "0".repeat(64)]) assert.throws(() => storage.writeRevision(dir, "n", "two", expected), { message: stale });
    assert.throws(() => storage.writeRevision(dir, "new", "x", first.revision), { message: stale });
    assert.throws(() => storage.writeRevision(dir, "big", "x".repeat(1_000_001)), { message: "A note is limited to 1 MB; split it into smaller notes" });
    assert.equal(storage.writeRevision(dir, "big", "x".repeat(1_000_000)).sequence, 1);
    // A newest file that is not valid still takes its number: the next revision goes after it.
    writeFileSync(join(dir, sha("n"), "000000000007.json"), "not json");
    assert.equal(storage.writeRevision(dir, "n", "two", first.revision).sequence, 8);
    for (let i = 0; i < 998; i += 1) mkdirSync(join(dir, sha(`filler-${i}`)));
    assert.throws(() => storage.writeRevision(dir, "one too many", "x"), { message: "This memory scope is limited to 1000 notes; append to an existing note" });
    assert.equal(storage.writeRevision(dir, "n", "three", storage.findNoteRevision(dir, "n").revision).sequence, 9);
  });

  test("a newest file that disagrees with its name or its id is skipped; a linked one stops the search", () => {
    const dir = root();
    storage.writeRevision(dir, "n", "good");
    const noteDir = join(dir, sha("n"));
    writeFileSync(join(noteDir, "000000000002.json"), JSON.stringify({ path: "n", content: "bad", sequence: 2, revision: "0".repeat(64) }));
    writeFileSync(join(noteDir, "000000000003.json"), JSON.stringify({ path: "n", content: "x", sequence: 4, revision: sha("4\nn\nx") }));
    writeFileSync(join(noteDir, "00000000000a.json"), "ignored");
    assert.equal(storage.findNoteRevision(dir, "n").content, "good");
    symlinkSync(join(noteDir, "000000000001.json"), join(noteDir, "000000000005.json"));
    assert.throws(() => storage.findNoteRevision(dir, "n"), { message: "Unsafe note revision" });
  });

  test("note names", () => {
    for (const good of ["a/b", "a..b", "x".repeat(500), "\u{1F600}".repeat(250)]) assert.equal(storage.checkNoteName(good), good);
    // 500 characters but 501 UTF-16 units: the host could never list it.
    for (const bad of ["", "/a", "a//b", "a/", "./a", "a/../b", "a\\b", "a\tb", "x".repeat(501), "x".repeat(499) + "\u{1F600}"]) {
      assert.throws(() => storage.checkNoteName(bad), { message: "Note path must be a relative logical name without traversal" }, JSON.stringify(bad));
    }
  });

  test("storage whose level is a link is refused; missing levels are made 0700", async () => {
    const base = tempDir("quorvel-notes-");
    mkdirSync(join(base, "real"));
    symlinkSync(join(base, "real"), join(base, "link"));
    assert.throws(() => storage.ensureStorageDir(join(base, "link", "notes")), { message: "Context storage cannot be a symlink or non-directory" });
    const made = storage.ensureStorageDir(join(base, "x", "y"));
    const { statSync } = await import("node:fs");
    assert.equal(statSync(made).mode & 0o777, 0o700);
    assert.ok(existsSync(made));
  });

  test("a revision file with a member given twice is not a revision", () => {
    assert.throws(() => storage.readRevision('{"path":"n","path":"m","content":"","sequence":1,"revision":""}'), /duplicate field `path`/);
    assert.doesNotThrow(() => storage.readRevision('{"path":"n","content":"{\\"path\\":1}","sequence":1,"revision":"r"}'));
  });
});

describe("meter", () => {
  test("reserve, line and categories of a window under pi's compaction", () => {
    const budget = context.budgetOf(128_000, true, 16_384);
    const record = context.measureBreakdown(
      [{ role: "system", content: "x".repeat(400) }, { role: "user", content: [{ type: "text", text: "hello" }] }],
      [{ name: "read", chars: 40 }, { name: "mcp__docs__find", chars: 80 }],
      budget,
      { id: "s:1", number: 1 },
      false,
    );
    assert.equal(record.reserve, "compaction");
    assert.equal(record.lineAt, 111_617);
    assert.equal(record.remindAt, undefined);
    assert.deepEqual(record.categories.map((c) => c.id), ["system", "tools", "mcp", "messages"]);
    const guided = context.measureBreakdown(
      [{ role: "system", content: `You are pi.\n\n${context.CONTEXT_HEADING}\n${"g".repeat(396)}\n## Delegation (quorvel)\nask first` }],
      [], budget, { id: "s:1", number: 1 }, false);
    assert.deepEqual(guided.categories[0].items.map((item) => item.name), ["pi", "quorvel instructions", "context guidance"]);
    assert.equal(guided.categories[0].items[2].tokens, Math.ceil((context.CONTEXT_HEADING.length + 1 + 396) / 4));
    const parts = context.promptParts({ skills: [{ name: "review", description: "d".repeat(90), filePath: "/s/review/SKILL.md" }], contextFiles: [{ path: "AGENTS.md", content: "a".repeat(800) }] });
    const withParts = context.measureBreakdown([{ role: "system", content: "s".repeat(4000) }], [], budget, { id: "s:1", number: 1 }, false, parts);
    const rows = Object.fromEntries(withParts.categories.map((c) => [c.id, c]));
    assert.equal(rows.guide.tokens, 200);
    assert.deepEqual(rows.guide.items, [{ name: "AGENTS.md", tokens: 200 }]);
    assert.equal(rows.skills.count, 1);
    assert.equal(rows.system.tokens, 1000 - 200 - rows.skills.tokens, "what the skills and guides take is not counted twice");
    const paged = context.measureBreakdown([{ role: "toolResult", toolName: "notes", content: [{ type: "text", text: "n".repeat(40) }] }, { role: "toolResult", toolName: "read", content: [{ type: "text", text: "r".repeat(40) }] }], [], budget, { id: "s:1", number: 1 }, false);
    assert.deepEqual(paged.categories.map((c) => [c.id, c.tokens]), [["messages", 10], ["pages", 10]]);
    assert.equal(context.measureBreakdown([], [], context.budgetOf(128_000, false, 16_384), { id: "s:1", number: 1 }, false).reserve, "none");
  });

  test("each row's items and counts", () => {
    const budget = context.budgetOf(128_000, true, 16_384);
    const text = (chars) => [{ type: "text", text: "t".repeat(chars) }];
    const messages = [
      { role: "user", content: text(40) },
      { role: "user", content: text(4) },
      { role: "assistant", content: text(80) },
      { role: "assistant", content: [] },
      { role: "toolResult", toolName: "read", content: text(8) },
      { role: "custom", customType: "quorvel-background-job", content: "c".repeat(12) },
      { role: "compactionSummary", summary: `${"h".repeat(40)}${context.RECOVERY_HEADING}${"r".repeat(60)}` },
      { role: "compactionSummary", summary: "s".repeat(20) },
      { role: "toolResult", toolName: "notes", content: text(16) },
      { role: "toolResult", toolName: "history", content: text(16) },
    ];
    const tools = [
      { name: "read", chars: 40, builtin: true },
      { name: "bash", chars: 40, builtin: true },
      { name: "notes", chars: 80 },
      { name: "mcp__docs__find", chars: 80 },
      { name: "mcp__docs__list", chars: 40 },
      { name: "mcp__files__open", chars: 20 },
    ];
    const skills = Array.from({ length: 14 }, (_, i) => ({ name: `s${i}`, description: "d".repeat(40 * (i + 1)) }));
    const parts = context.promptParts({ skills: [...skills, { name: "", description: "" }] });
    const record = context.measureBreakdown(messages, tools, budget, { id: "s:1", number: 1 }, false, parts);
    const rows = Object.fromEntries(record.categories.map((c) => [c.id, c]));
    assert.deepEqual(rows.tools, { id: "tools", tokens: 40, count: 3, items: [{ name: "pi tools", tokens: 20, count: 2 }, { name: "quorvel tools", tokens: 20, count: 1 }] });
    assert.deepEqual(rows.mcp, { id: "mcp", tokens: 35, count: 3, items: [{ name: "docs", tokens: 30, count: 2 }, { name: "files", tokens: 5, count: 1 }] });
    assert.deepEqual(rows.messages.items, [
      { name: "user", tokens: 11, count: 2 },
      { name: "assistant", tokens: 20, count: 2 },
      { name: "tool results", tokens: 2, count: 1 },
      { name: "other", tokens: 3, count: 1 },
    ]);
    assert.equal(rows.messages.count, 6);
    assert.equal(rows.messages.tokens, 36);
    assert.deepEqual([rows.summary.tokens, rows.summary.count], [15, 2]);
    assert.deepEqual([rows.recovery.tokens, rows.recovery.count], [Math.ceil((context.RECOVERY_HEADING.length + 60) / 4), 1]);
    assert.deepEqual([rows.pages.tokens, rows.pages.count], [8, 2]);
    // Fifteen skills, one without tokens: the 11 largest and the 3 others as one item.
    assert.equal(rows.skills.items.length, 12);
    assert.equal(rows.skills.items[0].name, "s13");
    assert.deepEqual(rows.skills.items[11], { name: "3 more", tokens: [0, 1, 2].reduce((sum, i) => sum + Math.ceil((2 + 40 * (i + 1)) / 4), 0), count: 3 });
    assert.ok(record.categories.every((row) => (row.items ?? []).every((item) => item.tokens > 0)));
    assert.deepEqual(record.categories.map((c) => c.id), ["tools", "mcp", "skills", "messages", "summary", "recovery", "pages"]);
  });

  test("a line at or below 0 is not given", () => {
    const record = context.measureBreakdown([], [], context.budgetOf(10_000, true, 16_384), { id: "s:1", number: 1 }, false);
    assert.equal(record.reserve, "compaction");
    assert.equal(record.lineAt, undefined);
  });
});

// Context budget arithmetic, page room, and the note revision files that the host reads.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { load } from "./bundle.mjs";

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
  const root = () => join(mkdtempSync(join(tmpdir(), "quorvel-notes-")), "a", "notes");

  test("a written revision has the fixed layout and id, and the next write takes the next number", () => {
    const dir = root();
    const first = storage.writeRevision(dir, "plan/current.md", "one");
    const second = storage.writeRevision(dir, "plan/current.md", "two");
    const noteDir = join(dir, sha("plan/current.md"));
    assert.deepEqual(readdirSync(noteDir).sort(), ["000000000001.json", "000000000002.json"]);
    const stored = JSON.parse(readFileSync(join(noteDir, "000000000001.json"), "utf8"));
    assert.deepEqual(stored, { path: "plan/current.md", content: "one", sequence: 1, revision: sha("1\nplan/current.md\none") });
    assert.equal(first.revision, stored.revision);
    assert.equal(storage.findNoteRevision(dir, "plan/current.md").revision, second.revision);
    assert.equal(storage.findNoteRevision(dir, "plan/current.md", first.revision).content, "one");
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
    for (const good of ["a/b", "a..b", "x".repeat(500)]) assert.equal(storage.checkNoteName(good), good);
    for (const bad of ["", "/a", "a//b", "a/", "./a", "a/../b", "a\\b", "a\tb", "x".repeat(501)]) {
      assert.throws(() => storage.checkNoteName(bad), { message: "Note path must be a relative logical name without traversal" }, JSON.stringify(bad));
    }
  });

  test("storage whose level is a link is refused; missing levels are made 0700", async () => {
    const base = mkdtempSync(join(tmpdir(), "quorvel-notes-"));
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
});

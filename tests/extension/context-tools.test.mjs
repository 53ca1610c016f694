// The context tools and hooks as pi drives them: notes with revisions, history search, the
// reading of results' value in the window's last stretch, and the meter's hidden results.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { load, tempDir } from "./bundle.mjs";
import { KEY, fakeContext, fakePi, hostAnswers, openEnvelope } from "./fakes.mjs";
import { createHash } from "node:crypto";

const sha = (text) => createHash("sha256").update(text).digest("hex");

const context = await load("context.ts");
const { ControlChannel } = await load("workflow-runtime.mjs");
const { Judge } = await load("judge-runtime.mjs");

function setup({ usage = 1_000, memory = {}, mode = "auto", answer, project = true } = {}) {
  const home = tempDir("quorvel-context-");
  const config = {
    taskId: "task-9",
    notesDir: join(home, "task", "notes"),
    projectNotesDir: project ? join(home, "project", "notes") : undefined,
    projectNotesWritable: mode !== "plan",
    sessionFile: join(home, "session.jsonl"),
    historyFiles: [],
    enabled: true,
  };
  const state = { inputs: { context: config, memory, mode }, channel: new ControlChannel(KEY), lastRequest: "fix the parser", lastAssistantText: "" };
  state.judge = new Judge(state);
  const { pi, tools, emit } = fakePi({ settings: { compaction: { enabled: true, reserveTokens: 16_384 } } });
  const runtime = context.installContext(pi, state);
  const fake = fakeContext({ answer });
  fake.ctx.getContextUsage = () => ({ tokens: usage, contextWindow: 200_000, percent: null });
  fake.ctx.sessionManager.getSessionFile = () => config.sessionFile;
  const call = (name, params) => tools.get(name).execute("id", params, undefined, undefined, fake.ctx);
  return { state, tools, emit, runtime, call, config, ...fake };
}

describe("notes tool", () => {
  test("write, read, list, search and a stale replacement", async () => {
    const { call } = setup();
    const saved = await call("notes", { op: "write", path: "state/current.md", content: "Parser: the lexer is done.\nNext: the grammar." });
    const revision = saved.details.revision;
    assert.equal(saved.content[0].text, `Saved state/current.md; revision ${revision}. Previous revisions remain recoverable.`);
    const read = await call("notes", { op: "read", path: "state/current.md" });
    assert.match(read.content[0].text, new RegExp(`^Note state/current.md; revision ${revision}; 45 characters\\.\\n\\nParser`));
    assert.match((await call("notes", { op: "list" })).content[0].text, new RegExp(`^state/current.md; revision ${revision}; 45 bytes; updated \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2} UTC$`));
    assert.match((await call("notes", { op: "search", query: "GRAMMAR" })).content[0].text, /^state\/current.md: .*the grammar\./);
    await assert.rejects(call("notes", { op: "write", path: "state/current.md", content: "x", revision: "0".repeat(64) }), { message: "Note changed or already exists. Read its current revision and pass revision when replacing it" });
    const appended = await call("notes", { op: "append", path: "state/current.md", content: "Then: tests." });
    assert.match((await call("notes", { op: "read", path: "state/current.md", revision: appended.details.revision })).content[0].text, /the grammar\.\nThen: tests\.$/);
    await assert.rejects(call("notes", { op: "read", path: "missing.md" }), { message: "No note at that path; use notes list" });
  });

  test("project notes: hosted memory, plan mode and a missing folder refuse as they should", async () => {
    await assert.rejects(setup({ memory: { hosted: true } }).call("notes", { op: "list", scope: "project" }), { message: context.PROJECT_NOTES_HOSTED });
    await assert.rejects(setup({ mode: "plan" }).call("notes", { op: "write", scope: "project", path: "a", content: "b" }), { message: "Project notes are read-only in this session" });
    await assert.rejects(setup({ project: false }).call("notes", { op: "list", scope: "project" }), { message: "Project notes are not available to this agent" });
  });

  test("a page near the line is refused with the retry, and two reads of one batch share the room", async () => {
    const near = setup({ usage: 183_617 - 1_000 - 200 });
    await near.call("notes", { op: "write", path: "n", content: "x".repeat(5_000) });
    await assert.rejects(near.call("notes", { op: "read", path: "n", offset: 0 }), { message: "Too little context remains to read a page safely. Call new_context first, then retry notes read with offset 0." });
    const nearer = setup({ usage: 183_617 - 1_000 - 20 });
    await nearer.call("notes", { op: "write", path: "n", content: "x".repeat(5_000) });
    await assert.rejects(nearer.call("notes", { op: "read", path: "n" }), { message: "Too little context remains." });
    const batch = setup({ usage: 183_617 - 1_000 - 3_000 });
    await batch.call("notes", { op: "write", path: "big", content: "y".repeat(30_000) });
    const first = await batch.call("notes", { op: "read", path: "big" });
    assert.match(first.content[0].text, /More remains; continue with offset 12000$/);
    await assert.rejects(batch.call("notes", { op: "read", path: "big", offset: 12_000 }), /^Error: Too little context remains/);
  });
});

describe("tool exposure", () => {
  test("new_context is declared to the model only; the reading tools stay callable from scripts", () => {
    const { tools } = setup();
    const exposure = Object.fromEntries([...tools.values()].map((tool) => [tool.name, tool.exposure ?? "direct"]));
    assert.deepEqual(exposure, { new_context: "model-only", get_context_remaining: "direct", notes: "direct", history: "direct" });
  });
});

describe("notes scans", () => {
  /** Follows the cursor page by page, each page in a turn of its own; returns the pages' texts. */
  async function follow(env, params, between = () => {}) {
    const pages = [];
    let cursor;
    do {
      await env.emit("turn_start", {}, env.ctx);
      const page = await env.call("notes", { ...params, ...(cursor ? { cursor } : {}) });
      pages.push(page.content[0].text);
      cursor = page.details.cursor;
      if (cursor) assert.match(page.content[0].text, new RegExp(`More notes remain; continue with cursor ${cursor}$`));
      await between(pages.length);
    } while (cursor && pages.length < 50);
    return pages;
  }
  const listed = (pages) => pages.flatMap((page) => [...page.matchAll(/^(note-\d+); revision/gm)].map((match) => match[1]));

  test("a listing gives every note once across pages, counts a note without a valid revision once, and keeps its place when notes are written meanwhile", async () => {
    // About 1,200 characters to a page: a handful of lines.
    const env = setup({ usage: 183_617 - 1_000 - 350 });
    const names = Array.from({ length: 30 }, (_, i) => `note-${i}`);
    for (const name of names) await env.call("notes", { op: "write", path: name, content: `text of ${name}` });
    writeFileSync(join(env.config.notesDir, sha("note-7"), "000000000002.json"), "{ torn");
    const { unlinkSync } = await import("node:fs");
    unlinkSync(join(env.config.notesDir, sha("note-7"), "000000000001.json"));
    const written = [];
    const pages = await follow(env, { op: "list" }, async (count) => {
      const name = `note-${100 + count}`;
      written.push(name);
      await env.call("notes", { op: "write", path: name, content: "written between pages" });
    });
    assert.ok(pages.length > 3, `${pages.length} pages`);
    const seen = listed(pages);
    assert.equal(new Set(seen).size, seen.length, "no note twice");
    assert.deepEqual(seen.filter((name) => names.includes(name)).sort(), names.filter((name) => name !== "note-7").sort());
    assert.equal(pages.join("\n").match(/Skipped 1 note that has no valid revision\./g).length, 1);
    await assert.rejects(env.call("notes", { op: "list", cursor: "../x" }), { message: "That cursor is not one notes list gave; start again without it." });
  });

  test("with room to spare a page stops at 100 notes; a search follows its cursor the same way", async () => {
    const env = setup();
    for (let i = 0; i < 120; i += 1) await env.call("notes", { op: "write", path: `note-${i}`, content: i % 40 === 0 ? "the needle is here" : "hay" });
    const pages = await follow(env, { op: "list" });
    assert.deepEqual(pages.map((page) => listed([page]).length), [100, 20]);
    const hits = await follow(env, { op: "search", query: "NEEDLE" });
    assert.equal(hits.length, 2);
    assert.deepEqual(hits.flatMap((page) => [...page.matchAll(/^(note-\d+): the needle/gm)].map((m) => m[1])).sort(), ["note-0", "note-40", "note-80"]);
  });
});

describe("history pictures", () => {
  const picture = (n) => ({ type: "image", data: Buffer.from(`picture ${n}`).toString("base64"), mimeType: "image/png" });
  function withEntry(env, content) {
    writeFileSync(env.config.sessionFile, JSON.stringify({ type: "message", id: "p1", timestamp: "2026-12-26T10:00:00Z", message: { role: "toolResult", content } }) + "\n");
    env.ctx.sessionManager.getBranch = () => [{ id: "p1" }];
    env.ctx.sessionManager.buildContextEntries = () => [];
  }
  async function read(env, extra = {}) {
    await env.emit("turn_start", {}, env.ctx);
    const found = (await env.call("history", { op: "search", query: "screenshot" })).content[0].text;
    const fingerprint = /fingerprint (\S+);/.exec(found)[1];
    return env.call("history", { op: "read", id: "p1", source: env.config.sessionFile, fingerprint, ...extra });
  }
  const pictures = (page) => page.content.filter((part) => part.type === "image").map((part) => Buffer.from(part.data, "base64").toString());

  test("pictures come after the text's end, as many as the room holds at 4,800 characters each, and imageOffset pages on", async () => {
    // 12,000 characters of room: the short text and two pictures.
    const env = setup({ usage: 183_617 - 1_000 - 3_000 });
    withEntry(env, [{ type: "text", text: "screenshot of the page" }, picture(1), picture(2), picture(3)]);
    const first = await read(env);
    assert.deepEqual(pictures(first), ["picture 1", "picture 2"]);
    const end = "screenshot of the page\n[picture]\n[picture]\n[picture]".length;
    assert.match(first.content[0].text, new RegExp(`\\n\\nscreenshot of the page\\n.*\\[Pictures 1 to 2 of 3 follow\\.\\]\\nMore remains; continue with offset ${end} and imageOffset 2$`, "s"));
    const second = await read(env, { offset: end, imageOffset: 2 });
    assert.deepEqual(pictures(second), ["picture 3"]);
    assert.doesNotMatch(second.content[0].text, /More remains/);
  });

  test("a long text pages first and its pictures come with its last page; too little room for a picture is refused with the retry", async () => {
    const env = setup();
    withEntry(env, [{ type: "text", text: `screenshot ${"x".repeat(49_989)}` }, picture(1)]);
    const first = await read(env);
    assert.deepEqual(pictures(first), []);
    assert.match(first.content[0].text, /More remains; continue with offset 40000 and imageOffset 0$/);
    const last = await read(env, { offset: 40_000 });
    assert.deepEqual(pictures(last), ["picture 1"]);
    // 4,000 characters of room: enough for a page of text, not for a picture.
    const tight = setup({ usage: 183_617 - 1_000 - 1_000 });
    withEntry(tight, [{ type: "text", text: "screenshot" }, picture(1)]);
    await assert.rejects(read(tight, { offset: 20 }), { message: "Too little context remains to read a page safely. Call new_context first, then retry history read with offset 20 and imageOffset 0." });
  });
});

describe("get_context_remaining on this pi", () => {
  test("says rollover is off, since pi offers no context-window policy", async () => {
    const { call } = setup({ usage: 50_000 });
    const result = await call("get_context_remaining", {});
    assert.deepEqual(result.structuredContent, { tokens: 50_000, contextWindow: 200_000, rollover: "off" });
    const unknown = setup();
    unknown.ctx.getContextUsage = () => ({ tokens: null, contextWindow: 200_000, percent: null });
    assert.equal((await unknown.call("get_context_remaining", {})).content[0].text, "Context usage is not known until the next model response.");
  });
});

describe("history tool", () => {
  test("search finds earlier messages outside the active context, newest first, and read returns one whole", async () => {
    const { call, config, ctx } = setup();
    const lines = [
      { type: "message", id: "m1", timestamp: "2026-12-26T10:00:00Z", message: { role: "user", content: [{ type: "text", text: "The parser must accept trailing commas." }] } },
      { type: "message", id: "m2", timestamp: "2026-12-26T11:00:00Z", message: { role: "assistant", content: [{ type: "text", text: "Trailing commas are now accepted by the parser." }] } },
      { type: "message", id: "m3", timestamp: "2026-12-26T12:00:00Z", message: { role: "user", content: [{ type: "text", text: "still in view: parser" }] } },
      { type: "message", id: "x1", timestamp: "2026-12-26T12:30:00Z", message: { role: "user", content: [{ type: "text", text: "an abandoned branch about the parser" }] } },
    ];
    ctx.sessionManager.getBranch = () => [{ id: "m1" }, { id: "m2" }, { id: "m3" }];
    writeFileSync(config.sessionFile, lines.map((line) => JSON.stringify(line)).join("\n"));
    ctx.sessionManager.buildContextEntries = () => [{ id: "m3" }];
    const found = (await call("history", { op: "search", query: "PARSER" })).content[0].text;
    const ids = [...found.matchAll(/^id (\S+);/gm)].map((match) => match[1]);
    assert.deepEqual(ids, ["m2", "m1"]);
    const task = (await call("history", { op: "search", query: "parser", scope: "task" })).content[0].text;
    assert.deepEqual([...task.matchAll(/^id (\S+);/gm)].map((match) => match[1]), ["x1", "m2", "m1"]);
    const fingerprint = /id m1; source \S+; fingerprint (\S+);/.exec(found)[1];
    const read = await call("history", { op: "read", id: "m1", source: config.sessionFile, fingerprint });
    assert.match(read.content[0].text, /The parser must accept trailing commas\.$/);
    await assert.rejects(call("history", { op: "read", id: "m1", source: "/etc/passwd", fingerprint }), /not available in this scope/);
  });
});

describe("history search pages", () => {
  test("a cursor continues after the last match given, also when newer messages were written meanwhile", async () => {
    const env = setup();
    const line = (i, hour = 10) => JSON.stringify({ type: "message", id: `m${i}`, timestamp: `2026-12-26T${hour}:${String(i).padStart(2, "0")}:00Z`, message: { role: "user", content: [{ type: "text", text: `parser note ${i}` }] } });
    writeFileSync(env.config.sessionFile, Array.from({ length: 25 }, (_, i) => line(i)).join("\n") + "\n");
    env.ctx.sessionManager.buildContextEntries = () => [];
    const seen = [];
    let cursor;
    for (let page = 0; page < 5; page += 1) {
      await env.emit("turn_start", {}, env.ctx);
      const found = await env.call("history", { op: "search", query: "parser", limit: 10, ...(cursor ? { cursor } : {}) });
      seen.push(...[...found.content[0].text.matchAll(/^id (\S+);/gm)].map((m) => m[1]));
      cursor = found.details.cursor;
      // A newer message lands between pages; it is after the search began and never shifts it.
      writeFileSync(env.config.sessionFile, `${line(30 + page, 11)}\n`, { flag: "a" });
      if (!cursor) break;
    }
    assert.deepEqual(seen, Array.from({ length: 25 }, (_, i) => `m${24 - i}`));
    await assert.rejects(env.call("history", { op: "search", query: "parser", cursor: "not-a-cursor" }), { message: "That cursor is not one history search gave; search again without it." });
  });
});

describe("value of results in the last stretch", () => {
  test("results the host judges of no value are hidden from the model, once per window, and counted by the meter", async () => {
    const host = hostAnswers({ workflow: { judge: (payload) => (payload.set === "result_value" ? { answers: {}, decision: { elide: [1], carry: [] } } : { answers: null, decision: null }) } });
    const { emit, ctx, notices } = setup({ usage: 150_000, answer: host.answer });
    for (const [id, text] of [["r0", "useful"], ["r1", "old listing"], ["r2", "recent"]]) {
      await emit("tool_result", { toolCallId: id, toolName: "ls", content: [{ type: "text", text }] }, ctx);
    }
    await emit("turn_end", { message: { role: "assistant", stopReason: "toolUse", content: [] } }, ctx);
    await emit("turn_end", { message: { role: "assistant", stopReason: "toolUse", content: [] } }, ctx);
    const judged = host.seen.filter((p) => p.op === "judge");
    assert.equal(judged.length, 1, "one reading per window");
    assert.deepEqual(judged[0].state.results.map((r) => r.text), ["useful", "old listing", "recent"]);
    const messages = ["r0", "r1", "r2"].map((id) => ({ role: "toolResult", toolCallId: id, content: [{ type: "text", text: "x" }] }));
    const { messages: shown } = await emit("context", { messages }, ctx);
    assert.match(shown[1].content[0].text, /^\[quorvel hid this earlier ls result \(11 characters\)/);
    assert.equal(shown[0].content[0].text, "x");
    await emit("context_with_system", { messages }, ctx);
    await nextTurnOfTheLoop();
    const meter = notices.map((n) => openEnvelope(n.message).payload).find((p) => p.quorvel === "context_breakdown");
    assert.deepEqual(meter.hidden, { count: 1, tokens: 3 });
  });
});

const nextTurnOfTheLoop = () => new Promise((resolve) => setImmediate(resolve));
const meters = (notices) => notices.map((n) => openEnvelope(n.message).payload).filter((p) => p.quorvel === "context_breakdown");

describe("the context meter", () => {
  test("the request does not wait for it: it follows once pi has gone on, measured on that request's messages", async () => {
    const { emit, ctx, notices } = setup();
    const text = (role, chars) => ({ role, content: [{ type: "text", text: "x".repeat(chars) }] });
    const messages = [{ role: "system", content: "s".repeat(400) }, text("user", 40), text("assistant", 80)];
    assert.equal(await emit("context_with_system", { messages }, ctx), undefined, "the request goes as pi built it");
    assert.equal(meters(notices).length, 0, "nothing is measured before the request goes on");
    await nextTurnOfTheLoop();
    const [meter] = meters(notices);
    assert.equal(meter.contextWindow, 200_000);
    assert.deepEqual(meter.categories.find((c) => c.id === "messages"), {
      id: "messages",
      tokens: 30,
      count: 2,
      items: [{ name: "user", tokens: 10, count: 1 }, { name: "assistant", tokens: 20, count: 1 }],
    });
    assert.equal(meter.categories.find((c) => c.id === "system").tokens, 100);
    // The same request again reads as the last meter sent: no second notice.
    await emit("context_with_system", { messages }, ctx);
    await nextTurnOfTheLoop();
    assert.equal(meters(notices).length, 1);
  });
});

describe("the window behind the guidance and the meter", () => {
  // pi's usage reading walks the whole session; only a virtual model's window needs it.
  const cases = [
    { name: "a physical model with a small window", model: { api: "openai-completions", contextWindow: 20_000 }, usageWindow: undefined, small: true, walks: 0 },
    { name: "a physical model with a large window", model: { api: "openai-completions", contextWindow: 200_000 }, usageWindow: undefined, small: false, walks: 0 },
    { name: "a virtual model, routed to a small window", model: { api: "pi-virtual", contextWindow: 200_000 }, usageWindow: 20_000, small: true, walks: 1 },
    { name: "no model: the usage reading decides", model: undefined, usageWindow: 200_000, small: false, walks: 1 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { runtime, emit, ctx, notices } = setup();
      let walks = 0;
      ctx.model = c.model;
      ctx.getContextUsage = () => {
        walks += 1;
        return c.usageWindow === undefined ? undefined : { tokens: 5_000, contextWindow: c.usageWindow, percent: null };
      };
      const small = /small context budget\. The window holds 20000 tokens and pi keeps 16384 in reserve, leaving 3616/.test(runtime.guidance(ctx));
      assert.equal(small, c.small);
      assert.equal(walks, c.walks);
      await emit("context_with_system", { messages: [{ role: "user", content: "x" }] }, ctx);
      await nextTurnOfTheLoop();
      assert.equal(meters(notices)[0].contextWindow, c.small ? 20_000 : 200_000);
      assert.equal(walks, 2 * c.walks);
    });
  }
});

// The conversation's cost to a user, in headless Chromium against
// `quorvel --browser`: the frame times while a reply streams 1,000 deltas a
// second into the open session (events delivered through the page's own
// event entry, as the core delivers them), the time from choosing a stored
// session of 10,000 events written by real turns (reasoning, shell calls with
// their output, files written, edited and read, Markdown replies), never
// opened before, to its newest part on screen, and the time to switch back to
// it from another session. The same open for a session written by real turns
// of the pinned agent: a dozen turns run through the application against the
// mock model server of tests/fakes (reasoning, shell calls, files written,
// edited and read back, Markdown replies), their log's turns then repeated,
// renumbered, to the long session's size. Each open is paired, in the same
// run, with the open of another such session without the page drawing its
// newest part first, as it opened one before. Every open that does not
// reach its newest part within 10 s counts as failed.
//
// Usage: node conversation_bench.mjs QUORVEL [--runs=N]
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const [executable, ...rest] = process.argv.slice(2);
const runs = Number(rest.find((a) => a.startsWith("--runs="))?.slice(7) ?? 7);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const { command, launchBrowser, makeHome, makeRepository, startApp, stopApp } = await import(
  pathToFileURL(path.join(root, "tests/browser/harness.mjs")).href
);

const kFrameTargetMs = 16;
const kOpenTargetMs = 150;
const kSwitchTargetMs = 50;
const kDeltasPerSecond = 1000;
const kStreamSeconds = 4;
const kLongEvents = 10000;
const kRealTurns = 12;

function event(sessionId, seq, payload) {
  return { id: `0199a0b2-0000-7000-8000-${String(seq).padStart(12, "0")}`, sessionId, harness: "pi", seq, ts: "2026-12-26T19:00:00.000Z", turnId: null, subagent: null, payload };
}

function row(sessionId, projectPath, title) {
  return { sessionId, harness: "pi", cwd: projectPath, projectPath, branch: "main", worktreeName: null, worktreeRemoved: false, title, model: "", effort: null, permissionMode: "manual", status: "completed", forkFrom: null, threadId: null, created: "2026-12-26T19:00:00.000Z", modified: "2026-12-26T19:00:00.000Z", archived: false, pinned: false };
}

// A block of a model message, as the reader numbers them.
const block = (turn, step) => ({ messageId: `0199a0b2-0000-7000-9000-${String(turn * 16 + step).padStart(12, "0")}`, index: 0 });
const head = (turn) => (turn * 2654435761).toString(16).padStart(40, "0").slice(-40);

// A file the agent writes, edits and reads back, some 500 bytes of code.
function moduleText(turn) {
  const lines = [`// Step ${turn}: reads its tokens and writes the tree.`, `import { read, write } from "./io.js";`, ""];
  for (let f = 0; f < 2; f++)
    lines.push(`export function step${turn}_${f}(input, options = {}) {`, `  const tokens = read(input, { limit: ${f * 64 + 16}, ...options });`, `  if (tokens.length === 0) return null;`, `  return write(tokens.map((t) => t.value * ${f + 2}));`, "}", "");
  return lines.join("\n");
}

// What a shell call prints: 6 to 48 lines of search hits and a summary
// line, 0.3 to 2.6 KB.
function shellOutput(turn) {
  const count = 6 + ((turn * 37) % 43);
  const lines = [];
  for (let n = 1; n <= count; n++) lines.push(`src/parser/step${(turn + n) % 97}.js:${n * 3}:  const token = read(input, ${n});`);
  lines.push(`\u2713 ${count} matches in ${count % 9 + 1} files`);
  return lines.join("\n");
}

// One turn as a real turn of the agent stores it (the shapes the
// application's log holds after running `pi` against the mock model): the
// prompt, reasoning before each call, a shell search with its output, a file
// written, edited and read back, the Markdown reply, the turn's end.
function turnPayloads(turn, prompt, reply) {
  const path = `src/parser/step${turn}.js`;
  const text = moduleText(turn);
  const output = shellOutput(turn);
  const oldText = `value * 2`;
  const newText = `value * 2 + 1`;
  const said = (callId, name, toolType, input) => ({ type: "tool_call_started", callId, name, toolType, input, rawInput: null, title: null });
  const done = (callId, text, structured) => ({ type: "tool_call_completed", callId, result: { text, isError: false, structured, exitCode: null, durationMs: null, images: [] } });
  const think = (step, text) => ({ type: "reasoning", block: block(turn, step), text, encrypted: false });
  return [
    { type: "user_message", text: prompt, images: [], baseline: head(turn), queued: false, from: null, cwd: null },
    { type: "turn_started", cwd: null, model: "mock/mock-model", harnessVersion: null, tools: [], mcpServers: [], subagentTypes: [], settings: null },
    think(0, `The parser's step ${turn} is where the tokens are read. I should find every place that calls \`read\` with a limit before changing anything, so the search comes first and then the module itself.`),
    said(`call_${turn}_search`, "bash", "shell", { command: `rg -n "read\\(input" src/parser | head -n 200` }),
    done(`call_${turn}_search`, output, { structuredContent: { exit_code: 0, output, truncated: false, wall_time_seconds: 0 } }),
    think(1, `The calls all pass their limit through options. A new module for step ${turn} keeps them in one place.`),
    said(`call_${turn}_write`, "write", "file_edit", { content: text, path }),
    done(`call_${turn}_write`, `Successfully wrote to ${path}`, {}),
    said(`call_${turn}_edit`, "edit", "file_edit", { edits: [{ newText, oldText }], path }),
    done(`call_${turn}_edit`, `Successfully replaced 1 block(s) in ${path}.`, {
      details: { diff: ` 7   if (tokens.length === 0) return null;\n-8   return write(tokens.map((t) => t.${oldText}));\n+8   return write(tokens.map((t) => t.${newText}));\n 9 }`, firstChangedLine: 8, patch: `--- ${path}\n+++ ${path}\n@@ -7,3 +7,3 @@\n   if (tokens.length === 0) return null;\n-  return write(tokens.map((t) => t.${oldText}));\n+  return write(tokens.map((t) => t.${newText}));\n }\n` },
    }),
    think(2, "Read it back to check the edit landed where it should."),
    said(`call_${turn}_read`, "read", "file_read", { path }),
    done(`call_${turn}_read`, text, { structuredContent: text }),
    { type: "assistant_text", block: block(turn, 3), text: `${reply}\n\n## What changed\n\n- \`${path}\` is new \u2014 two steps that read their tokens with a **limit**\n- the first step now adds one to each value\n\n\`\`\`js\nstep${turn}_0("a b c"); // [3, 5, 7]\n\`\`\`\n\nThe search found ${shellOutput(turn).split("\n").length - 1} calls; none of them needed to change.` },
    { type: "turn_completed", status: "success", stopReason: "stop", finalText: null, usage: { inputTokens: 50, outputTokens: 25, cachedInputTokens: 0, cacheWriteTokens: 0, reasoningTokens: 0, totalTokens: null, costUsd: 0.0, contextWindow: { usedTokens: 15, maxTokens: 128000 }, rateLimit: null, model: "mock/mock-model", perModel: [] }, durationMs: null, head: head(turn + 1), authFailed: false },
  ];
}

// The session's start, as the application logs it before the first prompt.
const kSessionStart = [
  { type: "subagent_registry", kind: "reset", handle: null, name: null, state: null, writing: false, turns: 0, queued: 0, activity: null, lastText: null, error: null, totalTokens: null },
  { type: "background_job", kind: "reset", id: null, callId: null, tool: null, state: null, exitCode: null, tail: null, startedAt: null, endedAt: null },
  { type: "memory_loaded", hosted: false, available: false, scopes: [], missed: null, waitedMs: null },
];

// Sessions of real turns, one for each open measured and one for each open
// of the reference, and a short one.
const kStored = 2 * (runs + 1);
const referenceOf = (s) => s + runs + 1;
function storeSessions(dataDir, repo) {
  const dir = path.join(dataDir, "sessions");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const sessions = {};
  for (let s = 0; s < kStored; s++) {
    const id = `long-${s}`;
    const payloads = [...kSessionStart];
    let turn = 0;
    for (; payloads.length < kLongEvents; turn++) payloads.push(...turnPayloads(turn, `${lastQuestion(s, turn)} make step ${turn} read its tokens with a limit.`, `${lastReply(s, turn)} step ${turn} reads with a limit.`));
    sessions[id] = { row: row(id, repo, longTitle(s)), events: payloads.map((p, seq) => event(id, seq, p)), turns: turn };
  }
  sessions.short = { row: row("short", repo, "Streaming"), events: [event("short", 0, { type: "user_message", text: "Write a long answer.", images: [], baseline: null, queued: false, from: null, cwd: repo })] };
  writeFileSync(path.join(dir, "index.json"), JSON.stringify(Object.values(sessions).map((s) => s.row)));
  let bytes = 0;
  for (const [id, s] of Object.entries(sessions)) {
    const text = s.events.map((e) => JSON.stringify(e)).join("\n") + "\n";
    if (id === "long-0") bytes = Buffer.byteLength(text);
    writeFileSync(path.join(dir, `${id}.jsonl`), text);
  }
  return { dir, turns: sessions["long-0"].turns, events: sessions["long-0"].events.length, bytes };
}

const longTitle = (s) => `Long session (${s})`;
const lastQuestion = (s, i) => `Session ${s} question ${i}:`;
const lastReply = (s, i) => `Session ${s} reply ${i}:`;

// While the session commands are not answered by the core yet, the page's
// requests for them are answered from the same files by the browser's router.
async function serveFromFiles(page, dir) {
  const rows = JSON.parse(readFileSync(path.join(dir, "index.json"), "utf8"));
  await page.route("**/ipc/list_session_index_items", (r) =>
    r.fulfill({ contentType: "application/json", body: JSON.parse(r.request().postData()).archived ? "[]" : JSON.stringify(rows) }),
  );
  await page.route("**/ipc/get_session_by_id", (r) => {
    const id = JSON.parse(r.request().postData()).sessionId;
    const lines = readFileSync(path.join(dir, `${id}.jsonl`), "utf8").trim().split("\n");
    const item = JSON.stringify(rows.find((x) => x.sessionId === id)).slice(0, -1);
    r.fulfill({ contentType: "application/json", body: `${item},"events":[${lines.join(",")}]}` });
  });
}

// The mock model server of tests/fakes, and the agent's provider pointed at it.
async function startModelServer(home) {
  const script = path.join(root, "tests", "fakes", "model_server", "server.py");
  const child = spawn("python3", [script, "--parent-pid", String(process.pid), "--exit-on-stdin-eof"], { stdio: ["pipe", "pipe", "ignore"] });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the model server printed no port")), 20000);
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const found = /PORT (\d+)/.exec(seen);
      if (found) {
        clearTimeout(timer);
        resolve(Number(found[1]));
      }
    });
  });
  const agentDir = path.join(home.dirs.data, "pi-agent");
  mkdirSync(agentDir, { recursive: true, mode: 0o700 });
  const provider = { baseUrl: `http://127.0.0.1:${port}/v1`, api: "openai-completions", apiKey: "dummy", models: [{ id: "mock-model", name: "Mock model", reasoning: false }] };
  writeFileSync(path.join(agentDir, "models.json"), JSON.stringify({ providers: { mock: provider } }));
  writeFileSync(path.join(agentDir, "settings.json"), JSON.stringify({ retry: { enabled: false } }));
  Object.assign(home.env, { PI_OFFLINE: "1", NO_PROXY: "127.0.0.1,localhost" });
  // The pinned agent, also for a copy of the program outside the build.
  home.env.QUORVEL_PI_PACKAGE_DIR ??= path.join(root, "build", "pi-package");
  return { child, port };
}

// The model's side of one real turn: reasoning and a call, or calls, then a
// Markdown reply; the kinds take turns, and so do their sizes.
function scriptedTurn(turn, repo) {
  const file = `src/step${turn}.js`;
  const code = moduleText(turn);
  const reply = (text) => ({ reasoning: `Turn ${turn}: the step is done, so the answer sums it up.`, text, chunks: 4 });
  const call = (reasoning, name, args) => ({ reasoning, toolCalls: [{ id: `call_${turn}_${name}`, name, arguments: args }] });
  const markdown = `Step ${turn} is in place.\n\n## What changed\n\n- \`${file}\` reads its tokens with a **limit**\n- nothing else moved\n\n\`\`\`js\nstep${turn}_0("a b c");\n\`\`\``;
  switch (turn % 4) {
    case 0:
      return [reply(`No call was needed: ${markdown}`)];
    case 1:
      return [call("First the history and the files.", "bash", { command: `git -C ${repo} log --stat -n ${2 + (turn % 5)} && ls -la ${repo}` }), reply(markdown)];
    case 2:
      return [call(`A new module for step ${turn}.`, "write", { path: path.join(repo, file), content: code }), call("Read it back.", "read", { path: path.join(repo, file) }), reply(markdown)];
    default:
      return [
        call("Where the tokens are read.", "bash", { command: `grep -rn "read" ${repo}/src | head -n 40` }),
        call("The limit goes up by one.", "edit", { path: path.join(repo, "src", `step${turn - 1}.js`), edits: [{ oldText: "limit: 16", newText: "limit: 17" }] }),
        reply(markdown),
      ];
  }
}

// Runs `turns` real turns of the pinned agent in a new session through the
// application, as the page sends them, each to its end; the log's lines.
async function realTurns(app, model, home, repo, turns) {
  const replies = [];
  for (let turn = 0; turn < turns; turn++) replies.push(...scriptedTurn(turn, repo));
  const scripted = await fetch(`http://127.0.0.1:${model.port}/_control/script`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ replies, models: ["mock-model"] }) });
  if (!scripted.ok) throw new Error(`the model server took no script: ${await scripted.text()}`);
  const saved = await command(app, "providers_save", {
    edit: { name: "mock", api: "openai-completions", baseUrl: `http://127.0.0.1:${model.port}/v1`, apiKey: "dummy", models: [{ id: "mock-model" }], enabled: true },
  });
  if (!saved.ok) throw new Error(`providers_save: ${saved.text}`);
  const sessionId = "real-turns";
  const completed = async () => {
    const found = await command(app, "get_session_by_id", { sessionId });
    return found.json?.events?.filter((e) => e.payload.type === "turn_completed").length ?? 0;
  };
  for (let turn = 0; turn < turns; turn++) {
    const sent = await command(app, "send_msg", {
      sessionId, prompt: `Turn ${turn}: make step ${turn} read its tokens with a limit.`, attachmentPaths: [], harness: "pi", model: "mock/mock-model", effort: null,
      permissionMode: "bypassPermissions", fast: false, cwd: repo, branch: null, useWorktree: false, worktreeName: null, isNewSession: turn === 0,
    });
    if (!sent.ok) throw new Error(`send_msg: ${sent.text}`);
    const deadline = performance.now() + 60000;
    while ((await completed()) <= turn) {
      if (performance.now() > deadline) throw new Error(`turn ${turn} of the agent did not end`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  return readFileSync(path.join(home.dirs.data, "sessions", `${sessionId}.jsonl`), "utf8").trim().split("\n").map((line) => JSON.parse(line));
}

// The real session's turns repeated to `size` events for one session each,
// renumbered (events, turns, calls and blocks) so that no two are the same,
// the last reply saying which session it ends.
function storeRealSessions(dir, logged, repo, size) {
  const start = logged.findIndex((e) => e.payload.type === "user_message");
  const preamble = logged.slice(0, start);
  const turns = logged.slice(start);
  const renamed = (value, copy) => {
    if (Array.isArray(value)) return value.map((v) => renamed(v, copy));
    if (value === null || typeof value !== "object") return value;
    const out = {};
    for (const [key, v] of Object.entries(value)) out[key] = ["turnId", "callId", "messageId"].includes(key) && typeof v === "string" ? `${v}-${copy}` : renamed(v, copy);
    return out;
  };
  const rows = [];
  let shape = null;
  for (let s = 0; s < kStored; s++) {
    const id = `real-${s}`;
    const events = preamble.map((e) => ({ ...e, sessionId: id }));
    let copies = 0;
    for (; events.length < size; copies++) for (const e of turns) events.push({ ...renamed(e, copies), sessionId: id });
    events.forEach((e, seq) => Object.assign(e, { id: `0199a0b2-0000-7000-a000-${String(seq).padStart(12, "0")}`, seq }));
    const last = events.findLast((e) => e.payload.type === "assistant_text");
    last.payload.text = `${realLast(s)} ${last.payload.text}`;
    const text = events.map((e) => JSON.stringify(e)).join("\n") + "\n";
    writeFileSync(path.join(dir, `${id}.jsonl`), text);
    rows.push(row(id, repo, realTitle(s)));
    shape ??= { events: events.length, turns: copies * turns.filter((e) => e.payload.type === "user_message").length, calls: events.filter((e) => e.payload.type === "tool_call_started").length, bytes: Buffer.byteLength(text) };
  }
  const index = JSON.parse(readFileSync(path.join(dir, "index.json"), "utf8"));
  writeFileSync(path.join(dir, "index.json"), JSON.stringify([...index, ...rows]));
  return shape;
}

const realTitle = (s) => `Real turns (${s})`;
const realLast = (s) => `Session real-${s} ends here.`;

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const home = makeHome();
const repo = makeRepository(home.root);
const stored = storeSessions(home.dirs.data, repo);
const dir = stored.dir;
// The real turns in a first run of the program, then the sessions made of
// their log beside the others.
const model = await startModelServer(home);
let logged;
const first = await startApp(executable, home.env);
try {
  await command(first, "add_project", { path: repo, workspaceId: "personal" });
  logged = await realTurns(first, model, home, repo, kRealTurns);
} finally {
  await stopApp(first);
  model.child.kill();
}
const real = storeRealSessions(dir, logged, repo, kLongEvents);
const app = await startApp(executable, home.env);
const browser = await launchBrowser(home.dirs.home);
let served = "the core";
const opens = [];
const wholeOpens = [];
const realOpens = [];
const realWhole = [];
const plainOpens = [];
const realPlainOpens = [];
const coreParts = [];
const pageParts = [];
const switches = [];
const rendered = [];
const readOnly = [];
const failed = [];
let heap = null;
let frames = null;
try {
  await command(app, "add_project", { path: repo, workspaceId: "personal" });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const probe = await command(app, "get_session_by_id", { sessionId: "short" });
  if (!probe.ok) {
    served = "the browser's router (the core does not answer get_session_by_id yet)";
    await serveFromFiles(page, dir);
  }
  await page.goto(app.url);
  const sessions = page.getByRole("list", { name: "Sessions" });
  await sessions.getByText(longTitle(0)).waitFor({ timeout: 20000 });

  // Opening: from the click to the frame that shows the newest prompt; first
  // a session never opened, then, after the short one, back to it.
  const showShort = async () => {
    await sessions.getByText("Streaming").click();
    await page.getByRole("log", { name: "Conversation" }).getByText("Write a long answer.").waitFor();
  };
  // Its time, and for an open that read the history: the core's part (from
  // the click to the last byte of the answer the frame was drawn from: the
  // session's newest part where the page drew that first, else
  // get_session_by_id's) and the page's (from there to the frame); and the
  // time to the whole history in the page (the log no longer busy).
  const openAndWait = (title, last) =>
    page.evaluate(
      ({ title, last }) =>
        new Promise((resolve) => {
          const target = [...document.querySelectorAll(".session-button")].find((b) => b.textContent.includes(title));
          if (!target) return resolve(null);
          performance.clearResourceTimings();
          const start = performance.now();
          target.click();
          let shown = null;
          let first = false;
          const look = () => {
            const log = document.querySelector('[role="log"]');
            if (shown === null && log && log.textContent.includes(last)) {
              shown = performance.now();
              first = log.getAttribute("aria-busy") === "true";
            }
            if (shown !== null && log && log.getAttribute("aria-busy") !== "true" && log.textContent.includes(last)) {
              const whole = performance.now();
              // The answer's timing entry may come after the frame that shows it.
              const name = first ? "/ipc/get_session_tail" : "/ipc/get_session_by_id";
              const timed = (waited) => {
                const read = performance.getEntriesByType("resource").find((e) => e.name.includes(name));
                if (!read && waited < 1000) setTimeout(() => timed(waited + 20), 20);
                else resolve({ ms: shown - start, whole: whole - start, core: read ? read.responseEnd - start : null, page: read ? shown - read.responseEnd : null });
              };
              timed(0);
            } else if (performance.now() - start > 10000) resolve(null);
            else requestAnimationFrame(look);
          };
          requestAnimationFrame(look);
        }),
      { title, last },
    );
  // The reference for an open, in the same run: the same kind of session,
  // never opened, opened without its newest part drawn first (the page's
  // request for it answered null), as the page opened one before it drew
  // that part.
  const withoutPart = async (title, last) => {
    await page.route("**/ipc/get_session_tail", (r) => r.fulfill({ contentType: "application/json", body: "null" }));
    try {
      await showShort();
      return await openAndWait(title, last);
    } finally {
      await page.unroute("**/ipc/get_session_tail");
    }
  };
  const reference = async (s) => {
    const r = referenceOf(s);
    const plain = await withoutPart(longTitle(r), lastReply(r, stored.turns - 1));
    const realPlain = await withoutPart(realTitle(r), realLast(r));
    if (plain === null) failed.push(`session ${referenceOf(s)} did not show its newest part`);
    if (realPlain === null) failed.push(`session real-${referenceOf(s)} did not show its newest part`);
    if (plain !== null && realPlain !== null && s > 0) {
      plainOpens.push(plain.ms);
      realPlainOpens.push(realPlain.ms);
    }
  };
  for (let s = 0; s <= runs; s++) {
    // The two take turns at going first.
    if (s % 2 === 1) await reference(s);
    // The newest part: the last turn's reply, at the foot of the view.
    const last = lastReply(s, stored.turns - 1);
    await showShort();
    const first = await openAndWait(longTitle(s), last);
    rendered.push(await page.evaluate(() => document.querySelectorAll(".conversation-item").length));
    await showShort();
    const back = await openAndWait(longTitle(s), last);
    // The first of each is not counted: the browser's own start.
    for (const [shown, into] of [[first, opens], [back, switches]]) {
      if (shown === null) failed.push(`session ${s} did not show its newest part`);
      else if (s > 0) into.push(shown.ms);
    }
    if (first !== null && s > 0) wholeOpens.push(first.whole);
    if (first !== null && first.core !== null && s > 0) {
      coreParts.push(first.core);
      pageParts.push(first.page);
    }
    // The reference: the same history asked for through the page's road to
    // the core and parsed, nothing drawn.
    if (s > 0)
      readOnly.push(
        await page.evaluate(async (sessionId) => {
          const start = performance.now();
          const found = await window.__QV__.invoke("get_session_by_id", { sessionId });
          return found?.events?.length > 0 ? performance.now() - start : null;
        }, `long-${s}`),
      );
    await showShort();
    const realShown = await openAndWait(realTitle(s), realLast(s));
    if (realShown === null) failed.push(`session real-${s} did not show its newest part`);
    else if (s > 0) {
      realOpens.push(realShown.ms);
      realWhole.push(realShown.whole);
    }
    if (s % 2 === 0) await reference(s);
  }
  heap = await page.evaluate(() => performance.memory?.usedJSHeapSize ?? null);

  // Streaming: deltas in batches every 10 ms, frames counted by rAF.
  await sessions.getByText("Streaming").click();
  await page.getByRole("log", { name: "Conversation" }).getByText("Write a long answer.").waitFor();
  frames = await page.evaluate(
    ({ perSecond, seconds }) =>
      new Promise((resolve) => {
        const deliver = (payload, seq) =>
          window.__QV__.event("agent_event", { id: crypto.randomUUID(), sessionId: "short", harness: "pi", seq, ts: new Date().toISOString(), turnId: null, subagent: null, payload });
        const block = { messageId: "m-bench", index: 0 };
        // Live events are numbered as the core numbers them, each after the last.
        let seq = 100000;
        deliver({ type: "delta", delta: "block_start", block, blockType: { type: "text" } }, ++seq);
        const words = ["The", "parser", "reads", "`tokens`", "and", "**checks**", "each", "one;", "then\n\n-", "it", "writes", "the", "tree.\n\n"];
        const times = [];
        let sent = 0;
        const total = perSecond * seconds;
        const begin = performance.now();
        const frame = (now) => {
          times.push(now);
          if (sent < total) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
        const tick = setInterval(() => {
          const due = Math.min(total, Math.floor(((performance.now() - begin) / 1000) * perSecond));
          for (; sent < due; sent++) deliver({ type: "delta", delta: "text_delta", block, text: words[sent % words.length] + " " }, ++seq);
          if (sent >= total) {
            clearInterval(tick);
            setTimeout(() => {
              const gaps = times.slice(1).map((t, i) => t - times[i]);
              resolve({ gaps, elapsed: performance.now() - begin, text: document.querySelector(".streaming")?.textContent.length ?? 0 });
            }, 100);
          }
        }, 10);
      }),
    { perSecond: kDeltasPerSecond, seconds: kStreamSeconds },
  );
} finally {
  await browser.close();
  await stopApp(app);
  await home.remove();
}

const interval = percentile(frames.gaps, 50);
const dropped = frames.gaps.filter((g) => g > interval * 1.5).length;
const row2 = (name, value, target, ratio) =>
  console.log(`${name.padEnd(44)}${value.padStart(10)}${(target ?? "").padStart(12)}${ratio === undefined ? "" : ratio.toFixed(2).padStart(9)}`);
console.log(`${"conversation".padEnd(44)}${"value".padStart(10)}${"target".padStart(12)}${"ratio".padStart(9)}`);
row2("open 10,000 events to newest, median", `${percentile(opens, 50).toFixed(0)} ms`, `${kOpenTargetMs} ms`, percentile(opens, 50) / kOpenTargetMs);
const range = (values) => `${Math.min(...values).toFixed(0)}-${Math.max(...values).toFixed(0)} ms`;
row2("open 10,000 events to newest, range", range(opens));
row2("open 10,000 events to newest, over target", `${opens.filter((ms) => ms > kOpenTargetMs).length} of ${opens.length}`);
if (coreParts.length > 0) {
  row2("  of which the core's answer, median", `${percentile(coreParts, 50).toFixed(0)} ms`);
  row2("  of which the core's answer, range", range(coreParts));
  row2("  of which the page's drawing, median", `${percentile(pageParts, 50).toFixed(0)} ms`);
  row2("  of which the page's drawing, range", range(pageParts));
}
row2("  the whole history in the page, median", `${percentile(wholeOpens, 50).toFixed(0)} ms`);
row2("reference: open without the newest part first, median", `${percentile(plainOpens, 50).toFixed(0)} ms`, "", percentile(opens, 50) / percentile(plainOpens, 50));
row2("reference: open without the newest part first, over target", `${plainOpens.filter((ms) => ms > kOpenTargetMs).length} of ${plainOpens.length}`);
if (readOnly.every((ms) => ms !== null)) row2("reference: read and parse only, median", `${percentile(readOnly, 50).toFixed(0)} ms`, "", percentile(opens, 50) / percentile(readOnly, 50));
row2("open real turns of the agent, median", `${percentile(realOpens, 50).toFixed(0)} ms`, `${kOpenTargetMs} ms`, percentile(realOpens, 50) / kOpenTargetMs);
row2("open real turns of the agent, range", range(realOpens));
row2("open real turns of the agent, over target", `${realOpens.filter((ms) => ms > kOpenTargetMs).length} of ${realOpens.length}`);
row2("  the whole history in the page, median", `${percentile(realWhole, 50).toFixed(0)} ms`);
row2("reference: real turns without the newest part first, median", `${percentile(realPlainOpens, 50).toFixed(0)} ms`, "", percentile(realOpens, 50) / percentile(realPlainOpens, 50));
row2("reference: real turns without the newest part first, over", `${realPlainOpens.filter((ms) => ms > kOpenTargetMs).length} of ${realPlainOpens.length}`);
row2("switch back to it, median", `${percentile(switches, 50).toFixed(0)} ms`, `${kSwitchTargetMs} ms`, percentile(switches, 50) / kSwitchTargetMs);
row2("switch back to it, max", `${Math.max(...switches).toFixed(0)} ms`);
row2("rows in the page once open, most", `${Math.max(...rendered)}`);
if (heap !== null) row2("script heap after the opens", `${(heap / 1048576).toFixed(1)} MB`);
row2("stream 1,000 deltas/s: frame interval p50", `${interval.toFixed(1)} ms`);
row2("stream 1,000 deltas/s: frame interval p95", `${percentile(frames.gaps, 95).toFixed(1)} ms`);
row2("stream 1,000 deltas/s: frame interval max", `${Math.max(...frames.gaps).toFixed(1)} ms`);
row2("stream 1,000 deltas/s: frames over 1.5 x p50", `${dropped} of ${frames.gaps.length}`);
console.log(`(a session of ${stored.events.toLocaleString()} events in ${stored.turns} turns, ${(stored.bytes / 1e6).toFixed(2)} MB; ${runs} opens and switches; ${kDeltasPerSecond * kStreamSeconds} deltas in ${(frames.elapsed / 1000).toFixed(1)} s; history served by ${served}; real turns of the agent: ${real.events.toLocaleString()} events in ${real.turns} turns, ${real.calls} tool calls, ${(real.bytes / 1e6).toFixed(2)} MB; load average ${os.loadavg().map((l) => l.toFixed(2)).join(" ")})`);
// The stream is the last operation: its reply must be on screen.
if (frames.text === 0) failed.push("the streamed reply was not shown");
const total = 5 * (runs + 1) + 1;
console.log(`operations: ${total - failed.length} of ${total} succeeded${failed.length ? `, ${failed.length} FAILED` : ""}`);
for (const why of failed) console.log(`  failure: ${why}`);
if (failed.length > 0) process.exitCode = 1;

// Sessions and terminals in headless Chromium against the built executable
// in browser mode: a stored history as the page draws it (sanitised agent
// Markdown, tool calls with their diffs, a long history virtualised), the
// road of a prompt through the real `pi` and the mock model server, and a
// shell in the terminal panel with its acknowledged output; follow-ups
// restored from an earlier run's queue; a session on a workflow's root
// model and its refused write; a desktop notification, on a fake server of
// a private bus, that opens its session.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { chooseMenuItem, command, findOnPath, git, holdCommand, holdReply, kDeadline, pageSession, sessionIndexRow, settled, shoot, storedHistory, storeSessions, terminalAtPrompt, typeAsDefaultLands } from "./harness.mjs";

const kNotYet = /is not available yet\./;

// The repository is added as a project before the page loads.
function app({ prepare } = {}) {
  return pageSession({
    prepare,
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });
}

// Records the page's events of `names` from now on; the function returned
// waits for one whose payload holds every field of `match`.
async function hear(page, names) {
  await page.evaluate(async (names) => {
    const heard = (window.__heard = {});
    for (const name of names) {
      heard[name] = [];
      await window.__QV__.listen(name, (event) => heard[name].push(event.payload));
    }
  }, names);
  return (name, match) =>
    page.waitForFunction(
      ([name, match]) => window.__heard[name].some((payload) => Object.entries(match).every(([key, value]) => payload[key] === value)),
      [name, match],
      { timeout: kDeadline * 3 },
    );
}

// Sends `prompt`, waits for its `answer` and the end of the turn, and asks
// to edit the prompt: resolves with the dialog that confirms it.
async function askThenEdit(page, prompt, answer) {
  await page.getByLabel("Prompt", { exact: true }).fill(prompt);
  await page.keyboard.press("Enter");
  const log = page.getByRole("log", { name: "Conversation" });
  await log.getByText(answer).waitFor({ timeout: kDeadline * 2 });
  await page.getByRole("button", { name: "Send", exact: true }).waitFor({ timeout: kDeadline });
  await log.getByText(prompt).hover();
  await log.getByRole("button", { name: "Edit the last prompt" }).click();
  return page.getByRole("dialog", { name: "Edit the last prompt?" });
}

// The session's row says Idle, and nothing offers to interrupt its turn.
async function shownOver(page, rowName) {
  const row = page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: rowName });
  await row.getByRole("img", { name: "Idle" }).waitFor({ timeout: kDeadline });
  await page.getByRole("button", { name: "Interrupt", exact: true }).waitFor({ state: "detached", timeout: kDeadline });
}

// Skips while the back end answers `name` with its not-yet sentence.
async function needs(t, s, name, args) {
  const probe = await command(s.app, name, args);
  if (!probe.ok && kNotYet.test(probe.text)) {
    t.skip(`${name} is not wired into the dispatch yet`);
    return false;
  }
  return true;
}

describe("a terminal", () => {
  const s = app({ prepare: (state) => (state.env = { QUORVEL_TEST_HOOKS: "1" }) });

  test("runs a shell in the project's folder, draws long output whole and reports the shell's end", async () => {
    const { page, repo } = s;
    // Typed once the prompt is drawn, as a user would.
    const { screen, rows } = await terminalAtPrompt(page);
    // Typed key by key, as fast as the page can: the shell must get every
    // key, in the order typed.
    await screen.click();
    await page.keyboard.type("pwd; echo sum-$((40+2))\n");
    await rows.getByText("sum-42").waitFor({ timeout: kDeadline });
    assert.match(await rows.textContent(), new RegExp(repo.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&")));
    await shoot(page, "terminal");

    // The shell's size is the panel's: as many rows as are drawn, and the
    // columns of a panel far wider than 80.
    await page.keyboard.type("echo size-$(stty size | tr ' ' x)\n");
    const size = rows.getByText(/^size-\d+x\d+/);
    await size.waitFor({ timeout: kDeadline });
    const [shellRows, shellCols] = /size-(\d+)x(\d+)/.exec(await size.textContent()).slice(1).map(Number);
    assert.equal(shellRows, await rows.locator(":scope > div").count());
    assert.ok(shellCols > 100, `the shell has ${shellCols} columns`);

    // Far more than the two chunks the core sends before it is acknowledged:
    // the last line only arrives when every chunk before it was.
    await page.keyboard.type("seq 1 20000; echo seq-done\n");
    // The output's own line, not the echo of the command that prints it.
    // Drawing 20,000 lines takes a starved browser a while.
    try {
      await rows.getByText("seq-done", { exact: true }).waitFor({ timeout: kDeadline * 4 });
    } catch (error) {
      // Whether the stream stalled or the browser was only slow: the last rows drawn.
      console.error("terminal rows at the time-out:", (await rows.textContent()).slice(-400));
      throw error;
    }
    assert.match(await rows.textContent(), /20000/);

    await page.keyboard.type("exit 3\n");
    // The tab says the shell ended as the end arrives; its line is drawn
    // after what the terminal still had to draw.
    await page.getByRole("tab", { name: /sample-repo \(ended\)/ }).waitFor({ timeout: kDeadline });
    await rows.getByText("[The shell ended with code 3.]").waitFor({ timeout: kDeadline * 2 });
    await page.getByRole("button", { name: "Close the terminal sample-repo" }).click();
    await page.getByRole("button", { name: "Hide the terminals" }).click();
    await page.getByRole("region", { name: /^Terminal/ }).waitFor({ state: "detached" });
    assert.deepEqual(s.problems, []);
  });

  // The shell's first output can reach the page before the answer that
  // names the shell: what was drawn meanwhile is still acknowledged, so the
  // core goes on sending.
  test("a shell whose first output arrives before its opening answer goes on drawing", async () => {
    const { page } = s;
    const screen = page.getByRole("region", { name: "Terminal sample-repo" });
    const rows = screen.locator(".xterm-rows");
    // The chunks of output the page is sent, read off its event socket
    // (opened anew so that it is seen from its start).
    let chunks = 0;
    let chunkArrived = () => {};
    page.on("websocket", (ws) =>
      ws.on("framereceived", ({ payload }) => {
        if (typeof payload === "string" && payload.includes('"channel"') && payload.includes('"bytes"')) {
          chunks += 1;
          chunkArrived();
        }
      }),
    );
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await page.route("**/ipc/terminal_open", async (route) => {
      const answer = await route.fetch();
      const body = await answer.body();
      // Held until the core has sent all it sends unacknowledged (two
      // chunks), or the prompt came whole in fewer.
      const twoChunks = new Promise((resolve) => {
        chunkArrived = () => chunks >= 2 && resolve();
        chunkArrived();
      });
      const prompt = rows
        .elementHandle({ timeout: kDeadline })
        .then((el) => page.waitForFunction((node) => /[$#>%]$/.test(node.textContent.trimEnd()), el, { timeout: kDeadline }));
      await Promise.race([twoChunks, prompt.catch(() => {})]);
      await route.fulfill({ response: answer, body });
    }, { times: 1 });
    await page.keyboard.press("Control+`");
    await page.waitForFunction((el) => /[$#>%]$/.test(el.textContent.trimEnd()), await rows.elementHandle({ timeout: kDeadline }), { timeout: kDeadline });
    await screen.click();
    await page.keyboard.type("echo late-$((6*7))\n");
    await rows.getByText("late-42").waitFor({ timeout: kDeadline });
    await page.getByRole("button", { name: "Close the terminal sample-repo" }).click();
    assert.deepEqual(s.problems, []);
  });

  // A shell's output reached the page on the connection it was opened on:
  // when that connection is lost, the terminal says so and ends.
  test("a terminal whose connection is lost says so and ends", async () => {
    const { page } = s;
    const routes = [];
    await page.routeWebSocket(/\/events\?/, (ws) => {
      routes.push({ ws, server: ws.connectToServer() });
    });
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    const { rows } = await terminalAtPrompt(page);
    routes.at(-1).ws.close();
    await rows.getByText("[The connection to the application was lost, and this shell with it.]").waitFor({ timeout: kDeadline });
    await page.getByRole("tab", { name: /sample-repo \(ended\)/ }).waitFor({ timeout: kDeadline });
    await page.getByRole("status").filter({ hasText: "Reconnecting…" }).waitFor({ state: "detached", timeout: kDeadline * 2 });
    await page.getByRole("button", { name: "Close the terminal sample-repo" }).click();
    assert.deepEqual(s.problems, []);
  });

  // The tab names the shell; a terminal whose shell runs a program asks
  // before it closes, and one back at its prompt closes at once.
  test("a terminal's tab names its shell, and closing one that runs a program asks first", async () => {
    const { page } = s;
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    const { screen, rows } = await terminalAtPrompt(page);
    const shell = (await command(s.app, "terminal_shell_name")).json;
    const tab = page.getByRole("tab", { name: /sample-repo/ });
    await tab.locator(".terminal-shell", { hasText: shell }).waitFor({ timeout: kDeadline });
    await screen.click();
    await page.keyboard.type("sleep 300\n");
    // Asked only once the shell has handed the terminal to the program.
    const running = async () => {
      for (let id = 1; id <= 32; id++) if ((await command(s.app, "terminal_busy", { id })).json === "sleep") return true;
      return false;
    };
    await settled(running, true, "sleep never ran in the terminal");
    const close = page.getByRole("button", { name: "Close the terminal sample-repo" });
    const dialog = page.getByRole("dialog", { name: "Close the terminal sample-repo?" });
    await close.click();
    await dialog.getByText("“sleep” is still running in this terminal. Closing it ends the program.").waitFor();
    await shoot(page, "terminal-close-busy");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await tab.count(), 1);
    await close.click();
    await dialog.getByRole("button", { name: "Close terminal" }).click();
    await tab.waitFor({ state: "detached", timeout: kDeadline });
    // Back at its prompt, a shell closes without a word.
    await page.getByRole("button", { name: "New terminal" }).click();
    await page.waitForFunction((el) => /[$#>%]$/.test(el.textContent.trimEnd()), await rows.elementHandle({ timeout: kDeadline }), { timeout: kDeadline });
    await close.click();
    await tab.waitFor({ state: "detached", timeout: kDeadline });
    assert.equal(await dialog.count(), 0);
    assert.deepEqual(s.problems, []);
  });

  // Each tab's terminal is its own: the chosen one is shown, fitted to the
  // panel, with what it printed before; the other waits hidden.
  test("with two terminals, the chosen tab's terminal is the one shown, fitted, with its scroll-back", async () => {
    const { page } = s;
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await page.keyboard.press("Control+`");
    const screen = page.getByRole("region", { name: "Terminal sample-repo" });
    const prompt = (host) => page.waitForFunction((el) => /[$#>%]$/.test(el.textContent.trimEnd()), host, { timeout: kDeadline });
    const hosts = screen.locator(".terminal-host");
    await hosts.first().locator(".xterm-rows").waitFor({ timeout: kDeadline });
    await prompt(await hosts.first().locator(".xterm-rows").elementHandle());
    await screen.click();
    // More lines than the panel has rows, so that the first tab has scroll-back.
    await page.keyboard.type("seq 1 300 | sed s/^/first-/\n");
    await hosts.first().getByText("first-300", { exact: true }).waitFor({ timeout: kDeadline });
    await page.getByRole("button", { name: "New terminal" }).click();
    await hosts.nth(1).locator(".xterm-rows").waitFor({ timeout: kDeadline });
    await prompt(await hosts.nth(1).locator(".xterm-rows").elementHandle());
    await screen.click();
    await page.keyboard.type("echo second-$((2*21))\n");
    await hosts.nth(1).getByText("second-42").waitFor({ timeout: kDeadline });

    const tabs = page.getByRole("tablist", { name: "Open terminals" }).getByRole("tab");
    const frame = await screen.boundingBox();
    // The one host in view fills the panel's screen; the other takes no room.
    const shown = async () => {
      const boxes = await hosts.evaluateAll((all) => all.map((el) => ({ hidden: el.hidden, height: el.getBoundingClientRect().height, text: el.querySelector(".xterm-rows")?.textContent ?? "" })));
      const visible = boxes.filter((b) => !b.hidden && b.height > 0);
      assert.equal(visible.length, 1, JSON.stringify(boxes.map((b) => ({ hidden: b.hidden, height: b.height }))));
      assert.ok(visible[0].height >= frame.height - 16, `the shown terminal is ${visible[0].height}px of ${frame.height}px`);
      return visible[0].text;
    };
    assert.match(await shown(), /second-42/);
    await tabs.first().click();
    await settled(async () => /first-300/.test(await shown()) && !/second-42/.test(await shown()), true, "the first tab's terminal is not the one shown");
    // Its scroll-back is still there: the earliest line is above the rows in view.
    // Shift+PageUp pages back through it, as in any terminal.
    await screen.click();
    for (let i = 0; i < 40; i++) await page.keyboard.press("Shift+PageUp");
    await hosts.first().locator(".xterm-rows").getByText(/^first-1\s*$/).waitFor({ timeout: kDeadline });
    await shoot(page, "terminal-two-tabs");
    await tabs.nth(1).click();
    await settled(async () => /second-42/.test(await shown()), true, "the second tab's terminal is not the one shown");
    // Keys go to the terminal shown.
    await screen.click();
    await page.keyboard.type("echo back-$((3*3))\n");
    await hosts.nth(1).getByText("back-9").waitFor({ timeout: kDeadline });
    assert.doesNotMatch(await hosts.first().locator(".xterm-rows").textContent(), /back-9/);
    await page.getByRole("button", { name: "Close the terminal sample-repo" }).last().click();
    await settled(async () => /first-\d+/.test(await shown()), true, "closing the second shows the first");
    await page.getByRole("button", { name: "Close the terminal sample-repo" }).click();
    assert.deepEqual(s.problems, []);
  });

  // The window's menu takes Ctrl+Z as its Undo before the page sees the
  // key; in a terminal it is still the shell's suspend key.
  test("the menu's Undo and Redo in a terminal suspend its program, as Ctrl+Z does", async () => {
    const { page } = s;
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    const { screen, rows } = await terminalAtPrompt(page);
    await screen.click();
    await page.evaluate(() => {
      window.__builtInHistory = [];
      document.execCommand = (name) => window.__builtInHistory.push(name) > 0;
    });
    for (const [item, seconds] of [
      ["edit_undo", 301],
      ["edit_redo", 302],
    ]) {
      await page.keyboard.type(`sleep ${seconds}\n`);
      const running = async () => {
        for (let id = 1; id <= 64; id++) if ((await command(s.app, "terminal_busy", { id })).json === "sleep") return true;
        return false;
      };
      await settled(running, true, "sleep never ran in the terminal");
      await chooseMenuItem(s.app, item);
      await rows.getByText(new RegExp(`Stopped\\s+sleep ${seconds}`)).waitFor({ timeout: kDeadline });
    }
    assert.deepEqual(await page.evaluate(() => window.__builtInHistory), []);
    await page.keyboard.type("kill -9 %1 %2\n");
    assert.deepEqual(s.problems, []);
  });

  // The window's being covered or the machine's sleep, as the core sees
  // them: the shell's output waits in the page until both are over.
  test("a terminal draws nothing while the window is covered or the machine sleeps, and all of it after", async () => {
    const { page, repo } = s;
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    const { screen, rows } = await terminalAtPrompt(page);
    const hook = async (name) => {
      const response = await fetch(`${s.app.base}/__test/${name}`, { method: "POST", headers: { "x-qv-token": s.app.token } });
      assert.ok(response.ok, await response.text());
    };
    const presentation = async () => (await command(s.app, "window_presentation_state")).json;
    const before = await presentation();
    await screen.click();
    const ran = path.join(repo, ".ran");
    for (const [cover, uncover, word] of [
      ["occlude/true", "occlude/false", "covered"],
      ["sleep/true", "sleep/false", "asleep"],
    ]) {
      await hook(cover);
      await page.keyboard.type(`echo ${word}-$((6*7)) | tee ${ran}\n`);
      await settled(() => (existsSync(ran) ? readFileSync(ran, "utf8") : ""), `${word}-42\n`);
      await page.waitForTimeout(300);
      assert.doesNotMatch(await rows.textContent(), new RegExp(`${word}-42`));
      await hook(uncover);
      await rows.getByText(`${word}-42`).first().waitFor({ timeout: kDeadline });
      rmSync(ran);
    }
    const after = await presentation();
    assert.deepEqual(after, { revision: before.revision + 4, occluded: false, sleeping: false });
    await page.getByRole("button", { name: "Close the terminal sample-repo" }).click();
    assert.deepEqual(s.problems, []);
  });
});

const kStoredId = "0199a0b2-aaaa-7000-8000-000000000001";
const kLongId = "0199a0b2-bbbb-7000-8000-000000000002";
const kLongCount = 10000;

describe("stored sessions", () => {
  const s = app({
    prepare: (state) => {
      const stored = storedHistory(kStoredId, [
        { type: "user_message", text: "Add a sub function to math.js.", images: [], baseline: null, queued: false, from: null, cwd: state.repo },
        {
          type: "assistant_text",
          block: null,
          text: "Looking.\n\n<script>window.__ran = 1</script><img src=x onerror=\"window.__ran = 2\">\n\n[run](javascript:window.__ran=3) ![chart](https://pictures.example/chart.png)\n\n```js\nconst x = 1;\n```",
        },
        { type: "tool_call_started", callId: "c1", name: "bash", toolType: "shell", input: { command: "cat src/math.js" }, rawInput: null, title: null },
        { type: "tool_call_completed", callId: "c1", result: { text: "export function add(a, b) {}", isError: false, structured: null, exitCode: 0, durationMs: 5, images: [] } },
        {
          type: "tool_call_started",
          callId: "c2",
          name: "edit",
          toolType: "file_edit",
          input: { path: "src/math.js", oldText: "a + b;\n", newText: "a + b;\n}\nexport function sub(a, b) {\n  return a - b;\n" },
          rawInput: null,
          title: null,
        },
        { type: "tool_call_completed", callId: "c2", result: { text: "Edited src/math.js", isError: true, structured: null, exitCode: null, durationMs: null, images: [] } },
        { type: "turn_completed", status: "success", stopReason: "stop", finalText: null, usage: null, durationMs: 8400, head: null },
        { type: "subagent_registry", kind: "entry", handle: "0000abcd", name: "scout", state: "idle", writing: false, turns: 1, queued: 0, activity: null, lastText: "Read the tests.", error: null, totalTokens: null },
      ]);
      const long = [];
      for (let i = 0; i < kLongCount / 2; i++)
        long.push(
          { type: "user_message", text: `Question ${i}`, images: [], baseline: null, queued: false, from: null, cwd: state.repo },
          { type: "assistant_text", block: null, text: `Answer **${i}**` },
        );
      storeSessions(state.home.dirs.data, [
        { row: sessionIndexRow(kStoredId, state.repo, "Add a subtraction helper", "completed"), events: stored },
        { row: sessionIndexRow(kLongId, state.repo, "A long conversation", "completed"), events: storedHistory(kLongId, long) },
      ]);
    },
  });

  test("draws the agent's Markdown without its HTML or scripts, its tools and its edits", async (t) => {
    if (!(await needs(t, s, "get_session_by_id", { sessionId: kStoredId }))) return;
    const { page } = s;
    const sessions = page.getByRole("list", { name: "Sessions" });
    // A finished turn counts as seen once its session is opened.
    const row = sessions.getByRole("button", { name: /Add a subtraction helper/ });
    await row.getByRole("img", { name: "Finished" }).waitFor({ timeout: kDeadline });
    await sessions.getByText("Add a subtraction helper").click();
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("Looking.").waitFor({ timeout: kDeadline });
    await row.getByRole("img", { name: "Idle" }).waitFor({ timeout: kDeadline });

    // Raw HTML shows as text; nothing of it runs or loads.
    await log.getByText("<script>window.__ran = 1</script>", { exact: false }).waitFor();
    assert.equal(await log.locator("script, img, iframe").count(), 0);
    assert.equal(await log.locator('a[href^="javascript"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__ran ?? null), null);

    // The web picture waits for a click.
    const picture = log.getByRole("button", { name: /Show picture “chart” from pictures\.example/ });
    await picture.waitFor();
    await picture.click();
    await settled(() => log.locator('img[src="https://pictures.example/chart.png"]').count(), 1);

    // Tools: the command in one line, the result on opening, the edit as a diff.
    await log.getByRole("button", { name: /bash cat src\/math\.js/ }).click();
    await log.getByText("export function add(a, b) {}").waitFor();
    const edit = log.getByRole("table", { name: "Edit of src/math.js" });
    await edit.getByText("export function sub(a, b) {").waitFor();
    assert.ok((await edit.locator(".diff-added").count()) >= 3);
    await log.getByRole("button", { name: /edit src\/math\.js/ }).getByLabel("Failed").waitFor();
    await shoot(page, "session-history");
    assert.deepEqual(s.problems, []);
  });

  test("saves the transcript as Markdown where the user typed, and says why when it cannot", async (t) => {
    if (!(await needs(t, s, "export_transcript", { path: "relative.md", markdown: "" }))) return;
    const { page, home } = s;
    const sessions = page.getByRole("list", { name: "Sessions" });
    await sessions.getByText("Add a subtraction helper").click();
    await page.getByRole("button", { name: "Actions for Add a subtraction helper", exact: true }).click();
    await page.getByRole("menuitem", { name: "Export the transcript…" }).click();
    const dialog = page.getByRole("dialog", { name: "Export the transcript" });
    const file = dialog.getByLabel("File");
    await page.waitForFunction((el) => el.value.endsWith("/add-a-subtraction-helper.md"), await file.elementHandle(), { timeout: kDeadline });
    await shoot(page, "session-export");
    await file.fill(path.join(home.root, "no-such-folder", "t.md"));
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.getByText("The folder to save the transcript in does not exist.").waitFor({ timeout: kDeadline });
    const target = path.join(home.root, "transcript.md");
    await file.fill(target);
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached", timeout: kDeadline });
    const saved = readFileSync(target, "utf8");
    assert.match(saved, /^# Add a subtraction helper\n\n## You\n\n```+\nAdd a sub function to math\.js\.\n/);
    assert.match(saved, /- \*\*bash\*\* `cat src\/math\.js`/);
    assert.match(saved, /- \*\*edit\*\* `src\/math\.js` \(failed\)/);
  });

  test("the transcript's place, answered after the user is in the field, is replaced by what the user types", async (t) => {
    if (!(await needs(t, s, "export_transcript", { path: "relative.md", markdown: "" }))) return;
    const { page, home } = s;
    // The core's answer for the default place comes once the user has
    // selected the still empty field.
    const documents = await holdCommand(page, "user_documents_dir");
    try {
      await page.getByRole("button", { name: "Actions for Add a subtraction helper", exact: true }).click();
      await page.getByRole("menuitem", { name: "Export the transcript…" }).click();
      const dialog = page.getByRole("dialog", { name: "Export the transcript" });
      const typed = path.join(home.root, "elsewhere.md");
      const landed = (value) => value.endsWith("/Documents/add-a-subtraction-helper.md");
      assert.equal(await typeAsDefaultLands(page, documents, dialog.getByLabel("File"), landed, typed), typed);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    } finally {
      await documents.stop();
    }
  });

  test("a named subagent of a session that is not running answers a message, a new name and a stop with the core's sentence", async (t) => {
    if (!(await needs(t, s, "stop_subagent", { sessionId: kStoredId, handle: "0000abcd" }))) return;
    const { page } = s;
    await page.getByRole("list", { name: "Sessions" }).getByText("Add a subtraction helper").click();
    const agents = page.getByRole("list", { name: "Named subagents" });
    await agents.getByText("scout").waitFor({ timeout: kDeadline });
    await agents.getByRole("button", { name: "Message scout" }).click();
    const dialog = page.getByRole("dialog", { name: "Message scout" });
    await dialog.getByLabel("Message").fill("Look at the tests first.");
    await shoot(page, "session-subagent-message");
    await page.keyboard.press("Enter");
    await dialog.getByText("This task is not running right now.").waitFor({ timeout: kDeadline });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });

    await agents.getByRole("button", { name: "Rename scout" }).click();
    const rename = page.getByRole("dialog", { name: "Rename scout" });
    await rename.getByLabel("Name").fill("reader");
    await page.keyboard.press("Enter");
    await rename.getByText("This task is not running right now.").waitFor({ timeout: kDeadline });
    await page.keyboard.press("Escape");

    await agents.getByRole("button", { name: "Stop scout" }).click();
    await page.getByRole("alert").getByText("This task is not running right now.").waitFor({ timeout: kDeadline });
  });

  test("a fork opens with the history it copied, and deleting it leaves the original", async (t) => {
    if (!(await needs(t, s, "fork_session", { sessionId: "0199a0b2-cccc-7000-8000-000000000009", forkId: "0199a0b2-cccc-7000-8000-00000000000a", worktree: false }))) return;
    const { page, home } = s;
    const sessions = page.getByRole("list", { name: "Sessions" });
    await sessions.getByText("Add a subtraction helper", { exact: true }).click();
    await page.getByRole("button", { name: "Actions for Add a subtraction helper", exact: true }).click();
    await page.getByRole("menuitem", { name: "Fork…" }).click();
    await page.getByRole("dialog", { name: "Fork this session?" }).getByRole("button", { name: "Fork" }).click();
    await page.getByRole("heading", { name: "Add a subtraction helper (fork)" }).waitFor({ timeout: kDeadline });
    await page.getByRole("log", { name: "Conversation" }).getByText("Looking.").waitFor();

    await page.getByRole("button", { name: "Actions for Add a subtraction helper (fork)" }).click();
    await page.getByRole("menuitem", { name: "Delete…" }).click();
    const confirm = page.getByRole("dialog", { name: "Delete this session?" });
    await shoot(page, "session-delete");
    await confirm.getByRole("button", { name: "Delete session" }).click();
    await confirm.waitFor({ state: "detached", timeout: kDeadline });
    await sessions.getByText("Add a subtraction helper (fork)").waitFor({ state: "detached" });
    await sessions.getByText("Add a subtraction helper", { exact: true }).waitFor();
    await settled(
      () => JSON.parse(readFileSync(path.join(home.dirs.data, "sessions", "index.json"), "utf8")).map((r) => r.title).sort(),
      ["A long conversation", "Add a subtraction helper"],
    );
  });

  test("opens a 10,000-event session at its newest part with only a few rows in the page", async (t) => {
    if (!(await needs(t, s, "get_session_by_id", { sessionId: kLongId }))) return;
    const { page } = s;
    await page.getByRole("list", { name: "Sessions" }).getByText("A long conversation").click();
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText(`Question ${kLongCount / 2 - 1}`, { exact: true }).waitFor({ timeout: kDeadline });
    await log.locator(".assistant-row strong", { hasText: String(kLongCount / 2 - 1) }).waitFor();
    assert.ok((await log.locator(".conversation-item").count()) < 60);
    assert.equal(await log.getByText("Question 0", { exact: true }).count(), 0);
    // The newest part may be drawn before the whole history; scroll once the whole is in.
    await page.locator('[role="log"][aria-label="Conversation"]:not([aria-busy])').waitFor({ timeout: kDeadline });
    // Scrolling to the top draws the first rows.
    await log.evaluate((element) => (element.scrollTop = 0));
    await log.getByText("Question 0", { exact: true }).waitFor();
  });

  test("a history long enough to be taken whole reads through the page's road as the core wrote it, as a short one does", async (t) => {
    if (!(await needs(t, s, "get_session_by_id", { sessionId: kLongId }))) return;
    const sizes = [];
    for (const sessionId of [kLongId, kStoredId]) {
      const core = await command(s.app, "get_session_by_id", { sessionId });
      assert.ok(core.ok, core.text);
      sizes.push(core.text.length);
      const read = await s.page.evaluate((id) => window.__QV__.invoke("get_session_by_id", { sessionId: id }), sessionId);
      assert.deepEqual(read, core.json);
    }
    // One on each side of the length from which an answer is taken whole.
    assert.ok(sizes[0] > 1 << 20 && sizes[1] < 64 << 10, String(sizes));
  });

  test("switching back to a session shows it without reading its log again, and reads it once it had news", async (t) => {
    if (!(await needs(t, s, "get_session_by_id", { sessionId: kLongId }))) return;
    const { page } = s;
    const sessions = page.getByRole("list", { name: "Sessions" });
    const log = page.getByRole("log", { name: "Conversation" });
    const newest = () => log.getByText(`Question ${kLongCount / 2 - 1}`, { exact: true }).waitFor({ timeout: kDeadline });
    const other = async () => {
      await sessions.getByText("Add a subtraction helper", { exact: true }).click();
      await log.getByText("Looking.").waitFor({ timeout: kDeadline });
    };
    const reads = [];
    const counted = (request) => {
      if (request.url().endsWith("/ipc/get_session_by_id")) reads.push(JSON.parse(request.postData()).sessionId);
    };
    page.on("request", counted);
    try {
      await other();
      await sessions.getByText("A long conversation").click();
      await newest();
      await other();
      reads.length = 0;
      await sessions.getByText("A long conversation").click();
      await newest();
      assert.deepEqual(reads, []);
      // An event of the session while another one is shown: it is read again.
      await other();
      await page.evaluate(
        (sessionId) =>
          window.__QV__.event("agent_event", { id: crypto.randomUUID(), sessionId, harness: "pi", seq: 20000, ts: new Date().toISOString(), turnId: null, subagent: null, payload: { type: "assistant_text", block: null, text: "Late news" } }),
        kLongId,
      );
      await sessions.getByText("A long conversation").click();
      await newest();
      assert.deepEqual(reads, [kLongId]);
    } finally {
      page.off("request", counted);
    }
    assert.deepEqual(s.problems, []);
  });

  test("a reload comes back to the open session and its tab, and Back goes to the view before", async () => {
    const { page } = s;
    await page.getByRole("navigation", { name: "Workspaces and projects" }).getByText("sample-repo", { exact: true }).click();
    await page.getByRole("region", { name: "sample-repo repository" }).waitFor({ timeout: kDeadline });
    await page.getByRole("list", { name: "Sessions" }).getByText("Add a subtraction helper").click();
    await page.getByRole("log", { name: "Conversation" }).getByText("Looking.").waitFor({ timeout: kDeadline });
    await page.keyboard.press("Control+2");
    await page.getByRole("tab", { name: /Changes/, selected: true }).waitFor();
    await page.reload();
    const heading = page.getByRole("heading", { name: "Add a subtraction helper" });
    await heading.waitFor({ timeout: kDeadline });
    await page.getByRole("tab", { name: /Changes/, selected: true }).waitFor();
    assert.match(page.url(), /#t=[0-9a-f]+&r=/, "the token stays in the address beside the route");
    await page.goBack();
    await page.getByRole("region", { name: "sample-repo repository" }).waitFor({ timeout: kDeadline });
    await page.goForward();
    await heading.waitFor({ timeout: kDeadline });
  });
});

// The baseline of the newest session's first prompt, as its log holds it.
function firstBaseline(dataDir) {
  const dir = path.join(dataDir, "sessions");
  const rows = JSON.parse(readFileSync(path.join(dir, "index.json"), "utf8"));
  const newest = rows.sort((a, b) => b.created.localeCompare(a.created))[0];
  const events = readFileSync(path.join(dir, `${newest.sessionId}.jsonl`), "utf8").trim().split("\n").map((line) => JSON.parse(line));
  return events.find((e) => e.payload.type === "user_message")?.payload.baseline ?? null;
}

// The mock model server of tests/fakes, started for one describe block.
function modelServer() {
  const server = {};
  before(async () => {
    const script = path.join(import.meta.dirname, "..", "fakes", "model_server", "server.py");
    server.child = spawn("python3", [script, "--parent-pid", String(process.pid), "--exit-on-stdin-eof"], { stdio: ["pipe", "pipe", "inherit"] });
    server.port = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the model server printed no port")), kDeadline);
      let seen = "";
      server.child.stdout.on("data", (chunk) => {
        seen += chunk;
        const found = /PORT (\d+)/.exec(seen);
        if (found) {
          clearTimeout(timer);
          resolve(Number(found[1]));
        }
      });
    });
    server.script = async (replies) => {
      const response = await fetch(`http://127.0.0.1:${server.port}/_control/script`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ replies, models: ["mock-model"] }),
      });
      assert.ok(response.ok, await response.text());
    };
    server.release = (name) =>
      fetch(`http://127.0.0.1:${server.port}/_control/release`, { method: "POST", body: JSON.stringify({ name }) });
  });
  after(() => server.child?.kill());
  return server;
}

// pi reads its providers from the agent folder under the data folder; the
// same provider in providers.json puts its model in the composer's list.
function mockModelAgent(model) {
  return (state) => {
    const agentDir = path.join(state.home.dirs.data, "pi-agent");
    mkdirSync(agentDir, { recursive: true, mode: 0o700 });
    const provider = { baseUrl: `http://127.0.0.1:${model.port}/v1`, api: "openai-completions", apiKey: "dummy", models: [{ id: "mock-model", name: "Mock model", reasoning: false }] };
    writeFileSync(path.join(agentDir, "models.json"), JSON.stringify({ providers: { mock: provider } }));
    writeFileSync(path.join(agentDir, "settings.json"), JSON.stringify({ retry: { enabled: false } }));
    Object.assign(state.home.env, { PI_OFFLINE: "1", NO_PROXY: "127.0.0.1,localhost" });
  };
}

// The pi processes the application runs (the session's agent among them):
// pi names itself, so its command line reads "pi".
function piChildrenOf(parent) {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const [, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(ppid) === parent && stat.includes("(pi)")) found.push(Number(name));
    } catch {
      // Gone meanwhile.
    }
  }
  return found;
}

async function useMockModel(t, s, model) {
  if (!(await needs(t, s, "interrupt_session", { sessionId: "probe" }))) return false;
  const saved = await command(s.app, "providers_save", {
    edit: { name: "mock", api: "openai-completions", baseUrl: `http://127.0.0.1:${model.port}/v1`, apiKey: "dummy", models: [{ id: "mock-model" }], enabled: true },
  });
  assert.ok(saved.ok, saved.text);
  return true;
}

// A new session's composer with the mock model and the permission mode.
async function choose(page, mode = "bypassPermissions") {
  await page.reload();
  await page.waitForSelector(".frame", { timeout: kDeadline });
  await page.getByRole("button", { name: "New session" }).first().click();
  // The first list of models is read from a pi started for it, slow on a loaded machine.
  await page.getByLabel("Model", { exact: true }).locator("option", { hasText: "mock-model" }).first().waitFor({ state: "attached", timeout: kDeadline * 3 });
  await page.getByLabel("Model", { exact: true }).selectOption("mock/mock-model");
  await page.getByLabel("Permission mode", { exact: true }).selectOption(mode);
}

const kRestoredId = "0199a0b2-cccc-7000-8000-000000000003";

// Follow-ups a killed run left in the session's queue file come back queued:
// listed under the composer with the session's notice, each removed or sent
// only when the user says.
// What an agent's start was given of the workspace's memory, as its log
// holds it: the session's header says it, one session per case.
describe("a session's memory status", () => {
  const cases = [
    {
      title: "Loaded memory",
      memory: { hosted: true, available: true, scopes: [{ scope: "workspace", revision: "a1b2c3d4e5f6", initialized: true, truncated: false }, { scope: "personal", revision: null, initialized: false, truncated: false }], missed: null, waitedMs: 120 },
      shown: "Memory loaded: workspace a1b2c3d, personal empty",
    },
    {
      title: "Reused memory",
      memory: { hosted: true, available: true, scopes: [{ scope: "workspace", revision: "0f9e8d7c6b", initialized: true, truncated: false }], missed: null, waitedMs: null },
      shown: "Memory loaded: workspace 0f9e8d7 (reused)",
    },
    {
      title: "Memory out of reach",
      memory: { hosted: true, available: false, scopes: [], missed: "unreachable", waitedMs: 5000 },
      shown: "Memory not loaded: the memory service could not be reached",
    },
    { title: "Local notes only", memory: { hosted: false, available: false, scopes: [], missed: null, waitedMs: null }, shown: "Memory not connected" },
  ].map((c, i) => ({ ...c, id: `0199a0b2-eeee-7000-8000-00000000000${i}` }));
  const s = app({
    prepare: (state) =>
      storeSessions(
        state.home.dirs.data,
        cases.map((c) => ({
          row: sessionIndexRow(c.id, state.repo, c.title, "idle"),
          events: storedHistory(c.id, [
            { type: "memory_loaded", ...c.memory },
            { type: "user_message", text: `${c.title}?`, images: [], baseline: null, queued: false, from: null, cwd: state.repo },
            { type: "assistant_text", block: null, text: "Noted." },
          ]),
        })),
      ),
  });

  test("says what was loaded, why nothing was, or that the workspace keeps none", async () => {
    const { page } = s;
    const sessions = page.getByRole("list", { name: "Sessions" });
    for (const c of cases) {
      await sessions.getByText(c.title, { exact: true }).click({ timeout: kDeadline });
      const header = page.getByRole("region", { name: c.title }).locator(".view-header");
      await header.getByRole("status").filter({ hasText: c.shown }).waitFor({ timeout: kDeadline });
      assert.equal(await header.locator(".memory-state").textContent(), c.shown, c.title);
      if (c.title === "Loaded memory") await shoot(page, "session-memory-loaded");
    }
    assert.deepEqual(s.problems, []);
  });
});

describe("a stored session's turns", () => {
  const kReadId = "0199a0b2-dddd-7000-8000-000000000001";
  const kCompactingId = "0199a0b2-dddd-7000-8000-000000000002";
  const prompt = (text, cwd) => ({ type: "user_message", text, images: [], baseline: null, queued: false, from: null, cwd });
  const ended = { type: "turn_completed", status: "success", stopReason: "stop", finalText: null, usage: null, durationMs: 1200, head: null };
  const s = app({
    prepare: (state) =>
      storeSessions(state.home.dirs.data, [
        {
          row: sessionIndexRow(kReadId, state.repo, "Two readings", "completed"),
          events: storedHistory(kReadId, [
            prompt("Rename the helper.", state.repo),
            { type: "workflow_armed", workflow: "review", rootModel: "mock/review-model", sessionModel: "mock/mock-model", armed: false },
            { type: "assistant_text", block: null, text: "Renamed." },
            ended,
            { type: "turn_outcome", kind: "done", confidence: 0.93 },
            prompt("And publish it.", state.repo),
            { type: "assistant_text", block: null, text: "Which registry should it go to?" },
            ended,
            { type: "turn_outcome", kind: "asked", confidence: 0.8 },
          ]),
        },
        {
          // The app ended while the agent compacted: nothing works now.
          row: sessionIndexRow(kCompactingId, state.repo, "Cut off while compacting", "completed"),
          events: storedHistory(kCompactingId, [prompt("Keep going.", state.repo), { type: "turn_started" }, { type: "context_compaction_started" }]),
        },
      ]),
  });

  test("each turn's end says what its reply amounts to, a workflow skill read says whether it applies, and a session that no longer works is not compacting", async () => {
    const { page } = s;
    const sessions = page.getByRole("list", { name: "Sessions" });
    await sessions.getByText("Two readings", { exact: true }).click({ timeout: kDeadline });
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("Which registry should it go to?").waitFor({ timeout: kDeadline });
    assert.deepEqual(await log.locator(".turn-end .turn-outcome").allTextContents(), ["Done", "Asks you first"]);
    await log.getByText("Workflow “review” not armed: its root runs on mock/review-model, not on the session's model mock/mock-model.").waitFor({ timeout: kDeadline });
    await shoot(page, "session-turn-outcomes");
    await sessions.getByText("Cut off while compacting", { exact: true }).click({ timeout: kDeadline });
    const view = page.getByRole("region", { name: "Cut off while compacting" });
    await view.getByText("Keep going.").waitFor({ timeout: kDeadline });
    assert.equal(await view.getByText("Compacting the context…").count(), 0);
    assert.deepEqual(s.problems, []);
  });
});

describe("follow-ups restored after a stop", () => {
  const s = app({
    prepare: (state) => {
      const events = storedHistory(kRestoredId, [
        { type: "user_message", text: "Tidy the notes.", images: [], baseline: null, queued: false, from: null, cwd: state.repo },
        { type: "assistant_text", block: null, text: "Tidying." },
      ]);
      storeSessions(state.home.dirs.data, [{ row: sessionIndexRow(kRestoredId, state.repo, "Tidy the notes", "idle"), events }]);
      const folder = path.join(state.home.dirs.data, "context", kRestoredId);
      mkdirSync(folder, { recursive: true, mode: 0o700 });
      const queued = ["Then sort them by date.", "And drop the empty ones."].map((text, i) => ({
        id: `0199a0b2-dddd-7000-8000-00000000000${i}`,
        sessionId: kRestoredId,
        text,
        attachmentPaths: [],
      }));
      writeFileSync(path.join(folder, "queued.json"), JSON.stringify(queued), { mode: 0o600 });
    },
  });

  test("are listed as queued with the session's notice, and one is taken back", async (t) => {
    if (!(await needs(t, s, "list_queued", { sessionId: kRestoredId }))) return;
    const { page } = s;
    await page.getByRole("list", { name: "Sessions" }).getByText("Tidy the notes").click();
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("2 follow-ups queued before Quorvel stopped are waiting; send or remove them.").waitFor({ timeout: kDeadline });
    const queued = page.getByRole("list", { name: "Queued prompts" });
    await queued.getByText("Then sort them by date.").waitFor({ timeout: kDeadline });
    await queued.getByText("And drop the empty ones.").waitFor();
    await shoot(page, "session-restored-follow-ups");
    await queued.getByRole("listitem").filter({ hasText: "And drop the empty ones." }).getByRole("button", { name: "Cancel the queued prompt" }).click();
    await queued.getByText("And drop the empty ones.").waitFor({ state: "detached", timeout: kDeadline });
    const left = await command(s.app, "list_queued", { sessionId: kRestoredId });
    assert.ok(left.ok, left.text);
    assert.deepEqual(JSON.parse(left.text).map((q) => q.text), ["Then sort them by date."]);
    assert.deepEqual(s.problems, []);
  });
});

describe("a session with the agent", () => {
  const model = modelServer();
  const s = app({ prepare: mockModelAgent(model) });
  const useModel = (t) => useMockModel(t, s, model);

  test("a prompt starts the session, the reply streams in and the sidebar shows it idle again", async (t) => {
    if (!(await useModel(t))) return;
    const { page } = s;
    await model.script([{ text: "The answer is **forty-two**, computed with care.", chunks: 40, chunkDelayMs: 25 }]);
    await choose(page);
    // The send is held on its way: the prompt shows before any answer to it.
    let held;
    const sent = new Promise((resolve) => (held = resolve));
    await page.route("**/ipc/send_msg", (route) => held(route));
    await page.getByLabel("Prompt", { exact: true }).fill("What is six times seven?");
    await page.keyboard.press("Enter");
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("What is six times seven?").waitFor({ timeout: kDeadline });
    await log.getByText("Sending…").waitFor({ timeout: kDeadline });
    await (await sent).continue();
    await page.unroute("**/ipc/send_msg");
    await log.getByText("Sending…").waitFor({ state: "detached", timeout: kDeadline * 2 });
    assert.equal(await log.getByText("What is six times seven?").count(), 1, "the prompt is shown once");
    const row = page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /What is six times seven/ });
    await row.getByRole("img", { name: "Running" }).waitFor({ timeout: kDeadline });
    await log.locator(".assistant-row strong", { hasText: "forty-two" }).waitFor({ timeout: kDeadline * 2 });
    await row.getByRole("img", { name: "Idle" }).waitFor({ timeout: kDeadline });
    // The turn says which model answered.
    await log.locator(".turn-end").getByText("mock/mock-model").waitFor({ timeout: kDeadline });
    // The title run renames the session from its first prompt. It is its own
    // pi, started with the send and killed after 45 s: wait past that.
    await page.getByRole("list", { name: "Sessions" }).getByText("Titled What is six times seven", { exact: true })
      .waitFor({ timeout: kDeadline * 3 });
    // The session's own model stays chosen once it is listed.
    assert.equal(await page.getByLabel("Model", { exact: true }).inputValue(), "mock/mock-model");
    await shoot(page, "session-reply");
  });

  test("a prompt sent during a turn is queued, shown, and delivered when the turn ends", async (t) => {
    if (!(await useModel(t))) return;
    const { page } = s;
    await model.script([
      { text: "Working on the first one.", stall: { release: "first", afterChunks: 1 } },
      { text: "Second prompt handled." },
    ]);
    await choose(page);
    await page.getByLabel("Prompt", { exact: true }).fill("First task");
    await page.keyboard.press("Enter");
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("First task").waitFor({ timeout: kDeadline });
    await page.getByRole("button", { name: "Interrupt", exact: true }).waitFor({ timeout: kDeadline });
    await page.getByLabel("Prompt", { exact: true }).fill("Second task");
    await page.getByRole("button", { name: "Queue", exact: true }).click();
    const queued = page.getByRole("list", { name: "Queued prompts" });
    await queued.getByText("Second task").waitFor({ timeout: kDeadline });
    await shoot(page, "session-queued");
    await model.release("first");
    await queued.waitFor({ state: "detached", timeout: kDeadline * 2 });
    // The follow-up says it went out of the queue as it does.
    await log.locator(".user-row", { hasText: "Second task" }).getByText("Sent from the queue").waitFor({ timeout: kDeadline });
    await log.getByText("Second prompt handled.").waitFor({ timeout: kDeadline * 2 });
  });

  // Answers and events travel apart: a row the core answered before the
  // turn ended, or before the title came, may reach the page after that news.
  test("a row answered before its turn's end and its title came shows both once it lands", async (t) => {
    if (!(await useModel(t))) return;
    const { page } = s;
    await model.script([{ text: "Both rows were read early.", stall: { release: "early-rows", afterChunks: 1 } }]);
    await choose(page);
    const heard = await hear(page, ["session_status", "session_title"]);
    const reply = await holdReply(page, "send_msg");
    // The new session's first status sends the page to the list for its row.
    const listing = await holdReply(page, "list_session_index_items");
    try {
      await page.getByLabel("Prompt", { exact: true }).fill("Read the rows early");
      await page.keyboard.press("Enter");
      await Promise.all([reply.answered, listing.answered]);
      await model.release("early-rows");
      await heard("session_status", { status: "completed" });
      await heard("session_title", { title: "Titled Read the rows early" });
      await reply.deliver();
      await listing.deliver();
    } finally {
      await reply.stop();
      await listing.stop();
    }
    await shownOver(page, /Titled Read the rows early/);
  });

  test("a session opened while its turn ends shows the turn over, not running", async (t) => {
    if (!(await useModel(t))) return;
    const { page } = s;
    await model.script([{ text: "Ended while it was read.", stall: { release: "ends-while-read", afterChunks: 1 } }]);
    await choose(page);
    await page.getByLabel("Prompt", { exact: true }).fill("End while read");
    await page.keyboard.press("Enter");
    const log = page.getByRole("log", { name: "Conversation" });
    await page.getByRole("button", { name: "Interrupt", exact: true }).waitFor({ timeout: kDeadline });
    // The page comes back to the session and reads it; the core answers
    // while the turn runs, the page hears the end before that answer.
    const whole = await holdReply(page, "get_session_by_id");
    try {
      await page.reload();
      await whole.answered;
      const heard = await hear(page, ["session_status"]);
      await model.release("ends-while-read");
      await heard("session_status", { status: "completed" });
      await whole.deliver();
    } finally {
      await whole.stop();
    }
    await log.getByText("Ended while it was read.").waitFor({ timeout: kDeadline });
    await shownOver(page, /End while read/);
  });

  test("interrupting a turn stops it and the composer is ready again", async (t) => {
    if (!(await useModel(t))) return;
    const { page } = s;
    await model.script([{ text: "This reply never finishes.", stall: { release: "never", afterChunks: 1 } }]);
    await choose(page);
    await page.getByLabel("Prompt", { exact: true }).fill("Start something long");
    await page.keyboard.press("Enter");
    const interrupt = page.getByRole("button", { name: "Interrupt", exact: true });
    await interrupt.waitFor({ timeout: kDeadline });
    await page.getByLabel("Prompt", { exact: true }).focus();
    await page.keyboard.press("Escape");
    await interrupt.waitFor({ state: "detached", timeout: kDeadline * 2 });
    await page.getByRole("button", { name: "Send", exact: true }).waitFor();
    // The user's own stop reads as stopped, not as a failure.
    const log = page.getByRole("log", { name: "Conversation" });
    await log.locator(".turn-end", { hasText: "Stopped" }).waitFor({ timeout: kDeadline });
    assert.equal(await log.locator(".turn-end.failed").count(), 0);
    assert.equal(await log.getByText("The turn ended with an error").count(), 0);
    await shoot(page, "session-stopped");
    await model.release("never");
  });

  test("the working indicator counts the tokens of the model request under way, from 0 at the next", async (t) => {
    if (!(await useModel(t))) return;
    const { page } = s;
    await model.script([
      { toolCalls: [{ id: "call-wait", name: "bash", arguments: { command: "sleep 4" } }], usage: { prompt_tokens: 1000, completion_tokens: 234 } },
      { text: "Waited.", stall: { release: "after-wait", beforeHeaders: true } },
    ]);
    await choose(page);
    await page.getByLabel("Prompt", { exact: true }).fill("Wait a little, then say so.");
    await page.keyboard.press("Enter");
    const working = page.getByRole("log", { name: "Conversation" }).locator(".working-row");
    await working.locator(".working-tokens").getByText("1,234 tokens").waitFor({ timeout: kDeadline * 2 });
    await shoot(page, "session-working-tokens");
    // The next request is under way and has used nothing yet.
    await working.locator(".working-tokens").waitFor({ state: "detached", timeout: kDeadline });
    await working.waitFor({ timeout: kDeadline });
    await model.release("after-wait");
    await page.getByRole("log", { name: "Conversation" }).getByText("Waited.").waitFor({ timeout: kDeadline * 2 });
  });

  test("an agent that dies under a turn says so in the conversation and on the status line", async (t) => {
    if (!(await useModel(t))) return;
    const { page } = s;
    await model.script([{ text: "This reply is cut off.", stall: { release: "cut-off", afterChunks: 1 } }]);
    await choose(page);
    const asked = async () =>
      (await (await fetch(`http://127.0.0.1:${model.port}/_control/requests`)).json()).filter((r) => JSON.stringify(r).includes("will not finish"));
    const before = (await asked()).length;
    await page.getByLabel("Prompt", { exact: true }).fill("Start something the agent will not finish");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Interrupt", exact: true }).waitFor({ timeout: kDeadline });
    const log = page.getByRole("log", { name: "Conversation" });
    // The agent's request reached the model: the reply stalls under way.
    await settled(async () => asked().then((requests) => requests.length > before), true, "the model was asked");
    const agents = piChildrenOf(s.app.child.pid);
    assert.ok(agents.length > 0, "the session's agent runs");
    // The session's title run is a pi too, and may end meanwhile.
    for (const pid of agents) {
      try {
        process.kill(pid, "SIGKILL");
      } catch (error) {
        if (error.code !== "ESRCH") throw error;
      }
    }
    const sentence = /^The agent process exited unexpectedly \(.+\)\.$/;
    await log.locator(".notice-error").getByText(sentence).waitFor({ timeout: kDeadline });
    await page.locator(".status-line").getByText(sentence).waitFor({ timeout: kDeadline });
    await model.release("cut-off");
  });

  test("Escape interrupts the turn from anywhere in the session, not only from the prompt", async (t) => {
    if (!(await useModel(t))) return;
    const { page } = s;
    await model.script([{ text: "This reply never finishes either.", stall: { release: "never-again", afterChunks: 1 } }]);
    await choose(page);
    await page.getByLabel("Prompt", { exact: true }).fill("Start something else long");
    await page.keyboard.press("Enter");
    const interrupt = page.getByRole("button", { name: "Interrupt", exact: true });
    await interrupt.waitFor({ timeout: kDeadline });
    await shoot(page, "session-interrupt-button");
    // The caret leaves the prompt: the conversation has the focus.
    const log = page.getByRole("log", { name: "Conversation" });
    await log.focus();
    await page.keyboard.press("Escape");
    await interrupt.waitFor({ state: "detached", timeout: kDeadline * 2 });
    await log.locator(".turn-end", { hasText: "Stopped" }).waitFor({ timeout: kDeadline });
    await model.release("never-again");
  });

  test("rewind and fork are offered on the last prompt, and the context meter agrees with its breakdown after the rewind", async (t) => {
    if (!(await useModel(t))) return;
    const { page } = s;
    await model.script([{ text: "One." }, { text: "Two." }]);
    await choose(page);
    await page.getByLabel("Prompt", { exact: true }).fill("Count once.");
    await page.keyboard.press("Enter");
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("One.").waitFor({ timeout: kDeadline * 2 });
    await page.getByRole("button", { name: "Send", exact: true }).waitFor({ timeout: kDeadline });
    await page.getByLabel("Prompt", { exact: true }).fill("Count twice.");
    await page.keyboard.press("Enter");
    await log.getByText("Two.").waitFor({ timeout: kDeadline * 2 });
    await page.getByRole("button", { name: "Send", exact: true }).waitFor({ timeout: kDeadline });

    // The rewind from the prompt takes the second turn back; the agent's
    // reading of its window counted it, so the breakdown falls back to the
    // provider's count as the meter does.
    await log.getByText("Count twice.").hover();
    await shoot(page, "session-prompt-actions");
    await log.getByRole("button", { name: "Rewind the last turn" }).click();
    await page.getByRole("dialog", { name: "Rewind the last turn?" }).getByRole("button", { name: "Rewind" }).click();
    await log.getByText("Two.").waitFor({ state: "detached", timeout: kDeadline });
    await log.getByText("One.").waitFor();
    const meter = page.locator(".context-meter");
    await page.keyboard.press("Control+Shift+X");
    const dialog = page.getByRole("dialog", { name: "Context" });
    const summary = dialog.locator(".context-summary");
    const empty = dialog.getByText("The agent reports what fills its window while it works; send a prompt to see it.");
    // The rewind's news may still move the meter after the reply left the
    // log: the two are read together until both have settled on one reading.
    const reading = async () => {
      const shown = (await meter.count()) > 0 ? await meter.textContent() : null;
      const title = shown === null ? null : await meter.getAttribute("title");
      const said = (await summary.count()) > 0 ? await summary.textContent() : null;
      const blank = (await empty.count()) > 0;
      return { shown, title, said, blank };
    };
    const agree = ({ shown, title, said, blank }) => {
      if (shown === null) return blank;
      if (said === null) return false;
      const used = /([\d,]+) of [\d,]+ tokens used/.exec(title ?? "")?.[1];
      return /\((\d+)%\)/.exec(said)?.[1] === /(\d+)%/.exec(shown)?.[1] && used !== undefined && said.includes(`${used} tokens of`);
    };
    let last = await reading();
    for (const until = Date.now() + kDeadline; !agree(last) && Date.now() < until; last = await reading()) await page.waitForTimeout(100);
    assert.ok(agree(last), `the meter says ${last.shown} (${last.title}), the breakdown ${last.said}${last.blank ? " and that the agent has not reported" : ""}`);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });

    // The fork from the prompt opens a copy of the conversation.
    await log.getByText("Count once.").hover();
    await log.getByRole("button", { name: "Fork the session" }).click();
    await page.getByRole("dialog", { name: "Fork this session?" }).getByRole("button", { name: "Fork" }).click();
    await page.getByRole("heading", { name: /\(fork\)$/ }).waitFor({ timeout: kDeadline });
    await log.getByText("One.").waitFor({ timeout: kDeadline });
  });

  test("the last prompt is edited: it and its reply leave the conversation and its text waits in the composer", async (t) => {
    if (!(await useModel(t))) return;
    if (!(await needs(t, s, "rewind_last_turn", { sessionId: "0199a0b2-cccc-7000-8000-000000000009" }))) return;
    const { page } = s;
    await model.script([{ text: "First answer." }, { text: "Second answer." }]);
    await choose(page);
    const log = page.getByRole("log", { name: "Conversation" });
    const confirm = await askThenEdit(page, "Say something.", "First answer.");
    await confirm.getByRole("button", { name: "Edit" }).click();
    await log.getByText("First answer.").waitFor({ state: "detached", timeout: kDeadline });
    assert.equal(await log.getByText("Say something.").count(), 0);
    assert.equal(await page.getByLabel("Prompt", { exact: true }).inputValue(), "Say something.");
    await page.getByLabel("Prompt", { exact: true }).fill("Say something else.");
    await page.keyboard.press("Enter");
    await log.getByText("Second answer.").waitFor({ timeout: kDeadline * 2 });
    assert.equal(await log.getByText("First answer.").count(), 0);
  });

  test("a branch switched outside the app shows in the session's header, its row and the status line within seconds", async (t) => {
    if (!(await useModel(t))) return;
    if (!(await needs(t, s, "checkout_heads", { paths: [] }))) return;
    const { page } = s;
    await model.script([{ text: "Staying here." }]);
    await choose(page);
    await page.getByLabel("Prompt", { exact: true }).fill("Stay on the branch.");
    await page.keyboard.press("Enter");
    await page.getByRole("log", { name: "Conversation" }).getByText("Staying here.").waitFor({ timeout: kDeadline * 2 });
    const shown = (branch) => [
      page.locator(".session-branch", { hasText: new RegExp(`^\\s*${branch}\\s*$`) }),
      page.getByRole("list", { name: "Sessions" }).locator(".session-branch-mark", { hasText: new RegExp(`^${branch}$`) }).first(),
      page.locator(".status-line .mono", { hasText: new RegExp(`^${branch}$`) }),
    ];
    for (const place of shown("main")) await place.waitFor({ timeout: kDeadline });
    // As a terminal or the agent would: nothing of the tree changes.
    git(s.repo, "checkout", "-q", "-b", "switched-outside");
    try {
      for (const place of shown("switched-outside")) await place.waitFor({ timeout: 5000 });
      await shoot(page, "session-branch-switched");
    } finally {
      git(s.repo, "checkout", "-q", "main");
    }
    for (const place of shown("main")) await place.waitFor({ timeout: 5000 });
  });

  test("a session in its own worktree shows what removing it would lose, and runs in the project once it is removed", async (t) => {
    if (!(await useModel(t))) return;
    if (!(await needs(t, s, "worktree_disposition", { sessionId: "0199a0b2-cccc-7000-8000-000000000009" }))) return;
    const { page } = s;
    await model.script([{ text: "Working in the worktree." }]);
    // The project's default base lags two commits behind its checkout.
    git(s.repo, "update-ref", "refs/remotes/origin/main", "HEAD~2");
    t.after(() => git(s.repo, "update-ref", "-d", "refs/remotes/origin/main"));
    await choose(page);
    await page.getByLabel("In a new worktree", { exact: true }).check();
    // The form says where the worktree starts, and what stays out of it.
    await page
      .getByRole("note", { name: "Worktree start" })
      .getByText("The new worktree starts from origin/main, without the 2 commits of main that are not on it.")
      .waitFor({ timeout: kDeadline });
    await shoot(page, "session-worktree-start");
    await page.getByLabel("Prompt", { exact: true }).fill("Work in a worktree.");
    await page.keyboard.press("Enter");
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("Working in the worktree.").waitFor({ timeout: kDeadline * 2 });
    const row = page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /Work in a worktree/ });
    await row.getByRole("img", { name: "Idle" }).waitFor({ timeout: kDeadline });
    const indexRows = () => JSON.parse(readFileSync(path.join(s.home.dirs.data, "sessions", "index.json"), "utf8"));
    // Its title is the prompt's until the title run renames it, which may
    // come at any point of this case on a loaded machine (the first case
    // waits for a generated title): either one names it here. The index is
    // written a moment after a change: read it once it holds the worktree's row.
    const worktreeRow = () => indexRows().find((r) => r.title.includes("Work in a worktree") && r.worktreeName && r.branch);
    await settled(() => Boolean(worktreeRow()), true, "the index names the session's worktree and branch");
    const before = worktreeRow();
    assert.ok(before.cwd !== before.projectPath, "the session runs in a worktree of its own");
    assert.equal(git(before.cwd, "rev-parse", "HEAD").trim(), git(s.repo, "rev-parse", "HEAD~2").trim());
    // Its row and the status line name its own branch, with the worktree's mark.
    assert.ok(before.branch, "the worktree has a branch");
    await row.locator(".session-worktree").waitFor();
    // The row names the worktree's own branch by the worktree, the whole branch in its title.
    assert.equal(before.branch, `worktree-${before.worktreeName}`);
    const mark = row.locator(".session-branch-mark");
    await mark.getByText(before.worktreeName, { exact: true }).waitFor();
    assert.equal(await mark.getAttribute("title"), before.branch);
    const statusLine = page.locator(".status-line");
    await statusLine.getByText(before.branch, { exact: true }).waitFor({ timeout: kDeadline });
    await statusLine.getByText("worktree", { exact: true }).waitFor();
    // Switched in the worktree from outside, its row and the status line follow, and back again.
    git(before.cwd, "checkout", "-q", "-b", "switched-in-worktree");
    await row.locator(".session-branch-mark", { hasText: "switched-in-worktree" }).waitFor({ timeout: 5000 });
    await statusLine.getByText("switched-in-worktree", { exact: true }).waitFor({ timeout: 5000 });
    git(before.cwd, "checkout", "-q", before.branch);
    await mark.getByText(before.worktreeName, { exact: true }).waitFor({ timeout: 5000 });
    await statusLine.getByText(before.branch, { exact: true }).waitFor({ timeout: 5000 });
    // A file only the worktree has is what its removal would lose.
    writeFileSync(path.join(before.cwd, "draft.txt"), "not committed\n");
    await page.getByRole("button", { name: /^Actions for (Titled )?Work in a worktree/ }).click();
    await page.getByRole("menuitem", { name: "Remove the worktree…" }).click();
    const dialog = page.getByRole("dialog", { name: "Remove the session's worktree?" });
    await dialog.getByText("Lost with it: 1 changed file.").waitFor({ timeout: kDeadline });
    await shoot(page, "session-remove-worktree");
    await dialog.getByRole("button", { name: "Remove worktree" }).click();
    await dialog.waitFor({ state: "detached", timeout: kDeadline * 2 });
    await settled(
      () => {
        const after = indexRows().find((r) => r.sessionId === before.sessionId);
        return { worktreeName: after.worktreeName, cwd: after.cwd };
      },
      { worktreeName: null, cwd: before.projectPath },
    );
    assert.ok(!existsSync(before.cwd), "the worktree's folder is gone");
    await page.getByRole("button", { name: /^Actions for (Titled )?Work in a worktree/ }).click();
    assert.equal(await page.getByRole("menuitem", { name: "Remove the worktree…" }).count(), 0);
    await page.keyboard.press("Escape");
  });

  test("a file the agent writes, allowed on its card, is the session's change, committed from there and found in the log", async (t) => {
    if (!(await useModel(t))) return;
    const { page, repo } = s;
    // The agent's extension asks the host before every tool call; without
    // the permission router nothing is written.
    if (!(await needs(t, s, "respond_permission", { sessionId: "probe", requestId: "r", optionId: "o" }))) return;
    await model.script([
      { toolCalls: [{ id: "call-write", name: "write", arguments: { path: "notes/agent.md", content: "Written by the agent.\n" } }] },
      { text: "I wrote notes/agent.md." },
    ]);
    await choose(page, "manual");
    await page.getByLabel("Prompt", { exact: true }).fill("Write the notes file.");
    await page.keyboard.press("Enter");
    const card = page.getByRole("group", { name: /Permission for/ });
    await card.waitFor({ timeout: kDeadline * 2 });
    await page.getByRole("list", { name: "Sessions" }).getByRole("img", { name: "Waiting for you" }).waitFor();
    // The card shows the file and its change, not the call's JSON.
    await card.getByText("notes/agent.md", { exact: true }).waitFor();
    // The mode menu and the card name the mode alike.
    assert.equal(await page.getByLabel("Permission mode", { exact: true }).locator("option:checked").textContent(), "Manual");
    await card.getByText(/Manual mode asks before every edit\./).waitFor();
    await card.getByRole("table", { name: "Change to notes/agent.md" }).getByText("Written by the agent.").waitFor();
    assert.doesNotMatch(await card.textContent(), /"content"|\bquorvel /);
    await shoot(page, "session-card");
    await card.getByRole("button", { name: /Allow once/ }).click();
    await card.waitFor({ state: "detached", timeout: kDeadline });
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("I wrote notes/agent.md.").waitFor({ timeout: kDeadline * 2 });
    // The decision is part of the transcript: a reload still shows it.
    const decided = log.locator(".decided-row").getByText("Allow once", { exact: true });
    await decided.waitFor();
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await log.getByText("I wrote notes/agent.md.").waitFor({ timeout: kDeadline });
    await decided.waitFor({ timeout: kDeadline });
    await shoot(page, "session-decided-after-reload");

    // The changes are the session's own: the files that were already
    // changed before its first prompt are not among them, when the prompt
    // recorded the working tree it was sent on.
    await page.keyboard.press("Control+2");
    const changes = page.getByRole("listbox", { name: "Session changes" });
    await changes.getByRole("option", { name: /notes\/agent\.md/ }).waitFor({ timeout: kDeadline });
    if (firstBaseline(s.home.dirs.data) === null) t.diagnostic("the first prompt recorded no baseline: the changes count from HEAD");
    else assert.equal(await changes.getByRole("option", { name: /TODO\.md/ }).count(), 0);
    for (const name of ["TODO.md", "src/math.js"]) {
      const other = changes.getByRole("checkbox", { name: `Choose ${name} for the commit` });
      if (await other.count()) await other.uncheck();
    }
    await page.getByRole("table", { name: "Changes in notes/agent.md" }).getByText("Written by the agent.").waitFor();
    await shoot(page, "session-changes");
    await page.getByRole("button", { name: "Commit 1 file" }).waitFor();
    // Ctrl+Enter in the summary commits, as in the project's changes.
    await page.getByLabel("Commit summary").fill("Add the agent's notes");
    await page.keyboard.press("Control+Enter");
    await page.getByText("Committed 1 file.").waitFor({ timeout: kDeadline });
    assert.equal(git(repo, "log", "-1", "--format=%s").trim(), "Add the agent's notes");
    assert.equal(git(repo, "show", "HEAD:notes/agent.md"), "Written by the agent.\n");
    // The committed file stays among the session's changes, no longer offered.
    await changes.getByRole("option", { name: /notes\/agent\.md/ }).getByText("committed", { exact: true }).waitFor({ timeout: kDeadline });
    assert.ok(await changes.getByRole("checkbox", { name: "Choose notes/agent.md for the commit" }).isDisabled());
    assert.equal(await page.getByRole("button", { name: "Commit 1 file" }).count(), 0);

    await page.getByRole("navigation", { name: "Workspaces and projects" }).getByText("sample-repo", { exact: true }).click();
    await page.keyboard.press("Control+2");
    await page.getByRole("listbox", { name: "Commits" }).getByRole("option", { name: /Add the agent's notes/ }).click({ timeout: kDeadline });
    // The chosen commit shows its files and the diff of the first.
    const detail = page.getByRole("article", { name: "Commit" });
    await detail.getByRole("listbox", { name: "Files in the commit" }).getByRole("option", { name: /notes\/agent\.md/ }).waitFor({ timeout: kDeadline });
    await detail.getByRole("table", { name: "Changes in notes/agent.md" }).getByText("Written by the agent.").waitFor({ timeout: kDeadline });
    await shoot(page, "history-commit-files");
  });

  test("a mode's hint says what its agent does: plan mode holds no shell, don't-ask edits inside the project unasked", async (t) => {
    if (!(await useModel(t))) return;
    const { page, repo } = s;
    const mode = page.getByLabel("Permission mode", { exact: true });
    const log = page.getByRole("log", { name: "Conversation" });
    const asked = async () => (await (await fetch(`http://127.0.0.1:${model.port}/_control/requests`)).json()).filter((r) => r.path.endsWith("/chat/completions") && !JSON.stringify(r.body).includes("Write a title for a coding-agent session"));
    // Plan mode: the model is offered tools that read, none that runs a command.
    await model.script([{ text: "The plan: read the notes first." }]);
    await choose(page, "plan");
    assert.match(await mode.getAttribute("title"), /runs no command and edits no files/);
    const before = (await asked()).length;
    await page.getByLabel("Prompt", { exact: true }).fill("Plan the notes.");
    await page.keyboard.press("Enter");
    await log.getByText("The plan: read the notes first.").waitFor({ timeout: kDeadline * 2 });
    const tools = (await asked())[before].body.tools.map((tool) => tool.function?.name ?? tool.name);
    assert.ok(tools.includes("read"), tools.join(", "));
    assert.ok(!tools.some((name) => /^(bash|shell)$/.test(name)), tools.join(", "));
    await shoot(page, "session-plan-mode");

    // Don't ask: an edit inside the project runs without a rule or a card.
    await model.script([
      { toolCalls: [{ id: "call-unasked", name: "write", arguments: { path: "notes/unasked.md", content: "Written unasked.\n" } }] },
      { text: "I wrote notes/unasked.md." },
    ]);
    await choose(page, "dontAsk");
    assert.match(await mode.getAttribute("title"), /edits inside the project run without a rule/);
    await page.getByLabel("Prompt", { exact: true }).fill("Write the unasked notes.");
    await page.keyboard.press("Enter");
    await log.getByText("I wrote notes/unasked.md.").waitFor({ timeout: kDeadline * 2 });
    assert.equal(await page.getByRole("group", { name: /Permission for/ }).count(), 0);
    assert.equal(readFileSync(path.join(repo, "notes", "unasked.md"), "utf8"), "Written unasked.\n");
  });

  test("a permission card's number keys choose while the conversation has the focus", async (t) => {
    if (!(await useModel(t))) return;
    if (!(await needs(t, s, "respond_permission", { sessionId: "probe", requestId: "r", optionId: "o" }))) return;
    const { page, repo } = s;
    await model.script([
      { toolCalls: [{ id: "call-keyed", name: "write", arguments: { path: "notes/keyed.md", content: "Allowed by a key.\n" } }] },
      { text: "I wrote notes/keyed.md." },
    ]);
    await choose(page, "manual");
    await page.getByLabel("Prompt", { exact: true }).fill("Write the keyed notes.");
    await page.keyboard.press("Enter");
    const card = page.getByRole("group", { name: /Permission for/ });
    await card.waitFor({ timeout: kDeadline * 2 });
    // The user reads back up the conversation, clicking into it.
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("Write the keyed notes.").click();
    assert.ok(await log.evaluate((element) => element.contains(document.activeElement) && !element.closest(".cards")), "the conversation has the focus");
    await page.keyboard.press("1");
    await card.waitFor({ state: "detached", timeout: kDeadline });
    await log.getByText("I wrote notes/keyed.md.").waitFor({ timeout: kDeadline * 2 });
    await log.locator(".decided-row").getByText("Allow once", { exact: true }).waitFor();
    assert.equal(readFileSync(path.join(repo, "notes", "keyed.md"), "utf8"), "Allowed by a key.\n");
  });

  test("a file an agent's tool call writes is in the project's Changes before its turn ends", async (t) => {
    if (!(await useModel(t))) return;
    const { page, repo } = s;
    await model.script([{ text: "Ready when you are." }]);
    await choose(page);
    await page.getByLabel("Prompt", { exact: true }).fill("Get ready to write.");
    await page.keyboard.press("Enter");
    await page.getByRole("log", { name: "Conversation" }).getByText("Ready when you are.").waitFor({ timeout: kDeadline * 2 });
    const listed = (await command(s.app, "list_session_index_items", { archived: false })).json;
    const session = listed.sort((a, b) => b.created.localeCompare(a.created))[0];
    // The project's Changes are shown, and read, before the agent writes.
    await page.getByRole("navigation", { name: "Workspaces and projects" }).getByText("sample-repo", { exact: true }).click();
    await page.keyboard.press("Control+1");
    const changes = page.locator(".git-view .view-body");
    await changes.locator(".file-list-wrap, .file-list-empty").first().waitFor({ timeout: kDeadline });
    const written = changes.getByText("agent-follow.md");
    assert.equal(await written.count(), 0);
    // The turn's last reply waits, so only the tool call's end can tell of the file.
    await model.script([
      { toolCalls: [{ id: "call-follow", name: "write", arguments: { path: "agent-follow.md", content: "Seen at once.\n" } }] },
      { text: "Wrote agent-follow.md.", stall: { release: "follow", beforeHeaders: true } },
    ]);
    const sent = await command(s.app, "send_msg", {
      sessionId: session.sessionId,
      prompt: "Write agent-follow.md.",
      attachmentPaths: [],
      harness: "pi",
      model: "mock/mock-model",
      effort: null,
      permissionMode: "bypassPermissions",
      fast: false,
      cwd: repo,
      branch: null,
      useWorktree: false,
      worktreeName: null,
      isNewSession: false,
    });
    assert.ok(sent.ok, sent.text);
    await written.waitFor({ timeout: kDeadline * 2 });
    assert.equal((await command(s.app, "list_session_index_items", { archived: false })).json.find((i) => i.sessionId === session.sessionId).status, "in_progress");
    await shoot(page, "changes-follow-agent");
    await model.release("follow");
    await settled(async () => (await command(s.app, "list_session_index_items", { archived: false })).json.find((i) => i.sessionId === session.sessionId).status !== "in_progress", true, "the turn did not end");
  });

  test("a reload in the middle of a streaming reply shows what was streamed so far, then the rest", async (t) => {
    if (!(await useModel(t))) return;
    const { page } = s;
    const reply = "The first half comes before the reload and the second half after it.";
    await model.script([{ text: reply, chunks: 10, chunkDelayMs: 10, stall: { release: "half", afterChunks: 5 } }]);
    await choose(page);
    await page.getByLabel("Prompt", { exact: true }).fill("Answer across a reload.");
    await page.keyboard.press("Enter");
    const log = page.getByRole("log", { name: "Conversation" });
    const streaming = log.locator(".assistant-row.streaming");
    // The server stalls after four of the reply's ten pieces of seven
    // characters: wait for all four, or the reload races the last of them.
    const before = reply.slice(0, 28).trim();
    await streaming.getByText(before, { exact: true }).waitFor({ timeout: kDeadline * 2 });
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await streaming.getByText(before, { exact: true }).waitFor({ timeout: kDeadline });
    assert.equal(await log.getByText("Working…").count(), 0);
    await shoot(page, "session-reload-streaming");
    await model.release("half");
    await log.locator(".assistant-row:not(.streaming)").getByText(reply, { exact: true }).waitFor({ timeout: kDeadline * 2 });
    assert.equal(await streaming.count(), 0);
  });

  // Agents and local model servers number their calls afresh each turn.
  test("two turns whose tool calls share an id show both calls, also after a reload", async (t) => {
    if (!(await useModel(t))) return;
    const { page, repo } = s;
    await model.script([
      { toolCalls: [{ id: "call_1", name: "bash", arguments: { command: "echo hi" } }] },
      { text: "Said hi." },
      { toolCalls: [{ id: "call_1", name: "write", arguments: { path: "src/hello.txt", content: "hello\n" } }] },
      { text: "Wrote the file." },
    ]);
    await choose(page);
    await page.getByLabel("Prompt", { exact: true }).fill("Say hi.");
    await page.keyboard.press("Enter");
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("Said hi.").waitFor({ timeout: kDeadline * 2 });
    await page.getByRole("button", { name: "Send", exact: true }).waitFor({ timeout: kDeadline });
    await page.getByRole("textbox", { name: "Prompt", exact: true }).fill("Write the file.");
    await page.keyboard.press("Enter");
    await log.getByText("Wrote the file.").waitFor({ timeout: kDeadline * 2 });
    assert.equal(readFileSync(path.join(repo, "src", "hello.txt"), "utf8"), "hello\n");
    const calls = async () => {
      const bash = log.getByRole("button", { name: /bash echo hi/ });
      const write = log.getByRole("button", { name: /write src\/hello\.txt/ });
      await bash.waitFor({ timeout: kDeadline });
      await write.waitFor({ timeout: kDeadline });
      assert.equal(await bash.count(), 1);
      assert.equal(await write.count(), 1);
      // Each in its own turn: the command before the first answer.
      const text = await log.textContent();
      assert.ok(text.indexOf("echo hi") < text.indexOf("Said hi.") && text.indexOf("Said hi.") < text.indexOf("src/hello.txt"), text);
    };
    await calls();
    await shoot(page, "session-reused-call-id");
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await calls();
  });

  // Sends `prompt`, whose reply asks the two questions (each its text and
  // its choices) while the user is on another session's draft, then says
  // `answer`; the session's row, once it waits for the user.
  let asked = 0;
  const askTwoInTheBackground = async (page, prompt, ...rest) => {
    const answer = rest.pop();
    const release = `ask-later-${++asked}`;
    const ask = ([question, labels], n) => ({ id: `ask-${n}`, name: "ask_user_question", arguments: { questions: [{ question, options: labels.map((label) => ({ label })) }] } });
    await model.script([{ toolCalls: rest.map(ask), stall: { release, beforeHeaders: true } }, { text: answer }]);
    await choose(page);
    await page.getByLabel("Prompt", { exact: true }).fill(`${prompt}.`);
    await page.keyboard.press("Enter");
    const row = page.getByRole("list", { name: "Sessions" }).locator(".session-button", { hasText: prompt });
    await row.getByRole("img", { name: "Running" }).waitFor({ timeout: kDeadline * 2 });
    // The user goes to another session's draft; the questions come meanwhile.
    await page.getByRole("button", { name: "New session" }).first().click();
    await page.getByRole("log", { name: "Conversation" }).getByText(`${prompt}.`).waitFor({ state: "detached", timeout: kDeadline });
    await model.release(release);
    await row.getByRole("img", { name: "Waiting for you" }).waitFor({ timeout: kDeadline * 2 });
    return row;
  };

  // Cards are live only: the two the agent asks while its session is in
  // the background must still be there when the user comes to it.
  test("two questions asked while the session is in the background are both shown when it opens, and it waits until both are answered", async (t) => {
    if (!(await useModel(t))) return;
    const { page } = s;
    const row = await askTwoInTheBackground(page, "Ask me about the widget", ["Which colour?", ["Red", "Blue"]], ["Which size?", ["Small", "Large"]], "Red and large it is.");
    await row.click();
    const cards = page.getByRole("form", { name: "Questions from the agent" });
    const colour = cards.filter({ hasText: "Which colour?" });
    const size = cards.filter({ hasText: "Which size?" });
    await colour.waitFor({ timeout: kDeadline });
    await size.waitFor({ timeout: kDeadline });
    await shoot(page, "session-background-questions");
    await colour.getByLabel("Red").check();
    await colour.getByRole("button", { name: "Answer" }).click();
    await colour.waitFor({ state: "detached", timeout: kDeadline });
    // One answered, the other still asks: the session still waits.
    await size.waitFor();
    await row.getByRole("img", { name: "Waiting for you" }).waitFor();
    await size.getByLabel("Large").check();
    await size.getByRole("button", { name: "Answer" }).click();
    await size.waitFor({ state: "detached", timeout: kDeadline });
    await page.getByRole("log", { name: "Conversation" }).getByText("Red and large it is.").waitFor({ timeout: kDeadline * 2 });
    await row.getByRole("img", { name: "Idle" }).waitFor({ timeout: kDeadline });
  });

  // A page loaded after the cards were shown hears of them from the core:
  // after a reload the background session still waits, and opening it
  // shows both.
  test("after a reload the questions a background session asked are still shown", async (t) => {
    if (!(await useModel(t))) return;
    const { page } = s;
    const row = await askTwoInTheBackground(page, "Ask me about the tea", ["Which tea?", ["Green", "Black"]], ["Which cup?", ["Mug", "Glass"]], "Green tea in a mug.");
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await row.getByRole("img", { name: "Waiting for you" }).waitFor({ timeout: kDeadline });
    await row.click();
    const cards = page.getByRole("form", { name: "Questions from the agent" });
    const tea = cards.filter({ hasText: "Which tea?" });
    const cup = cards.filter({ hasText: "Which cup?" });
    await tea.waitFor({ timeout: kDeadline });
    await cup.waitFor({ timeout: kDeadline });
    await shoot(page, "session-questions-after-reload");
    await tea.getByLabel("Green").check();
    await tea.getByRole("button", { name: "Answer" }).click();
    await tea.waitFor({ state: "detached", timeout: kDeadline });
    await row.getByRole("img", { name: "Waiting for you" }).waitFor();
    await cup.getByLabel("Mug").check();
    await cup.getByRole("button", { name: "Answer" }).click();
    await page.getByRole("log", { name: "Conversation" }).getByText("Green tea in a mug.").waitFor({ timeout: kDeadline * 2 });
    await row.getByRole("img", { name: "Idle" }).waitFor({ timeout: kDeadline });
  });

  // The page's socket goes silent under a streaming turn: the core's frames
  // no longer reach the page, as when a socket was given up without being
  // closed. The page says it is reconnecting, and once back it shows the
  // turn that ended meanwhile from the session's log.
  test("a connection that goes silent under a streaming turn is reopened and the turn read from the log", async (t) => {
    if (!(await useModel(t))) return;
    const { page } = s;
    const routes = [];
    let refuse = false;
    await page.routeWebSocket(/\/events\?/, (ws) => {
      if (refuse) return ws.close();
      routes.push({ ws, server: ws.connectToServer() });
    });
    await model.script([{ text: "Begun before the cut and finished after it.", chunks: 12, chunkDelayMs: 10, stall: { release: "cut", afterChunks: 3 } }]);
    await choose(page);
    await page.getByLabel("Prompt", { exact: true }).fill("Tell me across the cut.");
    await page.keyboard.press("Enter");
    const log = page.getByRole("log", { name: "Conversation" });
    // The page's frames pass through the test's route, which a loaded machine slows.
    await log.getByText("Tell me across the cut.").waitFor({ timeout: kDeadline * 2 });
    const row = page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /Tell me across the cut/ });
    await row.getByRole("img", { name: "Running" }).waitFor({ timeout: kDeadline * 2 });
    await page.getByRole("button", { name: "Interrupt", exact: true }).waitFor({ timeout: kDeadline * 2 });

    // From here nothing the core sends reaches the page, heartbeat answers
    // included, and the turn ends unseen; new sockets are refused until the
    // notice has been looked at.
    refuse = true;
    routes.at(-1).server.onMessage(() => {});
    await model.release("cut");
    const notice = page.getByRole("status").filter({ hasText: "Reconnecting…" });
    await notice.waitFor({ timeout: kDeadline * 3 });
    await shoot(page, "reconnecting");
    refuse = false;
    await notice.waitFor({ state: "detached", timeout: kDeadline * 2 });
    await log.getByText("Begun before the cut and finished after it.").waitFor({ timeout: kDeadline });
    await page.getByRole("button", { name: "Interrupt", exact: true }).waitFor({ state: "detached", timeout: kDeadline });
    await row.getByRole("img", { name: "Idle" }).waitFor({ timeout: kDeadline });
    await page.getByRole("button", { name: "Send", exact: true }).waitFor();
    // Events flow again on the new socket: the next prompt streams in live.
    await model.script([{ text: "Heard on the new socket." }]);
    await page.getByRole("textbox", { name: "Prompt", exact: true }).fill("And now?");
    await page.keyboard.press("Enter");
    await log.getByText("Heard on the new socket.").waitFor({ timeout: kDeadline * 2 });
  });

  // The edit stops the agent, whose last events come on the socket; the
  // rewound log then numbers the next turn's events as the cut ones were.
  // A socket's route stays with the page: this case comes last of those
  // that share it.
  test("an edited prompt's new reply shows when the stopped agent's last events reach the page after the edit", async (t) => {
    if (!(await useModel(t))) return;
    const { page } = s;
    await model.script([{ text: "The answer before." }, { text: "The answer after." }]);
    // The core's frames to the page, held back while `late` is a list.
    let late = null;
    let deliverLate = () => {};
    await page.routeWebSocket(/\/events\?/, (ws) => {
      const server = ws.connectToServer();
      server.onMessage((frame) => (late ? late.push(frame) : ws.send(frame)));
      ws.onMessage((frame) => server.send(frame));
      deliverLate = () => {
        for (const frame of late ?? []) ws.send(frame);
        late = null;
      };
    });
    try {
      await choose(page);
      const log = page.getByRole("log", { name: "Conversation" });
      const confirm = await askThenEdit(page, "Ask once.", "The answer before.");
      late = [];
      const rewound = page.waitForEvent("requestfinished", { predicate: (request) => request.url().endsWith("/ipc/rewind_last_turn"), timeout: kDeadline });
      await confirm.getByRole("button", { name: "Edit" }).click();
      await rewound;
      await log.getByText("The answer before.").waitFor({ state: "detached", timeout: kDeadline });
      assert.ok(late.some((frame) => frame.includes('"agent_event"')), "the stopped agent said something during the edit");
      deliverLate();
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      await page.getByLabel("Prompt", { exact: true }).fill("Ask again.");
      await page.keyboard.press("Enter");
      await log.getByText("The answer after.").waitFor({ timeout: kDeadline * 2 });
      await log.getByText("Ask again.").waitFor();
    } finally {
      deliverLate();
    }
  });
});

// A private bus with the fake notification server on it, for one describe
// block; `missing` says why there is none.
function notificationBus() {
  const bus = { shown: [] };
  before(async () => {
    const fake = process.env.QV_FAKE_NOTIFICATIONS;
    const daemon = findOnPath("dbus-daemon");
    if (!fake || !existsSync(fake)) return void (bus.missing = "the fake notification server is not built");
    if (!daemon) return void (bus.missing = "dbus-daemon is not installed");
    bus.dir = mkdtempSync(path.join(os.tmpdir(), "quorvel-bus-"));
    const config = path.join(bus.dir, "bus.conf");
    writeFileSync(
      config,
      `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><listen>unix:path=${path.join(bus.dir, "bus")}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n`,
    );
    bus.daemon = spawn(daemon, ["--config-file", config, "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "ignore"] });
    bus.address = await firstLine(bus.daemon.stdout, () => true, "dbus-daemon printed no address");
    bus.server = spawn(fake, [], { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address } });
    await firstLine(bus.server.stdout, (line) => line === "READY", "the fake notification server did not start");
    bus.server.stdout.on("data", (chunk) => {
      for (const line of String(chunk).split("\n")) if (line.startsWith("{")) bus.shown.push(JSON.parse(line));
    });
    bus.click = (id) => bus.server.stdin.write(`click ${id}\n`);
  });
  after(() => {
    bus.server?.stdin.end();
    bus.server?.kill();
    bus.daemon?.kill();
    if (bus.dir) rmSync(bus.dir, { recursive: true, force: true });
  });
  return bus;
}

// Resolves with the first line of `stream` that `wanted` accepts.
function firstLine(stream, wanted, problem) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(problem)), kDeadline);
    let seen = "";
    const read = (chunk) => {
      seen += chunk;
      const lines = seen.split("\n");
      seen = lines.pop();
      const found = lines.map((line) => line.trim()).find(wanted);
      if (found === undefined) return;
      clearTimeout(timer);
      stream.off("data", read);
      resolve(found);
    };
    stream.on("data", read);
  });
}

describe("desktop notifications", () => {
  const model = modelServer();
  const bus = notificationBus();
  const s = app({
    prepare: (state) => {
      mockModelAgent(model)(state);
      if (bus.address) state.home.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
    },
  });

  test("a turn that ends while the window has no focus is a notification whose click opens the session", async (t) => {
    if (bus.missing) return t.skip(bus.missing);
    if (!(await useMockModel(t, s, model))) return;
    const { page } = s;
    await model.script([{ text: "Done while you were away." }]);
    await choose(page);
    // Another application is in front.
    await page.evaluate(() => {
      document.hasFocus = () => false;
    });
    await page.getByLabel("Prompt", { exact: true }).fill("Tidy the notes");
    await page.keyboard.press("Enter");
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("Done while you were away.").waitFor({ timeout: kDeadline * 2 });
    const deadline = Date.now() + kDeadline;
    while (!bus.shown.length && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(bus.shown.length, 1, "one notification");
    assert.equal(bus.shown[0].summary, "The agent finished");
    assert.match(bus.shown[0].body, / · sample-repo$/);

    // The user turns to another project, then clicks the notification: the
    // session opens, with its own project in the sidebar.
    const other = path.join(s.home.root, "other-repo");
    mkdirSync(other);
    git(s.home.root, "init", "-q", "-b", "main", other);
    writeFileSync(path.join(other, "README.md"), "# Other\n");
    git(other, "add", ".");
    git(other, "commit", "-q", "-m", "Start the other");
    const added = await command(s.app, "add_project", { path: other, workspaceId: "personal" });
    assert.ok(added.ok, added.text);
    await page.reload();
    const projects = page.getByRole("navigation", { name: "Workspaces and projects" });
    await projects.getByText("other-repo", { exact: true }).click();
    const sessions = page.getByRole("list", { name: "Sessions" });
    await page.getByText("No sessions in this project yet.").waitFor({ timeout: kDeadline });
    bus.click(bus.shown[0].id);
    await log.getByText("Done while you were away.").waitFor({ timeout: kDeadline });
    await log.getByText("Tidy the notes").waitFor();
    // The title run is a pi of its own, killed after 45 s: wait past that.
    await sessions.getByText("Titled Tidy the notes", { exact: true }).waitFor({ timeout: kDeadline * 3 });
  });
});

// A turn that ends in an error while the window has no focus needs the
// user: its notification says so, not that the agent finished.
describe("a notification of a failed turn", () => {
  const model = modelServer();
  const bus = notificationBus();
  const s = app({
    prepare: (state) => {
      mockModelAgent(model)(state);
      if (bus.address) state.home.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
    },
  });

  test("asks for the user's attention", async (t) => {
    if (bus.missing) return t.skip(bus.missing);
    if (!(await useMockModel(t, s, model))) return;
    const { page } = s;
    await model.script([{ httpError: { status: 400, message: "The request is malformed", type: "invalid_request_error" } }]);
    await choose(page);
    await page.evaluate(() => {
      document.hasFocus = () => false;
    });
    await page.getByLabel("Prompt", { exact: true }).fill("Break the request.");
    await page.keyboard.press("Enter");
    const log = page.getByRole("log", { name: "Conversation" });
    await log.locator(".turn-end.failed").waitFor({ timeout: kDeadline * 2 });
    const deadline = Date.now() + kDeadline;
    while (!bus.shown.length && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(bus.shown.length, 1, "one notification");
    assert.equal(bus.shown[0].summary, "The agent needs your attention");
  });
});

// pi retries what looks like a passing failure; a provider that refuses the
// key refuses it again, so that turn ends at once and says where the key is.
describe("a model that refuses the key", () => {
  const model = modelServer();
  const s = app({
    prepare: (state) => {
      mockModelAgent(model)(state);
      // pi's own retries, as a user's settings have them.
      writeFileSync(path.join(state.home.dirs.data, "pi-agent", "settings.json"), "{}");
    },
  });

  test("a 401 is not retried, and the turn's end names Settings → Model providers", async (t) => {
    if (!(await useMockModel(t, s, model))) return;
    const { page } = s;
    // Shaped as pi retries it (a "server_error" body), four times over.
    const refused = { httpError: { status: 401, message: "Invalid API key", type: "server_error" } };
    await model.script([refused, refused, refused, refused]);
    await choose(page);
    const sent = Date.now();
    await page.getByLabel("Prompt", { exact: true }).fill("Say hello.");
    await page.keyboard.press("Enter");
    const log = page.getByRole("log", { name: "Conversation" });
    const sentence =
      "The turn ended with an error: The model provider refused the request (401: Invalid API key). Check its API key or sign-in in Settings → Model providers, then send your message again.";
    await log.getByText(sentence).waitFor({ timeout: kDeadline });
    // pi's first retry alone would wait two seconds, all three fourteen.
    assert.ok(Date.now() - sent < 12_000, `the refusal took ${Date.now() - sent} ms`);
    const asked = await (await fetch(`http://127.0.0.1:${model.port}/_control/requests`)).json();
    const turns = asked.filter((r) => !JSON.stringify(r).includes("Write a title for a coding-agent session"));
    assert.equal(turns.length, 1, "the refused request was sent again");
    assert.equal(await log.getByText(/Retrying|attempt \d/i).count(), 0);
    await shoot(page, "model-refused-key");
    assert.deepEqual(s.problems, []);
  });
});

// pi retries a passing failure after a pause: the session says so while the
// retry is its latest news, and the running turn names its model.
describe("a model request that is retried", () => {
  const model = modelServer();
  const s = app({
    prepare: (state) => {
      mockModelAgent(model)(state);
      const retry = { retry: { enabled: true, maxRetries: 1, baseDelayMs: 2500 } };
      writeFileSync(path.join(state.home.dirs.data, "pi-agent", "settings.json"), JSON.stringify(retry));
    },
  });

  test("is shown while the retry is the latest news, and the running turn names its model", async (t) => {
    if (!(await useMockModel(t, s, model))) return;
    const { page } = s;
    await model.script([
      { httpError: { status: 503, message: "Overloaded", type: "server_error" } },
      { text: "Back again.", stall: { release: "after-retry", beforeHeaders: true } },
    ]);
    await choose(page);
    await page.getByLabel("Prompt", { exact: true }).fill("Say hello after a hiccup.");
    await page.keyboard.press("Enter");
    const log = page.getByRole("log", { name: "Conversation" });
    const retry = log.locator(".retry-row");
    await retry.getByText(/^Retrying the model request \(1 of 1\): .*Overloaded/).waitFor({ timeout: kDeadline * 2 });
    await shoot(page, "session-retrying");
    // The retried request is under way: the notice is no longer the news.
    await retry.waitFor({ state: "detached", timeout: kDeadline });
    await log.locator(".working-row").getByText("mock/mock-model", { exact: true }).waitFor({ timeout: kDeadline });
    await model.release("after-retry");
    await log.getByText("Back again.").waitFor({ timeout: kDeadline * 2 });
    assert.equal(await log.getByText(/Retrying the model request/).count(), 0, "the retry left no row behind");
  });
});

// A provider whose address nothing answers: the turn's end and pi's retry say
// so in words, and name where the address is set, never the transport's text.
describe("a model provider that cannot be reached", () => {
  const model = modelServer();
  const s = app({
    prepare: (state) => {
      mockModelAgent(model)(state);
      // One quick retry, so that its line is seen too.
      const retry = { retry: { enabled: true, maxRetries: 1, baseDelayMs: 10 } };
      writeFileSync(path.join(state.home.dirs.data, "pi-agent", "settings.json"), JSON.stringify(retry));
    },
  });

  test("the turn's end says its address could not be reached and names Settings → Model providers", async (t) => {
    if (!(await useMockModel(t, s, model))) return;
    const { page } = s;
    // Nothing listens on the discard port of the loopback address.
    const saved = await command(s.app, "providers_save", {
      edit: { name: "mock", api: "openai-completions", baseUrl: "http://127.0.0.1:9/v1", apiKey: "dummy", models: [{ id: "mock-model" }], enabled: true },
    });
    assert.ok(saved.ok, saved.text);
    await choose(page);
    await page.getByLabel("Prompt", { exact: true }).fill("Say hello.");
    await page.keyboard.press("Enter");
    const log = page.getByRole("log", { name: "Conversation" });
    await log
      .getByText("The turn ended with an error: The model provider's address could not be reached. Check its Base URL in Settings → Model providers, then send your message again.")
      .waitFor({ timeout: kDeadline * 2 });
    // The retry was news only while it was the latest.
    assert.equal(await log.getByText(/Retrying the model request/).count(), 0);
    assert.equal(await log.getByText(/Connection error|ECONNREFUSED/).count(), 0);
    await shoot(page, "model-unreachable");
    assert.deepEqual(s.problems, []);
  });
});

// A session whose model is a workflow's root hands its changes to runs of
// that workflow: outside a run the host refuses the agent's own writes, and
// the page says why in the session and on the refused call.
describe("a session on a workflow's root model", () => {
  const model = modelServer();
  const s = app({ prepare: mockModelAgent(model) });

  test("says it roots the workflow, and its refused write shows the refusal, not a diff", async (t) => {
    if (!(await useMockModel(t, s, model))) return;
    const { page, repo } = s;
    const seat = { provider: "mock", model: "mock-model", thinking: null };
    // The judge must differ from the plan seat.
    const judge = { ...seat, model: "mock-judge" };
    const spec = { name: "mock-flow", title: "Mock flow", root: seat, plan: seat, critic: null, reviewers: [], escalate: null, worker: seat, workerUi: null, workerTerminal: null, retry: seat, judge };
    const created = await command(s.app, "workflow_create", { spec });
    assert.ok(created.ok, created.text);
    assert.equal(created.json.armed, true, JSON.stringify(created.json));
    await model.script([
      { toolCalls: [{ id: "call-root-write", name: "write", arguments: { path: "notes/root.md", content: "Written by the root.\n" } }] },
      { text: "The host refused the write." },
    ]);
    await choose(page, "auto");
    // Said as soon as the model is chosen, before anything is sent.
    const note = page.getByRole("note").filter({ hasText: "This session roots “Mock flow”." });
    await note.waitFor({ timeout: kDeadline });
    await page.getByLabel("Prompt", { exact: true }).fill("Write the root notes.");
    await page.keyboard.press("Enter");
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("The host refused the write.").waitFor({ timeout: kDeadline * 3 });
    await note.waitFor({ timeout: kDeadline });
    assert.match(await note.textContent(), /mock\/mock-model, is that workflow's root: .* so Quorvel refuses its own edits and commands outside a run\./);
    const refused = log.locator(".tool-row.refused");
    await refused.getByRole("img", { name: "Refused" }).waitFor();
    assert.equal(await refused.locator(".tool-refusal").textContent(), "Refused by Quorvel: this session roots “Mock flow”, whose root hands every change to a workflow run instead of editing files or running commands itself.");
    // Nothing was written, so nothing is drawn as if it had been.
    assert.equal(await refused.locator(".tool-diff").count(), 0);
    assert.equal(await log.getByRole("img", { name: "Failed" }).count(), 0);
    assert.ok(!existsSync(path.join(repo, "notes", "root.md")));
    await shoot(page, "session-workflow-root");
    assert.deepEqual(s.problems, []);
  });
});

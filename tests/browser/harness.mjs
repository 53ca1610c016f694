// What the interface tests share: a private home and data folder, a real git
// repository to work on, the built executable in browser mode, and Debian's
// Chromium driven by Playwright.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { accessSync, constants, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import os from "node:os";
import path from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const kDeadline = 20000;

// Reads `read` until its value equals `expected` (deeply), for up to
// kDeadline: for a state the page (or a file the application writes)
// reaches some time after an action. A read that fails counts as not yet.
export async function settled(read, expected, message) {
  const by = Date.now() + kDeadline;
  for (;;) {
    try {
      assert.deepEqual(await read(), expected, message);
      return;
    } catch (error) {
      if (Date.now() > by) throw error;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export function findOnPath(name) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch (_) {}
  }
  return null;
}

export function git(cwd, ...args) {
  return execFileSync("git", ["-c", "user.name=Test", "-c", "user.email=test@example.com", ...args], {
    cwd,
    encoding: "utf8",
    env: { ...process.env, GIT_CONFIG_NOSYSTEM: "1", HOME: cwd },
  });
}

// A repository with a short history, a second branch, one changed and one
// new file in the working tree.
export function makeRepository(root) {
  const repo = path.join(root, "sample-repo");
  mkdirSync(path.join(repo, "src"), { recursive: true });
  git(root, "init", "-q", "-b", "main", repo);
  // The application's own commits need an author: the test home has none.
  git(repo, "config", "user.name", "Test");
  git(repo, "config", "user.email", "test@example.com");
  writeFileSync(path.join(repo, "README.md"), "# Sample\n\nA small project.\n");
  writeFileSync(path.join(repo, "src", "math.js"), "export function add(a, b) {\n  return a + b;\n}\n");
  git(repo, "add", ".");
  git(repo, "commit", "-q", "-m", "Start the sample");
  for (let i = 1; i <= 3; i++) {
    writeFileSync(path.join(repo, "notes.txt"), `note ${i}\n`, { flag: "a" });
    git(repo, "add", "notes.txt");
    git(repo, "commit", "-q", "-m", `Write note ${i}`);
  }
  git(repo, "branch", "feature");
  writeFileSync(
    path.join(repo, "src", "math.js"),
    "export function add(a, b) {\n  // Sums two numbers.\n  return a + b;\n}\n\nexport function sub(a, b) {\n  return a - b;\n}\n",
  );
  writeFileSync(path.join(repo, "TODO.md"), "- write tests\n");
  return repo;
}

export function makeHome() {
  const root = mkdtempSync(path.join(os.tmpdir(), "quorvel-ui-"));
  const dirs = {};
  for (const name of ["home", "data", "state", "config", "cache", "runtime"]) {
    dirs[name] = path.join(root, name);
    mkdirSync(dirs[name], { recursive: true, mode: 0o700 });
  }
  const env = {
    PATH: process.env.PATH,
    LANG: process.env.LANG || "C.UTF-8",
    HOME: dirs.home,
    QUORVEL_HOME: dirs.data,
    XDG_STATE_HOME: dirs.state,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    QUORVEL_NO_ANALYTICS: "1",
  };
  // The pinned agent that scripts/setup installed, and the sanitizers' options.
  for (const [key, value] of Object.entries(process.env))
    if (/^(ASAN|UBSAN|LSAN)_/.test(key) || key === "QUORVEL_PI_PACKAGE_DIR") env[key] = value;
  // A child of the application (the agent started to read its model list)
  // may still write into the data folder for a while after the application
  // ended: the folder is removed once nothing comes back into it.
  const remove = async () => {
    for (let attempt = 0; ; attempt++) {
      try {
        rmSync(root, { recursive: true, force: true });
        return;
      } catch (error) {
        if (error.code !== "ENOTEMPTY" || attempt >= 40) throw error;
        await new Promise((resolve) => setTimeout(resolve, 250));
      }
    }
  };
  return { root, dirs, env, remove };
}

// Starts `quorvel --browser` and waits for its start line.
export function startApp(executable, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(executable, ["--browser"], { stdio: ["ignore", "pipe", "pipe"], env });
    const timer = setTimeout(() => reject(new Error("the application printed no start line")), kDeadline);
    let seen = "";
    let errors = "";
    child.stderr.on("data", (chunk) => (errors += chunk));
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const found = /QV_BRIDGE url=(http:\/\/127\.0\.0\.1:(\d+)\/#t=([0-9a-f]+))/.exec(seen);
      if (found) {
        clearTimeout(timer);
        resolve({
          child,
          url: found[1],
          base: `http://127.0.0.1:${found[2]}`,
          token: found[3],
          errors: () => errors,
        });
      }
    });
    child.on("exit", (code) => reject(new Error(`the application ended with ${code}: ${errors}`)));
  });
}

export async function stopApp(app) {
  if (app.child.exitCode !== null) return;
  await new Promise((resolve) => {
    const timer = setTimeout(() => {
      app.child.kill("SIGKILL");
      resolve();
    }, 10000);
    app.child.on("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    app.child.kill("SIGTERM");
  });
}

// Holds the page's calls of one command until `release`, as a core that
// answers late would; `stop` lets them all through again.
export async function holdCommand(page, name) {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const route = `**/ipc/${encodeURIComponent(name)}`;
  const calls = [];
  await page.route(route, async (call) => {
    const passed = held.then(() => call.continue());
    calls.push(passed);
    await passed;
  });
  const stop = async () => {
    release();
    await Promise.allSettled(calls);
    await page.unroute(route);
  };
  return { release, stop };
}

// Holds the core's answer to the page's next call of one command: the core
// answers at once (`answered`), the page gets it only on `deliver`, which
// resolves once the page has read it. Later calls go through; `stop` ends
// the hold.
export async function holdReply(page, name) {
  let answered;
  const core = new Promise((resolve) => (answered = resolve));
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let call = null;
  let handled = Promise.resolve();
  const route = `**/ipc/${encodeURIComponent(name)}`;
  await page.route(route, async (intercepted) => {
    if (call) return intercepted.continue();
    call = intercepted.request();
    handled = (async () => {
      const response = await intercepted.fetch();
      answered();
      await held;
      await intercepted.fulfill({ response });
    })();
    await handled;
  });
  const deliver = async () => {
    await core;
    const read = page.waitForEvent("requestfinished", { predicate: (request) => request === call, timeout: kDeadline });
    release();
    await read;
    // Two frames on, the page has taken in what the answer changed.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  };
  const stop = async () => {
    release();
    await handled.catch(() => {});
    await page.unroute(route);
  };
  return { answered: core, deliver, stop };
}

// The user selects the still empty `field` while its default is held,
// the default lands (`landed` holds of the field's value) and the user
// types `typed`: resolves with what the field holds then.
export async function typeAsDefaultLands(page, hold, field, landed, typed) {
  await field.selectText();
  hold.release();
  await settled(async () => landed(await field.inputValue()), true);
  await page.keyboard.insertText(typed);
  return field.inputValue();
}

// A command called straight through the bridge, as the page would.
export async function command(app, name, args = {}) {
  const response = await fetch(`${app.base}/ipc/${encodeURIComponent(name)}`, {
    method: "POST",
    headers: { "content-type": "application/json", "x-qv-token": app.token },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  return { ok: response.ok, text, json: response.ok && text ? JSON.parse(text) : null };
}

// Chooses one of the application menu's own items, as the window's menu
// would (the application runs with QUORVEL_TEST_HOOKS=1).
export async function chooseMenuItem(app, id) {
  const response = await fetch(`${app.base}/__test/menu/${id}`, { method: "POST", headers: { "x-qv-token": app.token } });
  if (!response.ok) throw new Error(`menu item ${id}: ${response.status} ${await response.text()}`);
}

export async function launchBrowser(home) {
  const executablePath = findOnPath("chromium");
  if (!executablePath) throw new Error("chromium is not on PATH");
  return chromium.launch({
    executablePath,
    headless: true,
    env: { ...process.env, HOME: home },
    args: [
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
    ],
  });
}

// Screenshots of the main views are kept beside the build as test artifacts.
export function shotPath(name) {
  const dir = process.env.QV_SHOTS_DIR;
  if (!dir) return null;
  mkdirSync(dir, { recursive: true });
  return path.join(dir, `${name}.png`);
}

export async function shoot(page, name) {
  const file = shotPath(name);
  if (!file) return;
  // The palette hangs on the root's "dark" class, as the appearance sets it.
  const paint = (scheme) =>
    page.evaluate((dark) => {
      document.documentElement.classList.toggle("dark", dark);
      document.documentElement.style.colorScheme = dark ? "dark" : "light";
    }, scheme === "dark");
  const before = await page.evaluate(() => document.documentElement.classList.contains("dark"));
  for (const scheme of ["light", "dark"]) {
    await paint(scheme);
    // Past the colour transitions, so buttons are shot in their own colours.
    await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {}))));
    await page.screenshot({ path: file.replace(/\.png$/, `-${scheme}.png`) });
  }
  await paint(before ? "dark" : "light");
}

// One application, one browser and one page for a sequence of steps that a
// user would take one after another. `prepare` runs before the application
// starts (to leave files in its data folder; it may name another program in
// `state.executable` and more environment in `state.env`), `ready` once it
// answers.
export function pageSession({ prepare, ready } = {}) {
  const state = {};
  before(async () => {
    const executable = process.env.QV_APP;
    if (!executable) throw new Error("QV_APP names the built executable");
    state.home = makeHome();
    state.repo = makeRepository(state.home.root);
    await prepare?.(state);
    state.app = await startApp(state.executable ?? executable, { ...state.home.env, ...state.env });
    await ready?.(state);
    state.browser = await launchBrowser(state.home.dirs.home);
    state.page = await state.browser.newPage({ viewport: { width: 1280, height: 800 } });
    state.problems = [];
    state.page.on("pageerror", (error) => state.problems.push(error.message));
    await state.page.goto(state.app.url);
    await state.page.waitForSelector(".frame", { timeout: kDeadline });
  });
  after(async () => {
    await state.browser?.close();
    if (state.app) await stopApp(state.app);
    if (process.env.QV_KEEP_HOME) console.error(`kept ${state.home?.root}`);
    else await state.home?.remove();
  });
  return state;
}

// The stored form of one session's events, seq from 0, as the session log
// holds them.
export function storedHistory(sessionId, payloads) {
  return payloads.map((payload, seq) => ({
    id: `0199a0b2-0000-7000-8000-${String(seq).padStart(12, "0")}`,
    sessionId,
    harness: "pi",
    seq,
    ts: "2026-12-26T19:00:00.000Z",
    turnId: null,
    subagent: null,
    payload,
  }));
}

// A talk of `turns` questions about the loader and their answers, longer
// than the window, as a session's log holds it.
export function loaderTalk(sessionId, cwd, turns = 40) {
  return storedHistory(
    sessionId,
    Array.from({ length: turns }, (_, i) => [
      { type: "user_message", text: `Question ${i + 1} about the loader?`, images: [], baseline: null, queued: false, from: null, cwd },
      { type: "assistant_text", block: null, text: `Answer ${i + 1}: the loader reads its file once.` },
      { type: "turn_completed", status: "success", stopReason: "stop", finalText: null, usage: null, durationMs: 900, head: null },
    ]).flat(),
  );
}

// Writes the session index and the sessions' logs into the data folder
// before the application starts, as an earlier run would have left them.
export function storeSessions(dataDir, sessions) {
  const dir = path.join(dataDir, "sessions");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(dir, "index.json"), JSON.stringify(sessions.map((s) => s.row)), { mode: 0o600 });
  for (const s of sessions)
    writeFileSync(path.join(dir, `${s.row.sessionId}.jsonl`), s.events.map((e) => JSON.stringify(e)).join("\n") + "\n", { mode: 0o600 });
}

// One row of the session index, as an earlier run left it.
export function sessionIndexRow(sessionId, projectPath, title, status) {
  return {
    sessionId,
    harness: "pi",
    cwd: projectPath,
    projectPath,
    branch: "main",
    worktreeName: null,
    worktreeRemoved: false,
    title,
    model: "",
    effort: null,
    permissionMode: "manual",
    status,
    forkFrom: null,
    threadId: null,
    created: "2026-12-26T19:00:00.000Z",
    modified: "2026-12-26T19:05:00.000Z",
    archived: false,
    pinned: false,
  };
}

// An agent whose only provider, "mock" with the model "mock-model", is a
// closed loopback port: whatever the agent is sent stays on this machine.
export function offlineProvider(state) {
  const agentDir = path.join(state.home.dirs.data, "pi-agent");
  mkdirSync(agentDir, { recursive: true, mode: 0o700 });
  const provider = { baseUrl: "http://127.0.0.1:9/v1", api: "openai-completions", apiKey: "dummy", models: [{ id: "mock-model", name: "Mock model", reasoning: false }] };
  writeFileSync(path.join(agentDir, "models.json"), JSON.stringify({ providers: { mock: provider } }));
  Object.assign(state.home.env, { PI_OFFLINE: "1", NO_PROXY: "127.0.0.1,localhost" });
}

// Opens the terminal panel on a shell in `name`'s folder and waits for its
// prompt: a shell may discard what was typed before it started reading.
export async function terminalAtPrompt(page, name = "sample-repo") {
  await page.keyboard.press("Control+`");
  const screen = page.getByRole("region", { name: `Terminal ${name}` });
  const rows = screen.locator(".xterm-rows");
  // A prompt ends in one of the usual marks; a start-up message does not.
  await page.waitForFunction((el) => /[$#>%]$/.test(el.textContent.trimEnd()), await rows.elementHandle({ timeout: kDeadline }), { timeout: kDeadline });
  return { screen, rows };
}

// The core's answers for one session come back with an assistant text that
// is no text, `times` of them (all when undefined). Other sessions' answers
// pass untouched: a page that reopens another session by itself must not
// use up the spoiled one.
export function spoilConversation(page, sessionId, times = Infinity) {
  let left = times;
  return page.route("**/ipc/get_session_by_id", async (route) => {
    if (left <= 0 || route.request().postDataJSON()?.sessionId !== sessionId) return route.fallback();
    left--;
    const answer = await route.fetch();
    const body = await answer.json();
    for (const event of body?.events ?? []) if (event.payload?.type === "assistant_text") event.payload.text = 42;
    await route.fulfill({ response: answer, json: body });
  });
}

// Makes a workspace with the sidebar's switcher, which then shows it; the
// sidebar and the switcher.
export async function newWorkspace(page, name) {
  const sidebar = page.getByRole("navigation", { name: "Workspaces and projects" });
  const switcher = sidebar.locator(".workspace-switcher");
  await switcher.click();
  await page.getByRole("menuitem", { name: "New workspace…" }).click();
  const naming = page.getByRole("dialog", { name: "New workspace" });
  await naming.getByLabel("Name").fill(name);
  await naming.getByRole("button", { name: "Create workspace" }).click();
  await switcher.getByText(name).waitFor({ timeout: kDeadline });
  return { sidebar, switcher };
}

// Adds the repository as a project from the keyboard and waits for its
// Changes tab.
export async function addProject(page, repo) {
  await page.keyboard.press("Control+o");
  const dialog = page.getByRole("dialog", { name: "Add project" });
  await dialog.getByLabel("Folder").fill(repo);
  await dialog.getByRole("button", { name: "Add project" }).click();
  await page.getByRole("tab", { name: /Changes/ }).waitFor();
}

// Puts the fake gh of tests/fakes/gh first on the application's search
// path, with its state file (and its call log) in the home's root.
export function useFakeGh(state) {
  const bin = path.join(state.home.root, "bin");
  mkdirSync(bin);
  symlinkSync(path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../fakes/gh/gh"), path.join(bin, "gh"));
  state.home.env.PATH = `${bin}:${state.home.env.PATH}`;
  state.home.env.FAKE_GH_STATE = path.join(state.home.root, "gh-state.json");
  state.home.env.FAKE_GH_LOG = path.join(state.home.root, "gh.log");
}

// The fake team service (tests/fakes/team_service) as a child that ends with
// its input; resolves with the child and its base address.
export function startTeamService() {
  const script = path.join(import.meta.dirname, "..", "fakes", "team_service", "server.py");
  const child = spawn("python3", [script], { stdio: ["pipe", "pipe", "ignore"] });
  return new Promise((resolve, reject) => {
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const found = /PORT (\d+)/.exec(seen);
      if (found) resolve({ child, base: `http://127.0.0.1:${found[1]}` });
    });
    child.on("exit", (code) => reject(new Error(`the fake team service ended with ${code}`)));
  });
}

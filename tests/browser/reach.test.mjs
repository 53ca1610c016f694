// What a new user meets and how sessions and branches are found again: the
// first screen without a model, usage statistics, the workflow editor's
// model lists, the session row's first prompt and the branch picker's
// comparison, each through the page alone against the built executable.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from "node:fs";
import path from "node:path";
import { command, git, kDeadline, offlineProvider, pageSession, sessionIndexRow, shoot, storedHistory } from "./harness.mjs";

const kSession = "0199a0b2-6666-7000-8000-00000000000f";
const kWorktreeSession = "0199a0b2-6666-7000-8000-000000000010";

async function lookAt(page, name) {
  await shoot(page, name);
  await page.setViewportSize({ width: 900, height: 700 });
  await shoot(page, `${name}-900`);
  await page.setViewportSize({ width: 1280, height: 800 });
}

describe("a new user without a model", () => {
  const s = pageSession({
    // Usage statistics as a user's own start has them: not locked off. The
    // start event goes to a loopback port nobody listens on, never outside.
    prepare: (state) => {
      delete state.home.env.QUORVEL_NO_ANALYTICS;
      // The update feed and the team service too: nothing answers there.
      writeFileSync(
        path.join(state.home.dirs.data, "settings.json"),
        JSON.stringify({ analyticsUrl: "http://127.0.0.1:9", updateFeedUrl: "https://127.0.0.1:9/releases/quorvel", teamServiceUrl: "https://127.0.0.1:9" }),
      );
    },
  });

  test("the first screen says a model must be set up and leads to Settings → Model providers", async () => {
    const { page } = s;
    const note = page.getByRole("note", { name: "No model set up" });
    await note.getByText("No model is set up yet, so agents can't start.").waitFor({ timeout: kDeadline });
    await page.locator("main").getByRole("button", { name: "Add project…" }).waitFor();
    await lookAt(page, "first-screen-no-model");
    await note.getByRole("button", { name: "Set up a provider" }).click();
    const sections = page.getByRole("navigation", { name: "Settings sections" });
    await sections.getByRole("button", { name: "Model providers", exact: true }).and(page.locator("[aria-current=page]")).waitFor({ timeout: kDeadline });
  });

  test("Settings → General says what usage statistics send and that they are on until turned off", async () => {
    const { page } = s;
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "General" }).click();
    const toggle = page.getByRole("switch", { name: "Share anonymous usage statistics" });
    await toggle.waitFor({ timeout: kDeadline });
    await page.getByText("On until you turn it off. Each start sends one event, “app_started”, and nothing of your code, prompts, files or accounts.").waitFor();
    await shoot(page, "usage-statistics");
    assert.equal(await toggle.getAttribute("aria-checked"), "true");
    await toggle.click();
    await page.getByRole("switch", { name: "Share anonymous usage statistics", checked: false }).waitFor({ timeout: kDeadline });
    assert.equal((await command(s.app, "get_settings")).json.analyticsEnabled, false);
  });

  test("the workflow editor says no seat can be filled and how to get models", async () => {
    const { page } = s;
    const added = await command(s.app, "add_project", { path: s.repo, workspaceId: "personal" });
    assert.ok(added.ok, added.text);
    await page.reload();
    await page.getByRole("navigation", { name: "Workspaces and projects" }).getByText("sample-repo", { exact: true }).click({ timeout: kDeadline });
    await page.locator(".branch-name", { hasText: "main" }).waitFor({ timeout: kDeadline });
    await page.keyboard.press("Control+Shift+F");
    await page.getByRole("region", { name: "Workflows of sample-repo" }).waitFor({ timeout: kDeadline });
    await page.getByRole("tab", { name: "Workflows" }).click();
    await page.getByRole("button", { name: "New workflow" }).first().click();
    const editor = page.getByRole("dialog", { name: "New workflow" });
    await editor.getByRole("note").getByText(/^No model is set up yet, so no seat can be filled\./).waitFor({ timeout: kDeadline });
    assert.equal(await editor.getByLabel("Root", { exact: true }).locator("option:checked").textContent(), "No model set up");
    await shoot(page, "workflow-editor-no-models");
    await editor.getByRole("button", { name: "Set up a provider" }).click();
    await editor.waitFor({ state: "detached" });
    await page.getByRole("region", { name: "Settings" }).waitFor();
  });

  test("a service that cannot be reached is named with what to do, and the alert leaves the status line", async () => {
    const { page } = s;
    const sections = page.getByRole("navigation", { name: "Settings sections" });
    await page.clock.install();
    await sections.getByRole("button", { name: "Updates" }).click();
    // The running release, as the shell's application information gives it.
    const version = (await command(s.app, "plugin:app|version")).json;
    assert.match(version, /^\d+\.\d+\.\d+/);
    await page.getByRole("region", { name: "Settings" }).getByText(`Quorvel ${version}`, { exact: true }).waitFor({ timeout: kDeadline });
    await shoot(page, "updates-version");
    await page.getByRole("button", { name: "Check now" }).click();
    const feed = "Quorvel could not reach the update server 127.0.0.1. Check this computer's internet connection (and its proxy, if it needs one), then check for updates again.";
    await page.getByRole("region", { name: "Settings" }).getByText(feed).waitFor({ timeout: kDeadline });
    const alert = page.locator(".status-line").getByRole("alert");
    await alert.getByText(feed).waitFor();
    await shoot(page, "updates-unreachable");
    await sections.getByRole("button", { name: "Team" }).click();
    await page.getByRole("button", { name: "Sign in to zuf" }).first().click();
    await page.getByText("Quorvel could not reach zuf at 127.0.0.1 to sign in. Check this computer's internet connection, then choose Sign in to zuf again.").waitFor({ timeout: kDeadline });
    assert.equal(await page.getByText(/Couldn't (connect|resolve)/).count(), 0);
    await shoot(page, "team-unreachable");
    // The alert was said where the user acted; it does not stay for good.
    await page.clock.runFor(21_000);
    await alert.getByText(feed).waitFor({ state: "detached" });
  });
});

// A provider of the user's own whose only address is a closed loopback
// port, and one stored session whose log opens with its first prompt.
function storedSession(state) {
  const sessions = path.join(state.home.dirs.data, "sessions");
  mkdirSync(sessions, { recursive: true, mode: 0o700 });
  const row = { ...sessionIndexRow(kSession, state.repo, "Divide numbers", "idle"), branch: "a-rather-long-topic-branch-name" };
  // A worktree of the project where Quorvel keeps them ("worktrees/<project>-<first
  // 4 bytes of the path's SHA-256>" in the data folder), on a branch of its own.
  const digest = createHash("sha256").update(state.repo).digest("hex").slice(0, 8);
  const worktree = path.join(state.home.dirs.data, "worktrees", `${path.basename(state.repo)}-${digest}`, "swift-otter");
  mkdirSync(path.dirname(worktree), { recursive: true });
  git(state.repo, "worktree", "add", "-q", "-b", "worktree-swift-otter", worktree);
  // The checkout is on the session's long branch, which its row follows.
  git(state.repo, "checkout", "-q", "-b", "a-rather-long-topic-branch-name");
  const inWorktree = { ...sessionIndexRow(kWorktreeSession, state.repo, "Tidy in a worktree", "idle"), branch: "worktree-swift-otter", worktreeName: "swift-otter", cwd: worktree };
  writeFileSync(path.join(sessions, "index.json"), JSON.stringify([row, inWorktree]), { mode: 0o600 });
  const events = [
    { type: "turn_started", tools: [], mcpServers: [], subagentTypes: [] },
    { type: "user_message", text: "Make   div refuse\na zero divisor, and say so in its error", images: [], queued: false },
    { type: "assistant_text", text: "Done." },
  ];
  const lines = storedHistory(kSession, events).map((e) => JSON.stringify(e) + "\n").join("");
  writeFileSync(path.join(sessions, `${kSession}.jsonl`), lines, { mode: 0o600 });
  offlineProvider(state);
}

describe("sessions and branches found again", () => {
  const s = pageSession({
    prepare: storedSession,
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });

  test("a session's row shows its first prompt beside a narrow branch mark, the title uncut", async () => {
    const { page } = s;
    const row = page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /^Idle Divide numbers/ });
    await row.locator(".session-preview").getByText("Make div refuse a zero divisor, and say so in its error").waitFor({ timeout: kDeadline });
    const title = row.locator(".session-title");
    assert.ok(await title.evaluate((node) => node.scrollWidth <= node.clientWidth), "the title is cut short");
    const mark = await row.locator(".session-branch-mark").boundingBox();
    const whole = await row.boundingBox();
    assert.ok(mark.width < whole.width / 3, `the branch mark takes ${mark.width} of ${whole.width}`);
    assert.match(await row.getAttribute("title"), /on a-rather-long-topic-branch-name/);
    // A worktree's own branch is named by its worktree, whole.
    const other = page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /^Idle Tidy in a worktree/ });
    const worktreeMark = other.locator(".session-branch-mark");
    await worktreeMark.getByText("swift-otter", { exact: true }).waitFor({ timeout: kDeadline });
    assert.equal(await worktreeMark.getAttribute("title"), "worktree-swift-otter");
    assert.ok(await worktreeMark.evaluate((node) => node.scrollWidth <= node.clientWidth), "the worktree's name is cut short");
    // No preview is shown before the model is set up: there is one here.
    assert.equal(await page.getByRole("note", { name: "No model set up" }).count(), 0);
    await lookAt(page, "session-row-preview");
  });

  test("the commit form stays inside the Changes pane on a long branch name", async () => {
    const { page } = s;
    const form = page.getByRole("form", { name: "Commit" });
    const button = form.getByRole("button", { name: /to a-rather-long-topic-branch-name$/ });
    await button.waitFor({ timeout: kDeadline });
    const pane = await page.locator(".changes-side").boundingBox();
    for (const part of [form.getByLabel("Commit summary"), form.getByLabel("Commit description"), button]) {
      const box = await part.boundingBox();
      assert.ok(box.x + box.width <= pane.x + pane.width + 0.5, `${box.x + box.width} is past the pane's ${pane.x + pane.width}`);
    }
  });

  test("cleaning up a clean worktree whose branch holds a commit nowhere else keeps it and says why", async () => {
    const { page, home, repo } = s;
    const digest = createHash("sha256").update(repo).digest("hex").slice(0, 8);
    const worktree = path.join(home.dirs.data, "worktrees", `${path.basename(repo)}-${digest}`, "swift-otter");
    writeFileSync(path.join(worktree, "note.txt"), "kept\n");
    git(worktree, "add", "note.txt");
    git(worktree, "commit", "-q", "-m", "A note only this worktree holds");
    assert.equal(git(worktree, "status", "--porcelain"), "");

    const sessions = page.getByRole("list", { name: "Sessions" });
    await sessions.getByRole("button", { name: /^Idle Tidy in a worktree/ }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Clean up the worktree" }).click();
    await page
      .getByRole("status")
      .getByText("The worktree has uncommitted changes or commits no other branch holds, or could not be read, so it stays.")
      .waitFor({ timeout: kDeadline });
    await shoot(page, "worktree-cleanup-kept");
    assert.ok(existsSync(path.join(worktree, "note.txt")));
    assert.equal(git(worktree, "log", "-1", "--format=%s").trim(), "A note only this worktree holds");

    // The removal's confirmation names the commit as held by the worktree's branch alone.
    await sessions.getByRole("button", { name: /^Idle Tidy in a worktree/ }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Remove the worktree…" }).click();
    const confirm = page.getByRole("dialog", { name: "Remove the session's worktree?" });
    await confirm.getByText("Lost with it: 1 commit that only its branch holds.").waitFor({ timeout: kDeadline });
    await shoot(page, "worktree-remove-commit");
    await confirm.getByRole("button", { name: "Cancel" }).click();
    await confirm.waitFor({ state: "detached" });
    assert.ok(existsSync(worktree));
  });

  test("the branch picker shows how the highlighted branch stands: its commits ahead and behind", async () => {
    const { page, repo } = s;
    git(repo, "stash", "-u", "-q");
    git(repo, "checkout", "-q", "feature");
    for (const name of ["Add div", "Refuse a zero divisor"]) {
      writeFileSync(path.join(repo, `${name.replace(/ /g, "-")}.txt`), `${name}\n`);
      git(repo, "add", ".");
      git(repo, "commit", "-q", "-m", name);
    }
    git(repo, "checkout", "-q", "main");
    writeFileSync(path.join(repo, "main.txt"), "main\n");
    git(repo, "add", "main.txt");
    git(repo, "commit", "-q", "-m", "Main moves on");
    await page.getByRole("button", { name: "Refresh status" }).click();
    await page.keyboard.press("Control+b");
    const picker = page.getByRole("dialog", { name: "Branches" });
    await picker.getByRole("option", { name: /feature/ }).waitFor({ timeout: kDeadline });
    // The whole name, so no "Create branch" offer leads the list.
    await page.keyboard.type("feature");
    const compared = picker.getByRole("region", { name: "feature against main" });
    await compared.getByText(/is 2 commits ahead and 1 behind/).waitFor({ timeout: kDeadline });
    const ahead = compared.getByRole("list", { name: "Only on feature" });
    assert.deepEqual(await ahead.locator(".branch-compare-subject").allTextContents(), ["Refuse a zero divisor", "Add div"]);
    assert.deepEqual(await compared.getByRole("list", { name: "Only on main" }).locator(".branch-compare-subject").allTextContents(), ["Main moves on"]);
    await lookAt(page, "branch-compare");
    await page.keyboard.press("Escape");
    await picker.waitFor({ state: "detached" });
  });

  test("the workflow editor offers the configured models by provider and keeps a seat's model no provider here offers", async () => {
    const { page } = s;
    await page.keyboard.press("Control+Shift+F");
    await page.getByRole("region", { name: "Workflows of sample-repo" }).waitFor({ timeout: kDeadline });
    await page.getByRole("tab", { name: "Workflows" }).click();
    await page.getByRole("button", { name: "New workflow" }).first().click();
    const editor = page.getByRole("dialog", { name: "New workflow" });
    const root = editor.getByLabel("Root", { exact: true });
    await root.locator("optgroup[label=mock] option", { hasText: "mock/mock-model" }).waitFor({ state: "attached", timeout: kDeadline });
    assert.equal(await editor.getByRole("note").count(), 0);
    await root.selectOption("mock/mock-model");
    assert.equal(await root.inputValue(), "mock/mock-model");
    // An optional seat can stay empty.
    assert.equal(await editor.getByLabel("Critic", { exact: true }).inputValue(), "");
    await lookAt(page, "workflow-editor-models");
    // A provider that gains a model offers it in the open editor.
    const saved = await command(s.app, "providers_save", {
      edit: { name: "mock", api: "openai-completions", baseUrl: "http://127.0.0.1:9/v1", apiKey: "dummy", models: [{ id: "mock-model" }, { id: "mock-large" }], enabled: true },
    });
    assert.ok(saved.ok, saved.text);
    await root.locator("option", { hasText: "mock/mock-large" }).waitFor({ state: "attached", timeout: kDeadline * 3 });
    assert.equal(await root.inputValue(), "mock/mock-model");
    await page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });
  });

  test("a copy of the default workflow on this computer's model drops the levels it cannot think at, and the judge rule names the editor's seats", async () => {
    const { page } = s;
    await page.keyboard.press("Control+Shift+F");
    await page.getByRole("region", { name: "Workflows of sample-repo" }).waitFor({ timeout: kDeadline });
    await page.getByRole("tab", { name: "Workflows" }).click();
    await page.getByRole("button", { name: "Actions for Default workflow" }).click();
    await page.getByRole("menuitem", { name: "Edit a copy…" }).click();
    const editor = page.getByRole("dialog", { name: "Edit Default workflow" });
    // A model not set up here keeps its level.
    await editor.getByLabel("Architect thinking", { exact: true }).locator("option[value=high]").waitFor({ state: "attached", timeout: kDeadline });
    assert.equal(await editor.getByLabel("Architect thinking", { exact: true }).inputValue(), "high");
    for (const seat of ["Root", "Architect", "Worker", "Retry", "Judge"]) {
      await editor.getByLabel(seat, { exact: true }).selectOption("mock/mock-model");
    }
    // The mock model has no thinking levels: Default is all each seat offers.
    for (const seat of ["Architect", "Worker", "Retry", "Judge"]) {
      const thinking = editor.getByLabel(`${seat} thinking`, { exact: true });
      assert.equal(await thinking.inputValue(), "", seat);
      assert.deepEqual(await thinking.locator("option").allTextContents(), ["Default"], seat);
    }
    await editor.getByRole("button", { name: "Save workflow" }).click();
    await editor
      .getByText("The Judge must be a different model from the Architect, so that the review that accepts the work is independent of what wrote it. Pick another model for the Judge.")
      .waitFor({ timeout: kDeadline });
    await lookAt(page, "workflow-editor-copy");
    await page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });
  });

  test("a project dragged onto another workspace moves there", async () => {
    const { page, repo } = s;
    const made = await command(s.app, "create_workspace", { displayName: "Team" });
    assert.ok(made.ok, made.text);
    await page.reload();
    const sidebar = page.getByRole("navigation", { name: "Workspaces and projects" });
    const project = sidebar.getByRole("list", { name: "Projects" }).getByRole("button", { name: /^sample-repo/ });
    await project.waitFor({ timeout: kDeadline });
    const box = await project.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 8, box.y + box.height / 2 + 8, { steps: 4 });
    const drops = page.getByRole("group", { name: "Move sample-repo to a workspace" });
    const team = drops.getByLabel("Move to Team");
    await team.waitFor({ timeout: kDeadline });
    await team.hover();
    await shoot(page, "project-drag");
    await page.mouse.up();
    await drops.waitFor({ state: "detached", timeout: kDeadline });
    await sidebar.getByText("No projects in this workspace yet.").waitFor({ timeout: kDeadline });
    const registry = JSON.parse(readFileSync(path.join(s.home.dirs.data, "workspaces.json"), "utf8"));
    assert.equal(registry.owners[repo], made.json.workspaces.find((w) => w.name === "Team").id);
  });
});

// A save sends every value it keeps: a rename or an archive that left the
// corpus out would remove it.
describe("a workspace with a corpus", () => {
  const s = pageSession();

  test("renamed, archived and restored in the page, keeps its corpus configuration", async () => {
    const { page } = s;
    const root = path.join(realpathSync(s.home.root), "corpus");
    const stateDir = path.join(realpathSync(s.home.root), "corpus-state");
    const executable = path.join(realpathSync(s.home.root), "corpus-server");
    mkdirSync(root);
    mkdirSync(stateDir);
    writeFileSync(executable, "#!/bin/sh\n", { mode: 0o755 });
    const corpus = { root, stateDir, command: executable, args: ["--port", "0"], skillPath: null };
    const made = await command(s.app, "create_workspace", { displayName: "Research" });
    assert.ok(made.ok, made.text);
    const id = made.json.workspaces.find((w) => w.name === "Research").id;
    const saved = await command(s.app, "save_workspace", { id, displayName: "Research", archived: false, corpus });
    assert.ok(saved.ok, saved.text);
    const stored = () => JSON.parse(readFileSync(path.join(s.home.dirs.data, "workspaces.json"), "utf8")).workspaces.find((w) => w.id === id);
    await page.reload();
    const sidebar = page.getByRole("navigation", { name: "Workspaces and projects" });
    const switcher = sidebar.locator(".workspace-switcher");
    const menu = page.getByRole("menu", { name: "Workspaces" });
    await switcher.click({ timeout: kDeadline });
    await menu.getByRole("menuitemradio", { name: "Research" }).click();
    await switcher.getByText("Research", { exact: true }).waitFor({ timeout: kDeadline });

    await switcher.click();
    await menu.getByRole("menuitem", { name: "Rename…" }).click();
    const dialog = page.getByRole("dialog", { name: "Rename workspace" });
    await dialog.getByLabel("Name").fill("Research notes");
    await shoot(page, "workspace-rename");
    await dialog.getByRole("button", { name: "Rename" }).click();
    await switcher.getByText("Research notes", { exact: true }).waitFor({ timeout: kDeadline });
    assert.equal(stored().name, "Research notes");
    assert.deepEqual(stored().corpus, corpus);

    await switcher.click();
    await menu.getByRole("menuitem", { name: "Archive" }).click();
    await page.getByText("Archived Research notes.").waitFor({ timeout: kDeadline });
    assert.equal(stored().archived, true);
    assert.deepEqual(stored().corpus, corpus);

    await switcher.click();
    await menu.getByRole("menuitem", { name: "Restore Research notes" }).click();
    await page.getByText("Restored Research notes.").waitFor({ timeout: kDeadline });
    assert.equal(stored().archived, false);
    assert.deepEqual(stored().corpus, corpus);
  });
});

// A workspace's local corpus server and its shared-corpus flag, set in
// Settings → Team → Code search, reach "workspaces.json" through the save.
describe("a workspace's code search set up in the page", () => {
  const s = pageSession();

  test("a corpus server is set up, refused while a path is not canonical, shared and removed", async () => {
    const { page } = s;
    const home = realpathSync(s.home.root);
    const root = path.join(home, "corpus");
    const stateDir = path.join(home, "corpus-state");
    const executable = path.join(home, "corpus-server");
    mkdirSync(root);
    mkdirSync(stateDir);
    writeFileSync(executable, "#!/bin/sh\n", { mode: 0o755 });
    const made = await command(s.app, "create_workspace", { displayName: "Research" });
    assert.ok(made.ok, made.text);
    const id = made.json.workspaces.find((w) => w.name === "Research").id;
    const stored = () => JSON.parse(readFileSync(path.join(s.home.dirs.data, "workspaces.json"), "utf8")).workspaces.find((w) => w.id === id);
    await page.reload();
    // The shortcut is the page's own: it listens once the sidebar is drawn.
    await page.getByRole("navigation", { name: "Workspaces and projects" }).locator(".workspace-switcher").waitFor({ timeout: kDeadline });
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Team" }).click({ timeout: kDeadline });
    const row = page.getByRole("region", { name: "Code search of Research" });
    await row.getByRole("button", { name: "Set up" }).click({ timeout: kDeadline });
    await row.getByLabel("Corpus folder").fill(`${root}/`);
    await row.getByLabel("State folder").fill(stateDir);
    await row.getByLabel("Server program").fill(executable);
    await row.getByLabel("Arguments").fill("--port\n\n0");
    await row.getByRole("button", { name: "Save" }).click();
    await row.getByText("Use canonical absolute paths for the corpus, state directory and executable.").waitFor({ timeout: kDeadline });
    assert.equal(stored().corpus, null);

    await row.getByLabel("Corpus folder").fill(root);
    await shoot(page, "workspace-code-search");
    await row.getByRole("button", { name: "Save" }).click();
    await row.getByText(root, { exact: true }).waitFor({ timeout: kDeadline });
    assert.deepEqual(stored().corpus, { root, stateDir, command: executable, args: ["--port", "0"], skillPath: null });
    assert.equal(stored().sharedCorpus, false);

    await row.getByRole("switch", { name: "Research searches the team's shared corpus" }).click();
    await row.getByRole("switch", { name: "Research searches the team's shared corpus", checked: true }).waitFor({ timeout: kDeadline });
    assert.equal(stored().sharedCorpus, true);
    assert.equal(stored().corpus.root, root);

    await row.getByRole("button", { name: "Remove" }).click();
    await row.getByText("no local corpus server").waitFor({ timeout: kDeadline });
    assert.equal(stored().corpus, null);
    assert.equal(stored().sharedCorpus, true);
  });
});

// A session whose turn a crash cut short, with two follow-ups it had queued:
// the next start brings them back and says so in the session, once.
describe("follow-ups a crash left queued", () => {
  const kCrashed = "0199a0b2-6666-7000-8000-000000000021";
  const s = pageSession({
    prepare: (state) => {
      const data = state.home.dirs.data;
      const sessions = path.join(data, "sessions");
      mkdirSync(sessions, { recursive: true, mode: 0o700 });
      writeFileSync(path.join(sessions, "index.json"), JSON.stringify([sessionIndexRow(kCrashed, state.repo, "Speed up the parser", "in_progress")]), { mode: 0o600 });
      const events = [
        { type: "turn_started", tools: [], mcpServers: [], subagentTypes: [] },
        { type: "user_message", text: "Speed up the parser", images: [], queued: false },
      ];
      writeFileSync(path.join(sessions, `${kCrashed}.jsonl`), storedHistory(kCrashed, events).map((e) => JSON.stringify(e) + "\n").join(""), { mode: 0o600 });
      const context = path.join(data, "context", kCrashed);
      mkdirSync(context, { recursive: true, mode: 0o700 });
      const queued = ["Then add a benchmark.", "And update the changelog."].map((text, i) => ({ id: `q-${i}`, sessionId: kCrashed, text, attachmentPaths: [] }));
      writeFileSync(path.join(context, "queued.json"), JSON.stringify(queued), { mode: 0o600 });
      offlineProvider(state);
    },
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });

  test("the session says its follow-ups wait and lists them for sending or removing", async () => {
    const { page } = s;
    await page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /Speed up the parser/ }).first().click({ timeout: kDeadline });
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("2 follow-ups queued before Quorvel stopped are waiting; send or remove them.").waitFor({ timeout: kDeadline });
    const queued = page.getByRole("list", { name: "Queued prompts" });
    await queued.getByText("Then add a benchmark.").waitFor({ timeout: kDeadline });
    await queued.getByText("And update the changelog.").waitFor();
    // No agent works on the cut-short turn: nothing says so, and a prompt is sent, not queued.
    assert.equal(await log.getByText("Working…").count(), 0);
    await page.getByRole("button", { name: "Send", exact: true }).waitFor();
    await shoot(page, "restored-follow-ups");
    const stored = readFileSync(path.join(s.home.dirs.data, "sessions", `${kCrashed}.jsonl`), "utf8").trim().split("\n").map((line) => JSON.parse(line));
    assert.equal(stored.filter((e) => e.payload.type === "host_notice").length, 1);
    assert.deepEqual(s.problems, []);
  });
});

// Every command the core registers is called by a view, or has a reason no
// view needs it; a new command without either fails here.
describe("every command is offered by a view", () => {
  const kWithoutView = new Map([
    ["delete_workspace", "the interface ends a workspace only by removing it; deleting an empty one is for other callers"],
    ["sandbox_preview", "no sandbox backend serves a preview, so the command only says so"],
  ]);
  const root = path.join(import.meta.dirname, "..", "..");

  function sourcesOf(folder) {
    return readdirSync(folder, { recursive: true })
      .filter((name) => /\.(ts|tsx)$/.test(name))
      .map((name) => readFileSync(path.join(folder, name), "utf8"))
      .join("\n");
  }

  test("each registered command is called in ui/src or named here with its reason", () => {
    const registered = readFileSync(path.join(root, "tests", "app", "command_names.txt"), "utf8")
      .split("\n")
      .map((line) => line.trim())
      .filter((line) => line && !line.startsWith("#"));
    assert.ok(registered.length > 100, "the list of commands could not be read");
    const ui = sourcesOf(path.join(root, "ui", "src"));
    const called = (name) => ui.includes(`"${name}"`);
    const missing = registered.filter((name) => !called(name) && !kWithoutView.has(name));
    assert.deepEqual(missing, [], "commands no view calls and no reason covers");
    // A reason outlives its command only by mistake.
    const stale = [...kWithoutView.keys()].filter((name) => !registered.includes(name) || called(name));
    assert.deepEqual(stale, [], "reasons for commands that are gone or now have a view");
  });
});

// Capabilities of the core that the page offers where a user looks for
// them: going to a file and mentioning one in a prompt, and the other
// views of this file, each through the page alone against the built
// executable in browser mode.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chooseMenuItem, command, git, holdCommand, holdReply, kDeadline, offlineProvider, pageSession, sessionIndexRow, settled, shoot, storedHistory, typeAsDefaultLands } from "./harness.mjs";

const kSession = "0199a0b2-5555-7000-8000-00000000000e";
const kTwinSession = "0199a0b2-5555-7000-8000-000000000011";

// One idle session of the repository, as an earlier run left it, and an
// agent whose only provider is a closed loopback port: whatever the agent
// is sent stays on this machine.
function storedSession(state, events = []) {
  const sessions = path.join(state.home.dirs.data, "sessions");
  mkdirSync(sessions, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(sessions, "index.json"), JSON.stringify([sessionIndexRow(kSession, state.repo, "Divide numbers", "idle")]), { mode: 0o600 });
  const lines = storedHistory(kSession, events).map((e) => JSON.stringify(e) + "\n").join("");
  writeFileSync(path.join(sessions, `${kSession}.jsonl`), lines, { mode: 0o600 });
  offlineProvider(state);
}

// The repository is added as a project before the page loads.
function app({ prepare, ready } = {}) {
  return pageSession({
    prepare,
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
      await ready?.(state);
    },
  });
}

// Runs the palette's best match for the words, as a user types them.
async function runFromPalette(page, words) {
  await page.keyboard.press("Control+k");
  await page.keyboard.type(words);
  await page.keyboard.press("Enter");
}

async function narrow(page) {
  await page.setViewportSize({ width: 900, height: 700 });
}
async function wide(page) {
  await page.setViewportSize({ width: 1280, height: 800 });
}

describe("going to a file", () => {
  const s = app({ prepare: (state) => (state.env = { QUORVEL_TEST_HOOKS: "1" }) });

  test("Ctrl+P finds a file as the user types, marks the matched letters and opens a changed one in its diff", async () => {
    const { page } = s;
    await page.locator(".branch-name", { hasText: "main" }).waitFor();
    await page.keyboard.press("Control+p");
    const finder = page.getByRole("dialog", { name: "Go to file" });
    // Before anything is typed the folder's files are listed.
    await finder.getByRole("option", { name: /README\.md/ }).waitFor();
    await page.keyboard.type("mathjs");
    const hit = finder.getByRole("option", { name: /math\.js/ });
    await hit.waitFor();
    await finder.getByRole("option").first().filter({ hasText: "math.js" }).waitFor();
    assert.equal(await hit.locator(".file-hit-dir").textContent(), "src");
    // An earlier query's answer may show first, marked as that query.
    await settled(async () => (await hit.locator("mark").allTextContents()).join(""), "mathjs");
    await shoot(page, "go-to-file");
    await narrow(page);
    await shoot(page, "go-to-file-900");
    await wide(page);
    await page.keyboard.press("Enter");
    await finder.waitFor({ state: "detached" });
    await page.getByRole("table", { name: "Changes in src/math.js" }).getByText("export function sub(a, b) {").waitFor();
  });

  test("an unchanged file opens with its text, and a query nothing matches says so", async () => {
    const { page } = s;
    await page.keyboard.press("Control+p");
    const finder = page.getByRole("dialog", { name: "Go to file" });
    await page.keyboard.type("zzqqxx");
    await finder.getByText("No file matches “zzqqxx”.").waitFor();
    await page.keyboard.press("Control+a");
    await page.keyboard.type("readme");
    await finder.getByRole("option").first().filter({ hasText: "README.md" }).waitFor();
    await page.keyboard.press("Enter");
    const viewer = page.getByRole("dialog", { name: "README.md" });
    await viewer.getByText("Unchanged since the last commit").waitFor();
    await viewer.getByRole("table", { name: "Contents of README.md" }).getByText("A small project.").waitFor();
    await shoot(page, "file-viewer");
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });
  });

  test("Stage by instruction takes a sentence and, with no classifier set up, says so and leads to its settings", async () => {
    const { page, repo } = s;
    await runFromPalette(page, "stage by instr");
    const dialog = page.getByRole("dialog", { name: "Stage by instruction" });
    await dialog.getByLabel("What to stage").fill("only the math changes");
    await page.keyboard.press("Enter");
    // The sentence names the settings section as the page calls it.
    await dialog
      .getByRole("alert")
      .filter({ hasText: "under Settings → Workflow intake." })
      .waitFor({ timeout: kDeadline });
    await shoot(page, "stage-by-instruction");
    // Nothing was staged.
    assert.equal(git(repo, "diff", "--cached", "--name-only"), "");
    await dialog.getByRole("button", { name: "Open the classifier settings" }).click();
    await page.getByRole("region", { name: "Settings" }).waitFor();
    await page.getByRole("heading", { name: "Workflow intake" }).first().waitFor();
    await runFromPalette(page, "show the project");
    await page.locator(".branch-name", { hasText: "main" }).waitFor();
    await dialog.waitFor({ state: "detached" });
  });

  test("typing @ in the prompt offers the project's files and puts the chosen path in the prompt", async () => {
    const { page } = s;
    await page.keyboard.press("Control+n");
    const prompt = page.getByLabel("Prompt", { exact: true });
    await prompt.waitFor();
    await prompt.pressSequentially("Look at @mat");
    const menu = page.getByRole("listbox", { name: "Files to mention" });
    await menu.getByRole("option", { name: /math\.js/ }).waitFor();
    await shoot(page, "mention");
    await page.keyboard.press("Enter");
    await menu.waitFor({ state: "detached" });
    assert.equal(await prompt.inputValue(), "Look at @src/math.js ");
    // The application menu's Undo and Redo (the core's own items, which run
    // their script in the page): the prompt takes the chosen path back and
    // puts it in again itself, and the page's built-in undo, which knows
    // nothing of the choice, does not run.
    await page.evaluate(() => {
      window.__builtInHistory = [];
      document.execCommand = (name) => window.__builtInHistory.push(name) > 0;
    });
    const builtIn = () => page.evaluate(() => window.__builtInHistory);
    await chooseMenuItem(s.app, "edit_undo");
    await settled(() => prompt.inputValue(), "Look at @mat");
    await chooseMenuItem(s.app, "edit_redo");
    await settled(() => prompt.inputValue(), "Look at @src/math.js ");
    assert.deepEqual(await builtIn(), []);
    // Where nothing takes the menu's step (no field has the focus), the
    // page's built-in one runs.
    await prompt.evaluate((field) => field.blur());
    await chooseMenuItem(s.app, "edit_undo");
    await settled(builtIn, ["undo"]);
    assert.equal(await prompt.inputValue(), "Look at @src/math.js ");
    await prompt.focus();
    await menu.waitFor({ state: "detached" });
    // Escape closes the list and leaves the typed word as it is.
    await prompt.pressSequentially("and @READ");
    await menu.getByRole("option", { name: /README\.md/ }).waitFor();
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    assert.equal(await prompt.inputValue(), "Look at @src/math.js and @READ");
  });
  // The core keeps only a few file indexes: one it let go is built again
  // each time a composer is shown on its folder, not once per page.
  test("the composer warms its folder's index each time it is shown", async () => {
    const { page, repo } = s;
    const warms = [];
    await page.route("**/ipc/warm_file_index", (route) => {
      warms.push(route.request().postDataJSON().cwd);
      return route.continue();
    });
    try {
      const prompt = page.getByLabel("Prompt", { exact: true });
      for (let shown = 1; shown <= 2; shown++) {
        await page.keyboard.press("Control+,");
        await page.getByRole("region", { name: "Settings" }).waitFor({ timeout: kDeadline });
        await page.keyboard.press("Control+n");
        await prompt.waitFor({ timeout: kDeadline });
        await prompt.focus();
        await settled(() => warms.length, shown);
      }
      assert.deepEqual(warms, [repo, repo]);
    } finally {
      await page.unroute("**/ipc/warm_file_index");
    }
  });

  test("History shows only the branch's own commits on request, and all of them again", async () => {
    const { page, repo } = s;
    git(repo, "checkout", "-q", "-b", "topic");
    writeFileSync(path.join(repo, "topic.txt"), "topic\n");
    git(repo, "add", "topic.txt");
    git(repo, "commit", "-q", "-m", "Topic work");
    await page.keyboard.press("Escape");
    await runFromPalette(page, "show the project");
    await page.keyboard.press("Control+r");
    await page.locator(".branch-name", { hasText: "topic" }).waitFor({ timeout: kDeadline });
    await page.keyboard.press("Control+2");
    const commits = page.getByRole("listbox", { name: "Commits" });
    await page.getByRole("radio", { name: "Only topic's commits" }).click();
    await commits.getByRole("option", { name: /Topic work/ }).waitFor({ timeout: kDeadline });
    assert.equal(await commits.getByRole("option").count(), 1);
    await shoot(page, "branch-commits");
    await page.getByRole("radio", { name: "All history" }).click();
    await commits.getByRole("option", { name: /Write note 3/ }).waitFor({ timeout: kDeadline });
  });
});

describe("two sessions of one title", () => {
  const s = app({
    prepare: (state) => {
      const sessions = path.join(state.home.dirs.data, "sessions");
      mkdirSync(sessions, { recursive: true, mode: 0o700 });
      const rows = [
        { ...sessionIndexRow(kSession, state.repo, "Divide numbers", "idle"), modified: "2026-12-26T19:05:00.000Z" },
        { ...sessionIndexRow(kTwinSession, state.repo, "Divide numbers", "idle"), branch: "feature", modified: "2026-12-20T19:05:00.000Z" },
      ];
      writeFileSync(path.join(sessions, "index.json"), JSON.stringify(rows), { mode: 0o600 });
      offlineProvider(state);
    },
  });

  test("are told apart in the Start run dialog by their branch and age", async () => {
    const { page } = s;
    await page.locator(".branch-name", { hasText: "main" }).waitFor({ timeout: kDeadline });
    await runFromPalette(page, "start a workflow");
    const dialog = page.getByRole("dialog", { name: "Start a workflow run" });
    const options = dialog.getByLabel("Session").locator("option");
    await options.nth(1).waitFor({ state: "attached", timeout: kDeadline });
    const labels = await options.allTextContents();
    assert.equal(labels.length, 2);
    assert.equal(new Set(labels).size, 2, labels.join(" | "));
    assert.ok(labels.some((l) => /^Divide numbers — main, \d+d ago$/.test(l)), labels.join(" | "));
    assert.ok(labels.some((l) => /^Divide numbers — feature, \d+d ago$/.test(l)), labels.join(" | "));
    await shoot(page, "workflow-start-twins");
    await page.keyboard.press("Escape");
  });
});

describe("starting a workflow run", () => {
  const s = app({ prepare: (state) => storedSession(state) });

  test("Start run in the Workflows view hands the goal to the session's agent", async () => {
    const { page } = s;
    // From the palette, before the Workflows view is open.
    await page.locator(".branch-name", { hasText: "main" }).waitFor();
    await runFromPalette(page, "start a workflow");
    const dialog = page.getByRole("dialog", { name: "Start a workflow run" });
    await dialog.waitFor();
    await page.getByRole("region", { name: "Workflows of sample-repo" }).waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Start run" }).click();
    await settled(() => dialog.getByLabel("Session").inputValue(), kSession);
    // Nothing to run without a goal: the dialog says so and sends nothing.
    await dialog.getByRole("button", { name: "Start run" }).click();
    await dialog.getByRole("alert").filter({ hasText: "Write the goal of the run." }).waitFor();
    await dialog.getByLabel("Goal").fill("Add a divide helper");
    await dialog.getByLabel("The task is hard").check();
    await narrow(page);
    await shoot(page, "workflow-start-900");
    await wide(page);
    const sent = page.waitForRequest((request) => request.url().includes("/ipc/workflow_launch"));
    await dialog.getByRole("button", { name: "Start run" }).click();
    const body = JSON.parse((await sent).postData());
    assert.deepEqual(body, { sessionId: kSession, input: { workflow: body.input.workflow, goal: "Add a divide helper", hard: true, analysis: false }, permissionMode: "manual" });
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("status").getByText(/^Starting “.+” in “Divide numbers”…$/).waitFor({ timeout: kDeadline });
  });

  test("writing in a session prepares its agent, and a new session says at once when no agent can start", async () => {
    const { page } = s;
    await page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /^Idle Divide numbers/ }).click();
    const prepared = page.waitForRequest((request) => request.url().includes("/ipc/prepare_session"));
    await page.getByLabel("Prompt", { exact: true }).pressSequentially("Now");
    assert.equal(JSON.parse((await prepared).postData()).sessionId, kSession);
    // This build carries its agent: nothing stands in the way.
    assert.equal(await page.locator(".agent-notice").count(), 0);

    // A new session's agent starts in the project while its first prompt is
    // written, under the id that prompt then opens the session with.
    const { repo } = s;
    await page.keyboard.press("Control+n");
    const draft = page.getByLabel("Prompt", { exact: true });
    await draft.waitFor();
    // The stored session's preparation may still be answering: the draft's is the one with a folder.
    const isDraft = (response) => response.url().includes("/ipc/prepare_session") && "cwd" in JSON.parse(response.request().postData());
    const drafted = page.waitForResponse(isDraft, { timeout: 60000 });
    await draft.pressSequentially("Add a divide helper");
    const answered = await drafted;
    const asked = JSON.parse(answered.request().postData());
    assert.equal(asked.cwd, repo);
    assert.notEqual(asked.sessionId, kSession);
    assert.equal(await answered.json(), true, "the draft's agent was started");
    await shoot(page, "new-session-prepared");
    const sent = page.waitForResponse((response) => response.url().includes("/ipc/send_msg"), { timeout: 60000 });
    await page.keyboard.press("Enter");
    const opened = await sent;
    assert.equal(JSON.parse(opened.request().postData()).sessionId, asked.sessionId);
    assert.ok(opened.ok(), await opened.text());
    await page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /^\S+ Add a divide helper/ }).waitFor({ timeout: kDeadline });

    // Without one, the reason and what to do show above the prompt.
    await page.route("**/ipc/agent_availability", (route) =>
      route.fulfill({
        status: 200,
        contentType: "application/json",
        body: JSON.stringify([{ harness: "pi", available: false, label: "pi", reason: "pi isn't installed, so this session can't start.", installCommand: "curl -fsSL https://pi.dev/install.sh | sh", docsUrl: "https://pi.dev/docs/latest" }]),
      }),
    );
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await page.keyboard.press("Control+n");
    const notice = page.getByRole("alert").filter({ hasText: "pi isn't installed, so this session can't start." });
    await notice.waitFor({ timeout: kDeadline });
    await notice.getByText("curl -fsSL https://pi.dev/install.sh | sh").waitFor();
    await page.getByLabel("Prompt", { exact: true }).fill("Start");
    assert.equal(await page.getByRole("button", { name: "Send", exact: true }).isDisabled(), true);
    await shoot(page, "agent-missing");
    await page.unroute("**/ipc/agent_availability");
  });
});

// A context note as the agent's note store leaves it: one revision file
// under the note's hashed name.
function storeNote(dataDir, sessionId, name, content) {
  const sha = (text) => createHash("sha256").update(text).digest("hex");
  const dir = path.join(dataDir, "context", sessionId, "notes", sha(name));
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const record = { path: name, content, sequence: 1, revision: sha(`1\n${name}\n${content}`) };
  writeFileSync(path.join(dir, "000000000001.json"), JSON.stringify(record) + "\n", { mode: 0o600 });
}

describe("a stored session's rules and context", () => {
  const card = [
    { type: "user_message", text: "Run the tests" },
    {
      type: "permission_requested",
      requestId: "req-1",
      toolUseId: "call-1",
      toolName: "bash",
      input: { command: "npm test" },
      options: [
        { id: "once", label: "Allow once", kind: "once", behavior: "allow" },
        { id: "session", label: "Allow npm this session", kind: "session_rule", behavior: "allow" },
        { id: "deny", label: "Deny", kind: "deny", behavior: "deny" },
      ],
    },
    { type: "permission_decided", requestId: "req-1", toolUseId: "call-1", behavior: "allow", label: "Allow npm this session" },
  ];
  const s = app({
    prepare: (state) => {
      storedSession(state, card);
      storeNote(state.home.dirs.data, kSession, "plan.md", "# Plan\n\n1. Add div(a, b).\n2. Refuse a zero divisor.\n");
      const rules = { projects: { [state.repo]: { allow: [{ kind: "command", prefix: "npm test" }, { kind: "edits", dir: "src" }] } } };
      writeFileSync(path.join(state.home.dirs.data, "permissions.json"), JSON.stringify(rules), { mode: 0o600 });
    },
  });

  test("a card whose choice left a rule says so and leads to the rules", async () => {
    const { page } = s;
    await page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /^Idle Divide numbers/ }).click();
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("Allow npm this session").waitFor();
    await log.getByRole("button", { name: "A rule now allows this for the session: manage rules" }).click();
    await page.getByRole("table", { name: "Permission rules" }).waitFor();
  });

  test("Settings → Permissions lists the rules with where they came from and revokes one", async () => {
    const { page, repo } = s;
    const table = page.getByRole("table", { name: "Permission rules" });
    const npm = table.getByRole("row", { name: /npm test/ });
    await npm.getByText("Shell command").waitFor();
    await npm.getByText("Always, in sample-repo").waitFor();
    await table.getByRole("row", { name: /File edits/ }).getByText("src", { exact: true }).waitFor();
    await shoot(page, "permission-rules");
    await narrow(page);
    await shoot(page, "permission-rules-900");
    await wide(page);
    await npm.getByRole("button", { name: "Revoke shell command npm test" }).click();
    await npm.waitFor({ state: "detached" });
    const stored = JSON.parse(readFileSync(path.join(s.home.dirs.data, "permissions.json"), "utf8"));
    assert.deepEqual(stored.projects[repo].allow, [{ kind: "edits", dir: "src" }]);
  });

  test("the session's context shows what fills the window and reads the agent's notes", async () => {
    const { page } = s;
    await page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /^Idle Divide numbers/ }).click();
    await page.getByRole("log", { name: "Conversation" }).getByText("Run the tests").waitFor();
    await page.keyboard.press("Control+Shift+X");
    const dialog = page.getByRole("dialog", { name: "Context" });
    // No agent has run in this life of the application: nothing to break down yet.
    await dialog.getByText("The agent reports what fills its window while it works; send a prompt to see it.").waitFor({ timeout: kDeadline });
    await dialog.getByRole("tab", { name: "Notes" }).click();
    await dialog.getByRole("listbox", { name: "Context notes" }).getByRole("option", { name: "plan.md" }).click();
    await dialog.getByLabel("Note plan.md").getByText("Refuse a zero divisor.", { exact: false }).waitFor({ timeout: kDeadline });
    await shoot(page, "context-notes");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    // The header's button opens it too.
    await page.getByRole("button", { name: "Context", exact: true }).click();
    await dialog.waitFor();
    await page.keyboard.press("Escape");
  });

  test("adding a project of another workspace offers to move it here, and moves it", async () => {
    const { page, repo } = s;
    await runFromPalette(page, "show the project");
    const sidebar = page.getByRole("navigation", { name: "Workspaces and projects" });
    const switcher = sidebar.locator(".workspace-switcher");
    await switcher.click();
    await page.getByRole("menuitem", { name: "New workspace…" }).click();
    const naming = page.getByRole("dialog", { name: "New workspace" });
    await naming.getByLabel("Name").fill("Team");
    await naming.getByRole("button", { name: "Create workspace" }).click();
    await sidebar.getByText("No projects in this workspace yet.").waitFor({ timeout: kDeadline });
    await page.keyboard.press("Control+o");
    const dialog = page.getByRole("dialog", { name: "Add project" });
    await dialog.getByLabel("Folder").fill(repo);
    await dialog.getByRole("button", { name: "Add project" }).click();
    await dialog.getByText(/belongs to another workspace/).waitFor({ timeout: kDeadline });
    await shoot(page, "move-project-here");
    await dialog.getByRole("button", { name: "Move it here" }).click();
    await dialog.waitFor({ state: "detached", timeout: kDeadline });
    await sidebar.getByRole("list", { name: "Projects" }).getByText("sample-repo", { exact: true }).waitFor({ timeout: kDeadline });
    const registry = JSON.parse(readFileSync(path.join(s.home.dirs.data, "workspaces.json"), "utf8"));
    const team = registry.workspaces.find((w) => w.name === "Team");
    assert.equal(registry.owners[repo], team.id);
  });
});

describe("session worktrees on disk", () => {
  const s = app({
    prepare: (state) => {
      git(state.repo, "worktree", "add", "-q", "-b", "fix-div", path.join(state.repo, ".quorvel", "worktrees", "fix-div"));
      // A session that works in a worktree of its own.
      const spare = path.join(state.repo, ".quorvel", "worktrees", "spare");
      git(state.repo, "worktree", "add", "-q", "-b", "spare", spare);
      const sessions = path.join(state.home.dirs.data, "sessions");
      mkdirSync(sessions, { recursive: true, mode: 0o700 });
      const row = { ...sessionIndexRow(kSession, state.repo, "Spare work", "idle"), cwd: spare, branch: "spare", worktreeName: "spare" };
      writeFileSync(path.join(sessions, "index.json"), JSON.stringify([row]), { mode: 0o600 });
      writeFileSync(path.join(sessions, `${kSession}.jsonl`), "", { mode: 0o600 });
      // The author of a new project's first commit.
      writeFileSync(path.join(state.home.dirs.home, ".gitconfig"), "[user]\n\tname = Test\n\temail = test@example.com\n");
    },
  });

  test("New project makes a folder, adds it to the workspace and records its first commit", async () => {
    const { page } = s;
    await page.locator(".branch-name", { hasText: "main" }).waitFor();
    await page.keyboard.press("Control+Shift+O");
    const dialog = page.getByRole("dialog", { name: "New project" });
    await dialog.getByLabel("Name").fill("fresh-idea");
    const parent = path.join(s.home.root, "projects");
    await dialog.getByLabel("Inside").fill(parent);
    await shoot(page, "new-project");
    await dialog.getByRole("button", { name: "Create project" }).click();
    await dialog.waitFor({ state: "detached", timeout: kDeadline });
    await page.getByRole("navigation", { name: "Workspaces and projects" }).getByText("fresh-idea", { exact: true }).waitFor({ timeout: kDeadline });
    const folder = path.join(parent, "fresh-idea");
    assert.equal(git(folder, "log", "--format=%s").trim(), "Initial commit");
    // A folder that is there already is refused with the core's sentence.
    await page.keyboard.press("Control+Shift+O");
    await dialog.getByLabel("Name").fill("fresh-idea");
    await dialog.getByLabel("Inside").fill(parent);
    await dialog.getByRole("button", { name: "Create project" }).click();
    await dialog.getByRole("alert").waitFor({ timeout: kDeadline });
    await page.keyboard.press("Escape");
    await page.getByRole("navigation", { name: "Workspaces and projects" }).getByText("sample-repo", { exact: true }).click();
  });

  test("New project's place, answered after the user is in the field, is replaced by what the user types", async () => {
    const { page } = s;
    // The core's answer for the default place comes once the user has
    // selected the still empty field.
    const documents = await holdCommand(page, "user_documents_dir");
    try {
      await page.keyboard.press("Control+Shift+O");
      const dialog = page.getByRole("dialog", { name: "New project" });
      const place = `${(await command(s.app, "user_documents_dir")).json}/quorvel`;
      const typed = path.join(s.home.root, "elsewhere");
      assert.equal(await typeAsDefaultLands(page, documents, dialog.getByLabel("Inside"), (value) => value === place, typed), typed);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    } finally {
      await documents.stop();
    }
  });

  test("Settings → Git lists the worktrees with their project and size, and moves one to the Trash", async () => {
    const { page, repo } = s;
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Git and worktrees" }).click();
    const table = page.getByRole("table", { name: "Session worktrees" });
    const row = table.getByRole("row", { name: /fix-div/ });
    await row.getByText("sample-repo").waitFor({ timeout: kDeadline });
    await row.getByText("no session").waitFor();
    await shoot(page, "worktrees");
    await narrow(page);
    await shoot(page, "worktrees-900");
    await wide(page);
    await page.getByRole("button", { name: "Clean up now" }).click();
    await page.getByRole("status").getByText("Cleaned up the worktrees past the limits.").waitFor({ timeout: kDeadline });
    await row.getByRole("button", { name: "Move fix-div to the Trash" }).click();
    const confirm = page.getByRole("dialog", { name: "Move fix-div to the Trash?" });
    await confirm.getByRole("button", { name: "Move to Trash" }).click();
    await confirm.waitFor({ state: "detached", timeout: kDeadline });
    await row.waitFor({ state: "detached" });
    assert.equal(existsSync(path.join(repo, ".quorvel", "worktrees", "fix-div")), false);
  });

  test("Settings → Sandboxes saves its values, and one out of bounds is refused with the core's sentence", async () => {
    const { page } = s;
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Sandboxes" }).click();
    const idle = page.getByLabel("Stop an idle sandbox after");
    await idle.waitFor({ timeout: kDeadline });
    await idle.fill("30");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByRole("status").getByText("Saved the sandbox settings.").waitFor({ timeout: kDeadline });
    const stored = await command(s.app, "get_sandbox_settings");
    assert.equal(stored.json.idleStopMinutes, 30);
    await shoot(page, "sandbox-settings");
    await page.getByLabel("Preview port").fill("80");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByRole("alert").filter({ hasText: /port/i }).waitFor({ timeout: kDeadline });
    assert.equal((await command(s.app, "get_sandbox_settings")).json.idleStopMinutes, 30);
  });

  test("Settings → Sandboxes keeps what the user typed when the settings' reading lands after it", async () => {
    const { page } = s;
    const sections = page.getByRole("navigation", { name: "Settings sections" });
    await sections.getByRole("button", { name: "Git and worktrees" }).click();
    // Come back to, the form shows the settings read before at once; their
    // new reading comes once the user has typed.
    const reading = await holdReply(page, "get_sandbox_settings");
    try {
      await sections.getByRole("button", { name: "Sandboxes" }).click();
      const idle = page.getByLabel("Stop an idle sandbox after");
      await idle.waitFor({ timeout: kDeadline });
      await idle.fill("45");
      await reading.deliver();
      assert.equal(await idle.inputValue(), "45");
      assert.equal(await page.getByLabel("Keep a stopped sandbox for").inputValue(), String((await command(s.app, "get_sandbox_settings")).json.stoppedRetentionDays));
    } finally {
      await reading.stop();
    }
  });

  test("Clean up the worktree of a session removes it when nothing would be lost, and says so", async () => {
    const { page, repo } = s;
    // The session's project is picked here, whatever an earlier case left shown.
    await page.getByRole("navigation", { name: "Workspaces and projects" }).getByText("sample-repo", { exact: true }).click();
    await page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /^Idle Spare work/ }).click();
    await runFromPalette(page, "clean up the session's worktree");
    await page.getByRole("status").getByText("Moved the session's worktree to the Trash.").waitFor({ timeout: kDeadline });
    assert.equal(existsSync(path.join(repo, ".quorvel", "worktrees", "spare")), false);
  });
});

describe("the GitHub account of a workspace", () => {
  const s = app({
    prepare: (state) => {
      // The fake gh of tests/fakes, first on PATH, signed in as octo.
      const bin = path.join(state.home.root, "bin");
      mkdirSync(bin, { recursive: true });
      symlinkSync(path.join(import.meta.dirname, "..", "fakes", "gh", "gh"), path.join(bin, "gh"));
      const ghState = path.join(state.home.root, "gh-state.json");
      const pulls = {
        data: {
          search: {
            nodes: [{ number: 7, title: "Add a divide helper", url: "https://github.com/octo/sample/pull/7", state: "OPEN", isDraft: true, author: { login: "octo" }, baseRefName: "main", headRefName: "divide", updatedAt: "2026-12-26T10:00:00Z" }],
            pageInfo: { hasNextPage: false, endCursor: null },
          },
        },
      };
      writeFileSync(
        ghState,
        JSON.stringify({
          hosts: { "github.com": { login: "octo", token: "gho_1" } },
          users: { gho_1: { login: "octo", avatar_url: "https://a/1" } },
          can_see: ["gho_1"],
          outputs: { "repo view": JSON.stringify({ url: "https://github.com/octo/sample" }), "api graphql": JSON.stringify(pulls) },
        }),
      );
      Object.assign(state.home.env, { PATH: `${bin}${path.delimiter}${state.home.env.PATH}`, FAKE_GH_STATE: ghState });
      // The repository gh answers for is origin, as gh finds it.
      git(state.repo, "remote", "add", "origin", "https://github.com/octo/sample.git");
    },
  });

  test("Settings → GitHub connects a workspace to one of gh's accounts and disconnects it", async () => {
    const { page } = s;
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "GitHub" }).click();
    const table = page.getByRole("table", { name: "GitHub accounts of the workspaces" });
    const row = table.getByRole("row", { name: /Personal/ });
    await row.getByRole("combobox", { name: "GitHub account for Personal" }).locator("option", { hasText: "octo on github.com" }).waitFor({ state: "attached", timeout: kDeadline });
    await row.getByRole("button", { name: "Connect" }).click();
    await row.getByRole("button", { name: "Disconnect" }).waitFor({ timeout: kDeadline });
    await row.getByText("octo", { exact: true }).waitFor();
    const stored = JSON.parse(readFileSync(path.join(s.home.dirs.data, "workspaces.json"), "utf8"));
    assert.match(JSON.stringify(stored), /"login":"octo"/);
    await shoot(page, "github-settings");
    await row.getByRole("button", { name: "Disconnect" }).click();
    await row.getByRole("button", { name: "Connect" }).waitFor({ timeout: kDeadline });
  });

  test("Close all terminals ends every shell and empties the panel", async () => {
    const { page } = s;
    await page.keyboard.press("Control+,");
    await runFromPalette(page, "show the project");
    // Terminals keep drawing only while the window can be seen: the panel asks.
    const asked = page.waitForRequest((request) => request.url().includes("/ipc/window_presentation_state"));
    await page.keyboard.press("Control+`");
    await asked;
    await page.getByRole("region", { name: "Terminal sample-repo" }).first().waitFor({ timeout: kDeadline });
    await page.keyboard.press("Control+Shift+`");
    const tabs = page.getByRole("tablist", { name: "Open terminals" }).getByRole("tab");
    await tabs.nth(1).waitFor({ timeout: kDeadline });
    // The shell has the keyboard (Ctrl+K is its own there): the status line's button opens the palette.
    await page.getByRole("button", { name: /^Commands/ }).click();
    await page.keyboard.type("close all terminals");
    await page.keyboard.press("Enter");
    await tabs.first().waitFor({ state: "detached", timeout: kDeadline });
  });

  test("a project's pull requests are listed from GitHub through the workspace's account", async () => {
    const { page } = s;
    await runFromPalette(page, "show the project");
    await page.getByRole("button", { name: "Pull requests" }).click();
    const dialog = page.getByRole("dialog", { name: "Pull requests of sample-repo" });
    const list = dialog.getByRole("list", { name: "Pull requests" });
    await list.getByText("Add a divide helper").waitFor({ timeout: kDeadline });
    await list.getByText("draft").waitFor();
    await dialog.getByText("octo/sample").waitFor();
    await shoot(page, "pull-requests");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  });
});

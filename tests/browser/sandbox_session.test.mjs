// A session in its own sandbox, through the page alone: started with "Run in
// a sandbox", its copy made on the first send; while it is a cloud sandbox
// its work is offered for review, never for landing; as the record of a
// retired local VM its work lands on the sandbox branch (the tool files it
// brings named), merges into the project's branch and the sandbox retires,
// each action taken from the sandbox line or the palette.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { spawn } from "node:child_process";
import path from "node:path";
import { command, git, kDeadline, pageSession, settled, shoot } from "./harness.mjs";

// An agent whose only provider is a closed loopback port.
function closedProvider(state) {
  const agentDir = path.join(state.home.dirs.data, "pi-agent");
  mkdirSync(agentDir, { recursive: true, mode: 0o700 });
  const provider = { baseUrl: "http://127.0.0.1:9/v1", api: "openai-completions", apiKey: "dummy", models: [{ id: "mock-model", name: "Mock model", reasoning: false }] };
  writeFileSync(path.join(agentDir, "models.json"), JSON.stringify({ providers: { mock: provider } }));
  Object.assign(state.home.env, { PI_OFFLINE: "1", NO_PROXY: "127.0.0.1,localhost" });
}

// The work of the sandbox's agent in the sandbox's current snapshot, and
// its count; `backend` "retired" makes the record one of an old local VM,
// whose work lands.
function addSandboxWork(sandbox, files, backend) {
  const statePath = path.join(sandbox, "state.json");
  const record = JSON.parse(readFileSync(statePath, "utf8"));
  const current = JSON.parse(readFileSync(path.join(sandbox, "snapshots", `${record.current}.json`), "utf8"));
  for (const [file, text] of Object.entries(files)) current[file] = { data: Buffer.from(text).toString("base64"), executable: false };
  const sorted = Object.fromEntries(Object.keys(current).sort().map((key) => [key, current[key]]));
  const manifest = JSON.stringify(sorted);
  const reference = createHash("sha256").update(manifest).digest("hex");
  writeFileSync(path.join(sandbox, "snapshots", `${reference}.json`), manifest, { mode: 0o600 });
  record.current = reference;
  record.changed_files = Object.keys(files).length;
  if (backend) record.backend = backend;
  writeFileSync(statePath, JSON.stringify(record), { mode: 0o600 });
}

// Ctrl+N, then two frames on: the page has drawn the new form, so a box
// read next is not the last form's, which may have been checked. (A label
// locator takes no `checked`; the checkbox role does.)
async function openNewForm(page) {
  await page.keyboard.press("Control+n");
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// A new sandboxed session sent from the page; its sandbox folder and id.
// The workspace is signed in, so the new form's box comes checked once its
// check of what a sandbox needs answers: a click before then would race it.
async function newSandboxedSession(page, home, prompt) {
  await openNewForm(page);
  await page.getByRole("checkbox", { name: "Run in a sandbox", exact: true, checked: true }).waitFor({ timeout: kDeadline });
  await page.getByLabel("Model", { exact: true }).selectOption({ label: "Mock model" });
  await page.getByLabel("Prompt", { exact: true }).fill(prompt);
  await page.keyboard.press("Enter");
  // The copy is made whatever the cloud task's start answers.
  const sandboxes = path.join(home.dirs.data, "sandboxes");
  const deadline = Date.now() + kDeadline;
  while (!(existsSync(sandboxes) && readdirSync(sandboxes).some((id) => existsSync(path.join(sandboxes, id, "state.json"))))) {
    assert.ok(Date.now() < deadline, "no sandbox record was made");
    await page.waitForTimeout(100);
  }
  const id = readdirSync(sandboxes)[0];
  return { id, sandbox: path.join(sandboxes, id) };
}

// Retire on the session's sandbox line, confirmed; a dialog that stays
// says why in the failure.
async function retireFrom(page, line) {
  await line.getByRole("button", { name: "Retire" }).click();
  const confirm = page.getByRole("dialog", { name: "Retire this sandbox?" });
  await confirm.getByRole("button", { name: "Retire" }).click();
  try {
    await confirm.waitFor({ state: "detached", timeout: kDeadline });
  } catch (error) {
    throw new Error(`${error.message}\nThe dialog still says: ${await confirm.innerText().catch(() => "")}`);
  }
}

const kKey = "wk-sandbox-ui";
const kVault = "corpus-ui";
const kConnection = { baseUrl: "https://team.example.test", organizationId: "org-1", corpusId: kVault,
                      workspaceName: "Alpha", corpusName: "Alpha corpus", managementUrl: "https://team.example.test/manage" };

// The personal workspace signed in to zuf, its key in its credentials;
// `connected` false takes the connection back out.
function connectPersonal(data, connected = true) {
  writeFileSync(path.join(data, "workspaces.json"),
                JSON.stringify({ workspaces: [{ id: "personal", name: "Personal", nimbra: connected ? kConnection : null }], owners: {} }), { mode: 0o600 });
  writeFileSync(path.join(data, "credentials.json"), JSON.stringify(connected ? { [`nimbra@${kConnection.baseUrl}/${kVault}`]: kKey } : {}), { mode: 0o600 });
}

// The cloud sandbox service at `url` (a closed loopback port unless given).
function cloudAt(data, url = "http://127.0.0.1:9") {
  writeFileSync(path.join(data, "settings.json"), JSON.stringify({ cloudSandboxUrl: url }), { mode: 0o600 });
}

async function runFromPalette(page, words) {
  await page.keyboard.press("Control+k");
  await page.keyboard.type(words);
  await page.keyboard.press("Enter");
}

describe("a session in its own sandbox", () => {
  const s = pageSession({
    prepare: (state) => {
      closedProvider(state);
      connectPersonal(state.home.dirs.data);
      cloudAt(state.home.dirs.data);
    },
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });

  test("Run in a sandbox makes a private copy on the first send; its work lands, merges and the sandbox retires", async () => {
    const { page, repo } = s;
    // A clean checkout: the branch merges without touching work in progress.
    git(repo, "add", "-A");
    git(repo, "commit", "-q", "-m", "Subtract numbers");
    await page.locator(".branch-name", { hasText: "main" }).waitFor({ timeout: kDeadline });
    await openNewForm(page);
    // A workspace signed in to zuf starts new sessions in a sandbox.
    await page.getByRole("checkbox", { name: "Run in a sandbox", exact: true, checked: true }).waitFor({ timeout: kDeadline });
    assert.equal(await page.getByLabel("In a new worktree", { exact: true }).isChecked(), false);
    await page.getByLabel("Model", { exact: true }).selectOption({ label: "Mock model" });
    await page.getByRole("status", { name: "Sandbox" }).getByText("It runs through Personal · Alpha/Alpha corpus.").waitFor({ timeout: kDeadline });
    assert.equal(await page.getByRole("note", { name: "Before Send" }).count(), 0);
    await shoot(page, "sandbox-new-session");
    const { id, sandbox } = await newSandboxedSession(page, s.home, "Write the notes");
    assert.equal(readFileSync(path.join(sandbox, "workspace", "README.md"), "utf8"), "# Sample\n\nA small project.\n");
    await page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /^(?!Actions for).*Write the notes/ }).click();
    const line = page.getByRole("region", { name: "Sandbox" });
    // Its cloud task could not start (nothing answers there): stopped, with Start.
    await line.getByText("Stopped").waitFor({ timeout: kDeadline });
    await line.getByRole("button", { name: "Start" }).waitFor();
    assert.equal(await line.getByRole("button", { name: "Land" }).count(), 0);
    assert.equal(await line.getByRole("button", { name: "Merge" }).count(), 0);

    // A cloud sandbox's work comes home through its review: no Land, no
    // landed branch's actions, whatever its count says.
    const work = { "NOTES.md": "notes from the sandbox\n", ".envrc": "export NOTES=1\n" };
    addSandboxWork(sandbox, work);
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await line.getByText("2 files").waitFor({ timeout: kDeadline });
    for (const name of ["Land", "Merge", "Check out", "Pull request"]) assert.equal(await line.getByRole("button", { name }).count(), 0, name);
    await shoot(page, "sandbox-session");
    await line.getByRole("button", { name: "Review changes" }).click();
    await page.getByRole("tab", { name: /Changes/, selected: true }).waitFor({ timeout: kDeadline });
    assert.equal(await line.getByRole("button", { name: "Review changes" }).count(), 0);
    await page.waitForSelector(".view-loading", { state: "detached", timeout: kDeadline });
    await shoot(page, "sandbox-review");
    await page.keyboard.press("Control+1");
    await page.getByRole("tab", { name: /Conversation/, selected: true }).waitFor({ timeout: kDeadline });

    // The record of a retired local VM lands its work, naming the tool file.
    addSandboxWork(sandbox, work, "retired");
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await line.getByRole("button", { name: "Land" }).waitFor({ timeout: kDeadline });
    assert.equal(await line.getByRole("button", { name: "Review changes" }).count(), 0);
    assert.equal(await line.getByRole("button", { name: "Start" }).count(), 0);
    const branch = `sandbox/${id.replace(/[^A-Za-z0-9]/g, "").slice(0, 12)}`;
    await runFromPalette(page, "Sandbox: land");
    await page.getByRole("status").getByText(`Landed 2 files on ${branch}.`).waitFor({ timeout: kDeadline });
    await line.getByText(/before running anything here: \.envrc\./).waitFor({ timeout: kDeadline });
    await shoot(page, "sandbox-landed-tools");
    assert.equal(git(repo, "show", `${branch}:NOTES.md`), "notes from the sandbox\n");

    await line.getByRole("button", { name: "Merge" }).click();
    await page.getByRole("status").getByText(`Merged ${branch} into main in the project. Look over`).waitFor({ timeout: kDeadline });
    assert.equal(readFileSync(path.join(repo, "NOTES.md"), "utf8"), "notes from the sandbox\n");
    await shoot(page, "sandbox-landed");

    await retireFrom(page, line);
    await line.getByText("Retired").waitFor({ timeout: kDeadline });
    assert.equal(existsSync(sandbox), false);
    assert.equal(await line.getByRole("button").count(), 0);
    await shoot(page, "sandbox-retired");
    assert.deepEqual(s.problems, []);
  });
});

// What the window shows is known to the core: the session's sandbox is
// claimed when it is shown, kept by a heartbeat every 30 s while the window
// is visible (and claimed again with its view when it comes back), and let
// go of when the window leaves it. Meanwhile the Trash refuses it to anyone
// else, while the sandbox line's own Retire still works.
describe("the sandbox a window shows", () => {
  const s = pageSession({
    prepare: (state) => {
      closedProvider(state);
      connectPersonal(state.home.dirs.data);
    },
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });

  test("is claimed while shown and visible, and let go of when left", async () => {
    const { page } = s;
    const { id, sandbox } = await newSandboxedSession(page, s.home, "Keep the notes");
    // Its first start has ended before its record is rewritten, or the
    // start's own record would overwrite it.
    await page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /^(?!Actions for).*Keep the notes/ }).click();
    await page.getByRole("region", { name: "Sandbox" }).getByText("Stopped").waitFor({ timeout: kDeadline });
    // An old local VM's record: stopped, so only the window's claim keeps it from the Trash.
    addSandboxWork(sandbox, { "NOTES.md": "kept\n" }, "retired");
    const calls = [];
    page.on("request", (request) => {
      if (request.url().includes("/ipc/sandbox_view")) calls.push(request.postDataJSON());
    });
    await page.clock.install();
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /^(?!Actions for).*Keep the notes/ }).click();
    const line = page.getByRole("region", { name: "Sandbox" });
    await line.getByRole("button", { name: "Retire" }).waitFor({ timeout: kDeadline });
    await settled(() => calls[0] && { sessionId: calls[0].sessionId, report: calls[0].report }, { sessionId: id, report: true });
    const { revision } = calls[0];
    assert.ok(revision >= Date.now() - 600_000, `revision ${revision} is not a time`);
    const refused = await command(s.app, "sandbox_action", { sessionId: id, action: "retire" });
    assert.equal(refused.text, "An open sandbox cannot be moved to Trash");

    await page.clock.fastForward(30_000);
    await settled(() => calls.length >= 2 && calls[1], { revision, sessionId: id, report: false });

    // Hidden, no heartbeat; visible again, the claim with its view comes next.
    const visibility = (state) =>
      page.evaluate((value) => {
        Object.defineProperty(document, "visibilityState", { value, configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
      }, state);
    await visibility("hidden");
    const before = calls.length;
    await page.clock.fastForward(30_000);
    await page.clock.fastForward(30_000);
    await visibility("visible");
    await settled(() => calls.length > before && calls[before], { revision, sessionId: id, report: true });
    await shoot(page, "sandbox-shown");

    // Its own Retire lets go for the retiring.
    await retireFrom(page, line);
    await line.getByText("Retired").waitFor({ timeout: kDeadline });
    assert.equal(existsSync(sandbox), false);
    assert.ok(calls.some((call) => call.revision === revision && call.sessionId === null), JSON.stringify(calls));

    // Leaving the session lets go of the claim the window took again.
    await settled(() => calls.at(-1).sessionId === id && calls.at(-1).revision > revision, true, JSON.stringify(calls));
    const claimed = calls.at(-1);
    await page.keyboard.press("Control+n");
    await settled(() => calls.at(-1), { revision: claimed.revision, sessionId: null, report: false });
    assert.deepEqual(s.problems, []);
  });
});

// The fake cloud sandbox service (tests/fakes/cloud_service) as a child
// that ends with its input.
function startFakeCloud() {
  const script = path.join(import.meta.dirname, "..", "fakes", "cloud_service", "server.py");
  const child = spawn("python3", [script, "--key", kKey, "--vault", kVault], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const found = /PORT (\d+)/.exec(seen);
      if (found) resolve({ child, base: `http://127.0.0.1:${found[1]}` });
    });
    child.on("exit", (code) => reject(new Error(`the fake cloud service ended with ${code}`)));
  });
}

describe("what a sandbox needs, and the sandboxes in Settings", () => {
  let cloud;
  before(async () => {
    cloud = await startFakeCloud();
  });
  after(() => cloud?.child.stdin.end());
  const s = pageSession({
    prepare: (state) => {
      closedProvider(state);
      cloudAt(state.home.dirs.data);
    },
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });
  const sandboxes = () => path.join(s.home.dirs.data, "sandboxes");
  const sessionRows = () => s.page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /^(?!Actions for).*Write the notes/ });

  test("the new-session form says what a sandbox needs before Send, and where each is mended", async () => {
    const { page } = s;
    await page.locator(".branch-name", { hasText: "main" }).waitFor({ timeout: kDeadline });
    await page.keyboard.press("Control+n");
    const box = page.getByLabel("Run in a sandbox", { exact: true });
    await box.waitFor({ timeout: kDeadline });
    // Not signed in to zuf: new sessions do not start in a sandbox.
    assert.equal(await box.isChecked(), false);
    await box.check();
    const needs = page.getByRole("note", { name: "Before Send" });
    await needs.getByText("Choose a model in the prompt box's model menu: a sandbox cannot run on “Default model”.").waitFor({ timeout: kDeadline });
    await needs.getByText("Sign this project's workspace in to zuf in Settings → Team to use the cloud sandbox").waitFor({ timeout: kDeadline });
    await page.getByLabel("Prompt", { exact: true }).fill("Write the notes");
    const send = page.getByRole("button", { name: "Send", exact: true });
    assert.equal(await send.isDisabled(), true);
    await page.keyboard.press("Enter");
    await shoot(page, "sandbox-needs");

    await page.getByLabel("Model", { exact: true }).selectOption({ label: "Mock model" });
    await needs.getByText("Choose a model in the prompt box's model menu").waitFor({ state: "detached", timeout: kDeadline });
    assert.equal(await send.isDisabled(), true);
    assert.equal(existsSync(sandboxes()), false);
    assert.equal(await sessionRows().count(), 0);

    // The place the sentence names is there to open.
    await needs.getByRole("button", { name: "Open Settings → Team" }).click();
    const sections = page.getByRole("navigation", { name: "Settings sections" });
    await sections.getByRole("button", { name: "Team", exact: true }).and(page.locator("[aria-current=page]")).waitFor({ timeout: kDeadline });
    await page.getByRole("region", { name: "Personal and zuf" }).getByRole("button", { name: "Sign in to zuf" }).waitFor({ timeout: kDeadline });
  });

  test("a first send the core refuses ends the setup line with the refusal and leaves no session", async () => {
    const { page } = s;
    connectPersonal(s.home.dirs.data);
    await page.getByRole("navigation", { name: "Workspaces and projects" }).getByText("sample-repo", { exact: true }).click();
    await openNewForm(page);
    await page.getByRole("checkbox", { name: "Run in a sandbox", exact: true, checked: true }).waitFor({ timeout: kDeadline });
    await page.getByLabel("Model", { exact: true }).selectOption({ label: "Mock model" });
    await page.getByLabel("Prompt", { exact: true }).fill("Write the notes");
    // The key goes between the form's look and Send.
    connectPersonal(s.home.dirs.data, false);
    await page.keyboard.press("Enter");
    const line = page.getByRole("status", { name: "Sandbox" });
    await line.getByText("Failed").waitFor({ timeout: kDeadline });
    await line.getByText("Sign this project's workspace in to zuf in Settings → Team to use the cloud sandbox").first().waitFor();
    assert.equal(await line.getByText("Copying the project").count(), 0);
    await shoot(page, "sandbox-refused");
    await sessionRows().first().waitFor({ state: "detached", timeout: 2000 }).catch(() => {});
    assert.equal(await sessionRows().count(), 0);
    assert.equal(existsSync(sandboxes()), false);
    assert.deepEqual((await command(s.app, "list_session_index_items", { archived: false })).json.filter((row) => row.title === "Write the notes"), []);
  });

  test("Settings → Sandboxes: the default, the connection and its check, and the sandboxes kept here with Retire", async () => {
    const { page } = s;
    connectPersonal(s.home.dirs.data);
    await page.getByRole("navigation", { name: "Workspaces and projects" }).getByText("sample-repo", { exact: true }).click();
    await openNewForm(page);
    await page.getByRole("checkbox", { name: "Run in a sandbox", exact: true, checked: true }).waitFor({ timeout: kDeadline });
    await page.getByLabel("Model", { exact: true }).selectOption({ label: "Mock model" });
    await page.getByLabel("Prompt", { exact: true }).fill("Write the notes");
    await page.keyboard.press("Enter");
    // The copy is made; the cloud task's start finds no service and fails.
    // The session's row can show before the copy's folder is there.
    await sessionRows().first().waitFor({ timeout: kDeadline });
    await settled(() => readdirSync(sandboxes()).length, 1, "one sandbox was made");

    cloudAt(s.home.dirs.data, cloud.base);
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Sandboxes", exact: true }).click();
    const toggle = page.getByRole("switch", { name: "Start new sessions in a sandbox" });
    await toggle.waitFor({ timeout: kDeadline });
    assert.equal(await toggle.getAttribute("aria-checked"), "true");
    await toggle.click();
    await page.getByRole("switch", { name: "Start new sessions in a sandbox", checked: false }).waitFor({ timeout: kDeadline });
    assert.equal((await command(s.app, "get_cloud_sandbox_default")).json, false);

    await page.getByLabel("Cloud sandbox connection").getByText("Personal · Alpha/Alpha corpus").waitFor({ timeout: kDeadline });
    await page.getByRole("button", { name: "Check connection" }).click();
    await page.getByText("The cloud sandbox answers and says it is healthy: worker fake-1, image fake-image.").waitFor({ timeout: kDeadline });

    const table = page.getByRole("table", { name: "Sandboxes on this computer" });
    const row = table.getByRole("row", { name: /Write the notes/ });
    await row.getByRole("cell", { name: "Stopped" }).waitFor({ timeout: kDeadline });
    await shoot(page, "settings-sandboxes");
    await row.getByRole("button", { name: "Retire…" }).click();
    const confirm = page.getByRole("dialog", { name: "Retire the sandbox of “Write the notes”?" });
    await confirm.getByRole("button", { name: "Retire" }).click();
    await page.getByText("No sandbox is kept on this computer.").waitFor({ timeout: kDeadline });
    assert.deepEqual(readdirSync(sandboxes()).filter((id) => existsSync(path.join(sandboxes(), id, "state.json"))), []);
    assert.deepEqual(s.problems, []);
  });
});

// Where a new user trips, each through the page against the built
// executable: the context meter and its breakdown after a restart, the
// checkout's branch in a session's header, a view that fails to draw, a
// fork's name in the sidebar, the Git view's tab keys, adding a project from
// Settings, a new project without a git author, the composer's model menu
// and attachment error, and the microphone in Settings → Dictation.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { command, git, kDeadline, offlineProvider, pageSession, sessionIndexRow, settled, shoot, storedHistory, storeSessions } from "./harness.mjs";

const kCheckoutSession = "0199a0b2-7777-7000-8000-000000000001";
const kLongTitled = "0199a0b2-7777-7000-8000-000000000002";
const kLongFork = "0199a0b2-7777-7000-8000-000000000003";
const kLongTitle = "Rework the settings loader so that every section reads its file once";

function openSession(page, title) {
  return page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: new RegExp(title) }).first().click();
}

describe("stored sessions after a restart", () => {
  const s = pageSession({
    prepare: (state) => {
      // The session was started on main; the checkout has since moved to feature.
      const reply = storedHistory(kCheckoutSession, [
        { type: "user_message", text: "Explain the notes file.", images: [], baseline: null, queued: false, from: null, cwd: state.repo },
        { type: "assistant_text", block: null, text: "It holds three notes." },
        { type: "turn_completed", status: "success", stopReason: "stop", finalText: null, usage: { inputTokens: 13, outputTokens: 5, contextWindow: { usedTokens: 13, maxTokens: 128000 } }, durationMs: 900, head: null },
      ]);
      const plain = (id) => storedHistory(id, [{ type: "user_message", text: "Start.", images: [], baseline: null, queued: false, from: null, cwd: state.repo }]);
      storeSessions(state.home.dirs.data, [
        { row: sessionIndexRow(kCheckoutSession, state.repo, "Explain the notes", "completed"), events: reply },
        { row: { ...sessionIndexRow(kLongTitled, state.repo, kLongTitle, "completed"), modified: "2026-12-26T19:01:00.000Z" }, events: plain(kLongTitled) },
        { row: { ...sessionIndexRow(kLongFork, state.repo, `${kLongTitle.slice(0, 52)}… (fork)`, "completed"), modified: "2026-12-26T19:02:00.000Z" }, events: plain(kLongFork) },
      ]);
      git(state.repo, "checkout", "-q", "feature");
    },
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });

  test("the context meter and the breakdown it opens give the same figure", async () => {
    const { page } = s;
    await openSession(page, "Explain the notes");
    const meter = page.getByRole("button", { name: /Context/ }).filter({ has: page.getByRole("meter", { name: "Context used" }) });
    await meter.waitFor({ timeout: kDeadline });
    assert.match(await meter.textContent(), /0%/);
    assert.match(await meter.getAttribute("title"), /13 of 128,000 tokens used/);
    await meter.click();
    const dialog = page.getByRole("dialog", { name: "Context" });
    await dialog.getByText("13 tokens of 128,000 (0%) at the last reply, as the provider counted them.").waitFor({ timeout: kDeadline });
    await dialog.getByText("The agent reports what fills its window while it works; send a prompt to see it.").waitFor();
    await shoot(page, "context-after-restart");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  });

  test("a session in the checkout names the branch the checkout is on now", async () => {
    const { page } = s;
    await openSession(page, "Explain the notes");
    const header = page.locator(".view-header");
    await header.locator(".session-branch", { hasText: "feature" }).waitFor({ timeout: kDeadline });
    assert.equal(await header.locator(".session-branch", { hasText: "main" }).count(), 0);
    await page.locator(".status-line").getByText("feature", { exact: true }).waitFor();

    await shoot(page, "session-checkout-branch");
  });

  test("a fork keeps its ending in the sidebar when its title is cut short", async () => {
    const { page } = s;
    const list = page.getByRole("list", { name: "Sessions" });
    const fork = list.getByRole("button", { name: /\(fork\)/ }).first();
    await fork.waitFor({ timeout: kDeadline });
    const mark = fork.locator(".session-fork-mark");
    const title = fork.locator(".session-title");
    const [markBox, titleBox] = [await mark.boundingBox(), await title.boundingBox()];
    assert.ok(markBox && markBox.width > 0, "the fork's ending is drawn");
    assert.ok(markBox.x + markBox.width <= titleBox.x + titleBox.width + 0.5, "the fork's ending stays inside the title");
    // The two rows start alike and are both cut; only the fork says so.
    const alike = list.locator(".session-row", { hasText: kLongTitle.slice(0, 20) });
    assert.equal(await alike.count(), 2);
    assert.equal(await alike.locator(".session-fork-mark").count(), 1);
    await shoot(page, "sidebar-fork-title");
  });

  test("a view that fails to draw says so in its place, and the rest of the window goes on", async () => {
    const { page } = s;
    // An answer the conversation cannot draw: a reply whose text is no text.
    await page.route("**/ipc/get_session_by_id", async (route) => {
      const answer = await route.fetch();
      const body = await answer.json();
      for (const event of body?.events ?? []) if (event.payload?.type === "assistant_text") event.payload.text = 42;
      await route.fulfill({ response: answer, json: body });
    });
    const problems = [];
    page.on("pageerror", (error) => problems.push(error.message));
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await openSession(page, "Explain the notes");
    const failed = page.locator("main").getByRole("alert").filter({ hasText: "Quorvel could not draw the conversation; the rest of the window still works." });
    await failed.waitFor({ timeout: kDeadline });
    await failed.getByText("The error, for a report").click();
    assert.match(await failed.locator("pre").textContent(), /TypeError/);
    // The composer of the same session still takes a prompt.
    await page.getByLabel("Prompt", { exact: true }).waitFor();
    await shoot(page, "view-failed");
    // The sidebar still leads elsewhere, and the page is whole again there.
    await page.unroute("**/ipc/get_session_by_id");
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).waitFor({ timeout: kDeadline });
    await openSession(page, "Rework the settings");
    await page.getByRole("log", { name: "Conversation" }).getByText("Start.").waitFor({ timeout: kDeadline });
    assert.equal(await page.getByText(/could not draw/).count(), 0);
    assert.deepEqual(problems, []);
  });

  test("the Git view's tabs answer Ctrl+1 to Ctrl+4 in the order they stand", async () => {
    const { page } = s;
    await page.getByRole("list", { name: "Projects" }).getByRole("button", { name: /^sample-repo/ }).first().click();
    const tabs = page.getByRole("tablist", { name: "Repository views" });
    await tabs.waitFor({ timeout: kDeadline });
    const names = await tabs.getByRole("tab").evaluateAll((all) => all.map((tab) => tab.textContent.replace(/\d+$/, "").trim()));
    for (const [index, name] of names.entries()) {
      await page.keyboard.press(`Control+${index + 1}`);
      await tabs.getByRole("tab", { name: new RegExp(`^${name}`), selected: true }).waitFor({ timeout: kDeadline });
    }
    assert.deepEqual(names, ["Changes", "History", "Pull request", "Files"]);
  });
});

describe("a new user's first projects", () => {
  const s = pageSession({ prepare: offlineProvider });

  test("a project added from Settings is shown at once", async () => {
    const { page, repo } = s;
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).waitFor({ timeout: kDeadline });
    await page.keyboard.press("Control+o");
    const dialog = page.getByRole("dialog", { name: "Add project" });
    await dialog.getByLabel("Folder").fill(repo);
    await dialog.getByRole("button", { name: "Add project" }).click();
    await page.getByRole("tablist", { name: "Repository views" }).waitFor({ timeout: kDeadline });
    assert.equal(await page.getByRole("navigation", { name: "Settings sections" }).count(), 0);
  });

  test("a new project without a git author asks for one and records the first commit", async () => {
    const { page } = s;
    const parent = path.join(s.home.root, "projects");
    await page.keyboard.press("Control+Shift+O");
    const dialog = page.getByRole("dialog", { name: "New project" });
    await dialog.getByLabel("Name").fill("fresh-start");
    await dialog.getByLabel("Inside").fill(parent);
    await dialog.getByRole("button", { name: "Create project" }).click();
    const folder = path.join(parent, "fresh-start");
    await dialog.getByText(/Git has no author name and email on this computer/).waitFor({ timeout: kDeadline });
    await shoot(page, "new-project-author");
    // The folder is there and added, still without a repository.
    assert.throws(() => execFileSync("git", ["-C", folder, "rev-parse", "--git-dir"], { stdio: "ignore", env: { ...process.env, GIT_CEILING_DIRECTORIES: parent } }));
    await dialog.getByRole("button", { name: "Record first commit" }).click();
    await dialog.getByRole("alert").waitFor({ timeout: kDeadline });
    await dialog.getByLabel("Author name").fill("Ada Lovelace");
    await dialog.getByLabel("Author email").fill("ada@example.com");
    await dialog.getByRole("button", { name: "Record first commit" }).click();
    await dialog.waitFor({ state: "detached", timeout: kDeadline });
    assert.equal(execFileSync("git", ["-C", folder, "log", "--format=%an <%ae> %s"], { encoding: "utf8" }).trim(), "Ada Lovelace <ada@example.com> Initial commit");
    await page.getByRole("tablist", { name: "Repository views" }).waitFor({ timeout: kDeadline });
  });

  test("the model menu names each model's provider", async () => {
    const { page } = s;
    await page.getByRole("list", { name: "Projects" }).getByRole("button", { name: /^sample-repo/ }).first().click();
    await page.getByRole("button", { name: "New session" }).first().click();
    const menu = page.getByLabel("Model", { exact: true });
    const group = menu.locator("optgroup[label=mock]");
    await group.locator("option", { hasText: "Mock model" }).waitFor({ state: "attached", timeout: kDeadline * 3 });
    await menu.selectOption("mock/mock-model");
    assert.equal(await menu.getAttribute("title"), "Mock model from mock");
  });

  test("an attachment's error goes with the next send", async () => {
    const { page } = s;
    // A session of its own: the draft's composer is another one.
    const prompt = page.getByLabel("Prompt", { exact: true });
    const log = page.getByRole("log", { name: "Conversation" });
    await prompt.fill("Look at this.");
    await prompt.press("Enter");
    await page.getByRole("heading", { level: 1 }).filter({ hasNotText: "New session" }).waitFor({ timeout: kDeadline * 2 });
    await log.getByText("Look at this.").waitFor({ timeout: kDeadline });
    await prompt.fill("And at this.");
    await page.getByRole("button", { name: "Attach files" }).click();
    const typed = page.getByLabel("Path of the file to attach");
    await typed.fill(path.join(s.home.root, "no-such-file.txt"));
    await typed.press("Enter");
    const error = page.locator(".composer").getByRole("alert");
    await error.waitFor({ timeout: kDeadline });
    await shoot(page, "composer-attach-error");
    await prompt.press("Enter");
    await log.getByText("And at this.").waitFor({ timeout: kDeadline * 2 });
    await settled(() => error.count(), 0, "the old attachment error is still shown");
    assert.equal(await typed.count(), 0, "the failed path is still offered");
  });

  test("Settings → Dictation says when there is no microphone", async () => {
    const { page } = s;
    const status = (await command(s.app, "transcription_status")).json;
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Dictation" }).click();
    await page.getByLabel("Microphone").waitFor({ timeout: kDeadline });
    const sentence = page.getByText("No microphone was found on this computer; connect one to dictate.");
    if (status && status.devices.length === 0 && !status.devicesError) {
      await sentence.waitFor({ timeout: kDeadline });
      await shoot(page, "dictation-no-microphone");
    } else assert.equal(await sentence.count(), 0);
  });
});

// Where a new user trips, each through the page against the built
// executable: the context meter and its breakdown after a restart, the
// checkout's branch in a session's header and its sidebar row, a view or a
// pane that fails to draw, a very long prompt, a fork's name in the sidebar,
// the Git view's tab keys, leaving commits of a detached HEAD and stashing on
// a switch, a session's failing Changes, a blocked workflow's card, the
// conversation's end after a restart, a dismissed refusal, adding a project
// from Settings (by a "~" path, or once more) and the tab it opens on, a new
// project without a git author or a remote, the composer's model menu and
// attachment error, the microphone in Settings → Dictation, a history git
// cannot read, and a long History's first click and failed page.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, renameSync, writeFileSync } from "node:fs";
import path from "node:path";
import { command, git, holdReply, kDeadline, loaderTalk, offlineProvider, pageSession, sessionIndexRow, settled, shoot, spoilConversation, storedHistory, storeSessions } from "./harness.mjs";

const kCheckoutSession = "0199a0b2-7777-7000-8000-000000000001";
const kLongTitled = "0199a0b2-7777-7000-8000-000000000002";
const kLongFork = "0199a0b2-7777-7000-8000-000000000003";
const kLongPrompt = "0199a0b2-7777-7000-8000-000000000004";
const kWorkflowSession = "0199a0b2-7777-7000-8000-000000000005";
const kLongChat = "0199a0b2-7777-7000-8000-000000000006";
const kLongTitle = "Rework the settings loader so that every section reads its file once";
// A pasted log of 40,000 characters.
const kPastedLog = Array.from({ length: 800 }, (_, i) => `[build] step ${String(i).padStart(4, "0")} compiled module ok`).join("\n").padEnd(40000, ".");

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
        {
          row: { ...sessionIndexRow(kLongPrompt, state.repo, "Read the build log", "completed"), modified: "2026-12-26T18:00:00.000Z" },
          events: storedHistory(kLongPrompt, [
            { type: "user_message", text: `Why does this build fail?\n${kPastedLog}`, images: [], baseline: null, queued: false, from: null, cwd: state.repo },
            { type: "assistant_text", block: null, text: "Step 0799 never finishes." },
          ]),
        },
        // A workflow run that stopped on a seat's answer, as its card records it.
        {
          row: { ...sessionIndexRow(kWorkflowSession, state.repo, "Orchestrate the rename", "completed"), modified: "2026-12-26T17:00:00.000Z" },
          events: storedHistory(kWorkflowSession, [
            { type: "user_message", text: "Rename the config loader.", images: [], baseline: null, queued: false, from: null, cwd: state.repo },
            { type: "turn_started" },
            { type: "tool_call_started", callId: "workflow:driver-1", name: "workflow", toolType: "other", input: { runId: "run-1", goal: "Rename the config loader" }, rawInput: null, title: "Orchestration" },
            {
              type: "tool_call_completed",
              callId: "workflow:driver-1",
              result: { text: "Workflow blocked. Escalation planner returned an invalid contract: Step must return its requested JSON schema", isError: true, structured: null, exitCode: null, durationMs: null, images: [] },
            },
            { type: "turn_completed", status: "error", stopReason: "workflow_blocked", finalText: null, usage: null, durationMs: null, head: null },
          ]),
        },
        // A talk longer than the window.
        {
          row: { ...sessionIndexRow(kLongChat, state.repo, "Talk through the loader", "completed"), modified: "2026-12-26T16:00:00.000Z" },
          events: loaderTalk(kLongChat, state.repo),
        },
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
    // Its row in the sidebar says the same.
    const row = page.getByRole("list", { name: "Sessions" }).locator(".session-row", { hasText: "Explain the notes" });
    await row.locator(".session-branch-mark", { hasText: "feature" }).waitFor({ timeout: kDeadline });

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
    await spoilConversation(page, kCheckoutSession);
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

  test("a conversation that failed to draw is read from the core again on reopening and on Try again", async () => {
    const { page } = s;
    const problems = [];
    page.on("pageerror", (error) => problems.push(error.message));
    const log = page.getByRole("log", { name: "Conversation" });
    const failed = page.locator("main").getByRole("alert").filter({ hasText: "Quorvel could not draw the conversation; the rest of the window still works." });
    const shows = async (title, text) => {
      await openSession(page, title);
      await log.getByText(text).waitFor({ timeout: kDeadline });
    };
    // A fresh page, left on another session so that it does not open this
    // one by itself, whose first answer for it comes spoiled.
    const failsOnce = async () => {
      await shows("Rework the settings", "Start.");
      await page.reload();
      await page.waitForSelector(".frame", { timeout: kDeadline });
      await spoilConversation(page, kCheckoutSession, 1);
      await openSession(page, "Explain the notes");
      await failed.waitFor({ timeout: kDeadline });
    };
    await failsOnce();
    // Another session and back: what failed is not shown again from memory.
    await shows("Rework the settings", "Start.");
    await shows("Explain the notes", "It holds three notes.");
    assert.equal(await failed.count(), 0);

    await failsOnce();
    await shoot(page, "conversation-failed");
    await failed.getByRole("button", { name: "Try again" }).press("Enter");
    await log.getByText("It holds three notes.").waitFor({ timeout: kDeadline });
    assert.equal(await failed.count(), 0);
    await page.getByLabel("Prompt", { exact: true }).waitFor();
    await shoot(page, "conversation-read-again");
    assert.deepEqual(problems, []);
  });

  test("a very long prompt shows its first lines and the rest on asking", async () => {
    const { page } = s;
    await openSession(page, "Read the build log");
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("Step 0799 never finishes.").waitFor({ timeout: kDeadline });
    const bubble = log.locator(".user-bubble");
    const more = bubble.getByRole("button", { name: "Show all 801 lines (40,026 characters)" });
    await more.waitFor();
    const folded = await bubble.boundingBox();
    assert.ok(folded.height < 400, `the folded prompt is ${folded.height}px tall`);
    assert.match(await bubble.textContent(), /^Why does this build fail\?\n\[build\] step 0000/);
    await shoot(page, "prompt-folded");
    await more.click();
    const less = bubble.getByRole("button", { name: "Show less" });
    await less.waitFor();
    assert.ok((await bubble.textContent()).includes(kPastedLog.slice(-200)), "the whole prompt is shown");
    await less.press("Enter");
    await more.waitFor();
    // A passage the chat search finds in its hidden part is shown.
    await openSession(page, "Explain the notes");
    await page.keyboard.press("Control+Shift+H");
    const search = page.getByRole("dialog", { name: "Search chats" });
    await search.getByRole("combobox").fill("step 0700 compiled");
    await search.getByRole("option", { name: /Read the build log/ }).waitFor({ timeout: kDeadline });
    await page.keyboard.press("Enter");
    const found = page.locator(".conversation-item-found");
    await found.getByText(/\[build\] step 0700 compiled module ok/).waitFor({ timeout: kDeadline });
    await found.getByRole("button", { name: "Show less" }).waitFor();
  });

  test("a pane that fails to draw keeps the project's header and its other tabs", async () => {
    const { page } = s;
    // A history the pane cannot draw: commits whose ids are no text.
    const spoil = async (route) => {
      const answer = await route.fetch();
      const body = await answer.json();
      for (const entry of Array.isArray(body) ? body : []) entry.sha = 42;
      await route.fulfill({ response: answer, json: body });
    };
    await page.route("**/ipc/log_commits", spoil);
    await page.route("**/ipc/log_branch_commits", spoil);
    await page.getByRole("list", { name: "Projects" }).getByRole("button", { name: /^sample-repo/ }).first().click();
    const tabs = page.getByRole("tablist", { name: "Repository views" });
    await tabs.getByRole("tab", { name: /^History/ }).click();
    const failed = page.getByRole("alert").filter({ hasText: "Quorvel could not draw the history; the rest of the window still works." });
    await failed.waitFor({ timeout: kDeadline });
    // The header's push and the other tabs are still there to use.
    await page.locator(".git-view .view-header").getByRole("button", { name: /Publish branch|Push/ }).waitFor();
    await shoot(page, "pane-failed");
    await page.unroute("**/ipc/log_commits", spoil);
    await page.unroute("**/ipc/log_branch_commits", spoil);
    // Try again reads the history afresh, in the same project.
    await failed.getByRole("button", { name: "Try again" }).click();
    await page.getByRole("listbox", { name: "Commits" }).getByRole("option", { name: /Write note 3/ }).waitFor({ timeout: kDeadline });
    assert.equal(await failed.count(), 0);
    await tabs.getByRole("tab", { name: /^History/, selected: true }).waitFor();
    await tabs.getByRole("tab", { name: /^Changes/ }).click();
    await tabs.getByRole("tab", { name: /^Changes/, selected: true }).waitFor();
    assert.equal(await failed.count(), 0);
    await page.getByRole("listbox", { name: "Changed files" }).waitFor({ timeout: kDeadline });
  });

  test("a fault in a session's changes stays in that pane, and the conversation and composer go on", async () => {
    const { page } = s;
    // Changes the pane cannot draw: files whose status is no text.
    const spoil = async (route) => {
      const answer = await route.fetch();
      const body = await answer.json();
      for (const file of body?.files ?? []) file.status = 42;
      await route.fulfill({ response: answer, json: body });
    };
    await page.route("**/ipc/changes_since", spoil);
    await openSession(page, "Talk through the loader");
    const tabs = page.getByRole("tablist", { name: "Session views" });
    const conversation = () => page.getByRole("log", { name: "Conversation" }).getByText("Answer 40: the loader reads its file once.").waitFor({ timeout: kDeadline });
    await tabs.getByRole("tab", { name: /^Conversation/ }).click();
    await conversation();
    await tabs.getByRole("tab", { name: /^Changes/ }).click();
    const failed = page.getByRole("alert").filter({ hasText: "Quorvel could not draw the session's changes; the rest of the window still works." });
    await failed.waitFor({ timeout: kDeadline });
    // The session's header and its tabs stay; only the pane says it failed.
    await page.locator(".view-header").getByText("Talk through the loader").first().waitFor();
    assert.equal(await page.getByText(/could not draw the session;/).count(), 0);
    await shoot(page, "session-changes-failed");
    await tabs.getByRole("tab", { name: /^Conversation/ }).click();
    await conversation();
    await page.getByLabel("Prompt", { exact: true }).waitFor();
    await page.unroute("**/ipc/changes_since", spoil);
    await tabs.getByRole("tab", { name: /^Changes/ }).click();
    await page.getByRole("listbox", { name: "Session changes" }).waitFor({ timeout: kDeadline });
    assert.equal(await failed.count(), 0);
    await tabs.getByRole("tab", { name: /^Conversation/ }).click();
  });

  test("a blocked workflow's card says why, naming the seat as the workflow editor does", async () => {
    const { page } = s;
    await openSession(page, "Orchestrate the rename");
    const log = page.getByRole("log", { name: "Conversation" });
    const card = log.locator(".tool-row", { hasText: "workflow" });
    await card.getByText("Workflow blocked. The Escalation seat's answer was not in the shape it was asked for (a JSON contract), so the run stopped.", { exact: false }).waitFor({ timeout: kDeadline });
    assert.doesNotMatch(await card.textContent(), /requested JSON schema|Escalation planner/);
    await shoot(page, "workflow-card-blocked");
  });

  test("after a restart the open conversation is scrolled to its end", async () => {
    const { page } = s;
    await openSession(page, "Talk through the loader");
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("Answer 40: the loader reads its file once.").waitFor({ timeout: kDeadline });
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    const last = log.getByText("Answer 40: the loader reads its file once.");
    await last.waitFor({ timeout: kDeadline });
    // Whatever settles under the log after it opened, its end is in view,
    // above the composer.
    const composer = page.getByLabel("Prompt", { exact: true });
    await composer.waitFor();
    await page.waitForTimeout(500);
    const [reply, box, prompt] = await Promise.all([last.boundingBox(), log.boundingBox(), composer.boundingBox()]);
    assert.ok(reply.y + reply.height <= box.y + box.height + 1, `the last reply ends at ${reply.y + reply.height}, the log at ${box.y + box.height}`);
    assert.ok(reply.y + reply.height <= prompt.y, "the last reply sits above the composer");
    const gap = await log.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    assert.ok(gap < 2, `the log is ${gap}px from its end`);
    await shoot(page, "conversation-after-restart");
  });

  test("a long history shows its newest part while the rest is read, then the whole of it", async () => {
    const { page } = s;
    const log = page.getByRole("log", { name: "Conversation" });
    // A fresh page, which has read no conversation yet.
    await openSession(page, "Explain the notes");
    await log.getByText("It holds three notes.").waitFor({ timeout: kDeadline });
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await log.getByText("It holds three notes.").waitFor({ timeout: kDeadline });
    const whole = await holdReply(page, "get_session_by_id");
    try {
      await openSession(page, "Talk through the loader");
      await log.getByText("Answer 40: the loader reads its file once.").waitFor({ timeout: kDeadline });
      await whole.answered;
      assert.equal(await log.getAttribute("aria-busy"), "true");
      const gap = await log.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
      assert.ok(gap < 2, `the log is ${gap}px from its end`);
      await shoot(page, "conversation-newest-part");
      // The part begins at a later question than the first.
      await log.evaluate((el) => (el.scrollTop = 0));
      const first = log.getByText(/^Question \d+ about the loader\?$/).first();
      await first.waitFor({ timeout: kDeadline });
      assert.notEqual(await first.textContent(), "Question 1 about the loader?");
      await whole.deliver();
      await settled(() => log.getAttribute("aria-busy"), null);
      await log.getByText("Answer 40: the loader reads its file once.").waitFor({ timeout: kDeadline });
      assert.ok((await log.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)) < 2, "the whole opens at its end too");
      await log.evaluate((el) => (el.scrollTop = 0));
      await log.getByText("Question 1 about the loader?", { exact: true }).waitFor({ timeout: kDeadline });
    } finally {
      await whole.stop();
    }
  });

  test("a refusal dismissed beside the action leaves the status line too", async () => {
    const { page, repo } = s;
    // A remote that is not there: publishing the branch is refused.
    git(repo, "remote", "add", "origin", path.join(s.home.root, "no-such-remote.git"));
    await page.getByRole("list", { name: "Projects" }).getByRole("button", { name: /^sample-repo/ }).first().click();
    await page.keyboard.press("Control+r");
    const publish = page.locator(".git-view .view-header").getByRole("button", { name: /Publish branch|Push/ });
    await publish.click();
    const inline = page.locator(".git-view .inline-error");
    await inline.waitFor({ timeout: kDeadline });
    const sentence = (await inline.locator(".error-text").textContent()).trim();
    const line = page.locator(".status-line .status-message");
    await settled(async () => (await line.textContent()).trim() === sentence.split("\n")[0], true, "the status line does not show the refusal");
    await inline.getByRole("button", { name: "Dismiss" }).click();
    await inline.waitFor({ state: "detached" });
    assert.equal((await line.textContent()).trim(), "");
    git(repo, "remote", "remove", "origin");
    await page.keyboard.press("Control+r");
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

  test("switching away from commits no branch holds says so first, and keeps them on a new branch", async () => {
    const { page, repo } = s;
    git(repo, "checkout", "-q", "--detach");
    writeFileSync(path.join(repo, "probe.txt"), "tried on a detached HEAD\n");
    git(repo, "add", "probe.txt");
    git(repo, "commit", "-q", "-m", "Try the probe");
    const tried = git(repo, "rev-parse", "HEAD").trim();
    await page.getByRole("list", { name: "Projects" }).getByRole("button", { name: /^sample-repo/ }).first().click();
    await page.keyboard.press("Control+r");
    await page.locator(".branch-name", { hasText: "detached HEAD" }).waitFor({ timeout: kDeadline });
    // Committing here already says where such a commit stands.
    await page.keyboard.press("Control+1");
    await page.getByRole("form", { name: "Commit" }).getByText(/HEAD is detached: the commit is on no branch/).waitFor();
    await page.keyboard.press("Control+b");
    const picker = page.getByRole("dialog", { name: "Branches" });
    await picker.getByRole("combobox").fill("main");
    await picker.getByRole("option", { name: /^main/ }).click();
    const leave = page.getByRole("dialog", { name: "Keep the 1 commit no branch holds?" });
    await leave.waitFor({ timeout: kDeadline });
    await leave.getByRole("list", { name: "Commits no branch holds" }).getByText("Try the probe").waitFor();
    await leave.getByText(/only git's reflog names it/).waitFor();
    await shoot(page, "detached-leave-commits");
    await leave.getByLabel("New branch for them").fill("probe-kept");
    await leave.getByRole("button", { name: "Keep on branch and switch" }).click();
    // The working tree's own changes still ask where they go.
    const stash = page.getByRole("dialog", { name: "Switch to main" });
    await stash.waitFor({ timeout: kDeadline });
    await stash.getByRole("button", { name: "Bring changes along" }).click();
    // The switch has ended when its dialog closes: the branch shows before
    // that, and Ctrl+B meanwhile would open nothing.
    await stash.waitFor({ state: "detached", timeout: kDeadline });
    await page.locator(".branch-name", { hasText: /^main$/ }).waitFor({ timeout: kDeadline });
    const line = page.locator(".status-line .status-message");
    await line.getByText("Kept the commit on probe-kept and switched to main.").waitFor({ timeout: kDeadline });
    assert.equal(git(repo, "rev-parse", "probe-kept").trim(), tried);
    assert.equal(git(repo, "symbolic-ref", "--short", "HEAD").trim(), "main");

    // With nothing left that no branch holds, a switch from a detached HEAD asks nothing.
    git(repo, "checkout", "-q", "--detach");
    await page.keyboard.press("Control+r");
    await page.locator(".branch-name", { hasText: "detached HEAD" }).waitFor({ timeout: kDeadline });
    await page.keyboard.press("Control+b");
    await picker.getByRole("combobox").fill("feature");
    await picker.getByRole("option", { name: /^feature/ }).click();
    const toFeature = page.getByRole("dialog", { name: "Switch to feature" });
    await toFeature.getByRole("button", { name: "Bring changes along" }).click();
    await toFeature.waitFor({ state: "detached", timeout: kDeadline });
    await page.locator(".branch-name", { hasText: /^feature$/ }).waitFor({ timeout: kDeadline });
    assert.equal(await leave.count(), 0);

    // Stashed on the way, the changes are where the toast says, and
    // `git stash pop` brings them back.
    await page.keyboard.press("Control+b");
    await picker.getByRole("combobox").fill("main");
    await picker.getByRole("option", { name: /^main/ }).click();
    await stash.getByRole("button", { name: "Stash and switch" }).click();
    await stash.waitFor({ state: "detached", timeout: kDeadline });
    await page.locator(".branch-name", { hasText: /^main$/ }).waitFor({ timeout: kDeadline });
    await line.getByText("Switched to main; your changes are in the stash as “quorvel: switching to main” (git stash pop brings them back).").waitFor({ timeout: kDeadline });
    await shoot(page, "switch-stashed-toast");
    assert.match(git(repo, "stash", "list", "-n", "1", "--format=%s"), /quorvel: switching to main$/m);
    git(repo, "stash", "pop", "-q");
    assert.match(git(repo, "status", "--porcelain"), /TODO\.md/);
  });

  test("a status the core read before the branch changed, answered after a later refresh, does not bring the old branch back", async () => {
    const { page, repo } = s;
    await page.getByRole("list", { name: "Projects" }).getByRole("button", { name: /^sample-repo/ }).first().click();
    const branch = page.locator(".branch-name");
    const before = git(repo, "symbolic-ref", "--short", "HEAD").trim();
    await page.keyboard.press("Control+r");
    await settled(() => branch.textContent(), before);
    const late = await holdReply(page, "work_status");
    try {
      await page.keyboard.press("Control+r");
      await late.answered;
      git(repo, "checkout", "-q", "--detach");
      await page.keyboard.press("Control+r");
      await page.locator(".branch-name", { hasText: "detached HEAD" }).waitFor({ timeout: kDeadline });
      await late.deliver();
      assert.equal(await branch.textContent(), "detached HEAD");
    } finally {
      await late.stop();
      git(repo, "checkout", "-q", before);
    }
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
    // The last project was left on its pull request.
    await page.keyboard.press("Control+3");
    await page.getByRole("tab", { name: /^Pull request/, selected: true }).waitFor({ timeout: kDeadline });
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
    // The new project opens on its changes, not on the tab the last one was left on.
    const tabs = page.getByRole("tablist", { name: "Repository views" });
    await tabs.getByRole("tab", { name: /^Changes/, selected: true }).waitFor({ timeout: kDeadline });
    // Without a remote its pull request says so calmly, with nothing to try again.
    await page.keyboard.press("Control+3");
    await page.getByText("This repository has no remote, so it has no pull requests on GitHub. Add its GitHub repository as origin to see them here.").waitFor({ timeout: kDeadline });
    assert.equal(await page.getByRole("button", { name: "Try again" }).count(), 0);
    assert.equal(await page.locator(".git-view .view-body").getByRole("alert").count(), 0);
    await shoot(page, "new-project-no-remote");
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

  test("a folder typed with ~ is the home folder's, and a project added again says it is already there", async () => {
    const { page, repo } = s;
    mkdirSync(path.join(s.home.dirs.home, "code", "from-home"), { recursive: true });
    await page.keyboard.press("Control+o");
    const dialog = page.getByRole("dialog", { name: "Add project" });
    await dialog.getByLabel("Folder").fill("~/code/from-home");
    await dialog.getByRole("button", { name: "Add project" }).click();
    await dialog.waitFor({ state: "detached", timeout: kDeadline });
    const projects = page.getByRole("list", { name: "Projects" });
    await projects.getByRole("button", { name: /^from-home/ }).first().waitFor({ timeout: kDeadline });
    const line = page.locator(".status-line .status-message");
    await line.getByText("Added from-home.").waitFor({ timeout: kDeadline });
    // The project of the first test, added once more.
    await page.keyboard.press("Control+o");
    await dialog.getByLabel("Folder").fill(repo);
    await dialog.getByRole("button", { name: "Add project" }).click();
    await dialog.waitFor({ state: "detached", timeout: kDeadline });
    await line.getByText("sample-repo is already in your projects; it is shown now.").waitFor({ timeout: kDeadline });
    assert.equal(await projects.getByRole("button", { name: /^sample-repo/ }).count(), 1);
  });

  test("a repository without commits is on its branch: nothing says detached, and the first commit names the branch", async () => {
    const { page } = s;
    const folder = path.join(s.home.root, "unborn");
    execFileSync("git", ["init", "-q", "-b", "main", folder]);
    git(folder, "config", "user.name", "Ada Lovelace");
    git(folder, "config", "user.email", "ada@example.com");
    writeFileSync(path.join(folder, "README.md"), "First notes.\n");
    const remote = path.join(s.home.root, "unborn-remote.git");
    execFileSync("git", ["init", "-q", "--bare", remote]);
    git(folder, "remote", "add", "origin", remote);
    await page.keyboard.press("Control+o");
    const dialog = page.getByRole("dialog", { name: "Add project" });
    await dialog.getByLabel("Folder").fill(folder);
    await dialog.getByRole("button", { name: "Add project" }).click();
    const view = page.getByRole("region", { name: "unborn repository" });
    await view.locator(".branch-name", { hasText: "main" }).waitFor({ timeout: kDeadline });
    await page.locator(".status-line").getByText("main", { exact: true }).waitFor();
    await view.getByRole("button", { name: /^Commit 1 file/ }).waitFor({ timeout: kDeadline });
    assert.doesNotMatch(await page.locator(".frame").textContent(), /detached/i);
    // Before its first commit the branch has nothing to publish, and says so by its name.
    await view.getByRole("button", { name: "Publish branch" }).click();
    await page.getByText("main has no commits yet, so there is nothing to push").first().waitFor({ timeout: kDeadline });
    await shoot(page, "unborn-changes");
    await page.keyboard.press("Control+2");
    await view.getByRole("radio", { name: "Only main's commits" }).waitFor({ timeout: kDeadline });
    await view.getByText("This branch has no commits yet.").waitFor({ timeout: kDeadline });
    assert.doesNotMatch(await page.locator(".frame").textContent(), /detached|this branch's commits/i);
    await page.keyboard.press("Control+1");
    await view.getByLabel("Commit summary").fill("First");
    await view.getByRole("button", { name: /^Commit 1 file/ }).click();
    await page.locator(".status-line").getByText("Committed “First” to main.").waitFor({ timeout: kDeadline });
    assert.equal(git(folder, "log", "-1", "--format=%s", "main").trim(), "First");
    await page.keyboard.press("Control+2");
    await view.getByRole("option", { name: /First/ }).waitFor({ timeout: kDeadline });
  });
});

describe("a history git cannot read", () => {
  const s = pageSession({
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });

  test("says git's sentence with Try again, never a shorter history, and Try again reads it once git can", async () => {
    const { page } = s;
    // The first commit's object moved aside: the checkout reads as before,
    // but no walk of the history gets past the commit above it.
    const root = git(s.repo, "rev-list", "--max-parents=0", "HEAD").trim();
    const object = path.join(s.repo, ".git", "objects", root.slice(0, 2), root.slice(2));
    const aside = path.join(s.home.root, "root-commit-aside");
    renameSync(object, aside);
    const said = (() => {
      try {
        git(s.repo, "log", "--oneline", "--all");
        return "";
      } catch (error) {
        return error.stderr.trim();
      }
    })();
    assert.match(said, /^(error|fatal): /m);
    git(s.repo, "status", "--porcelain");

    // A window opened on the damaged checkout.
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await page.getByRole("list", { name: "Projects" }).getByRole("button", { name: /^sample-repo/ }).first().click();
    await page.getByRole("tablist", { name: "Repository views" }).getByRole("tab", { name: /^History/ }).click();
    const failed = page.locator(".history-empty .view-error");
    const again = failed.getByRole("button", { name: "Try again" });
    await again.waitFor({ timeout: kDeadline });
    const shown = (await failed.getByRole("alert").textContent()).trim();
    // Git's own sentence for the object it cannot read.
    assert.match(shown, new RegExp(`^(error|fatal): .*${root}`));
    assert.ok(said.includes(root), said);
    assert.equal(await page.getByText("This branch has no commits yet.").count(), 0);
    assert.equal(await page.getByRole("listbox", { name: "Commits" }).count(), 0);
    await shoot(page, "history-unreadable");

    // Once git can read the commit again, Try again lists the whole history.
    renameSync(aside, object);
    await again.click();
    const list = page.getByRole("listbox", { name: "Commits" });
    await list.getByRole("option", { name: /Start the sample/ }).waitFor({ timeout: kDeadline });
    assert.equal(await list.getByRole("option").count(), 4);
    assert.equal(await failed.count(), 0);
    assert.deepEqual(s.problems, []);
  });
});

describe("a long history", () => {
  const kCommits = 5000;
  const s = pageSession({
    prepare: (state) => {
      // Commits that change nothing, made at once by fast-import.
      const from = git(state.repo, "rev-parse", "main").trim();
      // Newer than the commits under them, so that every order git lists them in agrees.
      const start = Math.floor(Date.now() / 1000) + 60;
      const stream = Array.from({ length: kCommits }, (_, i) => {
        const message = `Change ${String(i + 1).padStart(4, "0")}\n`;
        return `commit refs/heads/main\ncommitter Test <test@example.com> ${start + i} +0000\ndata ${Buffer.byteLength(message)}\n${message}${i === 0 ? `from ${from}\n` : ""}\n`;
      }).join("");
      execFileSync("git", ["fast-import", "--quiet"], { cwd: state.repo, input: stream });
    },
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });

  // The list reads pages as it is scrolled; until then it is the first ones.
  async function scrolledHistory(page, rows) {
    await page.getByRole("list", { name: "Projects" }).getByRole("button", { name: /^sample-repo/ }).first().click();
    await page.getByRole("tablist", { name: "Repository views" }).getByRole("tab", { name: /^History/ }).click();
    const list = page.getByRole("listbox", { name: "Commits" });
    await list.getByRole("option").first().waitFor({ timeout: kDeadline });
    await settled(
      async () => {
        await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
        return (await list.evaluate((el) => el.scrollHeight)) > rows * 44;
      },
      true,
      `the history never reached ${rows} rows`,
    );
    return list;
  }

  test("the first click on a commit of a scrolled list selects it, and the list stays where it was", async () => {
    const { page } = s;
    const list = await scrolledHistory(page, 600);
    await list.evaluate((el) => (el.scrollTop = 500 * 44));
    const row = list.locator("#commit-505");
    await row.waitFor({ timeout: kDeadline });
    const subject = (await row.locator(".commit-subject").textContent()).trim();
    assert.equal(subject, `Change ${String(kCommits - 505).padStart(4, "0")}`);
    const before = await list.evaluate((el) => el.scrollTop);
    await row.click();
    await list.locator('[role="option"][aria-selected="true"]', { hasText: subject }).waitFor({ timeout: kDeadline });
    assert.equal(await list.locator('[role="option"][aria-selected="true"]').count(), 1);
    await page.getByRole("article", { name: "Commit" }).getByRole("heading", { name: subject }).waitFor({ timeout: kDeadline });
    assert.ok(Math.abs((await list.evaluate((el) => el.scrollTop)) - before) <= 1, "the list moved on the click");
    // The keyboard goes on from the row clicked.
    await page.keyboard.press("ArrowDown");
    await list.locator('[role="option"][aria-selected="true"]', { hasText: `Change ${String(kCommits - 506).padStart(4, "0")}` }).waitFor();
    await shoot(page, "history-first-click");
  });

  test("a page of the history that fails says so at the list's end, and Try again goes on from there", async () => {
    const { page } = s;
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    // Every later page is refused, as the core refuses a call.
    const kRefusal = "The history could not be read just now.";
    let refused = 0;
    const fail = (route) => {
      if (JSON.parse(route.request().postData()).skip === 0) return route.continue();
      refused += 1;
      return route.fulfill({ status: 500, contentType: "text/plain", body: kRefusal });
    };
    await page.route("**/ipc/log_commits", fail);
    await page.getByRole("list", { name: "Projects" }).getByRole("button", { name: /^sample-repo/ }).first().click();
    await page.getByRole("tablist", { name: "Repository views" }).getByRole("tab", { name: /^History/ }).click();
    const list = page.getByRole("listbox", { name: "Commits" });
    await list.getByRole("option").first().waitFor({ timeout: kDeadline });
    await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
    const more = list.locator(".commit-more");
    const again = more.getByRole("button", { name: "Try again" });
    await again.waitFor({ timeout: kDeadline });
    assert.equal((await more.getByRole("alert").textContent()).trim(), kRefusal);
    // It waits for the user rather than asking again by itself.
    const asked = refused;
    await page.waitForTimeout(500);
    assert.equal(refused, asked);
    await shoot(page, "history-page-failed");
    await page.unroute("**/ipc/log_commits", fail);
    await again.click();
    // The next page follows on from the rows already there.
    await list.locator("#commit-100").waitFor({ state: "attached", timeout: kDeadline });
    assert.equal((await list.locator("#commit-100 .commit-subject").textContent()).trim(), `Change ${String(kCommits - 100).padStart(4, "0")}`);
    assert.equal(await more.getByRole("alert").count(), 0);
    await page.getByRole("tablist", { name: "Repository views" }).getByRole("tab", { name: /^History/, selected: true }).waitFor();
    assert.deepEqual(s.problems, []);
  });
});

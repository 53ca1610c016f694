// What the page shows is the real state, in headless Chromium against the
// built executable: the project's changes and its merge follow what the
// app's own terminal does; a conversation whose read fails, or that failed
// to draw, is read again; the user's own prompt brings the conversation to
// its end; a reply's pictures show the copies the core stored, and a prompt
// another session sent leads to it.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { command, git, kDeadline, loaderTalk, offlineProvider, pageSession, sessionIndexRow, settled, shoot, spoilConversation, storedHistory, storeSessions, terminalAtPrompt } from "./harness.mjs";

// Within a moment of the command's end, never waiting for a focus or a click.
const kFollows = 4000;

const kReadSession = "0199a0b2-8888-7000-8000-000000000001";
const kLongChat = "0199a0b2-8888-7000-8000-000000000002";
const kPictured = "0199a0b2-8888-7000-8000-000000000003";

// A PNG of 120 × 60 pixels, squares of two colours.
const kSquares = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAHgAAAA8CAIAAAAiz+n/AAAAkElEQVR42u3ZsQkAIAxE0Qxl6WBO5yROYuUOKSSQB78/eO3F3TPdWCddt90ADRo0aNCgQYMGDRo0aNCgQYMGDRo0aNCgQYMGDbooNKw/u6BBgwYNGjRo0KBBgwYNGjRo0KBBgwYNGjRo0KBBV4WG5QUHDRo0aNCgQYMGDRo0aNCgQYMGDRo0aNCgQYMG3Rr6AcnzAqArDXv2AAAAAElFTkSuQmCC",
  "base64",
);

function openSession(page, title) {
  return page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: new RegExp(title) }).first().click();
}

function added() {
  return async (state) => {
    const answer = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
    assert.ok(answer.ok, answer.text);
  };
}

describe("the project's changes as the app's terminal changes the checkout", () => {
  const s = pageSession({ ready: added() });

  test("Changes and the Merge tab follow each command typed in the terminal", async () => {
    const { page, repo } = s;
    git(repo, "add", "-A");
    git(repo, "commit", "-q", "-m", "Tidy up");
    await page.getByRole("list", { name: "Projects" }).getByRole("button", { name: /^sample-repo/ }).first().click();
    await page.keyboard.press("Control+r");
    const changes = page.locator(".git-view .view-body");
    const clean = changes.getByText("No changes: the working tree matches the last commit.");
    await clean.waitFor({ timeout: kDeadline });

    const { screen, rows } = await terminalAtPrompt(page);
    await screen.click();
    const typed = async (line) => {
      await page.keyboard.type(`${line}\n`);
    };
    const readme = changes.locator(".file-list-wrap").getByText("README.md");

    await typed("echo more >> README.md");
    await readme.waitFor({ timeout: kFollows });
    await changes.getByText("1 changed file").waitFor();
    await shoot(page, "changes-follow-terminal");
    await typed("git stash -q");
    await clean.waitFor({ timeout: kFollows });
    await typed("git stash pop -q");
    await readme.waitFor({ timeout: kFollows });
    assert.match(git(repo, "status", "--porcelain"), /^ M README\.md$/m);

    // A stash that no longer applies cleanly leaves a conflict, which the
    // Merge tab shows.
    await typed("git stash -q && echo theirs >> README.md && git commit -qam 'Change the readme' && git stash pop; echo popped-$?");
    await rows.getByText("popped-1").waitFor({ timeout: kDeadline });
    const merge = page.getByRole("tablist", { name: "Repository views" }).getByRole("tab", { name: /^Merge/ });
    await merge.waitFor({ timeout: kFollows });
    assert.match(git(repo, "status", "--porcelain"), /^UU README\.md$/m);
    await shoot(page, "merge-follows-terminal");
    assert.deepEqual(s.problems, []);
  });
});

describe("a conversation read from the core", () => {
  const s = pageSession({
    prepare: (state) => {
      offlineProvider(state);
      // The prompt's failed turn ends at once instead of trying again.
      writeFileSync(path.join(state.home.dirs.data, "pi-agent", "settings.json"), JSON.stringify({ retry: { enabled: false } }));
      const picturesFolder = path.join(state.home.dirs.data, "attachments", kPictured);
      mkdirSync(picturesFolder, { recursive: true, mode: 0o700 });
      const stored = path.join(picturesFolder, "reply-0f3a9c1e2b4d5a6f7e8c9d0a1b2c3d4e.png");
      writeFileSync(stored, kSquares);
      state.picture = { source: "/tmp/build output/squares.png", path: stored };
      // A copy outside the attachments folder, which the core does not let
      // the page load.
      const outside = path.join(state.home.dirs.data, "outside-copy.png");
      writeFileSync(outside, kSquares);
      state.outside = { source: "/tmp/build output/outside.png", path: outside };
      const model = (row) => ({ ...row, model: "mock/mock-model" });
      storeSessions(state.home.dirs.data, [
        {
          row: sessionIndexRow(kReadSession, state.repo, "Explain the notes", "completed"),
          events: storedHistory(kReadSession, [
            { type: "user_message", text: "Explain the notes file.", images: [], baseline: null, queued: false, from: null, cwd: state.repo },
            { type: "assistant_text", block: null, text: "It holds three notes." },
            {
              type: "context_breakdown",
              model: "mock/mock-model",
              contextWindow: 200000,
              windowId: "w1",
              windowNumber: 1,
              reserve: "compaction",
              lineAt: null,
              remindAt: null,
              categories: [
                { id: "system", tokens: 3000, count: null, items: [] },
                { id: "messages", tokens: 1000, count: 2, items: [] },
              ],
              hidden: { count: 3, tokens: 12000 },
            },
          ]),
        },
        {
          row: model({ ...sessionIndexRow(kLongChat, state.repo, "Talk through the loader", "completed"), modified: "2026-12-26T18:00:00.000Z" }),
          events: loaderTalk(kLongChat, state.repo),
        },
        {
          row: { ...sessionIndexRow(kPictured, state.repo, "Draw the build", "completed"), modified: "2026-12-26T17:00:00.000Z" },
          events: storedHistory(kPictured, [
            // Sent by another session, which the prompt leads to.
            { type: "user_message", text: "Chart the build.", images: [], baseline: null, queued: false, from: { sessionId: kReadSession, title: "Explain the notes" }, cwd: state.repo },
            {
              type: "assistant_text",
              block: null,
              // The stored copy stands where the reply links the picture, in
              // either form; a link the core kept no copy of stays a mark.
              text: "The chart:\n\n![Build chart](</tmp/build output/squares.png>)\n\nAgain: ![Same chart](file:///tmp/build%20output/squares.png)\n\nAnd ![not kept](/tmp/elsewhere.png)\n\nAlso ![Outside copy](</tmp/build output/outside.png>)",
              pictures: [state.picture, state.outside],
            },
          ]),
        },
      ]);
    },
    ready: added(),
  });

  test("a read that fails keeps the composer and offers Try again, and the next read shows it", async () => {
    const { page } = s;
    const log = page.getByRole("log", { name: "Conversation" });
    // An answer cut short on its way.
    await page.route("**/ipc/get_session_by_id", (route) => route.fulfill({ status: 200, contentType: "application/json", body: '{"sessionId":' }), { times: 1 });
    await openSession(page, "Explain the notes");
    const failed = page.locator("main").getByRole("alert").filter({ hasText: "Quorvel could not read the conversation; the rest of the window still works." });
    await failed.waitFor({ timeout: kDeadline });
    await page.getByLabel("Prompt", { exact: true }).waitFor();
    // The parser's words are for a report, not the sentence.
    const report = failed.locator("pre");
    assert.equal(await report.isVisible(), false);
    await failed.getByText("The error, for a report").click();
    assert.match(await report.textContent(), /JSON/);
    await shoot(page, "conversation-read-failed");
    await failed.getByRole("button", { name: "Try again" }).click();
    await log.getByText("It holds three notes.").waitFor({ timeout: kDeadline });
    assert.equal(await failed.count(), 0);
    assert.deepEqual(s.problems, []);
  });

  test("the context breakdown of a stored session says its tool results put out of view are not in the window", async () => {
    const { page } = s;
    await openSession(page, "Explain the notes");
    await page.getByRole("log", { name: "Conversation" }).getByText("It holds three notes.").waitFor({ timeout: kDeadline });
    await page.keyboard.press("Control+Shift+X");
    const dialog = page.getByRole("dialog", { name: "Context" });
    // The sum is the categories' alone: the hidden results are not in it.
    await dialog.locator(".context-summary", { hasText: "4,000 tokens of 200,000 (2%)" }).waitFor({ timeout: kDeadline });
    await dialog.getByText("3 tool results put out of view (12,000 tokens) are left out of the window and of the sum above.").waitFor();
    await shoot(page, "context-hidden-results");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  });

  test("a conversation that failed to draw is read again on coming back from Settings or the project", async () => {
    const { page } = s;
    const log = page.getByRole("log", { name: "Conversation" });
    const failed = page.locator("main").getByRole("alert").filter({ hasText: "Quorvel could not draw the conversation; the rest of the window still works." });
    const away = [
      async () => {
        await page.keyboard.press("Control+,");
        await page.getByRole("navigation", { name: "Settings sections" }).waitFor({ timeout: kDeadline });
      },
      async () => {
        await page.getByRole("list", { name: "Projects" }).getByRole("button", { name: /^sample-repo/ }).first().click();
        await page.getByRole("tablist", { name: "Repository views" }).waitFor({ timeout: kDeadline });
      },
    ];
    for (const leave of away) {
      // A fresh page, left on another session: the one that fails is not
      // kept from an earlier look.
      await openSession(page, "Talk through the loader");
      await log.getByText("Answer 40: the loader reads its file once.").waitFor({ timeout: kDeadline });
      await page.reload();
      await page.waitForSelector(".frame", { timeout: kDeadline });
      await spoilConversation(page, kReadSession, 1);
      await openSession(page, "Explain the notes");
      await failed.waitFor({ timeout: kDeadline });
      await leave();
      await openSession(page, "Explain the notes");
      await log.getByText("It holds three notes.").waitFor({ timeout: kDeadline });
      assert.equal(await failed.count(), 0);
    }
  });

  test("the user's own prompt brings the conversation to its end, from a chat search's match or scrolled up", async () => {
    const { page } = s;
    const log = page.getByRole("log", { name: "Conversation" });
    const prompt = page.getByLabel("Prompt", { exact: true });
    const gap = () => log.evaluate((el) => Math.round(el.scrollHeight - el.scrollTop - el.clientHeight));
    const shows = async (locator) => {
      const [box, row] = await Promise.all([log.boundingBox(), locator.boundingBox()]);
      return row !== null && row.y >= box.y - 1 && row.y + row.height <= box.y + box.height + 1;
    };
    const sendAndSee = async (text) => {
      await prompt.fill(text);
      await prompt.press("Enter");
      const sent = log.locator(".user-bubble", { hasText: text });
      await sent.waitFor({ timeout: kDeadline });
      await settled(() => shows(sent), true, `the prompt “${text}” is not in view`);
      // Its reply (here the offline model's failure) ends the log, in view too.
      // The agent starts for the first prompt; the turn then fails at once.
      await sent.getByText("Sending…").waitFor({ state: "detached", timeout: kDeadline * 3 });
      const ended = async () => (await command(s.app, "list_session_index_items", { archived: false })).json.find((i) => i.sessionId === kLongChat)?.status !== "in_progress";
      await settled(ended, true, "the turn did not end");
      await page.getByRole("button", { name: "Interrupt", exact: true }).waitFor({ state: "detached", timeout: kDeadline });
      await settled(async () => (await gap()) < 2, true, "the log is not at its end after the reply");
      assert.ok(await shows(log.locator(".conversation-item").last()), "the reply is in view");
    };

    await openSession(page, "Explain the notes");
    await log.getByText("It holds three notes.").waitFor({ timeout: kDeadline });
    await page.keyboard.press("Control+Shift+H");
    const search = page.getByRole("dialog", { name: "Search chats" });
    // A word the session's project path holds (its folder's random name may
    // hold a digit) is matched there, and the message needs only the others:
    // the question's number is one the path does not hold.
    const asked = [3, 4, 5, 6, 7, 8].find((n) => !s.repo.toLowerCase().includes(String(n)));
    await search.getByRole("combobox").fill(`Question ${asked} about`);
    // The match itself, not the session listed among the recent chats before the answer.
    await search.getByLabel("Where it matched").filter({ hasText: `Question ${asked} about` }).waitFor({ timeout: kDeadline });
    await page.keyboard.press("Enter");
    await page.locator(".conversation-item-found").getByText(`Question ${asked} about the loader?`).waitFor({ timeout: kDeadline });
    assert.ok((await gap()) > 200, "the view opened at the match, far from the end");
    await sendAndSee("Where were we?");

    await log.evaluate((el) => (el.scrollTop = 0));
    await log.getByText("Question 1 about the loader?").waitFor({ timeout: kDeadline });
    assert.ok((await gap()) > 200, "the view is scrolled up");
    await sendAndSee("And after that?");
    await shoot(page, "prompt-brings-the-end");
  });

  test("a reply's picture shows the copy the core stored wherever the reply links it, and only where the core allows it", async () => {
    const { page } = s;
    // The core is asked once for each stored copy, however often it is linked or drawn.
    const asked = [];
    const ask = (request) => {
      if (request.url().includes("/ipc/asset_allowed")) asked.push(request.postDataJSON().path);
    };
    page.on("request", ask);
    await openSession(page, "Draw the build");
    const reply = page.getByRole("log", { name: "Conversation" }).locator(".assistant-row");
    await reply.getByText("The chart:").waitFor({ timeout: kDeadline });
    const pictures = reply.locator("img.md-stored-image");
    await settled(() => pictures.count(), 2, "the stored copy is not shown at both links");
    for (const [at, alt] of ["Build chart", "Same chart"].entries()) {
      const picture = pictures.nth(at);
      assert.equal(await picture.getAttribute("alt"), alt);
      assert.equal(await picture.getAttribute("title"), s.picture.source);
      await settled(() => picture.evaluate((img) => img.complete && img.naturalWidth), 120, "the stored copy did not load");
    }
    assert.ok((await pictures.first().getAttribute("src")).includes(encodeURIComponent(path.basename(s.picture.path))));
    // A link without a stored copy reads nothing of the disk, and a copy
    // the core's asset scope does not allow stays words, never a broken load.
    await reply.locator(".md-image-missing", { hasText: "[not kept]" }).waitFor();
    const refused = reply.locator(".md-image-missing", { hasText: "[Outside copy]" });
    await refused.waitFor({ timeout: kDeadline });
    assert.equal(await refused.getAttribute("title"), s.outside.source);
    assert.equal(await pictures.count(), 2);
    await shoot(page, "reply-pictures");
    await openSession(page, "Explain the notes");
    await page.getByRole("log", { name: "Conversation" }).getByText("It holds three notes.").waitFor({ timeout: kDeadline });
    await openSession(page, "Draw the build");
    await settled(() => pictures.count(), 2, "the stored copy is not drawn again");
    await refused.waitFor({ timeout: kDeadline });
    page.off("request", ask);
    assert.deepEqual(asked.sort(), [s.outside.path, s.picture.path].sort());
    await page.getByRole("log", { name: "Conversation" }).getByRole("button", { name: "Sent from “Explain the notes”" }).click();
    await page.getByRole("log", { name: "Conversation" }).getByText("It holds three notes.").waitFor({ timeout: kDeadline });
    assert.deepEqual(s.problems, []);
  });

  test("a picture the core could not be asked about stays its words, and is asked about again when the reply is drawn again", async () => {
    const { page } = s;
    // A fresh page knows no answers yet.
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    const refuse = (route) => route.fulfill({ status: 500, contentType: "text/plain", body: "The bridge is gone." });
    await page.route("**/ipc/asset_allowed", refuse);
    await openSession(page, "Draw the build");
    const reply = page.getByRole("log", { name: "Conversation" }).locator(".assistant-row");
    for (const words of ["[Build chart]", "[Same chart]", "[Outside copy]"]) await reply.locator(".md-image-missing", { hasText: words }).waitFor({ timeout: kDeadline });
    assert.equal(await reply.locator("img.md-stored-image").count(), 0);
    await page.unroute("**/ipc/asset_allowed", refuse);
    await openSession(page, "Explain the notes");
    await page.getByRole("log", { name: "Conversation" }).getByText("It holds three notes.").waitFor({ timeout: kDeadline });
    await openSession(page, "Draw the build");
    await settled(() => reply.locator("img.md-stored-image").count(), 2, "the stored copy is not shown once the core answers");
    assert.deepEqual(s.problems, []);
  });
});

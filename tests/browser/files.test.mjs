// The project's files from the Git view: a tree read folder by folder, what
// git ignores dimmed, opened and moved through from the keyboard, a file
// shown in the viewer.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { git, kDeadline, pageSession, sessionIndexRow, shoot, storeSessions, storedHistory } from "./harness.mjs";

const kMentionSession = "0199a0b2-dddd-7000-8000-000000000004";

describe("the project's files", () => {
  const s = pageSession({
    prepare: (state) => {
      writeFileSync(path.join(state.repo, ".gitignore"), "*.log\nbuild/\n");
      writeFileSync(path.join(state.repo, "debug.log"), "noise\n");
      mkdirSync(path.join(state.repo, "build"));
      // A session whose prompts mention files: one written against the
      // session's own folder (it names none), one against a worktree.
      state.worktree = path.join(state.home.root, "sample-wt");
      git(state.repo, "worktree", "add", "-q", state.worktree, "feature");
      writeFileSync(path.join(state.worktree, "PLAN.md"), "Only in the worktree.\n");
      const prompt = (text, cwd) => ({ type: "user_message", text, images: [], baseline: null, queued: false, from: null, cwd });
      storeSessions(state.home.dirs.data, [
        {
          row: sessionIndexRow(kMentionSession, state.repo, "Read the mentioned files", "completed"),
          events: storedHistory(kMentionSession, [
            prompt("Explain @src/math.js, please.", null),
            { type: "turn_completed", status: "success", stopReason: "stop", finalText: null, usage: null, durationMs: 900, head: null },
            prompt("Now follow @PLAN.md but not @../secret.txt", state.worktree),
          ]),
        },
      ]);
    },
  });

  test("folders open from the keyboard, ignored entries are marked, a file opens", async () => {
    const { page, repo } = s;
    await page.keyboard.press("Control+o");
    const dialog = page.getByRole("dialog", { name: "Add project" });
    await dialog.getByLabel("Folder").fill(repo);
    await dialog.getByRole("button", { name: "Add project" }).click();
    await page.getByRole("tab", { name: /Changes/ }).waitFor();
    await page.keyboard.press("Control+4");
    const tree = page.getByRole("tree", { name: "Files of the project" });
    const src = tree.getByRole("treeitem", { name: "src" });
    await src.waitFor({ timeout: kDeadline });
    // Folders first, in name order; what .gitignore names is dimmed.
    const names = await tree.getByRole("treeitem").allInnerTexts();
    assert.deepEqual(names.map((n) => n.trim()), ["build", "src", ".gitignore", "debug.log", "notes.txt", "README.md", "TODO.md"]);
    assert.ok(await tree.getByRole("treeitem", { name: "debug.log" }).evaluate((e) => e.classList.contains("explorer-ignored")));
    assert.ok(!(await tree.getByRole("treeitem", { name: "README.md" }).evaluate((e) => e.classList.contains("explorer-ignored"))));

    await src.focus();
    await page.keyboard.press("ArrowRight");
    await tree.getByRole("treeitem", { name: "math.js" }).waitFor();
    assert.equal(await src.getAttribute("aria-expanded"), "true");
    await shoot(page, "files");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.getByText("export function sub(a, b) {").first().waitFor({ timeout: kDeadline });
    await page.keyboard.press("Escape");
  });

  test("a file's path printed in a terminal opens the file", async () => {
    const { page } = s;
    await page.keyboard.press("Control+`");
    const screen = page.getByRole("region", { name: "Terminal sample-repo" });
    const rows = screen.locator(".xterm-rows");
    await rows.waitFor({ timeout: kDeadline });
    await page.waitForFunction((el) => /[$#>%]$/.test(el.textContent.trimEnd()), await rows.elementHandle(), { timeout: kDeadline });
    // A loaded machine can drop the first keystrokes: type again until the answer shows.
    const typedBy = Date.now() + kDeadline;
    for (;;) {
      await screen.click();
      await page.keyboard.type("printf 'see %s\\n' src/math.js\n");
      try {
        await rows.getByText("see src/math.js", { exact: true }).waitFor({ timeout: 5_000 });
        break;
      } catch (error) {
        if (Date.now() > typedBy) throw error;
      }
    }
    // Where the path stands on its row, from the drawn text itself.
    const spot = await rows.evaluate((el) => {
      const row = [...el.children].find((r) => r.textContent.trimEnd() === "see src/math.js");
      const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
      const range = document.createRange();
      let seen = 0;
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = 6 - seen;
        if (at < node.textContent.length) {
          range.setStart(node, at);
          range.setEnd(node, at + 1);
          break;
        }
        seen += node.textContent.length;
      }
      const box = range.getBoundingClientRect();
      return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    });
    await page.mouse.move(spot.x, spot.y);
    await page.mouse.move(spot.x + 1, spot.y);
    // The link is found once the pointer rests on it: the terminal shows the hand.
    await screen.locator(".xterm-cursor-pointer").waitFor({ timeout: kDeadline });
    await page.mouse.click(spot.x + 1, spot.y);
    await page.getByText("export function sub(a, b) {").first().waitFor({ timeout: kDeadline });
  });

  test("a document is edited and saved, and a file changed meanwhile is not overwritten unasked", async () => {
    const { page, repo } = s;
    // The terminal keeps the keys, so the tab is clicked.
    await page.getByRole("tab", { name: /Files/ }).click();
    const tree = page.getByRole("tree", { name: "Files of the project" });
    await tree.getByRole("treeitem", { name: "README.md" }).click();
    const viewer = page.getByRole("dialog", { name: "README.md" });
    await viewer.getByRole("button", { name: "Edit" }).click();
    const text = viewer.getByLabel(/^Text of /);
    await text.waitFor({ timeout: kDeadline });
    await text.fill("# Sample\n\nEdited here.\n");
    await text.press("Control+s");
    await viewer.getByRole("button", { name: "Edit" }).waitFor({ timeout: kDeadline });
    assert.equal(readFileSync(path.join(repo, "README.md"), "utf8"), "# Sample\n\nEdited here.\n");

    await viewer.getByRole("button", { name: "Edit" }).click();
    await text.fill("# Mine\n");
    writeFileSync(path.join(repo, "README.md"), "# Theirs\n");
    await text.press("Control+s");
    await viewer.getByText("The file changed on disk since it was opened here.").waitFor({ timeout: kDeadline });
    assert.equal(readFileSync(path.join(repo, "README.md"), "utf8"), "# Theirs\n");
    await shoot(page, "document-stale");
    await viewer.getByRole("button", { name: "Overwrite it" }).click();
    await viewer.getByRole("button", { name: "Edit" }).waitFor({ timeout: kDeadline });
    assert.equal(readFileSync(path.join(repo, "README.md"), "utf8"), "# Mine\n");
  });

  test("a prompt's file mentions are links that open the file in the folder the prompt was written against", async () => {
    const { page } = s;
    await page.keyboard.press("Escape");
    await page.getByRole("list", { name: "Sessions" }).getByText("Read the mentioned files").click();
    const log = page.getByRole("log", { name: "Conversation" });
    const math = log.getByRole("button", { name: "@src/math.js" });
    await math.waitFor({ timeout: kDeadline });
    assert.equal(await log.getByRole("button", { name: "@src/math.js," }).count(), 0, "the comma stays text");
    assert.equal(await log.getByRole("button", { name: "@../secret.txt" }).count(), 0, "a path out of the folder stays text");
    await shoot(page, "conversation-file-mentions");
    await math.click();
    const viewer = page.getByRole("dialog", { name: "src/math.js" });
    await viewer.getByText("export function sub(a, b) {").first().waitFor({ timeout: kDeadline });
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached", timeout: kDeadline });

    await log.getByRole("button", { name: "@PLAN.md" }).click();
    await page.getByRole("dialog", { name: "PLAN.md" }).getByText("Only in the worktree.").waitFor({ timeout: kDeadline });
    await page.keyboard.press("Escape");
  });
});

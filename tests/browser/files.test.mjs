// The project's files from the Git view: a tree read folder by folder, what
// git ignores dimmed, opened and moved through from the keyboard, a file
// shown in the viewer.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { kDeadline, pageSession, shoot } from "./harness.mjs";

describe("the project's files", () => {
  const s = pageSession({
    prepare: (state) => {
      writeFileSync(path.join(state.repo, ".gitignore"), "*.log\nbuild/\n");
      writeFileSync(path.join(state.repo, "debug.log"), "noise\n");
      mkdirSync(path.join(state.repo, "build"));
    },
  });

  test("folders open from the keyboard, ignored entries are marked, a file opens", async () => {
    const { page, repo } = s;
    await page.keyboard.press("Control+o");
    const dialog = page.getByRole("dialog", { name: "Add project" });
    await dialog.getByLabel("Folder").fill(repo);
    await dialog.getByRole("button", { name: "Add project" }).click();
    await page.getByRole("tab", { name: /Changes/ }).waitFor();
    await page.keyboard.press("Control+5");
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
  });
});

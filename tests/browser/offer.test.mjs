// Capabilities of the core that the page offers where a user looks for
// them: going to a file and mentioning one in a prompt, and the other
// views of this file, each through the page alone against the built
// executable in browser mode.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { command, kDeadline, pageSession, shoot } from "./harness.mjs";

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

async function narrow(page) {
  await page.setViewportSize({ width: 900, height: 700 });
}
async function wide(page) {
  await page.setViewportSize({ width: 1280, height: 800 });
}

describe("going to a file", () => {
  const s = app();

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
    assert.equal((await hit.locator("mark").allTextContents()).join(""), "mathjs");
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

  test("typing @ in the prompt offers the project's files and puts the chosen path in the prompt", async () => {
    const { page } = s;
    await page.keyboard.press("Control+n");
    const prompt = page.getByLabel("Prompt");
    await prompt.waitFor();
    await prompt.pressSequentially("Look at @mat");
    const menu = page.getByRole("listbox", { name: "Files to mention" });
    await menu.getByRole("option", { name: /math\.js/ }).waitFor();
    await shoot(page, "mention");
    await page.keyboard.press("Enter");
    await menu.waitFor({ state: "detached" });
    assert.equal(await prompt.inputValue(), "Look at @src/math.js ");
    // Escape closes the list and leaves the typed word as it is.
    await prompt.pressSequentially("and @READ");
    await menu.getByRole("option", { name: /README\.md/ }).waitFor();
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    assert.equal(await prompt.inputValue(), "Look at @src/math.js and @READ");
  });
});

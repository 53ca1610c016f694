// Attaching files from the composer through the file chooser: the test
// build's chooser answers with the files named in QUORVEL_TEST_CHOSEN_FILES,
// as a user's choice would, so a picture and a text file from outside the
// project become attachments, the picture with its thumbnail; a file typed
// by hand from outside the project is refused.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { command, kDeadline, pageSession, shoot } from "./harness.mjs";

// A 1×1 PNG.
const kPixel = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

describe("Attaching chosen files", () => {
  const chosen = {};
  const s = pageSession({
    prepare: (state) => {
      const folder = path.join(state.home.root, "elsewhere");
      mkdirSync(folder);
      chosen.picture = path.join(folder, "sketch.png");
      chosen.notes = path.join(folder, "plan.txt");
      chosen.unchosen = path.join(folder, "secret.txt");
      writeFileSync(chosen.picture, Buffer.from(kPixel, "base64"));
      writeFileSync(chosen.notes, "First the parser, then the tests.\n");
      writeFileSync(chosen.unchosen, "not for the agent\n");
      state.env = { QUORVEL_TEST_CHOSEN_FILES: `${chosen.picture}\n${chosen.notes}` };
    },
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });

  test("files chosen in the chooser are attached; a typed path outside the project is not", async () => {
    const { page, app } = s;
    await page.getByRole("button", { name: "New session" }).first().click();
    await page.getByLabel("Prompt", { exact: true }).focus();
    await page.keyboard.press("Control+Shift+A");
    const list = page.getByRole("list", { name: "Attachments" });
    await list.locator(`[title="${chosen.picture}"] img.attachment-thumb`).waitFor({ timeout: kDeadline });
    await list.locator(`[title="${chosen.notes}"]`).waitFor();
    assert.equal(await list.getByRole("listitem").count(), 2);
    await shoot(page, "composer-chosen-files");

    // What the chooser did not hand over stays out of reach.
    const typed = await command(app, "read_attachments", { paths: [chosen.unchosen] });
    assert.ok(!typed.ok || !typed.text.includes("not for the agent"), typed.text);
    await list.getByRole("button", { name: "Remove plan.txt" }).click();
    await list.locator(`[title="${chosen.notes}"]`).waitFor({ state: "detached" });
    assert.deepEqual(s.problems, []);
  });
});

// The font pickers of Settings → Appearance: installed families offered,
// the interface font applied at once, the terminal font loaded from its
// file's bytes, both kept for the next page.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { kDeadline, pageSession, shoot } from "./harness.mjs";

describe("Installed fonts in Settings", () => {
  const s = pageSession();

  test("the interface and terminal fonts are chosen from the installed families", async () => {
    const { page } = s;
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Appearance" }).click();
    const ui = page.getByLabel("Interface font");
    await page.waitForFunction(() => document.querySelectorAll('select[aria-label="Interface font"] option').length > 1, null, {
      timeout: kDeadline,
    });
    const offered = await ui.locator("option").allTextContents();
    assert.equal(offered[0], "Default");
    assert.ok(offered.includes("DejaVu Sans Mono"), offered.join(", "));
    assert.ok(!offered.some((name) => name.startsWith(".")));

    // From the keyboard: focus the picker and choose.
    await ui.focus();
    await ui.selectOption("DejaVu Serif");
    const sans = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--app-font-sans"));
    assert.match(await sans(), /^"DejaVu Serif", /);

    await page.getByLabel("Terminal font").selectOption("DejaVu Sans Mono");
    await page.waitForFunction(
      () =>
        [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "DejaVu Sans Mono" && f.status === "loaded")
          .length === 2,
      null,
      { timeout: kDeadline },
    );
    const weights = await page.evaluate(() =>
      [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "DejaVu Sans Mono").map((f) => f.weight).sort(),
    );
    assert.deepEqual(weights, ["400", "700"]);
    await shoot(page, "settings-fonts");

    // Kept for the next page; "Default" gives the built-in stack back.
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    assert.match(await sans(), /^"DejaVu Serif", /);
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Appearance" }).click();
    await page.getByLabel("Interface font").selectOption("");
    assert.match(await sans(), /^system-ui/);
    assert.deepEqual(s.problems, []);
  });
});

// The font pickers of Settings → Appearance: installed families offered,
// the interface font applied at once, the terminal font loaded from its
// file's bytes, both kept for the next page.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { command, kDeadline, pageSession, settled, shoot } from "./harness.mjs";

describe("Installed fonts in Settings", () => {
  const s = pageSession({
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });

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

  // The entry page's own script applies the stored look before any of the
  // interface's scripts runs: the fonts the page stored are the ones it reads.
  test("the chosen fonts are applied before the interface's scripts run", async () => {
    const { page } = s;
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Appearance" }).click();
    await page.getByLabel("Interface font").selectOption("DejaVu Serif");
    await page.getByLabel("Code font").selectOption("DejaVu Sans Mono");
    const firstPaint = async () => {
      await page.route("**/assets/*.js", (route) => route.abort());
      try {
        await page.reload();
        await page.waitForLoadState("domcontentloaded");
        return await page.evaluate(() => ["--app-font-sans", "--app-font-mono"].map((name) => document.documentElement.style.getPropertyValue(name)));
      } finally {
        await page.unroute("**/assets/*.js");
        await page.reload();
        await page.waitForSelector(".frame", { timeout: kDeadline });
      }
    };
    const [sans, mono] = await firstPaint();
    assert.match(sans, /^"DejaVu Serif", /);
    assert.match(mono, /^"DejaVu Sans Mono", /);
    // The page itself reads them back, and "Default" drops them for both.
    assert.match(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--app-font-mono")), /^"DejaVu Sans Mono", /);
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Appearance" }).click();
    await page.getByLabel("Interface font").selectOption("");
    await page.getByLabel("Code font").selectOption("");
    const [sansAfter, monoAfter] = await firstPaint();
    assert.doesNotMatch(sansAfter, /DejaVu/);
    assert.doesNotMatch(monoAfter, /DejaVu/);
    assert.deepEqual(s.problems, []);
  });

  // The window's frame follows the page's mode: its own for light and dark,
  // none at all for System, so that the window follows the system.
  test("the theme reaches the window, and System passes it none", async () => {
    const { page } = s;
    const windowTheme = async () => {
      const read = await command(s.app, "plugin:window|theme");
      assert.ok(read.ok, read.text);
      return read.json;
    };
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Appearance" }).click();
    const theme = page.getByRole("radiogroup", { name: "Theme" });
    await theme.getByRole("radio", { name: "Light" }).click();
    await settled(windowTheme, "light");
    await theme.getByRole("radio", { name: "System" }).click();
    await settled(windowTheme, null);
    await theme.getByRole("radio", { name: "Dark" }).click();
    await settled(windowTheme, "dark");
  });

  test("a terminal draws in the chosen font, and an open one follows a new choice", async () => {
    const { page } = s;
    await page.getByRole("button", { name: /sample-repo/ }).first().click();
    await page.getByRole("tab", { name: /Changes/ }).waitFor({ timeout: kDeadline });
    await page.keyboard.press("Control+`");
    const rows = page.getByRole("region", { name: "Terminal sample-repo" }).locator(".xterm-rows");
    await rows.waitFor({ timeout: kDeadline });
    const family = () => rows.evaluate((el) => getComputedStyle(el).fontFamily);
    assert.match(await family(), /^"DejaVu Sans Mono"/);
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Appearance" }).click();
    await page.getByLabel("Terminal font").selectOption("");
    await page.waitForFunction((el) => !getComputedStyle(el).fontFamily.startsWith('"DejaVu Sans Mono"'), await rows.elementHandle(), {
      timeout: kDeadline,
    });
    assert.deepEqual(s.problems, []);
  });
});

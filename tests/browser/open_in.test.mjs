// "Open in…" from the files panel: the installed editors, terminals and file
// manager offered from the keyboard, the chosen one started on the path.
// The desktop entries are the test's own; their program records its start.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { addProject, kDeadline, pageSession, sessionIndexRow, shoot, storedHistory } from "./harness.mjs";

const kSession = "0199a0b2-0000-7000-8000-00000000a001";

describe("Open in another application", () => {
  let log;
  const s = pageSession({
    prepare: (state) => {
      const share = path.join(state.home.root, "share");
      const apps = path.join(share, "applications");
      mkdirSync(apps, { recursive: true });
      log = path.join(state.home.root, "opened.log");
      const recorder = path.join(state.home.root, "record");
      writeFileSync(recorder, `#!/bin/sh\nname=$1; shift\nprintf '%s %s %s\\n' "$name" "$PWD" "$*" >> "${log}"\n`);
      chmodSync(recorder, 0o700);
      const entry = (id, name, exec, icon = "") =>
        writeFileSync(path.join(apps, id), `[Desktop Entry]\nType=Application\nName=${name}\nExec=${recorder} ${exec}\n${icon ? `Icon=${icon}\n` : ""}`);
      // A small blue square as the editor's icon.
      const picture = path.join(state.home.root, "code.png");
      writeFileSync(picture, Buffer.from("iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAAGUlEQVR4nGPQyLvznxLMMGrAqAGjBgwXAwBc3HEfVZuzFAAAAABJRU5ErkJggg==", "base64"));
      entry("code.desktop", "Visual Studio Code", "code %F", picture);
      entry("org.gnome.Terminal.desktop", "Terminal", "terminal");
      entry("fake-files.desktop", "Files", "files %U");
      writeFileSync(path.join(apps, "mimeapps.list"), "[Default Applications]\ninode/directory=fake-files.desktop\n");
      state.home.env.XDG_DATA_DIRS = share;
      // A finished session in the repository, to open from its header.
      const sessions = path.join(state.home.dirs.data, "sessions");
      mkdirSync(sessions, { recursive: true, mode: 0o700 });
      writeFileSync(path.join(sessions, "index.json"), JSON.stringify([sessionIndexRow(kSession, state.repo, "Tidy the notes", "completed")]));
      const events = storedHistory(kSession, [{ type: "user_message", text: "Tidy the notes.", images: [], baseline: null, queued: false, from: null, cwd: state.repo }]);
      writeFileSync(path.join(sessions, `${kSession}.jsonl`), events.map((e) => JSON.stringify(e)).join("\n") + "\n");
    },
  });

  test("a file of the tree opens in the chosen editor from the keyboard", async () => {
    const { page, repo } = s;
    await addProject(page, repo);
    await page.keyboard.press("Control+4");
    const tree = page.getByRole("tree", { name: "Files of the project" });
    const readme = tree.getByRole("treeitem", { name: "README.md" });
    await readme.waitFor({ timeout: kDeadline });
    await readme.focus();
    await page.keyboard.press("Shift+F10");
    const menu = page.getByRole("menu", { name: "Open README.md in" });
    await menu.waitFor({ timeout: kDeadline });
    const offered = await menu.getByRole("menuitem").allInnerTexts();
    // A terminal opens folders: a file is not offered one.
    assert.deepEqual(offered.map((t) => t.trim()), ["VS Code", "Files"]);
    assert.match(await menu.getByRole("menuitem", { name: "VS Code" }).locator("img").getAttribute("src"), /^data:image\/png;base64,iVBOR/);
    await shoot(page, "open-in-menu");
    await page.keyboard.press("Enter");
    const opened = () => (existsSync(log) ? readFileSync(log, "utf8") : "");
    // The launcher's whole line, not one still being written.
    await waitUntil(() => /^code .*\n/.test(opened()));
    assert.match(opened(), new RegExp(`^code \\S.* ${path.join(repo, "README.md")}\n$`));
    assert.deepEqual(s.problems, []);
  });

  test("the session header opens the session's folder in a terminal", async () => {
    const { page, repo } = s;
    await page.getByRole("button", { name: /Tidy the notes/ }).first().click();
    const button = page.getByRole("button", { name: "Open in…" });
    await button.waitFor({ timeout: kDeadline });
    await button.focus();
    await page.keyboard.press("Enter");
    const menu = page.getByRole("menu", { name: `Open ${path.basename(repo)} in` });
    await menu.waitFor({ timeout: kDeadline });
    await shoot(page, "open-in-session");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    const opened = () => (existsSync(log) ? readFileSync(log, "utf8") : "");
    await waitUntil(() => /\nterminal .*\n/.test(opened()));
    assert.equal(opened().split("\n")[1], `terminal ${repo} `);
    // The choice is kept: the menu opens on the terminal, which Enter opens again.
    await button.focus();
    await page.keyboard.press("Enter");
    await menu.waitFor({ timeout: kDeadline });
    const terminal = await menu.getByRole("menuitem", { name: "Terminal" }).getAttribute("id");
    assert.equal(await menu.getAttribute("aria-activedescendant"), terminal);
    await page.keyboard.press("Enter");
    await waitUntil(() => opened().split("\n").filter((line) => line.startsWith("terminal ")).length === 2);
    assert.deepEqual(s.problems, []);
  });
});

async function waitUntil(check) {
  const end = Date.now() + kDeadline;
  while (!check()) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

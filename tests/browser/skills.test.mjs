// The project's settings list the user's skills and which of them go with
// its cloud tasks; a choice made there is saved, and the default comes back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { command, kDeadline, pageSession, settled, shoot } from "./harness.mjs";

function skill(home, dir, text) {
  const folder = path.join(home.dirs.home, ".agents", "skills", dir);
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, "SKILL.md"), text);
}

const s = pageSession({
  prepare: (state) => {
    skill(state.home, "deploy", "---\nname: deploy\ndescription: Ships the service to staging\n---\nRun the script.\n");
    skill(state.home, "local-tunnel", "---\ndescription: Opens a tunnel on this machine\nclient: true\n---\nOnly here.\n");
    // A prompt template of the agent's own folder: one of its slash commands.
    const prompts = path.join(state.home.dirs.data, "pi-agent", "prompts");
    mkdirSync(prompts, { recursive: true });
    writeFileSync(path.join(prompts, "review-changes.md"), "---\ndescription: Reviews the working tree\n---\nReview $@\n");
  },
  ready: async (state) => {
    const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
    assert.ok(added.ok, added.text);
  },
});

test("Settings → Repository chooses the skills a project's cloud tasks carry", async () => {
  const { page } = s;
  await page.getByRole("navigation", { name: "Workspaces and projects" }).getByText("sample-repo", { exact: true }).click();
  await page.keyboard.press("Control+,");
  await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Repository" }).click();
  const list = page.getByRole("list", { name: "Skills in cloud tasks" });
  await list.waitFor({ timeout: kDeadline });
  await list.getByText("sent by default").waitFor({ timeout: kDeadline });
  await list.getByText("not sent").waitFor();
  await shoot(page, "cloud-skills");

  const tunnel = list.getByRole("checkbox", { name: "local-tunnel" });
  await tunnel.focus();
  await page.keyboard.press("Space");
  await list.getByText("chosen for this project").first().waitFor({ timeout: kDeadline });
  const chosen = async () => (await command(s.app, "cloud_skills", { path: s.repo })).json;
  await settled(async () => {
    const saved = await chosen();
    return [saved.custom, saved.skills.filter((r) => r.chosen).map((r) => r.name)];
  }, [true, ["deploy", "local-tunnel"]]);

  await page.getByRole("button", { name: "Use the default choice" }).click();
  await list.getByText("sent by default").waitFor({ timeout: kDeadline });
  await settled(async () => (await chosen()).custom, false);
  assert.deepEqual(s.problems, []);
});

test("a prompt that starts with /skill: offers the user's skills and completes the chosen name", async () => {
  const { page } = s;
  await page.getByRole("navigation", { name: "Workspaces and projects" }).getByText("sample-repo", { exact: true }).click();
  await page.getByRole("button", { name: "New session" }).first().click();
  const prompt = page.getByLabel("Prompt", { exact: true });
  await prompt.click();
  await page.keyboard.type("/skill:");
  const offered = page.getByRole("listbox", { name: "Skills" });
  await offered.waitFor({ timeout: kDeadline });
  await settled(() => offered.getByRole("option").locator(".picker-label").allTextContents(), ["deploy", "local-tunnel"]);
  await offered.getByText("Ships the service to staging").waitFor();
  await shoot(page, "composer-skills");
  // A name that holds the letters comes after those that start with them.
  await page.keyboard.type("l");
  await settled(() => offered.getByRole("option").locator(".picker-label").allTextContents(), ["local-tunnel", "deploy"]);
  await page.keyboard.press("Tab");
  await offered.waitFor({ state: "detached" });
  assert.equal(await prompt.inputValue(), "/skill:local-tunnel ");
  // Past the name the list stays closed, and Escape closes it while it is typed.
  await page.keyboard.type("open it");
  assert.equal(await offered.count(), 0);
  await prompt.fill("");
  await page.keyboard.type("/skill:de");
  await offered.waitFor({ timeout: kDeadline });
  await page.keyboard.press("Escape");
  await offered.waitFor({ state: "detached" });
  assert.equal(await prompt.inputValue(), "/skill:de");
  assert.deepEqual(s.problems, []);
});

test("a prompt that starts with / offers the agent's commands for the session's folder and completes the chosen one", async () => {
  const { page } = s;
  await page.getByRole("navigation", { name: "Workspaces and projects" }).getByText("sample-repo", { exact: true }).click();
  await page.getByRole("button", { name: "New session" }).first().click();
  const prompt = page.getByLabel("Prompt", { exact: true });
  await prompt.click();
  await page.keyboard.type("/rev");
  const offered = page.getByRole("listbox", { name: "Slash commands" });
  // The first list is the agent's answer for this folder.
  await offered.waitFor({ timeout: kDeadline * 2 });
  await settled(() => offered.getByRole("option").locator(".picker-label").allTextContents(), ["/review-changes"]);
  await offered.getByText("Reviews the working tree").waitFor();
  await shoot(page, "composer-commands");
  await page.keyboard.press("Enter");
  await offered.waitFor({ state: "detached" });
  assert.equal(await prompt.inputValue(), "/review-changes ");
  // Past the name the list stays closed; "/skill:" is the skills' own word.
  await page.keyboard.type("the parser");
  assert.equal(await offered.count(), 0);
  await prompt.fill("");
  await page.keyboard.type("/skill:");
  await page.getByRole("listbox", { name: "Skills" }).waitFor({ timeout: kDeadline });
  assert.equal(await offered.count(), 0);
  assert.deepEqual(s.problems, []);
});

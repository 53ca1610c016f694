// The composer's pasted pictures, the chat search over stored sessions and
// the autofix switch beside a session's pull request (the fake gh of
// tests/fakes/gh first on the application's search path).
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { addProject, git, kDeadline, newWorkspace, pageSession, sessionIndexRow, settled, shoot, storedHistory, useFakeGh } from "./harness.mjs";

const kLogin = "0199a0b2-0000-7000-8000-00000000a001";
const kDocs = "0199a0b2-0000-7000-8000-00000000a002";
// A 1×1 PNG.
const kPixel = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

const pullRequest = {
  number: 9,
  title: "Fix the login crash",
  url: "https://github.com/o/r/pull/9",
  state: "OPEN",
  baseRefName: "trunk",
  headRefName: "main",
  headRefOid: "d".repeat(40),
  headRef: { name: "main" },
  isCrossRepository: false,
  mergeable: "MERGEABLE",
  mergeStateStatus: "CLEAN",
  author: { login: "ada" },
  commits: { nodes: [{ commit: { statusCheckRollup: { state: "SUCCESS", contexts: { nodes: [] } } } }] },
};
const answer = JSON.stringify({
  data: { repository: { pullRequests: { nodes: [pullRequest] }, open: { nodes: [pullRequest] }, merged: { nodes: [] } } },
});

function storeSessions(state) {
  const sessions = path.join(state.home.dirs.data, "sessions");
  mkdirSync(sessions, { recursive: true, mode: 0o700 });
  const rows = [
    sessionIndexRow(kLogin, state.repo, "Sign-in trouble", "completed"),
    { ...sessionIndexRow(kDocs, state.repo, "Write the guide", "completed"), branch: "docs", modified: "2026-12-26T19:06:00.000Z" },
  ];
  writeFileSync(path.join(sessions, "index.json"), JSON.stringify(rows), { mode: 0o600 });
  const filler = Array.from({ length: 30 }, (_, i) => ({ type: "assistant_text", text: `Step ${i}: reading more of the code.` }));
  const login = storedHistory(kLogin, [
    { type: "user_message", text: "Why does sign-in fail?" },
    ...filler,
    { type: "assistant_text", text: "The login crash came from a null session token; it is fixed now." },
    ...filler,
    { type: "turn_completed", status: "success", stopReason: "stop", finalText: null, usage: null, durationMs: 8400, head: null },
  ]);
  const docs = storedHistory(kDocs, [
    { type: "user_message", text: "Write the user guide." },
    { type: "assistant_text", text: "The guide explains projects and sessions." },
  ]);
  for (const [id, events] of [[kLogin, login], [kDocs, docs]])
    writeFileSync(path.join(sessions, `${id}.jsonl`), events.map((e) => JSON.stringify(e)).join("\n") + "\n", { mode: 0o600 });
}

describe("attachments, chat search and autofix", () => {
  const s = pageSession({
    prepare: (state) => {
      useFakeGh(state);
      git(state.repo, "remote", "add", "origin", "https://github.com/o/r.git");
      writeFileSync(
        state.home.env.FAKE_GH_STATE,
        JSON.stringify({
          hosts: { "github.com": { login: "octo", token: "gho_1" } },
          can_see: ["gho_1"],
          outputs: { "repo view": "o/r\n", "api graphql": answer },
        }),
      );
      storeSessions(state);
    },
  });

  test("a search across the conversations opens the session at the match", async () => {
    const { page, repo } = s;
    await addProject(page, repo);

    await page.keyboard.press("Control+Shift+H");
    const search = page.getByRole("dialog", { name: "Search chats" });
    await search.getByRole("option", { name: /Write the guide/ }).waitFor({ timeout: kDeadline });
    await search.getByRole("combobox").fill("null token");
    await search.getByRole("option", { name: /Write the guide/ }).waitFor({ state: "detached", timeout: kDeadline });
    await search.getByRole("option", { name: /Sign-in trouble/ }).waitFor({ timeout: kDeadline });
    assert.equal(await search.getByRole("option").count(), 1);
    const snippet = search.getByLabel("Where it matched");
    await snippet.getByText("null", { exact: true }).waitFor();
    assert.deepEqual(await snippet.locator("mark").allTextContents(), ["null", "token"]);
    await shoot(page, "chat-search");

    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Sign-in trouble" }).waitFor({ timeout: kDeadline });
    const found = page.locator(".conversation-item-found");
    await found.getByText("null session token").waitFor({ timeout: kDeadline });
    assert.ok(await found.isVisible());
    await shoot(page, "chat-search-opened");
  });

  test("a pasted picture becomes an attachment with its thumbnail", async () => {
    const { page } = s;
    const prompt = page.getByRole("textbox", { name: "Prompt", exact: true });
    await prompt.focus();
    await page.evaluate((pixel) => {
      const bytes = Uint8Array.from(atob(pixel), (c) => c.charCodeAt(0));
      const data = new DataTransfer();
      data.items.add(new File([bytes], "image.png", { type: "image/png" }));
      document.activeElement.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, kPixel);
    const list = page.getByRole("list", { name: "Attachments" });
    const chip = list.getByRole("listitem");
    await chip.locator("img.attachment-thumb").waitFor({ timeout: kDeadline });
    const saved = await chip.getAttribute("title");
    assert.match(saved, /\/attachments\/clipboard\/[0-9a-f-]{36}\.png$/);
    assert.equal(readFileSync(saved).toString("base64"), kPixel);
    await shoot(page, "composer-pasted-picture");
    await chip.getByRole("button", { name: /^Remove / }).click();
    await list.waitFor({ state: "detached" });
  });

  test("the pull request's autofix switch starts a watch and shows its note", async () => {
    const { page } = s;
    const toggle = page.getByRole("switch", { name: "Auto-fix" });
    await toggle.waitFor({ timeout: kDeadline });
    await toggle.click();
    await page.getByText("Watching #9: nothing new.").waitFor({ timeout: kDeadline });
    await settled(() => toggle.getAttribute("aria-checked"), "true");
    const stored = JSON.parse(readFileSync(path.join(s.home.dirs.data, "autofix.json"), "utf8"));
    assert.equal(stored[kLogin].number, 9);
    await shoot(page, "autofix-on");
    await toggle.click();
    await page.waitForFunction(() => document.querySelector('[role="switch"].autofix-switch')?.getAttribute("aria-checked") === "false");
    assert.deepEqual(JSON.parse(readFileSync(path.join(s.home.dirs.data, "autofix.json"), "utf8")), {});
    assert.deepEqual(s.problems, []);
  });

  test("the chat search covers the sessions of the workspace the window is in", async () => {
    const { page, repo } = s;
    const { sidebar, switcher } = await newWorkspace(page, "Client work");
    await switcher.click();
    await page.getByRole("menuitemradio", { name: "Personal" }).click();
    await sidebar.getByRole("button", { name: `Actions for ${path.basename(repo)}` }).click();
    await page.getByRole("menuitem", { name: "Client work" }).click();
    await sidebar.getByText("No projects in this workspace yet.").waitFor({ timeout: kDeadline });

    // Found where its project now lives, and only there.
    const searchFor = async (query) => {
      await page.keyboard.press("Control+Shift+H");
      const search = page.getByRole("dialog", { name: "Search chats" });
      await search.getByRole("combobox").fill(query);
      return search;
    };
    let search = await searchFor("null token");
    await search.getByText("No conversation mentions “null token”.").waitFor({ timeout: kDeadline });
    await page.keyboard.press("Escape");
    await search.waitFor({ state: "detached" });

    await switcher.click();
    await page.getByRole("menuitemradio", { name: "Client work" }).click();
    await sidebar.getByRole("list", { name: "Projects" }).getByText(path.basename(repo), { exact: true }).waitFor({ timeout: kDeadline });
    search = await searchFor("null token");
    await search.getByRole("option", { name: /Sign-in trouble/ }).waitFor({ timeout: kDeadline });
    assert.equal(await search.getByRole("option").count(), 1);
    await shoot(page, "chat-search-workspace");
    await page.keyboard.press("Escape");
  });
});

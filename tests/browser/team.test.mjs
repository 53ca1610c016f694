// Settings → Team against the fake team service on loopback: a new
// workspace signed in with the code shown, its members and Macs, a device
// revoked, the hosted index refreshed, and the workspace signed out.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { command, kDeadline, pageSession, shoot, startTeamService } from "./harness.mjs";

describe("Team in Settings", () => {
  let service;
  const s = pageSession({
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });
  // Settings are read afresh by every command, so the address may be set now.
  const pointAtService = () => {
    const file = path.join(s.home.dirs.data, "settings.json");
    const settings = existsSync(file) ? JSON.parse(readFileSync(file, "utf8") || "{}") : {};
    writeFileSync(file, JSON.stringify({ ...settings, teamServiceUrl: service.base }));
  };
  const script = (change) =>
    fetch(`${service.base}/control`, { method: "POST", body: JSON.stringify(change), headers: { "content-type": "application/json" } });

  test("a new workspace is signed in with the code shown, then its team and index", async () => {
    const { page } = s;
    service = await startTeamService();
    pointAtService();
    // The sign-in waits for approval until the code has been seen.
    await script({ polls: [], interval: 1 });
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Team" }).click();
    await page.getByRole("button", { name: "Sign in a new workspace" }).click();
    const card = page.getByRole("group", { name: "Device sign-in" });
    await card.getByLabel("Sign-in code").getByText("WXYZ-1234").waitFor({ timeout: kDeadline });
    await card.getByText(/left$/).waitFor({ timeout: kDeadline });
    await shoot(page, "team-sign-in");
    await script({ polls: ["approve"] });

    await page.getByText("Members · 2").waitFor({ timeout: kDeadline });
    await page.getByText("Connected to zuf's").waitFor({ timeout: kDeadline });
    await page.getByText("You · Ada Lovelace").waitFor({ timeout: kDeadline });
    await page.getByRole("table", { name: "Indexed repositories" }).getByText("acme/web").waitFor({ timeout: kDeadline });
    // The index's status: refresh state, when it last refreshed (the service
    // counts seconds), the embedding version and the repository limit.
    const refreshed = await page.evaluate(() => new Date(1700000000 * 1000).toLocaleString());
    const index = page.getByLabel("Hosted index");
    await index.getByText(`Indexed · refresh idle · last refreshed ${refreshed} · embeddings v3 · 2 of 10 repositories`).waitFor({ timeout: kDeadline });
    await page.getByRole("button", { name: "Check code search" }).click();
    await page.getByText("Code search answers from zuf's hosted index.").waitFor({ timeout: kDeadline });
    await shoot(page, "team-connected");

    // Revoking from the keyboard: the button is reached by focus and Enter.
    const revoke = page.getByRole("button", { name: "Revoke old-desktop" });
    await revoke.focus();
    await page.keyboard.press("Enter");
    await page.getByText("old-desktop was signed out. Its next request is refused.").waitFor({ timeout: kDeadline });

    await page.getByRole("button", { name: "Refresh acme/web" }).click();
    await page.getByRole("table", { name: "Indexed repositories" }).getByText("refreshing").first().waitFor({ timeout: kDeadline });

    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByText("Signed out; zuf revoked this computer's key.").waitFor({ timeout: kDeadline });
    // Signed out, the workspace searches locally, and has no server set up.
    await page.getByRole("button", { name: "Check code search" }).click();
    await page.getByText("No CocoIndex connection in this workspace. Open Settings → Team → Code search.").waitFor({ timeout: kDeadline });
    await shoot(page, "team-signed-out");
    assert.deepEqual(s.problems, []);
  });

  test("a workspace signed in from its own row shows its projects as indexed", async () => {
    const { page } = s;
    await script({ polls: ["approve"], interval: 1 });
    await page.getByLabel("Workspace", { exact: true }).selectOption("personal");
    await page.getByRole("button", { name: "Sign in to zuf" }).click();
    await page.getByText("Connected to zuf's").waitFor({ timeout: kDeadline });
    const projects = page.getByRole("list", { name: "Projects" });
    await projects.getByText("indexed").waitFor({ timeout: kDeadline });
    await shoot(page, "team-index-badge");
    assert.deepEqual(s.problems, []);
    service.child.stdin.end();
  });
});

// Settings → Memory against the fake team service: the workspace's memory
// connected, its files in both scopes, one edited from the keyboard against
// the revision it was read at, an edit made meanwhile elsewhere refused,
// and a file emptied.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { command, kDeadline, pageSession, shoot, startTeamService } from "./harness.mjs";

describe("Memory in Settings", () => {
  let service;
  const s = pageSession({
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });
  const post = (route, body) =>
    fetch(`${service.base}${route}`, { method: "POST", body: JSON.stringify(body), headers: { "content-type": "application/json" } });
  const memoryRequests = async () => (await fetch(`${service.base}/memory/requests`)).json();
  after(() => service?.child.kill());

  test("the workspace's memory is listed, a file edited and a stale edit refused", async () => {
    const { page, app } = s;
    service = await startTeamService();
    const file = path.join(s.home.dirs.data, "settings.json");
    const settings = existsSync(file) ? JSON.parse(readFileSync(file, "utf8") || "{}") : {};
    writeFileSync(file, JSON.stringify({ ...settings, teamServiceUrl: service.base }));
    await post("/control", { polls: ["approve"], interval: 1 });
    const started = await command(app, "nimbra_connect_start", { workspaceId: "personal", change: false });
    assert.ok(started.ok, started.text);
    const deadline = Date.now() + kDeadline;
    for (;;) {
      const rows = (await command(app, "zuf_connections")).json ?? [];
      if (rows.some((r) => r.workspaceId === "personal" && r.state === "connected")) break;
      assert.ok(Date.now() < deadline, "the workspace never connected");
      await new Promise((resolve) => setTimeout(resolve, 100));
    }

    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Memory" }).click();
    await page.getByRole("status", { name: "Memory state" }).getByText("Connected").waitFor({ timeout: kDeadline });
    const shared = page.getByRole("region", { name: "Workspace memory" });
    await shared.getByRole("list", { name: "Workspace memory files" }).getByText("MEMORY.md").waitFor({ timeout: kDeadline });
    await shared.getByText("32 B").waitFor();
    await page.getByRole("region", { name: "Legacy notes" }).getByText(/Not started/).waitFor();

    // From the keyboard: the Edit button is reached by focus and Enter.
    await shared.getByRole("button", { name: "Edit MEMORY.md" }).focus();
    await page.keyboard.press("Enter");
    const content = shared.getByLabel("Content of MEMORY.md");
    await content.waitFor({ timeout: kDeadline });
    assert.equal(await content.inputValue(), "# Workspace\n- main is protected\n");
    await content.press("Control+End");
    await page.keyboard.type("- releases are tagged\n");
    await shoot(page, "memory-edit");
    await shared.getByRole("button", { name: "Save" }).click();
    await shared.getByText("54 B").waitFor({ timeout: kDeadline });
    const write = (await memoryRequests()).findLast((r) => r[3]?.operation === "write");
    assert.equal(write[3].scope, "workspace");
    assert.equal(write[3].arguments.revision, "w1");
    assert.equal(write[3].arguments.content, "# Workspace\n- main is protected\n- releases are tagged\n");
    await shoot(page, "memory");

    // Someone else writes while the file is open here: the save is refused, nothing lost.
    await shared.getByRole("button", { name: "Edit MEMORY.md" }).click();
    await content.waitFor({ timeout: kDeadline });
    const other = await command(app, "memory_write", {
      workspaceId: "personal",
      scope: "workspace",
      path: "MEMORY.md",
      content: "# Workspace\n- from elsewhere\n",
      revision: "w2",
    });
    assert.ok(other.ok, other.text);
    await content.fill("# Workspace\n- mine\n");
    await shared.getByRole("button", { name: "Save" }).click();
    await shared.getByText("This memory changed since it was opened.", { exact: false }).waitFor({ timeout: kDeadline });
    await page.keyboard.press("Escape");

    // Emptying the personal index: the nearest the service has to deleting it.
    const personal = page.getByRole("region", { name: "Personal memory" });
    await personal.getByRole("button", { name: "Empty MEMORY.md" }).click();
    await page.getByRole("dialog", { name: "Empty MEMORY.md" }).getByRole("button", { name: "Empty" }).click();
    await personal.getByText("0 B").waitFor({ timeout: kDeadline });

    // The service failing: the state says so in its own sentence.
    await post("/memory/control", { answers: [[503, "{}"]] });
    await page.getByRole("button", { name: "Refresh" }).click();
    const state = page.getByRole("status", { name: "Memory state" });
    await state.getByText("Unreachable").waitFor({ timeout: kDeadline });
    await state.getByText("Workspace memory is temporarily unavailable. Local notes remain intact.").waitFor();
    await shoot(page, "memory-unreachable");
    assert.deepEqual(s.problems, []);
  });
});

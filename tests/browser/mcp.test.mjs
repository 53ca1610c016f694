// MCP servers from Settings: one added from the keyboard, its secret value
// never shown again, kept through an edit, then removed.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { kDeadline, pageSession, settled, shoot } from "./harness.mjs";

describe("MCP servers in Settings", () => {
  const s = pageSession();
  const stored = () => JSON.parse(readFileSync(path.join(s.home.dirs.data, "mcp.json"), "utf8"));

  test("a server is added, listed without its secret and kept through an edit", async () => {
    const { page } = s;
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "MCP servers" }).click();
    await page.getByRole("button", { name: "Add server" }).click();
    const form = page.getByRole("form", { name: "Add an MCP server" });
    await form.getByLabel("Name").fill("search");
    await form.getByLabel("Command").fill("node");
    await form.getByLabel("Arguments").fill("server.js");
    await form.getByLabel("Environment").fill("API_TOKEN=t0ps3cret");
    await form.getByLabel("Note").fill("Web search");
    await form.getByRole("button", { name: "Save" }).click();
    const list = page.getByRole("list", { name: "MCP servers" });
    await list.getByText("node server.js").waitFor({ timeout: kDeadline });
    assert.equal(stored().mcpServers.search.env.API_TOKEN, "t0ps3cret");
    await shoot(page, "mcp-servers");

    await list.getByRole("button", { name: "Edit" }).click();
    const edit = page.getByRole("form", { name: "Edit search" });
    assert.equal(await edit.getByLabel("Environment").inputValue(), "API_TOKEN=");
    await edit.getByLabel("Note").fill("Search the web");
    await edit.getByRole("button", { name: "Save" }).click();
    await list.getByText("Search the web").waitFor({ timeout: kDeadline });
    assert.equal(stored().mcpServers.search.env.API_TOKEN, "t0ps3cret");
    assert.ok(!(await page.content()).includes("t0ps3cret"));
  });

  test("a server switched off and removed", async () => {
    const { page } = s;
    const list = page.getByRole("list", { name: "MCP servers" });
    await list.getByRole("switch", { name: "Offer search to sessions" }).click();
    await list.getByRole("switch", { name: "Offer search to sessions", checked: false }).waitFor();
    await settled(() => stored().mcpServers.search.enabled, false);
    await list.getByRole("button", { name: "Remove" }).click();
    await page.getByRole("dialog", { name: "Remove the MCP server" }).getByRole("button", { name: "Remove" }).click();
    await page.getByText("No MCP servers yet").waitFor({ timeout: kDeadline });
    await settled(() => stored().mcpServers, {});
  });
});

describe("a hand-written MCP server in Settings", () => {
  // A command of only spaces beside an address: the server is a remote one.
  const s = pageSession({
    prepare: (state) => {
      mkdirSync(state.home.dirs.data, { recursive: true, mode: 0o700 });
      const docs = { command: "  ", url: "https://mcp.example.test/sse", headers: { Authorization: "Bearer h1dden" } };
      writeFileSync(path.join(state.home.dirs.data, "mcp.json"), JSON.stringify({ mcpServers: { docs } }), { mode: 0o600 });
    },
  });
  const stored = () => JSON.parse(readFileSync(path.join(s.home.dirs.data, "mcp.json"), "utf8"));

  test("is listed by its address and switched off as a remote server", async () => {
    const { page } = s;
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "MCP servers" }).click();
    const list = page.getByRole("list", { name: "MCP servers" });
    await list.getByText("https://mcp.example.test/sse").waitFor({ timeout: kDeadline });
    await list.getByRole("switch", { name: "Offer docs to sessions" }).click();
    await list.getByRole("switch", { name: "Offer docs to sessions", checked: false }).waitFor({ timeout: kDeadline });
    assert.deepEqual(stored().mcpServers.docs, { url: "https://mcp.example.test/sse", headers: { Authorization: "Bearer h1dden" }, enabled: false });
    await list.getByRole("button", { name: "Edit" }).click();
    const edit = page.getByRole("form", { name: "Edit docs" });
    assert.equal(await edit.getByLabel("Address").inputValue(), "https://mcp.example.test/sse");
    await shoot(page, "mcp-remote-hand-written");
    assert.deepEqual(s.problems, []);
  });
});

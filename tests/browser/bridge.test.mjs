// The loopback bridge in headless Chromium: the page reaches the core through
// window.__QV__ (a command, an event, a channel), and requests without the
// token or naming another host are refused.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { accessSync, constants, mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const fixture = process.env.QV_BRIDGE_FIXTURE;

function findOnPath(name) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch (_) {}
  }
  return null;
}

// Starts the bridge and waits (20 s at most) for its start line.
function startBridge(home) {
  return new Promise((resolve, reject) => {
    const child = spawn(fixture, [], { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, HOME: home } });
    const timer = setTimeout(() => reject(new Error("the bridge printed no start line")), 20000);
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const found = /QV_BRIDGE url=(http:\/\/127\.0\.0\.1:(\d+)\/#t=([0-9a-f]+))/.exec(seen);
      if (found) {
        clearTimeout(timer);
        resolve({ child, url: found[1], port: Number(found[2]), token: found[3] });
      }
    });
    child.on("exit", (code) => reject(new Error(`the bridge ended with ${code}`)));
  });
}

function request(port, { method = "POST", target, headers = {}, body = "{}", host }) {
  return new Promise((resolve, reject) => {
    const sent = http.request(
      { host: "127.0.0.1", port, method, path: target, setHost: false,
        headers: { Host: host ?? `127.0.0.1:${port}`, "Content-Type": "application/json", ...headers } },
      (response) => {
        let text = "";
        response.on("data", (chunk) => (text += chunk));
        response.on("end", () => resolve({ status: response.statusCode, body: text, headers: response.headers }));
      }
    );
    sent.setTimeout(10000, () => sent.destroy(new Error("no answer")));
    sent.on("error", reject);
    sent.end(body);
  });
}

async function withBridge(body) {
  const home = mkdtempSync(path.join(os.tmpdir(), "quorvel-browser-"));
  const bridge = await startBridge(home);
  try {
    await body(bridge, home);
  } finally {
    await request(bridge.port, { target: "/__test/exit", headers: { "x-qv-token": bridge.token } }).catch(() => {});
    await new Promise((resolve) => {
      if (bridge.child.exitCode !== null) return resolve();
      const timer = setTimeout(() => { bridge.child.kill(); resolve(); }, 10000);
      bridge.child.on("exit", () => { clearTimeout(timer); resolve(); });
    });
    rmSync(home, { recursive: true, force: true });
  }
}

async function launchChromium(home) {
  const executablePath = findOnPath("chromium");
  assert.ok(executablePath, "chromium is not on PATH");
  return chromium.launch({
    executablePath,
    headless: true,
    env: { ...process.env, HOME: home },
    args: [
      "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
      ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
    ],
  });
}

test("the page calls commands, hears events and reads its channel", async () => {
  await withBridge(async (bridge, home) => {
    const browser = await launchChromium(home);
    try {
      const page = await browser.newPage();
      const problems = [];
      // An error answer is a 400, which the browser notes as a failed load.
      page.on("console", (message) => {
        if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
          problems.push(message.text());
        }
      });
      await page.goto(bridge.url);
      await page.waitForSelector("#ready", { timeout: 20000 });
      const text = async (id) => page.textContent(`#${id}`);
      assert.equal(await text("echo"), '{"x":1}');
      assert.equal(await text("error"), "Command nope not found");
      assert.equal(await text("channel0"), '{"n":1}');
      assert.equal(await text("channel1"), "bytes 1,2");
      assert.equal(await page.$("#failure"), null);

      await page.evaluate(() => window.__QV__.invoke("emit_ping"));
      await page.waitForSelector("#event", { timeout: 10000 });
      assert.equal(await text("event"), '{"n":2}');
      assert.deepEqual(problems, []);
    } finally {
      await browser.close();
    }
  });
});

// The page's socket is cut under it, then left open but silent (the core's
// frames no longer reach it): each time the page says it is reconnecting,
// tells the channels made on the lost socket, and hears events again on a
// new one.
test("the page reconnects when its socket is lost or goes silent", async () => {
  await withBridge(async (bridge, home) => {
    const browser = await launchChromium(home);
    try {
      const page = await browser.newPage();
      const routes = [];
      let refuse = false;
      await page.routeWebSocket(/\/events\?/, (ws) => {
        if (refuse) return ws.close();
        routes.push({ ws, server: ws.connectToServer() });
      });
      await page.goto(bridge.url);
      await page.waitForSelector("#ready", { timeout: 20000 });
      const state = () => page.textContent("#connection");
      const until = (wanted) =>
        page.waitForFunction((text) => document.getElementById("connection").textContent.startsWith(text), wanted, { timeout: 45000 });
      const heard = async () => Number((await page.textContent("#heard").catch(() => null)) ?? 0);
      assert.match(await state(), /^open /);

      // Cut: the page notices at once and keeps trying while refused.
      refuse = true;
      routes.at(-1).ws.close();
      await until("reconnecting");
      await page.waitForSelector("#channel-closed", { timeout: 20000 });
      refuse = false;
      await until("open");
      await page.evaluate(() => window.__QV__.invoke("emit_ping"));
      await page.waitForFunction(() => document.getElementById("heard")?.textContent === "1", null, { timeout: 20000 });

      // Silent: what the core sends is dropped; the heartbeat finds it.
      const silent = routes.at(-1);
      silent.server.onMessage(() => {});
      await page.evaluate(() => window.__QV__.invoke("emit_ping"));
      await until("reconnecting");
      assert.equal(await heard(), 1);
      await until("open");
      assert.notEqual(routes.at(-1), silent);
      await page.evaluate(() => window.__QV__.invoke("emit_ping"));
      await page.waitForFunction(() => document.getElementById("heard")?.textContent === "2", null, { timeout: 20000 });
    } finally {
      await browser.close();
    }
  });
});

test("requests without the token or naming another host are refused", async () => {
  await withBridge(async (bridge) => {
    const good = await request(bridge.port, { target: "/ipc/echo", headers: { "x-qv-token": bridge.token } });
    assert.equal(good.status, 200);
    assert.equal(good.body, "{}");
    const missing = await request(bridge.port, { target: "/ipc/echo" });
    assert.equal(missing.status, 403);
    const wrong = await request(bridge.port, { target: "/ipc/echo", headers: { "x-qv-token": "0".repeat(32) } });
    assert.equal(wrong.status, 403);
    const rebound = await request(bridge.port, {
      target: "/ipc/echo", headers: { "x-qv-token": bridge.token }, host: `attacker.example:${bridge.port}`,
    });
    assert.equal(rebound.status, 403);
    const page = await request(bridge.port, { method: "GET", target: "/", body: "", host: "attacker.example" });
    assert.equal(page.status, 403);
  });
});

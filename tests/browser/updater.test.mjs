// The update flow as a user meets it: the palette's "Check for updates…",
// the download's progress in the status line, "Restart to update", and the
// application ending into the new release. The feed is the fake of
// tests/fakes/update_feed, the release signed with a key made for the test.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readlinkSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, test } from "node:test";
import { kDeadline, pageSession, shoot } from "./harness.mjs";

const kNewVersion = "1.0.21";

function startFeed(dir) {
  const server = path.join(process.env.QUORVEL_SOURCE_DIR ?? path.resolve(import.meta.dirname, "../.."), "tests/fakes/update_feed/server.py");
  return new Promise((resolve, reject) => {
    const child = spawn("python3", [server, "--dir", dir], { stdio: ["pipe", "pipe", "inherit"] });
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const found = /PORT (\d+)\n/.exec(seen);
      if (found) resolve({ child, base: `https://127.0.0.1:${found[1]}` });
    });
    child.on("exit", (code) => reject(new Error(`the feed ended with ${code}`)));
  });
}

// A release whose program notes that it ran, with the arguments it got.
function makeRelease(root) {
  const staging = path.join(root, "staging");
  mkdirSync(path.join(staging, "quorvel", "bin"), { recursive: true });
  const program = path.join(staging, "quorvel", "bin", "quorvel");
  writeFileSync(program, `#!/bin/sh\necho "$@" > "${path.join(root, "relaunched.txt")}"\n`);
  chmodSync(program, 0o755);
  // Large enough (and random, so it stays large once compressed) for a
  // download the status line can show under way.
  writeFileSync(path.join(staging, "quorvel", "payload.bin"), randomBytes(256 * 1024));
  const archive = path.join(root, "release.tar.gz");
  execFileSync("tar", ["-czf", archive, "-C", staging, "quorvel"]);
  return archive;
}

const state = pageSession({
  async prepare(state) {
    const root = state.home.root;
    const keys = path.join(root, "keys");
    mkdirSync(keys);
    execFileSync("minisign", ["-G", "-W", "-p", path.join(keys, "t.pub"), "-s", path.join(keys, "t.key")], { stdio: "ignore" });
    const archive = makeRelease(root);
    execFileSync("minisign", ["-S", "-s", path.join(keys, "t.key"), "-m", archive, "-x", `${archive}.sig`, "-t", `version:${kNewVersion}`], { stdio: "ignore" });
    const feedDir = path.join(root, "feed");
    mkdirSync(feedDir);
    state.feed = await startFeed(feedDir);
    state.feedDir = feedDir;
    writeFileSync(
      path.join(feedDir, "routes.json"),
      JSON.stringify({
        "/releases/quorvel/stable.json": {
          json: {
            version: kNewVersion,
            notes: "Sessions open faster, and long diffs scroll smoothly.",
            platforms: { "linux-x86_64": { url: `${state.feed.base}/release.tar.gz`, signature: readFileSync(`${archive}.sig`).toString("base64") } },
          },
        },
        // Half way, the download waits until the test has seen it under way.
        "/release.tar.gz": { file: archive, chunk: 16384, holdAfter: 128 * 1024, holdUntil: "go" },
      }),
    );
    writeFileSync(path.join(state.home.dirs.data, "settings.json"), JSON.stringify({ updateFeedUrl: `${state.feed.base}/releases/quorvel` }));

    // The installed layout: <install>/versions/1.0.20/bin/quorvel and "current".
    state.install = path.join(root, "install");
    const bin = path.join(state.install, "versions", "1.0.20", "bin");
    mkdirSync(bin, { recursive: true });
    copyFileSync(process.env.QV_APP, path.join(bin, "quorvel"));
    chmodSync(path.join(bin, "quorvel"), 0o755);
    symlinkSync(path.join("versions", "1.0.20"), path.join(state.install, "current"));
    state.executable = path.join(state.install, "current", "bin", "quorvel");
    state.env = {
      QUORVEL_TEST_HOOKS: "1",
      QUORVEL_TEST_UPDATE_KEY: readFileSync(path.join(keys, "t.pub")).toString("base64"),
      QUORVEL_TEST_UPDATE_TRUST: path.join(feedDir, "ca.pem"),
    };
  },
});

after(() => state.feed?.child.kill());

test("the palette checks for updates and the download shows its progress", async () => {
  const page = state.page;
  await page.keyboard.press("Control+k");
  await page.keyboard.type("Check for updates");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Updates" }).waitFor({ timeout: kDeadline });
  const notice = page.locator(".update-notice");
  await notice.getByText(`Downloading ${kNewVersion}`).waitFor({ timeout: kDeadline });
  await shoot(page, "updates-downloading");
  writeFileSync(path.join(state.feedDir, "go"), "");
  await page.getByRole("button", { name: `Restart to update to ${kNewVersion}` }).waitFor({ timeout: 60000 });
  await page.getByText("Sessions open faster, and long diffs scroll smoothly.").waitFor();
  await shoot(page, "updates-ready");
  assert.deepEqual(state.problems, []);
});

test("restarting installs the release beside the running one and starts it", async () => {
  const page = state.page;
  const ended = new Promise((resolve) => state.app.child.on("exit", resolve));
  await page.getByRole("button", { name: "Restart to update", exact: true }).click();
  await ended;
  assert.equal(readlinkSync(path.join(state.install, "current")), path.join("versions", kNewVersion));
  const relaunched = path.join(state.home.root, "relaunched.txt");
  // The new release is started as the old one ends. Its shell makes the
  // note before it writes the line: the note counts once the line is whole.
  const note = () => (existsSync(relaunched) ? readFileSync(relaunched, "utf8") : "");
  for (const by = Date.now() + kDeadline; !note().endsWith("\n") && Date.now() < by; ) await new Promise((r) => setTimeout(r, 50));
  assert.equal(note().trim(), "--browser");
  // The release that ran stays until the new one has started.
  assert.ok(existsSync(path.join(state.install, "versions", "1.0.20", "bin", "quorvel")));
});

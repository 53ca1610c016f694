// The real page for a bench: headless Chromium opens the program's interface
// at the URL given, prints "ready" once the frame is shown, and closes when
// its standard input does.
//
// Usage: node open_page.mjs URL
import { existsSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const { chromium } = await import(
  pathToFileURL(path.join(root, "tests/browser/node_modules/playwright-core/index.mjs")).href
);
const executablePath = (process.env.PATH ?? "")
  .split(path.delimiter)
  .map((dir) => path.join(dir, "chromium"))
  .find((candidate) => existsSync(candidate));
if (!executablePath) throw new Error("chromium is not on PATH");
const browser = await chromium.launch({
  executablePath,
  headless: true,
  env: { ...process.env, HOME: process.env.HOME ?? os.tmpdir() },
  args: [
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
  ],
});
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.goto(process.argv[2]);
await page.waitForSelector(".frame", { timeout: 30000 });
process.stdout.write("ready\n");
process.stdin.resume();
process.stdin.on("end", async () => {
  await browser.close();
  process.exit(0);
});

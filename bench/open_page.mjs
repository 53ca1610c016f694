// The real page for a bench: headless Chromium (as the interface tests start
// it) opens the program's interface at the URL given, prints "ready" once the
// frame is shown, and closes when its standard input does.
//
// Usage: node open_page.mjs URL
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const { launchBrowser } = await import(pathToFileURL(path.join(root, "tests/browser/harness.mjs")).href);

const browser = await launchBrowser(process.env.HOME ?? os.tmpdir());
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.goto(process.argv[2]);
await page.waitForSelector(".frame", { timeout: 30000 });
process.stdout.write("ready\n");
process.stdin.resume();
process.stdin.on("end", async () => {
  await browser.close();
  process.exit(0);
});

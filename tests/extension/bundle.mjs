// Loads the extension bundle for a test: the sources are copied into a temporary folder beside a
// link to the pinned pi's node_modules, so that their imports of pi's packages resolve as they
// do inside pi, and imported from there.

import { cpSync, mkdtempSync, readdirSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = resolve(here, "../../resources/extension");
const packageDir = process.env.QUORVEL_PI_PACKAGE_DIR ?? resolve(here, "../../build/pi-package");

let copy;

export function bundleDir() {
  if (!copy) {
    copy = mkdtempSync(join(tmpdir(), "quorvel-bundle-"));
    for (const name of readdirSync(sourceDir)) {
      if (name.endsWith(".ts") || name.endsWith(".mjs")) cpSync(join(sourceDir, name), join(copy, name));
    }
    symlinkSync(join(packageDir, "node_modules"), join(copy, "node_modules"));
    const folder = copy;
    process.on("exit", () => rmSync(folder, { recursive: true, force: true }));
  }
  return copy;
}

export function load(name) {
  return import(pathToFileURL(join(bundleDir(), name)).href);
}

/** A fresh temporary folder, removed when the test process ends. */
export function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  process.on("exit", () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

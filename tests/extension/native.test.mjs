// The bundle's .mjs modules must load in Node itself, as they lie in the installed bundle folder:
// no node_modules beside them and no TypeScript. pi's loader first tries Node's own import for
// them; one that imports pi's package or a .ts file fails there and is transformed instead, at a
// cost on every start of pi.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { pathToFileURL } from "node:url";
import { sourceDir, tempDir } from "./bundle.mjs";

test("every .mjs module of the bundle loads natively, without pi's packages or type stripping", () => {
  const folder = tempDir("quorvel-native-");
  const modules = readdirSync(sourceDir).filter((name) => name.endsWith(".mjs"));
  assert.ok(modules.includes("agent-runtime.mjs") && modules.length >= 8, modules.join(", "));
  for (const name of readdirSync(sourceDir)) {
    if (name.endsWith(".ts") || name.endsWith(".mjs")) cpSync(join(sourceDir, name), join(folder, name));
  }
  const script = `
    const failed = [];
    for (const name of ${JSON.stringify(modules)}) {
      try { await import(${JSON.stringify(pathToFileURL(folder).href)} + "/" + name); }
      catch (error) { failed.push(name + ": " + (error.code ?? error.message)); }
    }
    process.stdout.write(JSON.stringify(failed));`;
  const out = execFileSync(process.execPath, ["--no-experimental-strip-types", "--input-type=module", "-e", script], { cwd: folder, encoding: "utf8" });
  assert.deepEqual(JSON.parse(out), []);
});

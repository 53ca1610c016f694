// node TranspileExtension.mjs <typescript.js> <source dir> <output dir>
// Writes the extension bundle as pi loads it: every TypeScript module of the
// source folder as plain JavaScript under the same name with ".mjs", and the
// other scripts and the licence as they are, so that pi imports each file
// natively and never starts its TypeScript transform (a compiler of several
// MiB in every agent). The package, compiler and sign-in files stay out, as
// in the embedded table. Imports of sibling ".ts" files are renamed alike;
// the names taken from pi's own package come from "pi-host.mjs", which this
// writes: a native import of the package name would not resolve from the
// bundle's folder, and the package index beside pi's entry script is the very
// copy pi runs on.
import { createRequire } from "node:module";
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

const [typescriptPath, sourceDir, outputDir] = process.argv.slice(2);
if (!typescriptPath || !sourceDir || !outputDir) {
  console.error("usage: TranspileExtension.mjs <typescript.js> <source dir> <output dir>");
  process.exit(2);
}
const ts = createRequire(import.meta.url)(resolve(typescriptPath));

const HOST_PACKAGE = "@earendil-works/pi-coding-agent";
const HOST_MODULE = "pi-host.mjs";
const skipped = /^(tsconfig.*\.json|package(-lock)?\.json|login\.ts|\..*)$/;

function fail(message) {
  console.error(`TranspileExtension: ${message}`);
  process.exit(1);
}

const names = readdirSync(sourceDir)
  .filter((name) => !skipped.test(name) && statSync(join(sourceDir, name)).isFile())
  .sort();
const outputs = new Map();
const hostNames = new Set();
for (const name of names) {
  const source = readFileSync(join(sourceDir, name), "utf8");
  if (!name.endsWith(".ts")) {
    if (name === HOST_MODULE) fail(`${name} is the name of the written host module`);
    outputs.set(name, source);
    continue;
  }
  const { outputText, diagnostics } = ts.transpileModule(source, {
    fileName: name,
    reportDiagnostics: true,
    compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext, sourceMap: false },
  });
  if (diagnostics?.length) fail(`${name}: ${ts.flattenDiagnosticMessageText(diagnostics[0].messageText, "\n")}`);
  let code = outputText.replace(/(from\s+|import\s*\(\s*)(["'])\.\/([\w.-]+)\.ts\2/g, "$1$2./$3.mjs$2");
  code = code.replace(
    new RegExp(`import\\s*\\{([^}]*)\\}\\s*from\\s*(["'])${HOST_PACKAGE}\\2`, "g"),
    (_, list, quote) => {
      for (const part of list.split(",")) {
        const imported = part.trim().split(/\s+as\s+/)[0];
        if (imported) hostNames.add(imported);
      }
      return `import {${list}} from ${quote}./${HOST_MODULE}${quote}`;
    },
  );
  if (/["']\.\/[\w.-]+\.ts["']/.test(code)) fail(`${name} still imports a ".ts" file`);
  if (/["']@earendil-works\//.test(code)) fail(`${name} imports pi's packages in a form this does not rewrite`);
  const target = name.replace(/\.ts$/, ".mjs");
  if (names.includes(target)) fail(`${name} and ${target} would both be ${target}`);
  outputs.set(target, code);
}
if (!outputs.has("extension.mjs")) fail("the source folder has no extension.ts");

outputs.set(
  HOST_MODULE,
  `// Written by the build: the exports of pi's own package that the bundle uses.
// pi's loader maps the package name only for the files it transpiles; a native
// import reaches the copy pi runs on through the index beside pi's entry script
// (its real path, as node loaded it).
import { existsSync, realpathSync } from "node:fs";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";

function hostIndex() {
  const script = process.argv[1] ?? "";
  let index;
  try {
    index = join(dirname(realpathSync(script)), "index.js");
  } catch {}
  if (!index || !existsSync(index)) throw new Error(\`pi's package index was not found beside its entry script \${script}\`);
  return pathToFileURL(index).href;
}

const host = await import(hostIndex());
export const { ${[...hostNames].sort().join(", ")} } = host;
`,
);

rmSync(outputDir, { recursive: true, force: true });
mkdirSync(outputDir, { recursive: true });
for (const [name, content] of outputs) writeFileSync(join(outputDir, name), content);

// Runs the entry page's inline preference script (ui/index.html) with a fake
// document, storage and media query, and checks what it sets on the root.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const root = process.env.QUORVEL_SOURCE_DIR ?? join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const html = readFileSync(join(root, "ui", "index.html"), "utf8");
const open = html.indexOf("<script");
const script = html.slice(html.indexOf(">", open) + 1, html.indexOf("</script>", open));

function fakeRoot() {
  const attributes = new Map([
    ["writingsuggestions", "false"],
    ["data-theme", "default"],
    ["data-mode", "dark"],
    ["data-matte", ""],
  ]);
  const classes = new Set(["dark"]);
  const properties = new Map();
  return {
    attributes,
    classes,
    properties,
    setAttribute: (name, value) => attributes.set(name, String(value)),
    removeAttribute: (name) => attributes.delete(name),
    getAttribute: (name) => (attributes.has(name) ? attributes.get(name) : null),
    classList: {
      add: (name) => classes.add(name),
      remove: (name) => classes.delete(name),
      contains: (name) => classes.has(name),
      toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)),
    },
    style: { setProperty: (name, value) => properties.set(name, value) },
  };
}

// Runs the script once; `stored` maps full storage keys to values.
function run(stored = {}, { prefersDark = true, platform = "Linux x86_64", storageThrows = false } = {}) {
  const element = fakeRoot();
  const localStorage = {
    getItem: (key) => (Object.hasOwn(stored, key) ? stored[key] : null),
  };
  const context = {
    document: { documentElement: element },
    navigator: { platform },
    matchMedia: (query) => ({ matches: query === "(prefers-color-scheme: dark)" && prefersDark }),
  };
  Object.defineProperty(context, "localStorage", {
    get() {
      if (storageThrows) throw new Error("SecurityError: storage is disabled");
      return localStorage;
    },
  });
  context.window = context;
  vm.runInNewContext(script, context);
  return element;
}

test("the inline script is the first script element and is not empty", () => {
  assert.ok(script.includes("quorvel."));
  assert.ok(open < html.indexOf('type="module"'));
});

test("no stored preferences: dark default theme, matte, 13px sizes, default fonts", () => {
  const el = run();
  assert.equal(el.getAttribute("data-theme"), "default");
  assert.equal(el.getAttribute("data-mode"), "dark");
  assert.equal(el.getAttribute("writingsuggestions"), "false");
  assert.equal(el.getAttribute("data-matte"), "true");
  assert.equal(el.getAttribute("data-transparent"), null);
  assert.ok(el.classes.has("dark"));
  assert.equal(el.style.colorScheme, "dark");
  assert.equal(el.properties.get("--fs-ui"), "0.8125rem");
  assert.equal(el.properties.get("--fs-code"), "0.8125rem");
  assert.equal(el.properties.get("--fs-tool"), "0.8125rem");
  assert.equal(el.properties.get("--app-font-sans"), '"Geist Variable", system-ui, sans-serif');
  assert.equal(el.properties.get("--app-font-mono"), '"Geist Mono Variable", ui-monospace, monospace');
});

test("sizes outside their range fall back to 13", () => {
  const cases = [
    ["fsUi", "40", "--fs-ui", 13],
    ["fsUi", "11", "--fs-ui", 11],
    ["fsUi", "18", "--fs-ui", 18],
    ["fsUi", "10", "--fs-ui", 13],
    ["fsUi", "19", "--fs-ui", 13],
    ["fsUi", "abc", "--fs-ui", 13],
    ["fsUi", "", "--fs-ui", 13],
    ["fsUi", "14.5", "--fs-ui", 14.5],
    ["fsCode", "10", "--fs-code", 10],
    ["fsCode", "9", "--fs-code", 13],
    ["fsCode", "16", "--fs-tool", 16],
  ];
  for (const [name, value, variable, expected] of cases) {
    const el = run({ ["quorvel." + name]: value });
    assert.equal(el.properties.get(variable), expected / 16 + "rem", `${name}=${JSON.stringify(value)}`);
  }
});

test("a font name that could break out of its CSS string becomes the default", () => {
  const cases = [
    ["Inter", "Inter"],
    ["IBM Plex Sans", "IBM Plex Sans"],
    ["Evil; color: red", "Geist Variable"],
    ['Evil"', "Geist Variable"],
    ["Evil'", "Geist Variable"],
    ["Evil)", "Geist Variable"],
    ["x url(https://example.com/f)", "Geist Variable"],
    ["x URL(https://example.com/f)", "Geist Variable"],
  ];
  for (const [value, expected] of cases) {
    const el = run({ "quorvel.fontUi": value });
    assert.equal(el.properties.get("--app-font-sans"), `"${expected}", system-ui, sans-serif`, value);
  }
  const mono = run({ "quorvel.fontMono": "Mono;" });
  assert.equal(mono.properties.get("--app-font-mono"), '"Geist Mono Variable", ui-monospace, monospace');
});

test("the legacy qib. key is read when the quorvel. key is absent", () => {
  assert.equal(run({ "qib.theme": "nord" }).getAttribute("data-theme"), "nord");
  assert.equal(run({ "qib.theme": "nord", "quorvel.theme": "solar" }).getAttribute("data-theme"), "solar");
  assert.equal(run({ "qib.fsUi": "15" }).properties.get("--fs-ui"), 15 / 16 + "rem");
  // An empty quorvel. value is a stored value, not an absent one.
  assert.equal(run({ "qib.fsUi": "15", "quorvel.fsUi": "" }).properties.get("--fs-ui"), "0.8125rem");
});

test("light and system modes", () => {
  const light = run({ "quorvel.mode": "light" });
  assert.equal(light.getAttribute("data-mode"), "light");
  assert.ok(!light.classes.has("dark"));
  assert.equal(light.style.colorScheme, "light");
  assert.equal(run({ "quorvel.mode": "system" }, { prefersDark: false }).getAttribute("data-mode"), "light");
  assert.ok(run({ "quorvel.mode": "system" }, { prefersDark: true }).classes.has("dark"));
  assert.equal(run({ "quorvel.mode": "sepia" }).getAttribute("data-mode"), "dark");
});

test("without matte the window is transparent, with vibrancy on macOS only", () => {
  const linux = run({ "quorvel.matte": "false" });
  assert.equal(linux.getAttribute("data-matte"), "false");
  assert.equal(linux.getAttribute("data-transparent"), "true");
  assert.equal(linux.style.background, "transparent");
  assert.equal(linux.getAttribute("data-vibrancy"), null);
  const mac = run({ "quorvel.matte": "false" }, { platform: "MacIntel" });
  assert.equal(mac.getAttribute("data-vibrancy"), "sidebar");
});

test("an error inside the script is swallowed and the page keeps its defaults", () => {
  const el = run({ "quorvel.theme": "nord" }, { storageThrows: true });
  assert.equal(el.getAttribute("data-theme"), "default");
  assert.equal(el.getAttribute("data-mode"), "dark");
  assert.ok(el.classes.has("dark"));
  assert.equal(el.properties.size, 0);
});

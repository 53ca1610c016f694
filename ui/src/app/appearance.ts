// The appearance: light, dark or the system's, the type sizes and the
// chosen fonts, stored in the page's storage under the keys the entry page
// reads before first paint.
import { desktop } from "../client/desktop";
import { createStore } from "./store";
import { readAppearance, writeLocal } from "./storage";

export type Mode = "light" | "dark" | "system";

// Read as the entry page's own script reads them (index.html), so both agree:
// dark unless "light" or "system" is stored, sizes 13 px unless in range.
function storedMode(): Mode {
  const mode = readAppearance("mode");
  return mode === "light" || mode === "system" ? mode : "dark";
}

function storedSize(name: string, fallback: number, min: number, max: number): number {
  const text = readAppearance(name);
  const value = text === null || text === "" ? NaN : Number(text);
  return value >= min && value <= max ? value : fallback;
}

export const kUiSizes = { min: 11, max: 18, fallback: 13 };
export const kCodeSizes = { min: 10, max: 18, fallback: 13 };

// The font families the user chose; "" keeps the built-in stack.
export type FontSlot = "fontUi" | "fontCode" | "fontTerminal";
export const kFontSlots: { slot: FontSlot; label: string }[] = [
  { slot: "fontUi", label: "Interface font" },
  { slot: "fontCode", label: "Code font" },
  { slot: "fontTerminal", label: "Terminal font" },
];

// The storage key of each slot: the code font's is the one the entry page's
// script reads before first paint. Its earlier key is still read, and
// dropped with the next choice.
const kFontKeys: Record<FontSlot, string> = { fontUi: "fontUi", fontCode: "fontMono", fontTerminal: "fontTerminal" };
const kEarlierCodeFontKey = "fontCode";

function storedFont(slot: FontSlot): string {
  const text = readAppearance(kFontKeys[slot]) ?? (slot === "fontCode" ? readAppearance(kEarlierCodeFontKey) : null) ?? "";
  // Only a family name the picker could have offered: never CSS of its own.
  return /^[^"';)]*$/.test(text) && !/url\(/i.test(text) ? text.trim() : "";
}

export const appearanceStore = createStore({
  mode: storedMode(),
  fsUi: storedSize("fsUi", kUiSizes.fallback, kUiSizes.min, kUiSizes.max),
  fsCode: storedSize("fsCode", kCodeSizes.fallback, kCodeSizes.min, kCodeSizes.max),
  fontUi: storedFont("fontUi"),
  fontCode: storedFont("fontCode"),
  fontTerminal: storedFont("fontTerminal"),
});

// The built-in stacks, as the style sheet sets them before any choice.
const kSansStack = `system-ui, -apple-system, "Segoe UI", "Cantarell", "Noto Sans", "DejaVu Sans", sans-serif`;
const kMonoStack = `ui-monospace, "SFMono-Regular", "JetBrains Mono", "DejaVu Sans Mono", "Liberation Mono", monospace`;

function stack(family: string, fallback: string) {
  return family ? `"${family}", ${fallback}` : fallback;
}

// The terminal draws on a canvas, so its family must be loaded before it is
// measured: the regular and bold upright faces, from the files' own bytes.
const loadedTerminalFonts = new Set<string>();
export async function loadTerminalFont(family: string): Promise<void> {
  if (!family || loadedTerminalFonts.has(family)) return;
  loadedTerminalFonts.add(family);
  try {
    const faces = (await desktop.installedFontFaces(family)).filter((f) => !f.italic && f.index === 0);
    const nearest = (weight: number) =>
      faces.reduce<(typeof faces)[number] | null>(
        (best, f) => (best === null || Math.abs(f.weight - weight) < Math.abs(best.weight - weight) ? f : best),
        null,
      );
    const picked = new Map<string, number>();
    for (const weight of [400, 700]) {
      const face = nearest(weight);
      if (face && !picked.has(face.path)) picked.set(face.path, weight);
    }
    for (const [path, weight] of picked) {
      const bytes = await desktop.readInstalledFont(path);
      const font = new FontFace(family, bytes.buffer as ArrayBuffer, { weight: String(weight) });
      document.fonts.add(await font.load());
    }
  } catch {
    // The family stays the system's to draw, as any other name would.
    loadedTerminalFonts.delete(family);
  }
}

const systemDark = window.matchMedia("(prefers-color-scheme: dark)");

// The mode the window was last told, so that only a change is sent.
let windowMode: Mode | null = null;

function tellWindow(mode: Mode) {
  if (mode === windowMode) return;
  windowMode = mode;
  // The page's own colours stand whatever the window's frame does.
  desktop.setWindowTheme(mode === "system" ? null : mode).catch(() => {});
}

export function applyAppearance() {
  const { mode, fsUi, fsCode, fontUi, fontCode, fontTerminal } = appearanceStore.get();
  tellWindow(mode);
  const dark = mode === "system" ? systemDark.matches : mode === "dark";
  const root = document.documentElement;
  root.classList.toggle("dark", dark);
  root.setAttribute("data-mode", dark ? "dark" : "light");
  root.style.colorScheme = dark ? "dark" : "light";
  root.style.setProperty("--fs-ui", `${fsUi / 16}rem`);
  root.style.setProperty("--fs-code", `${fsCode / 16}rem`);
  root.style.setProperty("--app-font-sans", stack(fontUi, kSansStack));
  root.style.setProperty("--app-font-mono", stack(fontCode, kMonoStack));
  root.style.setProperty("--app-font-terminal", stack(fontTerminal, stack(fontCode, kMonoStack)));
}

systemDark.addEventListener("change", applyAppearance);

export const appearanceActions = {
  setMode(mode: Mode) {
    writeLocal("mode", mode);
    appearanceStore.set({ mode });
    applyAppearance();
  },
  setSizes(fsUi: number, fsCode: number) {
    writeLocal("fsUi", String(fsUi));
    writeLocal("fsCode", String(fsCode));
    appearanceStore.set({ fsUi, fsCode });
    applyAppearance();
  },
  async setFont(slot: FontSlot, family: string) {
    writeLocal(kFontKeys[slot], family || null);
    if (slot === "fontCode") writeLocal(kEarlierCodeFontKey, null);
    if (slot === "fontTerminal") await loadTerminalFont(family);
    appearanceStore.set({ [slot]: family } as Partial<{ fontUi: string; fontCode: string; fontTerminal: string }>);
    applyAppearance();
  },
};

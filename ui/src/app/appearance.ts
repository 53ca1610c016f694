// The appearance: light, dark or the system's, and the type sizes, stored in
// the page's storage under the keys the entry page reads before first paint.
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

export const appearanceStore = createStore({
  mode: storedMode(),
  fsUi: storedSize("fsUi", kUiSizes.fallback, kUiSizes.min, kUiSizes.max),
  fsCode: storedSize("fsCode", kCodeSizes.fallback, kCodeSizes.min, kCodeSizes.max),
});

const systemDark = window.matchMedia("(prefers-color-scheme: dark)");

export function applyAppearance() {
  const { mode, fsUi, fsCode } = appearanceStore.get();
  const dark = mode === "system" ? systemDark.matches : mode === "dark";
  const root = document.documentElement;
  root.classList.toggle("dark", dark);
  root.setAttribute("data-mode", dark ? "dark" : "light");
  root.style.colorScheme = dark ? "dark" : "light";
  root.style.setProperty("--fs-ui", `${fsUi / 16}rem`);
  root.style.setProperty("--fs-code", `${fsCode / 16}rem`);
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
};

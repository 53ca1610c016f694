import { bridge } from "../client/shim";

// The page's own remembered values (pane sizes, the chosen workspace, the
// appearance, the open session), under "quorvel." keys in local storage;
// in browser mode the bridge keeps them too, as each start is a new origin.
const kPrefix = "quorvel.";

export function readLocal(name: string): string | null {
  try {
    return window.localStorage.getItem(kPrefix + name);
  } catch {
    return null;
  }
}

export function writeLocal(name: string, value: string | null) {
  if (readLocal(name) !== value) bridge()?.keep?.(kPrefix + name, value);
  try {
    if (value === null) window.localStorage.removeItem(kPrefix + name);
    else window.localStorage.setItem(kPrefix + name, value);
  } catch {
    // Storage refused (private mode, full): the value lives for this page only.
  }
}

// The appearance keys may still sit under the older "qib." prefix, which the
// entry page's script also reads.
export function readAppearance(name: string): string | null {
  const value = readLocal(name);
  if (value !== null) return value;
  try {
    return window.localStorage.getItem(`qib.${name}`);
  } catch {
    return null;
  }
}

// Desktop extras: the installed fonts (names, faces, a listed file's bytes).
import { invoke } from "./transport";

// One face of an installed family, as the core lists it.
export interface InstalledFontFace {
  path: string;
  weight: number;
  italic: boolean;
  index: number;
}

function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export const desktop = {
  // Family names for the font pickers, sorted, each once.
  listSystemFonts: () => invoke<string[]>("list_system_fonts"),
  // Upright faces first, then by weight.
  installedFontFaces: (family: string) => invoke<InstalledFontFace[]>("installed_font_faces", { family }),
  // The bytes of a file that `installedFontFaces` named.
  readInstalledFont: async (path: string) => decodeBase64(await invoke<string>("read_installed_font", { path })),
  // The window's own appearance; no theme lets it follow the system's.
  setWindowTheme: (theme: "light" | "dark" | null) => invoke<null>("plugin:window|set_theme", theme ? { value: theme } : {}),
};

// An application a path can be opened in; `path` names it for `openInApp`.
export interface OpenApp {
  path: string;
  name: string;
  kind: "editor" | "terminal" | "files";
  icon: string | null;
}

export const otherApps = {
  // The installed editors and terminals this app knows, then the file manager.
  list: () => invoke<OpenApp[]>("list_open_apps"),
  open: (appPath: string, path: string) => invoke<null>("open_in_app", { appPath, path }),
};

// "Open in…": a path opened in an installed editor, terminal or the file
// manager, from a menu that the arrows and Enter drive.
import { useState } from "react";
import { Menu, type MenuEntry } from "../../components/Menu";
import { otherApps, type OpenApp } from "../../client/desktop";
import { errorSentence } from "../../client/transport";
import { readLocal, writeLocal } from "../../app/storage";

// Asked once per page: the list changes only when applications are installed.
let listed: Promise<OpenApp[]> | null = null;
function installedApps(): Promise<OpenApp[]> {
  listed ??= otherApps.list().catch(() => {
    listed = null;
    return [];
  });
  return listed;
}

const kHeadings: Record<OpenApp["kind"], string> = { editor: "Editors", terminal: "Terminals", files: "Files" };
// The application last chosen, which the menu offers first the next time.
const kChoiceKey = "openIn.app";

// `folder`: the path is a folder, which a terminal can open; a file opens in
// an editor or the file manager only.
export function useOpenIn(onError: (message: string) => void, align: "start" | "end" = "start") {
  const [state, setState] = useState<{ anchor: HTMLElement; path: string; folder: boolean; apps: OpenApp[] } | null>(null);
  const show = async (anchor: HTMLElement, path: string, folder = true) => {
    const apps = await installedApps();
    setState({ anchor, path, folder, apps });
  };
  const open = (app: OpenApp, path: string) => {
    writeLocal(kChoiceKey, app.path);
    otherApps.open(app.path, path).catch((e: unknown) => onError(errorSentence(e)));
  };
  const entries = (): MenuEntry[] => {
    if (!state) return [];
    const kinds = state.folder ? (["editor", "terminal", "files"] as const) : (["editor", "files"] as const);
    if (!state.apps.some((a) => (kinds as readonly string[]).includes(a.kind)))
      return [{ id: "none", label: state.folder ? "No editor, terminal or file manager found" : "No editor or file manager found", disabled: true, onSelect: () => {} }];
    const out: MenuEntry[] = [];
    for (const kind of kinds) {
      const apps = state.apps.filter((a) => a.kind === kind);
      if (apps.length === 0) continue;
      out.push({ heading: kHeadings[kind] });
      for (const app of apps)
        out.push({
          id: app.path,
          label: app.name,
          icon: app.icon ? <img src={app.icon} width={16} height={16} alt="" className="open-in-icon" /> : undefined,
          onSelect: () => open(app, state.path),
        });
    }
    return out;
  };
  const menu = state ? (
    <Menu
      label={`Open ${state.path.split("/").pop() || state.path} in`}
      anchor={state.anchor}
      entries={entries()}
      initial={readLocal(kChoiceKey)}
      align={align}
      onClose={() => setState(null)}
    />
  ) : null;
  return { show, menu };
}

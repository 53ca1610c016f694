// "Open in…": a path opened in an installed editor, terminal or the file
// manager, from a menu that the arrows and Enter drive.
import { useState } from "react";
import { Menu, type MenuEntry } from "../../components/Menu";
import { otherApps, type OpenApp } from "../../client/desktop";
import { errorSentence } from "../../client/transport";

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

export function useOpenIn(onError: (message: string) => void, align: "start" | "end" = "start") {
  const [state, setState] = useState<{ anchor: HTMLElement; path: string; apps: OpenApp[] } | null>(null);
  const show = async (anchor: HTMLElement, path: string) => {
    const apps = await installedApps();
    setState({ anchor, path, apps });
  };
  const entries = (): MenuEntry[] => {
    if (!state) return [];
    if (state.apps.length === 0)
      return [{ id: "none", label: "No editor, terminal or file manager found", disabled: true, onSelect: () => {} }];
    const out: MenuEntry[] = [];
    for (const kind of ["editor", "terminal", "files"] as const) {
      const apps = state.apps.filter((a) => a.kind === kind);
      if (apps.length === 0) continue;
      out.push({ heading: kHeadings[kind] });
      for (const app of apps)
        out.push({
          id: app.path,
          label: app.name,
          icon: app.icon ? <img src={app.icon} width={16} height={16} alt="" className="open-in-icon" /> : undefined,
          onSelect: () => void otherApps.open(app.path, state.path).catch((e: unknown) => onError(errorSentence(e))),
        });
    }
    return out;
  };
  const menu = state ? (
    <Menu label={`Open ${state.path.split("/").pop() || state.path} in`} anchor={state.anchor} entries={entries()} align={align} onClose={() => setState(null)} />
  ) : null;
  return { show, menu };
}

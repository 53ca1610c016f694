import { useEffect, useRef, useState } from "react";
import { Plus, SquareTerminal, X } from "lucide-react";
import { IconButton } from "../../components/Button";
import { ConfirmDialog } from "../../components/Dialog";
import { ErrorText } from "../../components/Notice";
import { useActions } from "../../app/actions";
import { navigate } from "../../app/router";
import { useStore } from "../../app/store";
import { terminalActions, terminalStore } from "./store";
import "@xterm/xterm/css/xterm.css";
import "./terminal.css";

type Running = { key: number; title: string; program: string }[];

// "“sleep” is still running in sample-repo" for one or more terminals.
function runningSentence(running: Running, all: boolean): string {
  const named = running.map((r) => `“${r.program}” in ${r.title}`);
  const list = named.length > 1 ? `${named.slice(0, -1).join(", ")} and ${named[named.length - 1]}` : named[0];
  if (!all) return `“${running[0].program}” is still running in this terminal. Closing it ends the program.`;
  return `${list} ${running.length > 1 ? "are" : "is"} still running. Closing the terminals ends ${running.length > 1 ? "them" : "it"}.`;
}

// The terminals under the main view: one tab per shell, a new one in the
// folder of what the view shows (the session's, else the project's). A
// terminal still running a program asks before it closes.
export function TerminalPanel({ cwd }: { cwd: string | null }) {
  const list = useStore(terminalStore, (s) => s.list);
  const active = useStore(terminalStore, (s) => s.active);
  const screen = useRef<HTMLDivElement>(null);
  const current = list.find((t) => t.key === active) ?? null;
  const [asking, setAsking] = useState<{ keys: number[]; all: boolean; running: Running } | null>(null);

  const askClose = async (keys: number[], all: boolean) => {
    const running = await terminalActions.running(keys);
    if (running.length > 0) {
      setAsking({ keys, all, running });
      return;
    }
    if (all) await terminalActions.closeAll();
    else for (const key of keys) await terminalActions.close(key);
  };

  useEffect(() => {
    if (list.length === 0 && cwd) void terminalActions.open(cwd);
    // Opening the panel with no terminal starts one.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!current || !screen.current) return;
    terminalActions.attach(current.key, screen.current);
    terminalActions.focus(current.key);
  }, [current?.key]);

  useEffect(() => {
    const element = screen.current;
    if (!element) return;
    const observer = new ResizeObserver(() => {
      const key = terminalStore.get().active;
      if (key !== null) terminalActions.fit(key);
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  useActions(
    () => [
      ...(cwd ? [{ id: "terminal.new", title: "New terminal", group: "Terminal", shortcut: "Ctrl+Shift+`", inFields: true, run: () => void terminalActions.open(cwd) }] : []),
      ...(current ? [{ id: "terminal.close", title: "Close the terminal", group: "Terminal", run: () => void askClose([current.key], false) }] : []),
      ...(list.length > 1 ? [{ id: "terminal.close-all", title: "Close all terminals", group: "Terminal", run: () => void askClose(list.map((t) => t.key), true) }] : []),
    ],
    [cwd, current?.key, list.length],
  );

  return (
    <section className="terminal-panel" aria-label="Terminals">
      <div className="terminal-tabs" role="tablist" aria-label="Open terminals">
        {list.map((t) => (
          <div key={t.key} className={`terminal-tab${t.key === active ? " selected" : ""}`}>
            <button type="button" role="tab" aria-selected={t.key === active} onClick={() => terminalActions.select(t.key)} title={t.cwd}>
              <SquareTerminal size={12} />
              {t.shell && <span className="terminal-shell">{t.shell}</span>}
              {t.title}
              {t.exitCode !== null && <span className="faint"> (ended)</span>}
            </button>
            <IconButton label={`Close the terminal ${t.title}`} icon={<X size={12} />} onClick={() => void askClose([t.key], false)} />
          </div>
        ))}
        {cwd && <IconButton label="New terminal" shortcut="Ctrl+Shift+`" icon={<Plus size={13} />} onClick={() => void terminalActions.open(cwd)} />}
        <span className="terminal-spacer" />
        <IconButton label="Hide the terminals" shortcut="Ctrl+`" icon={<X size={13} />} onClick={() => navigate.terminal(false)} />
      </div>
      {current?.error && <ErrorText>{current.error}</ErrorText>}
      <div ref={screen} className="terminal-screen" role="region" aria-label={current ? `Terminal ${current.title}` : "Terminal"} />
      {asking && (
        <ConfirmDialog
          title={asking.all ? "Close all terminals?" : `Close the terminal ${asking.running[0].title}?`}
          message={<p>{runningSentence(asking.running, asking.all)}</p>}
          confirm={asking.all ? "Close all" : "Close terminal"}
          onConfirm={async () => {
            if (asking.all) await terminalActions.closeAll();
            else for (const key of asking.keys) await terminalActions.close(key);
          }}
          onClose={() => setAsking(null)}
        />
      )}
    </section>
  );
}

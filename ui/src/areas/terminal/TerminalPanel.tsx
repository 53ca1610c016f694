import { useEffect, useRef } from "react";
import { Plus, SquareTerminal, X } from "lucide-react";
import { IconButton } from "../../components/Button";
import { ErrorText } from "../../components/Notice";
import { useActions } from "../../app/actions";
import { navigate } from "../../app/router";
import { useStore } from "../../app/store";
import { terminalActions, terminalStore } from "./store";
import "@xterm/xterm/css/xterm.css";
import "./terminal.css";

// The terminals under the main view: one tab per shell, a new one in the
// folder of what the view shows (the session's, else the project's).
export function TerminalPanel({ cwd }: { cwd: string | null }) {
  const list = useStore(terminalStore, (s) => s.list);
  const active = useStore(terminalStore, (s) => s.active);
  const screen = useRef<HTMLDivElement>(null);
  const current = list.find((t) => t.key === active) ?? null;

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
      ...(current ? [{ id: "terminal.close", title: "Close the terminal", group: "Terminal", run: () => void terminalActions.close(current.key) }] : []),
      ...(list.length > 1 ? [{ id: "terminal.close-all", title: "Close all terminals", group: "Terminal", run: () => void terminalActions.closeAll() }] : []),
    ],
    [cwd, current?.key, list.length],
  );

  return (
    <section className="terminal-panel" aria-label="Terminals">
      <div className="terminal-tabs" role="tablist" aria-label="Open terminals">
        {list.map((t) => (
          <div key={t.key} className={`terminal-tab${t.key === active ? " selected" : ""}`}>
            <button type="button" role="tab" aria-selected={t.key === active} onClick={() => terminalActions.select(t.key)} title={t.cwd}>
              <SquareTerminal size={12} /> {t.title}
              {t.exitCode !== null && <span className="faint"> (ended)</span>}
            </button>
            <IconButton label={`Close the terminal ${t.title}`} icon={<X size={12} />} onClick={() => void terminalActions.close(t.key)} />
          </div>
        ))}
        {cwd && <IconButton label="New terminal" shortcut="Ctrl+Shift+`" icon={<Plus size={13} />} onClick={() => void terminalActions.open(cwd)} />}
        <span className="terminal-spacer" />
        <IconButton label="Hide the terminals" shortcut="Ctrl+`" icon={<X size={13} />} onClick={() => navigate.terminal(false)} />
      </div>
      {current?.error && <ErrorText>{current.error}</ErrorText>}
      <div ref={screen} className="terminal-screen" role="region" aria-label={current ? `Terminal ${current.title}` : "Terminal"} />
    </section>
  );
}

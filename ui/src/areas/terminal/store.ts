// The open terminals: each a shell in a folder, drawn by xterm.js. Output
// arrives as raw chunks on a channel and is acknowledged, chunk by chunk,
// once xterm has drawn it, which is what lets the core send more.
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { pathLinkProvider } from "./path_links";
import { application, terminals as commands, type WindowPresentation } from "../../client/commands";
import { events } from "../../client/events";
import { channel, errorSentence, type ShellChannel } from "../../client/transport";
import { createStore } from "../../app/store";
import { appearanceStore, loadTerminalFont } from "../../app/appearance";
import { checkoutTouched } from "../git/touched";
import { kHistoryEvent } from "../sessions/edit_history";

export interface TerminalEntry {
  key: number;
  cwd: string;
  title: string;
  // The shell's program name ("bash"), once known.
  shell: string | null;
  id: number | null;
  exitCode: number | null;
  error: string | null;
}

interface Live {
  term: Terminal;
  fit: FitAddon;
  host: HTMLDivElement;
  channels: ShellChannel[];
  received: number;
  // The end of what xterm has drawn, acknowledged once the shell has an id.
  drawn: number;
  // Output held while the window cannot be seen; unacknowledged, so the
  // core stops sending after a chunk or two.
  held: { bytes: Uint8Array; boundary: number }[];
}

// Terminals draw only while the window can be seen and the machine is awake.
let presentation: WindowPresentation = { revision: -1, occluded: false, sleeping: false };
let following = false;

function shown() {
  return !presentation.occluded && !presentation.sleeping;
}

function takePresentation(next: WindowPresentation) {
  if (next.revision < presentation.revision) return;
  const was = shown();
  presentation = next;
  if (!was && shown()) for (const [key, entry] of live) flush(key, entry);
}

function follow() {
  if (following) return;
  following = true;
  void events.windowPresentation(takePresentation);
  application.presentation().then(takePresentation, () => {});
}

function draw(key: number, entry: Live, bytes: Uint8Array, boundary: number) {
  entry.term.write(bytes, () => {
    entry.drawn = Math.max(entry.drawn, boundary);
    const id = terminalStore.get().list.find((t) => t.key === key)?.id;
    if (id !== null && id !== undefined) void commands.ack(id, boundary).catch(() => {});
  });
}

function flush(key: number, entry: Live) {
  const held = entry.held;
  entry.held = [];
  for (const chunk of held) draw(key, entry, chunk.bytes, chunk.boundary);
}

export const terminalStore = createStore<{ list: TerminalEntry[]; active: number | null }>({ list: [], active: null });

const kConnectionLost = "The connection to the application was lost, and this shell with it.";

const live = new Map<number, Live>();
let nextKey = 1;
// Every terminal runs the user's login shell: its name is asked once.
let shellName: Promise<string | null> | null = null;
const encoder = new TextEncoder();
// What Ctrl+Z sends to a shell.
const kSuspendKey = 0x1a;

function css(name: string, fallback: string) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || fallback;
}

function themeNow() {
  return {
    background: css("--bg-inset", "#141416"),
    foreground: css("--text", "#e8e8ec"),
    cursor: css("--accent", "#5b8ff9"),
    selectionBackground: css("--accent-soft", "rgba(91,143,249,0.3)"),
  };
}

function update(key: number, change: Partial<TerminalEntry>) {
  terminalStore.set((s) => ({ list: s.list.map((t) => (t.key === key ? { ...t, ...change } : t)) }));
}

function folderName(path: string) {
  return path.split("/").filter(Boolean).pop() ?? path;
}

// The palette follows the page's light or dark mode.
new MutationObserver(() => {
  const theme = themeNow();
  for (const entry of live.values()) entry.term.options.theme = theme;
}).observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });

// A terminal font chosen in Settings reaches the open shells too (its faces
// are loaded before the page's style names it).
new MutationObserver(() => {
  const family = css("--app-font-terminal", "monospace");
  for (const entry of live.values()) {
    if (entry.term.options.fontFamily === family) continue;
    entry.term.options.fontFamily = family;
    if (entry.host.isConnected) entry.fit.fit();
  }
}).observe(document.documentElement, { attributes: true, attributeFilter: ["style"] });

// The path of an OSC 7 report, "file://host/path" with the path
// percent-encoded; null when it is not one.
export function reportedFolder(data: string): string | null {
  const match = /^file:\/\/[^/]*(\/.*)$/.exec(data);
  if (!match) return null;
  try {
    return decodeURIComponent(match[1]);
  } catch {
    return null;
  }
}

function joined(parts: Uint8Array[]): Uint8Array {
  if (parts.length === 1) return parts[0];
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

export const terminalActions = {
  // Opens a shell in `cwd`; the terminal draws into a host element that the
  // panel adopts.
  async open(cwd: string): Promise<number> {
    const key = nextKey++;
    await loadTerminalFont(appearanceStore.get().fontTerminal);
    const term = new Terminal({
      fontFamily: css("--app-font-terminal", "monospace"),
      fontSize: 12,
      cursorBlink: true,
      scrollback: 5000,
      theme: themeNow(),
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.registerLinkProvider(pathLinkProvider(term, cwd));
    // The shell integration reports its folder (OSC 7) and the end of each
    // command (OSC 133 D): what the command changed, the views read again.
    let folder = cwd;
    term.parser.registerOscHandler(7, (data) => {
      folder = reportedFolder(data) ?? folder;
      return false;
    });
    term.parser.registerOscHandler(133, (data) => {
      if (data === "D" || data.startsWith("D;")) checkoutTouched(folder);
      return false;
    });
    const host = document.createElement("div");
    host.className = "terminal-host";
    follow();
    const entry: Live = { term, fit, host, channels: [], received: 0, drawn: 0, held: [] };
    live.set(key, entry);
    terminalStore.set((s) => ({ list: [...s.list, { key, cwd, title: folderName(cwd), shell: null, id: null, exitCode: null, error: null }], active: key }));
    shellName ??= commands.shellName().catch(() => null);
    void shellName.then((shell) => shell && update(key, { shell }));

    const onData = channel((value) => {
      if (!(value instanceof ArrayBuffer)) return;
      const bytes = new Uint8Array(value);
      entry.received += bytes.length;
      const boundary = entry.received;
      if (shown()) draw(key, entry, bytes, boundary);
      else entry.held.push({ bytes, boundary });
    });
    const onExit = channel((value) => {
      const code = typeof value === "number" ? value : Number(value);
      update(key, { exitCode: Number.isFinite(code) ? code : -1 });
      term.write(`\r\n\x1b[2m[The shell ended with code ${code}.]\x1b[0m\r\n`);
    });
    // The connection these channels were made on was lost: the core ends
    // the shell with it, so it is closed here and said so.
    onData.onclose = () => {
      const row = terminalStore.get().list.find((t) => t.key === key);
      if (!row || row.exitCode !== null) return;
      update(key, { exitCode: -1 });
      term.write(`\r\n\x1b[2m[${kConnectionLost}]\x1b[0m\r\n`);
      if (row.id !== null) void commands.close(row.id).catch(() => {});
    };
    entry.channels = [onData, onExit];
    // Keys go out one write at a time, in the order typed: each write is a
    // call of its own, and calls made together may be answered (and
    // written to the shell) in any order. Keys typed while the shell is
    // starting or a write is on its way wait here and go out together.
    let shellId: number | null = null;
    let waiting: Uint8Array[] = [];
    let writing = false;
    const flush = () => {
      if (writing || shellId === null || waiting.length === 0) return;
      const bytes = joined(waiting);
      waiting = [];
      writing = true;
      void commands
        .write(shellId, bytes)
        .catch(() => {})
        .finally(() => {
          writing = false;
          flush();
        });
    };
    const send = (bytes: Uint8Array) => {
      waiting.push(bytes);
      flush();
    };
    term.onData((text) => send(encoder.encode(text)));
    // The window's menu takes Ctrl+Z and Ctrl+Shift+Z as Undo and Redo
    // before the page sees the key: in a shell they are its suspend key.
    host.addEventListener(
      kHistoryEvent,
      (event) => {
        event.preventDefault();
        send(Uint8Array.of(kSuspendKey));
      },
      { capture: true },
    );
    term.onBinary((text) => send(Uint8Array.from(text, (ch) => ch.charCodeAt(0) & 0xff)));
    const resize = (id: number, cols: number, rows: number) =>
      void commands.resize(id, cols, rows).catch((error) => update(key, { error: errorSentence(error) }));
    // The panel fits the terminal while the shell starts: the size it
    // reached by then follows the shell once it has an id.
    term.onResize(({ cols, rows }) => shellId !== null && resize(shellId, cols, rows));
    try {
      const cols = term.cols;
      const rows = term.rows;
      const id = await commands.open(cwd, cols, rows, onData, onExit);
      update(key, { id });
      shellId = id;
      // Output can arrive before the answer that names the shell: what was
      // drawn meanwhile went unacknowledged, and the core waits for it.
      if (entry.drawn > 0) void commands.ack(id, entry.drawn).catch(() => {});
      if (term.cols !== cols || term.rows !== rows) resize(id, term.cols, term.rows);
      flush();
    } catch (error) {
      waiting = [];
      update(key, { error: errorSentence(error) });
    }
    return key;
  },

  attach(key: number, parent: HTMLElement) {
    const entry = live.get(key);
    if (!entry) return;
    // One terminal is seen at a time: the others keep their hosts (and
    // their scroll-back) in the panel, hidden.
    for (const [other, rest] of live) if (other !== key) rest.host.hidden = true;
    entry.host.hidden = false;
    if (entry.host.parentElement !== parent) parent.appendChild(entry.host);
    if (!entry.term.element) entry.term.open(entry.host);
    terminalActions.fit(key);
  },

  fit(key: number) {
    const entry = live.get(key);
    if (!entry?.host.isConnected) return;
    try {
      entry.fit.fit();
    } catch {
      // Not laid out yet.
    }
  },

  focus(key: number) {
    live.get(key)?.term.focus();
  },

  select(key: number) {
    terminalStore.set({ active: key });
  },

  // What still runs in each of these terminals (a program other than the
  // idle shell), for a warning before they close.
  async running(keys: number[]): Promise<{ key: number; title: string; program: string }[]> {
    const rows = terminalStore.get().list.filter((t) => keys.includes(t.key) && t.id !== null && t.exitCode === null);
    const answers = await Promise.all(rows.map((t) => commands.busy(t.id as number).catch(() => null)));
    return rows.flatMap((t, i) => (answers[i] ? [{ key: t.key, title: t.title, program: answers[i] as string }] : []));
  },

  async close(key: number) {
    const entry = live.get(key);
    const row = terminalStore.get().list.find((t) => t.key === key);
    live.delete(key);
    terminalStore.set((s) => {
      const list = s.list.filter((t) => t.key !== key);
      return { list, active: s.active === key ? (list[list.length - 1]?.key ?? null) : s.active };
    });
    if (row?.id !== null && row?.id !== undefined) await commands.close(row.id).catch(() => {});
    for (const c of entry?.channels ?? []) c.close();
    entry?.term.dispose();
    entry?.host.remove();
  },

  // Ends every shell at once; the panes go with them.
  async closeAll() {
    const keys = [...live.keys()];
    await commands.closeAll().catch(() => 0);
    for (const key of keys) await terminalActions.close(key);
  },

  // What a terminal's text shows, for tests and copying.
  text(key: number): string {
    const entry = live.get(key);
    if (!entry) return "";
    const buffer = entry.term.buffer.active;
    const lines: string[] = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i)?.translateToString(true) ?? "");
    return lines.join("\n");
  },
};

// The one wrapper around the shell's bridge (window.__QV__): command calls
// that reject with the command's own sentence, and event subscriptions.
// Only the typed modules beside this one call it.
import { bridge, type ConnectionState, type ShellChannel, type Unlisten } from "./shim";

export type { ConnectionState, ShellChannel, Unlisten };

// A command's failure: `message` is the sentence the core answered, shown to
// the user as it stands.
export class CommandError extends Error {
  readonly command: string;
  constructor(command: string, sentence: string) {
    super(sentence);
    this.name = "CommandError";
    this.command = command;
  }
}

export const kBridgeMissing = "The command bridge is not available.";

// The shell rejects with the answer's text; an answer that is a JSON string
// is unquoted so the user reads the sentence itself.
function sentenceOf(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason !== "string") return String(reason);
  const text = reason.trim();
  if (text.startsWith('"')) {
    try {
      const parsed: unknown = JSON.parse(text);
      if (typeof parsed === "string") return parsed;
    } catch {
      // Not JSON: the text is the sentence.
    }
  }
  return text;
}

export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = bridge();
  if (!shell) throw new CommandError(command, kBridgeMissing);
  try {
    return (await shell.invoke(command, args)) as T;
  } catch (reason) {
    throw new CommandError(command, sentenceOf(reason));
  }
}

// A raw body with request headers (terminal input).
export async function invokeRaw<T>(command: string, body: Uint8Array, headers: Record<string, string>): Promise<T> {
  const shell = bridge();
  if (!shell) throw new CommandError(command, kBridgeMissing);
  try {
    return (await shell.invoke(command, body, headers)) as T;
  } catch (reason) {
    throw new CommandError(command, sentenceOf(reason));
  }
}

// A channel for a command's stream of messages; close it when done.
export function channel(onmessage: (value: unknown) => void): ShellChannel {
  const shell = bridge();
  if (!shell) throw new CommandError("channel", kBridgeMissing);
  return new shell.Channel(onmessage);
}

export async function subscribe<P>(event: string, callback: (payload: P) => void): Promise<Unlisten> {
  const shell = bridge();
  if (!shell) return () => {};
  return shell.listen(event, (received) => {
    callback((received as { payload: P }).payload);
  });
}

// The state of the connection to the core, now and on every change.
export function watchConnection(callback: (state: ConnectionState) => void): Unlisten {
  const shell = bridge();
  if (!shell) {
    callback("open");
    return () => {};
  }
  return shell.onConnection(callback);
}

// Runs `callback` each time the connection is back after it was lost: the
// events sent meanwhile never arrived.
export function onReconnected(callback: () => void): Unlisten {
  let lost = false;
  return watchConnection((state) => {
    if (state === "reconnecting") lost = true;
    if (state !== "open" || !lost) return;
    lost = false;
    callback();
  });
}

// "webkit" in the application window, "bridge" in a browser tab.
export function backend(): "webkit" | "bridge" | "none" {
  return bridge()?.backend ?? "none";
}

// Where the page loads a local file that the core's asset scope allows.
export function assetUrl(path: string): string | null {
  return bridge()?.assetUrl(path) ?? null;
}

// The core's answers on which files the page may load, asked once a path:
// a picture drawn again (a redraw, a row scrolled back into view, the same
// copy linked twice) asks nothing more. A failed question is asked again.
const kAllowedKept = 512;
const allowed = new Map<string, Promise<boolean>>();

function assetAllowed(path: string): Promise<boolean> {
  const known = allowed.get(path);
  if (known) return known;
  const asked = invoke<boolean>("asset_allowed", { path }).then((answer) => answer === true);
  asked.catch(() => {
    if (allowed.get(path) === asked) allowed.delete(path);
  });
  if (allowed.size >= kAllowedKept) allowed.delete(allowed.keys().next().value as string);
  allowed.set(path, asked);
  return asked;
}

// The address of a local file, once the core said its asset scope lets the
// page load it; null when it does not (the page then shows no picture).
export async function allowedAssetUrl(path: string): Promise<string | null> {
  const url = assetUrl(path);
  if (!url) return null;
  return (await assetAllowed(path)) ? url : null;
}

export function errorSentence(error: unknown): string {
  return error instanceof CommandError ? error.message : sentenceOf(error);
}

// The command bridge that the window shell injects before any script of the
// page runs. The interface reaches the core only through it, by way of
// client/transport.ts.

export type Unlisten = () => void;

// "connecting" until the first connection, "reconnecting" while a lost one
// is opened again; the window's own backend is always "open".
export type ConnectionState = "connecting" | "open" | "reconnecting";

export interface CommandBridge {
  // Resolves with the command's JSON answer; rejects with its error sentence.
  invoke(
    name: string,
    args?: Record<string, unknown> | Uint8Array,
    headers?: Record<string, string>,
  ): Promise<unknown>;
  listen(event: string, callback: (event: unknown) => void): Promise<Unlisten>;
  // Calls back with the state now and on every change.
  onConnection(callback: (state: ConnectionState) => void): Unlisten;
  readonly backend: "webkit" | "bridge";
  // Hands a change of the page's local storage ("quorvel." keys) to the
  // bridge, which keeps it for the page of its next start (a new origin);
  // nothing under the window, whose storage lasts.
  keep?(key: string, value: string | null): void;
  // The address at which the page loads a local file the core allows it.
  assetUrl(path: string): string;
  // A channel the core writes to; passed as a command argument.
  readonly Channel: new (onmessage?: (value: unknown) => void) => ShellChannel;
}

export interface ShellChannel {
  readonly id: number;
  onmessage: (value: unknown) => void;
  // The core can no longer write to it: the connection it was made on was lost.
  onclose: () => void;
  close(): void;
}

declare global {
  interface Window {
    __QV__?: CommandBridge;
  }
}

export function bridge(): CommandBridge | undefined {
  return window.__QV__;
}

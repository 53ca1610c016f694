// The state of the page's connection to the core, for the frame to show
// while a lost one is opened again.
import { watchConnection, type ConnectionState } from "../client/transport";
import { createStore } from "./store";

export const connectionStore = createStore<{ state: ConnectionState }>({ state: "open" });

watchConnection((state) => connectionStore.set({ state }));

export const kReconnecting = "Reconnecting…";
export const kConnecting = "Connecting…";

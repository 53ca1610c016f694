// The application's own updates: the check of a release channel, the
// installation of the downloaded release, and their events.
import { invoke, subscribe, type Unlisten } from "./transport";

export type UpdateChannel = "stable" | "beta";

// The payload of "update_status": a download under way (percent null until
// the size is known) or a verified release waiting to be installed.
export type UpdateStatus =
  | { state: "downloading"; version: string; percent: number | null }
  | { state: "ready"; version: string; notes: string | null };

export const updater = {
  // True: the feed was asked (an update found is downloaded and reported
  // through "update_status"); false: this build has no update feed.
  check: (channel: UpdateChannel) => invoke<boolean>("check_update", { channel }),
  // Installs the downloaded release; the application then restarts into it.
  install: () => invoke<null>("install_update"),
  // The running release's version, from the shell's application information.
  version: () => invoke<string>("plugin:app|version"),
};

export const updaterEvents = {
  status: (callback: (status: UpdateStatus) => void): Promise<Unlisten> =>
    subscribe<UpdateStatus>("update_status", callback),
  // The menu's "Check for Updates…".
  checkRequested: (callback: () => void): Promise<Unlisten> =>
    subscribe<null>("check_update_requested", () => callback()),
};

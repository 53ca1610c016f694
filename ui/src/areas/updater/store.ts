// The update state the interface shows: checks on a schedule and on demand,
// the download's progress, and the release waiting to be installed.
import { updater, updaterEvents, type UpdateChannel, type UpdateStatus } from "../../client/updater";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";
import { readLocal, writeLocal } from "../../app/storage";
import { say } from "../../app/status";

const kChannelKey = "updateChannel";
const kFirstCheckDelayMs = 45_000;
const kPeriodMs = 21_600_000;
const kFocusGapMs = 3_600_000;

export const kUpToDate = "Quorvel is up to date.";
export const kNoFeed = "This build does not look for updates.";

export interface UpdaterState {
  channel: UpdateChannel;
  status: UpdateStatus | null;
  checking: boolean;
  installing: boolean;
  // What the last check the user asked for found, or why it failed.
  outcome: { text: string; tone: "info" | "error" } | null;
  installError: string | null;
}

function storedChannel(): UpdateChannel {
  return readLocal(kChannelKey) === "beta" ? "beta" : "stable";
}

export const updaterStore = createStore<UpdaterState>({
  channel: storedChannel(),
  status: null,
  checking: false,
  installing: false,
  outcome: null,
  installError: null,
});

let lastStarted = 0;
let channelChanged = false;
let started = false;

function ready(): boolean {
  return updaterStore.get().status?.state === "ready";
}

// A check's outcome, in the Updates settings and on the status line.
function tell(text: string, tone: "info" | "error") {
  updaterStore.set({ outcome: { text, tone } });
  say(text, tone);
}

async function check(asked: boolean) {
  const state = updaterStore.get();
  if (state.checking || ready()) {
    if (asked && ready()) updaterStore.set({ outcome: null });
    return;
  }
  lastStarted = Date.now();
  channelChanged = false;
  let statusSeen = false;
  const off = updaterStore.subscribe(() => {
    if (updaterStore.get().status) statusSeen = true;
  });
  updaterStore.set({ checking: true, outcome: asked ? null : state.outcome });
  try {
    const feedAsked = await updater.check(state.channel);
    if (asked && (!feedAsked || !statusSeen)) tell(feedAsked ? kUpToDate : kNoFeed, "info");
  } catch (error) {
    const downloading = updaterStore.get().status?.state === "downloading";
    updaterStore.set({ status: null });
    if (asked || downloading) tell(errorSentence(error), "error");
  } finally {
    off();
    updaterStore.set({ checking: false });
  }
  if (channelChanged && !ready()) void check(false);
}

export const updaterActions = {
  // Starts the schedule once: 45 s after start, then every six hours, and
  // on focus when the last check began an hour ago or more.
  start() {
    if (started) return;
    started = true;
    void updaterEvents.status((status) => updaterStore.set({ status }));
    void updaterEvents.checkRequested(() => void check(true));
    window.setTimeout(() => {
      if (lastStarted === 0) void check(false);
    }, kFirstCheckDelayMs);
    window.setInterval(() => void check(false), kPeriodMs);
    window.addEventListener("focus", () => {
      if (Date.now() - lastStarted >= kFocusGapMs) void check(false);
    });
  },
  checkNow: () => check(true),
  setChannel(channel: UpdateChannel) {
    if (channel === updaterStore.get().channel) return;
    writeLocal(kChannelKey, channel);
    updaterStore.set({ channel });
    if (updaterStore.get().checking) channelChanged = true;
    else if (!ready()) void check(false);
  },
  async install() {
    updaterStore.set({ installing: true, installError: null });
    try {
      await updater.install();
    } catch (error) {
      const sentence = errorSentence(error);
      // These failures drop the downloaded release: a new check fetches it again.
      const dropped = ["no update has been downloaded", "the downloaded update changed on disk", "could not read the downloaded update"].some((start) => sentence.startsWith(start));
      updaterStore.set({ installing: false, installError: sentence, ...(dropped ? { status: null } : {}) });
    }
  },
};

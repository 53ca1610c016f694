// Dictation's state in the interface: one recording at a time (its meter,
// polled every 50 ms, and its start time), the transcript handed to whoever
// started it, the last failed recording for a retry, and for Settings the
// status (catalogue, installed models, microphones) with the downloads in
// progress.
import { createStore } from "../../app/store";
import { say } from "../../app/status";
import { errorSentence } from "../../client/transport";
import { dictation, type DownloadProgress, type TranscriptionOutcome, type TranscriptionStatus } from "../../client/dictation";

export type Phase = "idle" | "starting" | "recording" | "transcribing";

interface DictationState {
  phase: Phase;
  level: number;
  startedAt: number | null;
  // What the last dictation left to tell the user, and its recording to
  // retry; shown only in the composer it was started from (`owner`).
  notice: string | null;
  retryPath: string | null;
  owner: string | null;
  status: TranscriptionStatus | null;
  statusError: string | null;
  downloads: Record<string, DownloadProgress>;
  modelError: string | null;
}

export const dictationStore = createStore<DictationState>({
  phase: "idle",
  level: 0,
  startedAt: null,
  notice: null,
  retryPath: null,
  owner: null,
  status: null,
  statusError: null,
  downloads: {},
  modelError: null,
});

let meter: ReturnType<typeof setInterval> | null = null;
let deliver: ((text: string) => void) | null = null;
let listening = false;

function stopMeter() {
  if (meter !== null) clearInterval(meter);
  meter = null;
}

function outcomeNotice(outcome: TranscriptionOutcome): { notice: string | null; retryPath: string | null } {
  switch (outcome.kind) {
    case "text":
      return { notice: null, retryPath: null };
    case "empty":
      return { notice: "Nothing was heard to transcribe.", retryPath: null };
    case "noAudio":
      return { notice: "The microphone recorded only silence.", retryPath: null };
    case "failed":
      return { notice: `Transcription failed: ${outcome.value.message}`, retryPath: outcome.value.audioPath };
    case "needsModel":
      return { notice: "Download a speech model in Settings → Dictation; the recording was kept.", retryPath: outcome.value.audioPath };
  }
}

function finish(outcome: TranscriptionOutcome) {
  if (outcome.kind === "text") deliver?.(outcome.value);
  dictationStore.set({ phase: "idle", level: 0, startedAt: null, ...outcomeNotice(outcome) });
}

function listenForDownloads() {
  if (listening) return;
  listening = true;
  void dictation.onDownloadProgress((progress) => {
    dictationStore.set((s) => ({ downloads: { ...s.downloads, [progress.modelId]: progress } }));
    const done = progress.received === progress.total && progress.error === null && !progress.cancelled;
    if (done || progress.cancelled || progress.error !== null) void dictationActions.loadStatus();
  });
}

export const dictationActions = {
  // `onText` receives the transcript when the recording ends in one;
  // `owner` names the composer it was started from.
  async start(onText: (text: string) => void, owner: string | null = null) {
    if (dictationStore.get().phase !== "idle") return;
    deliver = onText;
    dictationStore.set({ phase: "starting", notice: null, owner });
    try {
      const started = await dictation.start();
      if (started !== null) {
        dictationStore.set({
          phase: "idle",
          notice: started.kind === "needsModel" ? "Choose and download a speech model in Settings → Dictation first." : "The microphone is not allowed for this application.",
        });
        return;
      }
      dictationStore.set({ phase: "recording", startedAt: Date.now(), level: 0 });
      stopMeter();
      meter = setInterval(() => {
        void dictation.level().then(
          (level) => dictationStore.get().phase === "recording" && dictationStore.set({ level: level ?? 0 }),
          () => undefined,
        );
      }, 50);
    } catch (error) {
      dictationStore.set({ phase: "idle", notice: errorSentence(error) });
    }
  },
  async stop() {
    if (dictationStore.get().phase !== "recording") return;
    stopMeter();
    dictationStore.set({ phase: "transcribing", level: 0 });
    try {
      finish(await dictation.stop());
    } catch (error) {
      dictationStore.set({ phase: "idle", startedAt: null, notice: errorSentence(error) });
    }
  },
  async toggle(onText: (text: string) => void, owner: string | null = null) {
    const phase = dictationStore.get().phase;
    if (phase === "idle") await dictationActions.start(onText, owner);
    else if (phase === "recording") await dictationActions.stop();
  },
  async cancel() {
    stopMeter();
    dictationStore.set({ phase: "idle", level: 0, startedAt: null });
    try {
      await dictation.cancel();
    } catch (error) {
      dictationStore.set({ notice: errorSentence(error) });
    }
  },
  async retry(onText: (text: string) => void) {
    const path = dictationStore.get().retryPath;
    if (!path) return;
    deliver = onText;
    dictationStore.set({ phase: "transcribing", notice: null });
    try {
      finish(await dictation.retry(path));
    } catch (error) {
      dictationStore.set({ phase: "idle", notice: errorSentence(error), retryPath: null });
    }
  },
  dismiss() {
    dictationStore.set({ notice: null, retryPath: null });
  },
  warm() {
    void dictation.warm().catch(() => undefined);
  },
  async loadStatus() {
    listenForDownloads();
    try {
      dictationStore.set({ status: await dictation.status(), statusError: null });
    } catch (error) {
      dictationStore.set({ statusError: errorSentence(error) });
    }
  },
  async download(modelId: string) {
    listenForDownloads();
    dictationStore.set((s) => ({
      modelError: null,
      downloads: { ...s.downloads, [modelId]: { modelId, received: 0, total: s.status?.models.find((m) => m.id === modelId)?.sizeBytes ?? 0, error: null, cancelled: false } },
    }));
    try {
      await dictation.download(modelId);
    } catch (error) {
      // Shown on the model's row, whether or not a progress event said it too.
      const sentence = errorSentence(error);
      dictationStore.set((s) => ({ downloads: { ...s.downloads, [modelId]: { ...s.downloads[modelId], error: sentence } } }));
    }
    await dictationActions.loadStatus();
  },
  async cancelDownload(modelId: string) {
    await dictation.cancelDownload(modelId);
  },
  async select(modelId: string) {
    dictationStore.set({ modelError: null });
    try {
      await dictation.selectModel(modelId);
      say("Dictation uses this model now.", "success");
    } catch (error) {
      dictationStore.set({ modelError: errorSentence(error) });
    }
    await dictationActions.loadStatus();
  },
  async remove(modelId: string) {
    dictationStore.set({ modelError: null });
    try {
      await dictation.deleteModel(modelId);
      say("The model was moved to the Trash.", "success");
    } catch (error) {
      dictationStore.set({ modelError: errorSentence(error) });
    }
    await dictationActions.loadStatus();
  },
};

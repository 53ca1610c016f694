// The dictation commands and their event, each name once: recording
// (start, level, stop, cancel, retry, warm), the status with the model
// catalogue and the microphones, the model downloads, and the settings'
// model choice and removal.
import { invoke, subscribe, type Unlisten } from "./transport";

export interface TranscriptionModel {
  id: string;
  name: string;
  description: string;
  repo: string;
  revision: string;
  filename: string;
  sizeBytes: number;
  sha256: string;
  languages: string;
  speed: number;
  accuracy: number;
  // The speech engine of this build runs it.
  available: boolean;
  // Why it is not offered here ("no engine on this system runs Parakeet models"); null when available.
  unavailableReason: string | null;
}

export interface InputDevice {
  name: string;
  isDefault: boolean;
}

export interface TranscriptionStatus {
  models: TranscriptionModel[];
  installed: string[];
  selectedModel: string | null;
  recommended: string;
  devices: InputDevice[];
  devicesError: string | null;
  selectedDevice: string | null;
  muteWhileRecording: boolean;
  ready: boolean;
}

export type StartResult = null | { kind: "needsModel" } | { kind: "needsPermission" };

export type TranscriptionOutcome =
  | { kind: "text"; value: string }
  | { kind: "empty" }
  | { kind: "noAudio" }
  | { kind: "failed"; value: { message: string; audioPath: string | null } }
  | { kind: "needsModel"; value: { audioPath: string | null } };

export interface DownloadProgress {
  modelId: string;
  received: number;
  total: number;
  error: string | null;
  cancelled: boolean;
}

export const dictation = {
  start: () => invoke<StartResult>("start_transcription"),
  level: () => invoke<number | null>("transcription_level"),
  stop: () => invoke<TranscriptionOutcome>("stop_transcription"),
  cancel: () => invoke<null>("cancel_transcription"),
  retry: (path: string) => invoke<TranscriptionOutcome>("retry_transcription", { path }),
  warm: () => invoke<null>("warm_transcription"),
  status: () => invoke<TranscriptionStatus>("transcription_status"),
  download: (modelId: string) => invoke<null>("download_transcription_model", { modelId }),
  cancelDownload: (modelId: string) => invoke<null>("cancel_transcription_download", { modelId }),
  selectModel: (modelId: string | null) => invoke<null>("select_transcription_model", modelId ? { modelId } : {}),
  deleteModel: (modelId: string) => invoke<null>("delete_transcription_model", { modelId }),
  onDownloadProgress: (callback: (progress: DownloadProgress) => void): Promise<Unlisten> =>
    subscribe<DownloadProgress>("transcription_download_progress", callback),
};

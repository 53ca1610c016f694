// Settings → Dictation: the speech models with their size and state
// (download with progress and cancel, use, remove), those this system cannot
// run listed last, the microphone, and muting other sound while recording.
import { useEffect, type ReactElement, type ReactNode } from "react";
import { Download, Trash2, X } from "lucide-react";
import { Button, IconButton } from "../../components/Button";
import { ErrorText, Spinner } from "../../components/Notice";
import { SettingRow, ToggleRow } from "../../components/Toggle";
import { useStore } from "../../app/store";
import type { TranscriptionModel } from "../../client/dictation";
import { settingsActions, settingsStore } from "../settings/store";
import { dictationActions, dictationStore } from "./store";
import "./dictation.css";

function size(bytes: number) {
  return bytes >= 1e9 ? `${(bytes / 1e9).toFixed(2)} GB` : `${Math.round(bytes / 1e6)} MB`;
}

// A model the speech engine here cannot run: listed, never offered, and
// removable when an earlier file of it is still on disk.
function UnavailableModelRow({ model, installed }: { model: TranscriptionModel; installed: boolean }) {
  return (
    <li className="dictation-model unavailable" aria-label={model.name}>
      <div>
        <div className="dictation-model-name">{model.name}</div>
        <div className="dictation-model-facts">
          Not available: {model.unavailableReason ?? "this system cannot run it"}. {model.languages}
          {installed ? " · downloaded" : ""}
        </div>
      </div>
      <div className="dictation-model-actions">
        {installed && <IconButton label={`Remove ${model.name}`} icon={<Trash2 size={13} />} onClick={() => void dictationActions.remove(model.id)} />}
      </div>
    </li>
  );
}

function ModelRow({ model }: { model: TranscriptionModel }) {
  const status = useStore(dictationStore, (s) => s.status);
  const progress = useStore(dictationStore, (s) => s.downloads[model.id]);
  const installed = status?.installed.includes(model.id) ?? false;
  const selected = status?.selectedModel === model.id;
  const downloading = progress !== undefined && progress.error === null && !progress.cancelled && progress.received < progress.total;
  if (!model.available) return <UnavailableModelRow model={model} installed={installed} />;
  return (
    <li className="dictation-model" aria-label={model.name}>
      <div>
        <div className="dictation-model-name">
          {model.name}
          {selected && <span className="dictation-tag">In use</span>}
          {!selected && status?.recommended === model.id && <span className="dictation-tag">Recommended</span>}
        </div>
        <div className="dictation-model-facts">
          {model.description} {model.languages} · {size(model.sizeBytes)} · speed {model.speed} · accuracy {model.accuracy}
          {installed ? " · downloaded" : ""}
        </div>
      </div>
      <div className="dictation-model-actions">
        {installed && !selected && (
          <Button size="sm" onClick={() => void dictationActions.select(model.id)}>
            Use
          </Button>
        )}
        {installed && <IconButton label={`Remove ${model.name}`} icon={<Trash2 size={13} />} onClick={() => void dictationActions.remove(model.id)} />}
        {!installed && !downloading && (
          <Button size="sm" icon={<Download size={12} />} onClick={() => void dictationActions.download(model.id)}>
            Download
          </Button>
        )}
      </div>
      {downloading && (
        <div className="dictation-progress">
          <progress max={progress.total} value={progress.received} aria-label={`Downloading ${model.name}`} />
          <span className="mono">
            {size(progress.received)} of {size(progress.total)}
          </span>
          <IconButton label={`Cancel the download of ${model.name}`} icon={<X size={12} />} onClick={() => void dictationActions.cancelDownload(model.id)} />
        </div>
      )}
      {progress?.error && (
        <div className="dictation-model-error" role="alert">
          {model.name} was not downloaded: {progress.error}. Download tries again.
        </div>
      )}
    </li>
  );
}

// Said where the microphone is chosen, before a recording fails for want of one.
const kNoMicrophone = "No microphone was found on this computer; connect one to dictate.";

// `Panel` is the settings page's own section frame.
export function DictationSettings({ Panel }: { Panel: (props: { title: string; description?: string; children: ReactNode }) => ReactElement }) {
  const status = useStore(dictationStore, (s) => s.status);
  const statusError = useStore(dictationStore, (s) => s.statusError);
  const modelError = useStore(dictationStore, (s) => s.modelError);
  const settingsError = useStore(settingsStore, (s) => s.errors.dictation);
  useEffect(() => void dictationActions.loadStatus(), []);
  if (!status) return <Panel title="Dictation">{statusError ? <ErrorText>{statusError}</ErrorText> : <Spinner label="Reading the dictation setup…" />}</Panel>;
  const device = status.selectedDevice ?? "";
  const present = status.devices.some((d) => d.name === device);
  return (
    <>
      <Panel title="Speech models" description="Dictation runs a speech model on this computer; nothing you say leaves it.">
        <ul className="dictation-models">
          {[...status.models.filter((m) => m.available), ...status.models.filter((m) => !m.available)].map((model) => (
            <ModelRow key={model.id} model={model} />
          ))}
        </ul>
        <ErrorText>{modelError}</ErrorText>
      </Panel>
      <Panel title="Dictation">
        <SettingRow
          label="Microphone"
          description={status.devicesError ?? (status.devices.length === 0 ? kNoMicrophone : "The input device dictation records from.")}
        >
          <select
            className="input"
            aria-label="Microphone"
            value={device}
            onChange={async (event) => {
              await settingsActions.setDictationDevice(event.target.value);
              await dictationActions.loadStatus();
            }}
          >
            <option value="">System default</option>
            {device && !present && <option value={device}>{device} (not connected)</option>}
            {status.devices.map((d) => (
              <option key={d.name} value={d.name}>
                {d.name}
                {d.isDefault ? " (default)" : ""}
              </option>
            ))}
          </select>
        </SettingRow>
        <ToggleRow
          label="Mute other sound while recording"
          checked={status.muteWhileRecording}
          onChange={async (v) => {
            await settingsActions.setDictationMute(v);
            await dictationActions.loadStatus();
          }}
        />
        <ErrorText>{settingsError}</ErrorText>
      </Panel>
    </>
  );
}

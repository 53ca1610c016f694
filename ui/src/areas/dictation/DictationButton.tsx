// The composer's microphone: Ctrl+Shift+M (or the button) starts a
// recording and stops it again; while it records, a level meter and the
// elapsed time show, and Escape cancels. The transcript goes into the
// prompt for the user to edit before sending.
import { useEffect, useState } from "react";
import { Mic, RotateCcw, Square, X } from "lucide-react";
import { Button, IconButton } from "../../components/Button";
import { useActions } from "../../app/actions";
import { useStore } from "../../app/store";
import { dictationActions, dictationStore } from "./store";
import "./dictation.css";

export const kDictationShortcut = "Ctrl+Shift+M";

function elapsed(since: number | null, now: number) {
  const seconds = since === null ? 0 : Math.max(0, Math.floor((now - since) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

// `owner`: the composer's session (or draft), where what the dictation
// leaves to say is shown.
export function DictationButton({ onText, owner }: { onText: (text: string) => void; owner: string | null }) {
  const phase = useStore(dictationStore, (s) => s.phase);
  const recording = phase === "recording";
  const busy = phase === "starting" || phase === "transcribing";
  useActions(
    () => [
      { id: "dictation.toggle", title: "Dictate a prompt (start or stop)", group: "Sessions", shortcut: kDictationShortcut, inFields: true, run: () => void dictationActions.toggle(onText, owner) },
    ],
    [onText, owner],
  );
  return (
    <IconButton
      label={recording ? "Stop dictating" : busy ? "Transcribing…" : "Dictate"}
      shortcut={kDictationShortcut}
      className={recording ? "dictation-button recording" : "dictation-button"}
      aria-pressed={recording}
      disabled={busy}
      icon={recording ? <Square size={12} /> : <Mic size={14} />}
      onClick={() => void dictationActions.toggle(onText, owner)}
      // The model loads while the pointer or focus is on its way to the button.
      onMouseEnter={() => dictationActions.warm()}
      onFocus={() => dictationActions.warm()}
    />
  );
}

// The strip above the prompt while recording or after a dictation that
// has something to say.
export function DictationStrip({ onText, owner }: { onText: (text: string) => void; owner: string | null }) {
  const phase = useStore(dictationStore, (s) => s.phase);
  const level = useStore(dictationStore, (s) => s.level);
  const startedAt = useStore(dictationStore, (s) => s.startedAt);
  const notice = useStore(dictationStore, (s) => s.notice);
  const retryPath = useStore(dictationStore, (s) => s.retryPath);
  const noticeOwner = useStore(dictationStore, (s) => s.owner);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (phase !== "recording") return;
    const tick = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(tick);
  }, [phase]);
  useEffect(() => {
    if (phase !== "recording") return;
    const cancel = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      void dictationActions.cancel();
    };
    window.addEventListener("keydown", cancel, true);
    return () => window.removeEventListener("keydown", cancel, true);
  }, [phase]);

  if (phase === "recording" || phase === "transcribing") {
    // A peak of 0.3 already fills most of the meter: speech rarely goes higher.
    const width = Math.min(100, Math.round(Math.sqrt(Math.min(1, level / 0.5)) * 100));
    return (
      <div className="dictation-strip" role="status" aria-live="polite">
        <span className={phase === "recording" ? "dictation-dot" : "dictation-dot idle"} />
        <span className="dictation-label">{phase === "recording" ? "Listening" : "Transcribing…"}</span>
        <span className="dictation-meter" aria-label="Input level">
          <span className="dictation-meter-fill" style={{ width: `${phase === "recording" ? width : 0}%` }} />
        </span>
        <span className="dictation-time mono">{elapsed(startedAt, now)}</span>
        {phase === "recording" && (
          <>
            <Button size="sm" onClick={() => void dictationActions.stop()} title={`Stop and transcribe (${kDictationShortcut})`}>
              Done
            </Button>
            <IconButton label="Cancel the dictation (Esc)" icon={<X size={12} />} onClick={() => void dictationActions.cancel()} />
          </>
        )}
      </div>
    );
  }
  if (!notice || noticeOwner !== owner) return null;
  return (
    <div className="dictation-strip notice" role="status">
      <span className="dictation-label">{notice}</span>
      <span className="composer-spacer" />
      {retryPath && (
        <Button size="sm" icon={<RotateCcw size={12} />} onClick={() => void dictationActions.retry(onText)}>
          Retry
        </Button>
      )}
      <IconButton label="Dismiss" icon={<X size={12} />} onClick={() => dictationActions.dismiss()} />
    </div>
  );
}

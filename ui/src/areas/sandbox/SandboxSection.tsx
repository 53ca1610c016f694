import { useEffect, useRef, useState } from "react";
import { Button } from "../../components/Button";
import { TextInput } from "../../components/Field";
import { ErrorText, Spinner } from "../../components/Notice";
import { SettingRow, ToggleRow } from "../../components/Toggle";
import { useStore } from "../../app/store";
import { sandboxActions, sandboxStore, type SandboxSettings } from "./store";

const kFields: { key: keyof SandboxSettings; label: string; description: string; unit: string }[] = [
  { key: "previewPort", label: "Preview port", description: "The local port a sandbox's preview is served on.", unit: "" },
  { key: "idleStopMinutes", label: "Stop an idle sandbox after", description: "0 keeps it running.", unit: "minutes" },
  { key: "stoppedRetentionDays", label: "Keep a stopped sandbox for", description: "Then it goes to the Trash.", unit: "days" },
  { key: "finishedRetentionDays", label: "Keep a finished sandbox for", description: "Then it goes to the Trash.", unit: "days" },
];

// The sandboxes' settings as one form; the core checks the bounds and its
// sentence shows under the form.
export function SandboxSection() {
  const settings = useStore(sandboxStore, (s) => s.settings);
  const error = useStore(sandboxStore, (s) => s.error);
  const saveError = useStore(sandboxStore, (s) => s.saveError);
  const saving = useStore(sandboxStore, (s) => s.saving);
  const startInSandbox = useStore(sandboxStore, (s) => s.startInSandbox);
  const defaultError = useStore(sandboxStore, (s) => s.defaultError);
  const [draft, setDraft] = useState<Record<keyof SandboxSettings, string> | null>(null);
  // The fields typed in since the form last took the settings in: a reading
  // that lands meanwhile leaves them as typed.
  const edited = useRef(new Set<keyof SandboxSettings>());
  useEffect(() => {
    void sandboxActions.load();
    void sandboxActions.loadDefault();
  }, []);
  useEffect(() => {
    if (!settings) return;
    setDraft((now) => {
      const next = {} as Record<keyof SandboxSettings, string>;
      for (const { key } of kFields) next[key] = now && edited.current.has(key) ? now[key] : String(settings[key]);
      return next;
    });
  }, [settings]);
  if (error) return <ErrorText>{error}</ErrorText>;
  if (!draft) return <Spinner label="Reading the sandbox settings…" />;
  const number = (text: string) => (text === "" ? 0 : Number(text));
  return (
    <form
      onSubmit={(event) => {
        event.preventDefault();
        // The saved answer fills every field.
        edited.current.clear();
        void sandboxActions.save({
          previewPort: number(draft.previewPort),
          idleStopMinutes: number(draft.idleStopMinutes),
          stoppedRetentionDays: number(draft.stoppedRetentionDays),
          finishedRetentionDays: number(draft.finishedRetentionDays),
        });
      }}
    >
      {startInSandbox !== null && (
        <ToggleRow
          label="Start new sessions in a sandbox"
          description="“Run in a sandbox” starts checked in the new-session form when the project's workspace is signed in to zuf."
          checked={startInSandbox}
          onChange={(v) => void sandboxActions.setDefault(v)}
        />
      )}
      <ErrorText>{defaultError}</ErrorText>
      {kFields.map((field) => (
        <SettingRow key={field.key} label={field.label} description={field.description}>
          <span className="inline-form">
            <TextInput
              className="number-input"
              inputMode="numeric"
              aria-label={field.label}
              value={draft[field.key]}
              onChange={(event) => {
                edited.current.add(field.key);
                setDraft({ ...draft, [field.key]: event.target.value.replace(/\D/g, "") });
              }}
            />
            {field.unit && <span className="unit">{field.unit}</span>}
          </span>
        </SettingRow>
      ))}
      <ErrorText>{saveError}</ErrorText>
      <div className="panel-actions">
        <Button type="submit" busy={saving}>
          Save
        </Button>
      </div>
    </form>
  );
}

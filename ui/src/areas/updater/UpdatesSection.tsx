// Settings → Updates: the running version, the release channel, a check on
// demand, and the release waiting to be installed with its notes.
import { useEffect, useState } from "react";
import { Button } from "../../components/Button";
import { ErrorText } from "../../components/Notice";
import { Segmented } from "../../components/Segmented";
import { SettingRow } from "../../components/Toggle";
import { useStore } from "../../app/store";
import { updater, type UpdateChannel } from "../../client/updater";
import { updaterActions, updaterStore } from "./store";
import "./updater.css";

export function UpdatesSection() {
  const s = useStore(updaterStore, (state) => state);
  const status = s.status;
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let shown = true;
    updater.version().then(
      (value) => shown && setVersion(value),
      () => {},
    );
    return () => {
      shown = false;
    };
  }, []);
  return (
    <>
      {version && (
        <SettingRow label="Version">
          <span className="update-version">Quorvel {version}</span>
        </SettingRow>
      )}
      <SettingRow label="Release channel" description="Beta releases come earlier and change more often.">
        <Segmented<UpdateChannel>
          label="Release channel"
          value={s.channel}
          onChange={updaterActions.setChannel}
          options={[
            { id: "stable", label: "Stable" },
            { id: "beta", label: "Beta" },
          ]}
        />
      </SettingRow>
      <SettingRow
        label="Check for updates"
        description="Quorvel checks every six hours and downloads a newer release by itself; it is installed only when you restart to update."
      >
        <Button size="sm" busy={s.checking} disabled={status?.state === "ready"} onClick={() => void updaterActions.checkNow()}>
          Check now
        </Button>
      </SettingRow>
      {s.outcome && (
        <p className={`update-outcome tone-${s.outcome.tone}`} role={s.outcome.tone === "error" ? "alert" : "status"}>
          {s.outcome.text}
        </p>
      )}
      {status?.state === "downloading" && (
        <div className="update-card" role="status">
          <div className="update-card-title">
            Downloading Quorvel {status.version}
            {status.percent !== null && <span className="faint"> · {status.percent}%</span>}
          </div>
          <progress className="update-progress wide" max={100} value={status.percent ?? undefined} aria-label="Download progress" />
        </div>
      )}
      {status?.state === "ready" && (
        <div className="update-card">
          <div className="update-card-title">Quorvel {status.version} is ready to install</div>
          {status.notes && <p className="update-notes">{status.notes}</p>}
          <div className="update-card-actions">
            <Button variant="primary" size="sm" busy={s.installing} onClick={() => void updaterActions.install()}>
              Restart to update
            </Button>
          </div>
          <ErrorText>{s.installError}</ErrorText>
        </div>
      )}
    </>
  );
}

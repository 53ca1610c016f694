// The status line's quiet update notice: the download's progress, then
// "Restart to update"; and the palette's update actions.
import { ArrowDownCircle } from "lucide-react";
import { useEffect } from "react";
import { useActions } from "../../app/actions";
import { navigate } from "../../app/router";
import { useStore } from "../../app/store";
import { updaterActions, updaterStore } from "./store";
import "./updater.css";

export function UpdateNotice() {
  const status = useStore(updaterStore, (s) => s.status);
  const installing = useStore(updaterStore, (s) => s.installing);
  const installError = useStore(updaterStore, (s) => s.installError);
  useEffect(() => updaterActions.start(), []);
  useActions(
    () => [
      {
        id: "updater.check",
        title: "Check for updates…",
        group: "Application",
        keywords: "update upgrade version release",
        run: () => {
          navigate.settings("updates");
          void updaterActions.checkNow();
        },
      },
      ...(status?.state === "ready"
        ? [{ id: "updater.install", title: `Restart to update to ${status.version}`, group: "Application", keywords: "update install relaunch", run: () => void updaterActions.install() }]
        : []),
    ],
    [status?.state, status?.version],
  );
  if (!status) return null;
  if (status.state === "downloading") {
    return (
      <span className="status-item update-notice" role="status" aria-live="polite">
        <ArrowDownCircle size={12} />
        <span>Downloading {status.version}</span>
        <progress
          className="update-progress"
          max={100}
          value={status.percent ?? undefined}
          aria-label={`Downloading Quorvel ${status.version}`}
        />
        {status.percent !== null && <span className="faint">{status.percent}%</span>}
      </span>
    );
  }
  return (
    <span className="status-item update-notice" role="status">
      <ArrowDownCircle size={12} className="update-ready-icon" />
      <button
        type="button"
        className="update-restart"
        title={installError ?? (status.notes ? `${status.version}: ${status.notes}` : `Quorvel ${status.version} is ready`)}
        disabled={installing}
        onClick={() => void updaterActions.install()}
      >
        {installing ? "Restarting…" : installError ? "Update failed — retry" : `Restart to update to ${status.version}`}
      </button>
    </span>
  );
}

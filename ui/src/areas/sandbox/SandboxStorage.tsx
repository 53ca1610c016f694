import { useEffect, useState } from "react";
import { Box } from "lucide-react";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/Dialog";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { SettingRow } from "../../components/Toggle";
import { navigate } from "../../app/router";
import { useStore } from "../../app/store";
import { sessionActions } from "../sessions/store";
import { sandboxActions, sandboxStore, type StoredSandbox } from "./store";
import "../../components/table.css";
import "./sandbox.css";

function openSession(sessionId: string) {
  void sessionActions.open(sessionId);
  navigate.session("conversation");
}

// The workspace connection the cloud sandbox would run through (for the
// first project), and the check of the service with that connection.
export function CloudSandboxConnection() {
  const connection = useStore(sandboxStore, (s) => s.connection);
  const health = useStore(sandboxStore, (s) => s.health);
  const checking = useStore(sandboxStore, (s) => s.checking);
  const checkError = useStore(sandboxStore, (s) => s.checkError);
  useEffect(() => {
    void sandboxActions.loadConnection(null);
  }, []);
  if (!connection) return <Spinner label="Reading the workspace connection…" />;
  return (
    <>
      <SettingRow
        label="Connection"
        description={connection.line ? "Cloud sandboxes run through this workspace's zuf connection." : undefined}
      >
        <span className="inline-form">
          {connection.line ? (
            <span className="setting-value mono" aria-label="Cloud sandbox connection">
              {connection.line}
            </span>
          ) : null}
          <Button size="sm" busy={checking} disabled={!connection.line} onClick={() => void sandboxActions.check(connection.project)}>
            Check connection
          </Button>
        </span>
      </SettingRow>
      {connection.refusal && (
        <div className="sandbox-refusal" role="note">
          <span>{connection.refusal}</span>
          <Button size="sm" onClick={() => navigate.settings("team")}>
            Open Settings → Team
          </Button>
        </div>
      )}
      {health && (
        <p className={health.ok ? "sandbox-health" : "sandbox-health sandbox-health-bad"} role="status">
          {health.ok ? "The cloud sandbox answers and says it is healthy" : "The cloud sandbox answers but says it is not healthy"}: worker{" "}
          <span className="mono">{health.version}</span>, image <span className="mono">{health.image}</span>.
        </p>
      )}
      <ErrorText>{checkError}</ErrorText>
    </>
  );
}

// The sandboxes kept on this computer, by title: a running one can be
// stopped, a stopped one retired to the Trash.
export function StoredSandboxes() {
  const stored = useStore(sandboxStore, (s) => s.stored);
  const error = useStore(sandboxStore, (s) => s.storedError);
  const acting = useStore(sandboxStore, (s) => s.acting);
  const actError = useStore(sandboxStore, (s) => s.actError);
  const [retiring, setRetiring] = useState<StoredSandbox | null>(null);
  useEffect(() => {
    void sandboxActions.loadStored();
  }, []);
  if (stored === null && !error) return <Spinner label="Reading the sandboxes on this computer…" />;
  return (
    <div className="stored-sandboxes">
      <ErrorText>{error}</ErrorText>
      {stored && stored.length === 0 ? (
        <EmptyState icon={<Box size={24} />} title="No sandbox is kept on this computer." />
      ) : stored ? (
        <table className="data-table" aria-label="Sandboxes on this computer">
          <thead>
            <tr>
              <th>Session</th>
              <th>State</th>
              <th>Changed files</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {stored.map((sandbox) => (
              <tr key={sandbox.sessionId}>
                <td className="cell-wrap">
                  <button type="button" className="link-button" title="Open the session" onClick={() => openSession(sandbox.sessionId)}>
                    {sandbox.title}
                  </button>
                  {sandbox.open && <span className="faint"> · shown in a window</span>}
                </td>
                <td>{sandbox.running ? "Running" : "Stopped"}</td>
                <td className="mono">{sandbox.changedFiles}</td>
                <td className="cell-actions">
                  {sandbox.running ? (
                    <Button size="sm" busy={acting === sandbox.sessionId} disabled={acting !== null} onClick={() => void sandboxActions.act(sandbox.sessionId, "pause")}>
                      Stop
                    </Button>
                  ) : (
                    <Button size="sm" variant="ghost" disabled={acting !== null} onClick={() => setRetiring(sandbox)}>
                      Retire…
                    </Button>
                  )}
                  {actError?.sessionId === sandbox.sessionId && <ErrorText>{actError.text}</ErrorText>}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {retiring && (
        <ConfirmDialog
          title={`Retire the sandbox of “${retiring.title}”?`}
          message={<p>Its files move to the Trash. The conversation stays, and so does every branch its work landed on.</p>}
          confirm="Retire"
          onConfirm={() => sandboxActions.act(retiring.sessionId, "retire")}
          onClose={() => setRetiring(null)}
        />
      )}
    </div>
  );
}

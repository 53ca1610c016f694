import { AlertCircle, CheckCircle2, GitBranch } from "lucide-react";
import { useStore } from "./store";
import { statusStore } from "./status";
import { connectionStore, kConnecting, kReconnecting } from "./connection";
import { gitStore } from "../areas/git/store";
import { currentWorkspace, projectsStore, selectedProject } from "../areas/projects/store";
import { Kbd } from "../components/Kbd";
import { navigate } from "./router";

export function StatusLine() {
  const { message, tone } = useStore(statusStore, (s) => s);
  const workspace = useStore(projectsStore, (s) => currentWorkspace(s));
  const project = useStore(projectsStore, (s) => selectedProject(s));
  const status = useStore(gitStore, (s) => s.status);
  const connection = useStore(connectionStore, (s) => s.state);
  return (
    <footer className="status-line">
      <span className="status-item">{workspace?.name ?? "Personal"}</span>
      {project && <span className="status-item">{project.name}</span>}
      {project && status?.branch && (
        <span className="status-item">
          <GitBranch size={12} />
          <span className="mono">{status.branch}</span>
          {status.dirty > 0 && <span className="status-dirty">{status.dirty} changed</span>}
        </span>
      )}
      {connection !== "open" && (
        <span className="status-connection" role="status" aria-live="polite">
          <span className="spinner" aria-hidden />
          {connection === "reconnecting" ? kReconnecting : kConnecting}
        </span>
      )}
      <span className={`status-message tone-${tone}`} role={tone === "error" ? "alert" : "status"} aria-live="polite">
        {message && tone === "progress" && <span className="spinner" aria-hidden />}
        {message && tone === "success" && <CheckCircle2 size={12} />}
        {message && tone === "error" && <AlertCircle size={12} />}
        {message && <span className="status-text" title={message}>{message.split("\n")[0]}</span>}
      </span>
      <button type="button" className="status-palette" onClick={() => navigate.overlay("palette")}>
        Commands <Kbd keys="Ctrl+K" />
      </button>
    </footer>
  );
}

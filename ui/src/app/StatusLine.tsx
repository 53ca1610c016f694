import { AlertCircle, CheckCircle2, GitBranch } from "lucide-react";
import { useStore } from "./store";
import { statusStore } from "./status";
import { connectionStore, kConnecting, kReconnecting } from "./connection";
import { gitStore } from "../areas/git/store";
import { useCheckoutHead } from "../areas/git/heads";
import { currentWorkspace, projectsStore, selectedProject } from "../areas/projects/store";
import { Kbd } from "../components/Kbd";
import { navigate, routerStore } from "./router";
import { findSession, sessionsStore } from "../areas/sessions/store";
import { UpdateNotice } from "../areas/updater/UpdateNotice";

export function StatusLine() {
  const { message, tone } = useStore(statusStore, (s) => s);
  const workspace = useStore(projectsStore, (s) => currentWorkspace(s));
  const project = useStore(projectsStore, (s) => selectedProject(s));
  const status = useStore(gitStore, (s) => s.status);
  const connection = useStore(connectionStore, (s) => s.state);
  // A session in a worktree of its own works on its own branch: that one
  // stands here while it is shown, not the project's checkout.
  const view = useStore(routerStore, (s) => s.view);
  const session = useStore(sessionsStore, (s) => findSession(s, s.openId));
  const ownCheckout = view === "session" && session && session.cwd !== session.projectPath ? session : null;
  // The worktree's branch as it is now, when known; else the one it started on.
  const ownHead = useCheckoutHead(ownCheckout && ownCheckout.harness !== "pi_sandbox" ? ownCheckout.cwd : null);
  const ownBranch = ownHead !== undefined ? ownHead : ownCheckout?.branch;
  return (
    <footer className="status-line">
      <span className="status-item">{workspace?.name ?? "Personal"}</span>
      {project && <span className="status-item">{project.name}</span>}
      {ownCheckout ? (
        <span className="status-item" title={`The session's worktree: ${ownCheckout.cwd}`}>
          <GitBranch size={12} />
          <span className="mono">{ownBranch ?? "detached HEAD"}</span>
          <span className="faint">worktree</span>
        </span>
      ) : project && status?.branch && (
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
      <UpdateNotice />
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

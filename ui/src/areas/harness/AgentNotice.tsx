import { useEffect } from "react";
import { TriangleAlert } from "lucide-react";
import { useStore } from "../../app/store";
import { agentActions, agentStore } from "./store";
import "./harness.css";

// Said at once above the prompt when no agent can start: why, and the
// command that installs it.
export function AgentNotice() {
  const pi = useStore(agentStore, (s) => s.pi);
  useEffect(() => agentActions.check(), []);
  if (!pi || pi.available) return null;
  return (
    <div className="agent-notice" role="alert">
      <TriangleAlert size={14} />
      <div>
        <p className="agent-notice-reason">{pi.reason}</p>
        {pi.installCommand && (
          <p>
            Install it with <code className="mono">{pi.installCommand}</code>, then restart Quorvel.
          </p>
        )}
        {pi.docsUrl && (
          <p>
            <a href={pi.docsUrl} target="_blank" rel="noreferrer">
              How to install {pi.label}
            </a>
          </p>
        )}
      </div>
    </div>
  );
}

export function useAgentUnavailable(): boolean {
  return useStore(agentStore, (s) => s.pi !== null && !s.pi.available);
}

import { useEffect } from "react";
import { useStore } from "../../app/store";
import { teamActions, teamStore } from "./store";
import "./team.css";

// "indexed" beside a project whose workspace's hosted index on zuf holds it.
export function IndexBadge({ workspaceId }: { workspaceId: string }) {
  const connected = useStore(teamStore, (s) => s.connections?.some((r) => r.workspaceId === workspaceId && r.state === "connected") ?? false);
  const indexed = useStore(teamStore, (s) => s.badge[workspaceId]?.indexed ?? false);
  useEffect(() => {
    if (connected) void teamActions.indexBadge(workspaceId);
  }, [connected, workspaceId]);
  if (!connected || !indexed) return null;
  return (
    <span className="index-badge" title="Searchable in the workspace's hosted index on zuf">
      indexed
    </span>
  );
}

import type { WorkspaceConnection } from "../../client/team";

// The workspace a settings section shows, chosen from the connection list.
export function WorkspacePicker({
  rows,
  value,
  onChange,
  label = (row) => row.name,
}: {
  rows: WorkspaceConnection[];
  value: string;
  onChange: (workspaceId: string) => void;
  label?: (row: WorkspaceConnection) => string;
}) {
  return (
    <label className="team-picker">
      <span className="faint">Workspace</span>
      <select className="input select-small" aria-label="Workspace" value={value} onChange={(event) => onChange(event.target.value)}>
        {rows.map((row) => (
          <option key={row.workspaceId} value={row.workspaceId}>
            {label(row)}
          </option>
        ))}
      </select>
    </label>
  );
}

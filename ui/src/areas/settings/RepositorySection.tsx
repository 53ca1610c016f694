import { useEffect } from "react";
import { ErrorText, Spinner } from "../../components/Notice";
import type { HookRow, SkillRow } from "../../client/commands";
import { useStore } from "../../app/store";
import { Panel } from "./SettingsView";
import { settingsActions, settingsStore } from "./store";

// What the agent finds in a repository: its skills and hooks, the user's
// own, and the slash commands it offers there.
export function RepositorySection({ path, name }: { path: string; name: string }) {
  const repo = useStore(settingsStore, (s) => s.repo);
  useEffect(() => {
    void settingsActions.loadRepo(path);
  }, [path]);
  if (!repo || repo.path !== path || (!repo.view && !repo.error)) return <Spinner label={`Reading ${name}…`} />;
  if (repo.error) return <ErrorText>{repo.error}</ErrorText>;
  const view = repo.view!;
  return (
    <>
      <Panel title={`Repository: ${view.name}`} description={view.path}>
        <Rows title="Project skills" rows={view.projectSkills} empty="No skills in this repository." />
        <Rows title="Your skills" rows={view.userSkills} empty="No skills of your own." />
        <Rows title="Project hooks" rows={view.projectHooks} empty="No hooks in this repository." />
        <Rows title="Your hooks" rows={view.userHooks} empty="No hooks of your own." />
      </Panel>
      <Panel title="Slash commands">
        {repo.commands && repo.commands.length > 0 ? (
          <table className="model-table">
            <tbody>
              {repo.commands.map((c) => (
                <tr key={c.name}>
                  <td className="mono">
                    /{c.name}
                    {c.argumentHint ? ` ${c.argumentHint}` : ""}
                  </td>
                  <td>{c.description}</td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : (
          <p className="panel-description">No slash commands here.</p>
        )}
      </Panel>
    </>
  );
}

function Rows({ title, rows, empty }: { title: string; rows: (SkillRow | HookRow)[]; empty: string }) {
  return (
    <div className="repo-group">
      <h3 className="repo-group-title">{title}</h3>
      {rows.length === 0 ? (
        <p className="panel-description">{empty}</p>
      ) : (
        <ul className="repo-rows">
          {rows.map((row) => (
            <li key={row.path}>
              <span className="repo-row-name">{row.name}</span>
              <span className="repo-row-description">{row.description}</span>
              <span className="mono faint repo-row-path">{row.path}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

import { useEffect, useState } from "react";
import { UserRound } from "lucide-react";
import { Button } from "../../components/Button";
import { ErrorText, Spinner } from "../../components/Notice";
import type { GhAccount, Workspace } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { useStore } from "../../app/store";
import { useSubmit } from "../../app/submit";
import { projectActions, projectsStore } from "./store";
import "../../components/table.css";

// Which GitHub account each workspace's git and gh calls use: one of the
// accounts the GitHub CLI is signed in to, verified when connected.
export function GithubSection() {
  const workspaces = useStore(projectsStore, (s) => s.workspaces);
  const [accounts, setAccounts] = useState<GhAccount[] | null>(null);
  const [accountsError, setAccountsError] = useState<string | null>(null);
  useEffect(() => {
    projectActions.githubAccounts().then(setAccounts, (error) => setAccountsError(errorSentence(error)));
  }, []);
  const live = workspaces.filter((w) => !w.archived);
  return (
    <>
      {accountsError ? (
        <ErrorText>{accountsError}</ErrorText>
      ) : accounts === null ? (
        <Spinner label="Asking the GitHub CLI for its accounts…" />
      ) : accounts.length === 0 ? (
        <p className="faint">The GitHub CLI is signed in to no account. Run `gh auth login` in a terminal, then come back.</p>
      ) : null}
      <table className="data-table" aria-label="GitHub accounts of the workspaces">
        <thead>
          <tr>
            <th>Workspace</th>
            <th>GitHub account</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {live.map((workspace) => (
            <WorkspaceRow key={workspace.id} workspace={workspace} accounts={accounts ?? []} />
          ))}
        </tbody>
      </table>
    </>
  );
}

function WorkspaceRow({ workspace, accounts }: { workspace: Workspace; accounts: GhAccount[] }) {
  const [choice, setChoice] = useState("");
  const { busy, error, submit: run } = useSubmit();
  const key = (a: GhAccount) => `${a.host} ${a.login}`;
  const chosen = accounts.find((a) => key(a) === choice) ?? accounts.find((a) => a.active) ?? accounts[0];
  const github = workspace.github;
  return (
    <>
      <tr>
        <td>{workspace.name}</td>
        <td>
          {github ? (
            <span className="github-identity">
              <UserRound size={13} /> <span className="mono">{github.login}</span> <span className="faint">on {github.host}</span>
            </span>
          ) : accounts.length > 0 ? (
            <select className="input select-small" aria-label={`GitHub account for ${workspace.name}`} value={chosen ? key(chosen) : ""} onChange={(event) => setChoice(event.target.value)}>
              {accounts.map((a) => (
                <option key={key(a)} value={key(a)}>
                  {a.login} on {a.host}
                </option>
              ))}
            </select>
          ) : (
            <span className="faint">not connected</span>
          )}
        </td>
        <td className="cell-actions">
          {github ? (
            <Button size="sm" variant="ghost" busy={busy} onClick={() => void run(() => projectActions.disconnectGithub(workspace.id))}>
              Disconnect
            </Button>
          ) : (
            <Button size="sm" busy={busy} disabled={!chosen} onClick={() => chosen && void run(() => projectActions.connectGithub(workspace.id, chosen.host, chosen.login))}>
              Connect
            </Button>
          )}
        </td>
      </tr>
      {error && (
        <tr className="row-error">
          <td colSpan={3}>
            <ErrorText>{error}</ErrorText>
          </td>
        </tr>
      )}
    </>
  );
}

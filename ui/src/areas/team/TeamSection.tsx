import { useEffect, useMemo, useState } from "react";
import { Button } from "../../components/Button";
import { ErrorText, Spinner } from "../../components/Notice";
import type { DeviceSignIn, IndexRepositories, IndexStatus, TeamDevice, WorkspaceConnection } from "../../client/team";
import { useStore } from "../../app/store";
import { useSubmit } from "../../app/submit";
import { projectsStore } from "../projects/store";
import { teamActions, teamStore } from "./store";
import { WorkspacePicker } from "./WorkspacePicker";
import "./team.css";

// Settings → Team: each workspace's link to the zuf team service, chosen
// from the list; the device sign-in with its code and countdown; the team,
// its members and their computers; the hosted index with its refresh.
export function TeamSection() {
  const connections = useStore(teamStore, (s) => s.connections);
  const connectionsError = useStore(teamStore, (s) => s.connectionsError);
  const newSignIn = useStore(teamStore, (s) => s.newSignIn);
  const current = useStore(projectsStore, (s) => s.workspaceId);
  const focus = useStore(teamStore, (s) => s.focus);
  const [chosen, setChosen] = useState<string | null>(null);
  const { busy, error, submit } = useSubmit();
  useEffect(() => {
    teamActions.listen();
    void teamActions.loadConnections();
  }, []);
  const rows = connections ?? [];
  const selected = rows.find((r) => r.workspaceId === (chosen ?? focus ?? current)) ?? rows[0];
  return (
    <div className="team">
      <div className="team-bar">
        <WorkspacePicker
          rows={rows}
          value={selected?.workspaceId ?? ""}
          onChange={(id) => {
            teamActions.clearFocus();
            setChosen(id);
          }}
          label={(row) => `${row.name} · ${stateWords(row)}`}
        />
        <span className="team-bar-gap" />
        <Button size="sm" busy={busy} onClick={() => void submit(() => teamActions.signInNew())}>
          Sign in a new workspace
        </Button>
        <Button size="sm" variant="ghost" onClick={() => void submit(() => teamActions.openWorkspaces())}>
          zuf workspaces
        </Button>
      </div>
      <ErrorText>{error ?? connectionsError}</ErrorText>
      {newSignIn && <SignInCard signIn={newSignIn} workspaceId="" />}
      <Notice workspaceId="" />
      {connections === null ? (
        <Spinner label="Reading the workspaces' zuf connections…" />
      ) : selected ? (
        <WorkspaceTeam key={selected.workspaceId} row={selected} rows={rows} />
      ) : null}
    </div>
  );
}

function stateWords(row: WorkspaceConnection): string {
  if (row.pending) return "signing in";
  if (row.state === "connected") return `zuf's ${row.zufWorkspaceName ?? ""}`;
  if (row.state === "signedOut") return "signed out";
  return "not connected";
}

function endedWords(row: WorkspaceConnection, names: Map<string, string>): string {
  const held = row.heldBy ? ` ${names.get(row.heldBy) ?? "Another workspace"} uses it on this computer now.` : "";
  switch (row.endedReason) {
    case "keyMissing":
      return "This computer has no zuf key on file for it. Sign in again.";
    case "revoked":
      return `This computer was signed out of zuf's ${row.zufWorkspaceName ?? "workspace"}.${held}`;
    case "lostAccess":
      return `This computer lost access to zuf's ${row.zufWorkspaceName ?? "workspace"}.${held}`;
    default:
      return "Signed out.";
  }
}

function Notice({ workspaceId }: { workspaceId: string }) {
  const said = useStore(teamStore, (s) => s.notices[workspaceId]);
  if (!said) return null;
  return said.tone === "error" ? <ErrorText>{said.text}</ErrorText> : <p className="team-notice" role="status">{said.text}</p>;
}

function WorkspaceTeam({ row, rows }: { row: WorkspaceConnection; rows: WorkspaceConnection[] }) {
  const names = useMemo(() => new Map(rows.map((r) => [r.workspaceId, r.name])), [rows]);
  const { busy, busyWith, error, submit } = useSubmit<"sign-in" | "change" | "sign-out" | "forget">();
  const connected = row.state === "connected";
  return (
    <section className="team-workspace" aria-label={`${row.name} and zuf`}>
      <div className="team-status">
        <div>
          <div className="team-status-title">
            {connected ? (
              <>
                Connected to zuf's <strong>{row.zufWorkspaceName}</strong> <span className="faint">· {row.zufCorpusName}</span>
              </>
            ) : row.state === "signedOut" ? (
              endedWords(row, names)
            ) : (
              `${row.name} is not connected to zuf.`
            )}
          </div>
          {row.member && (
            <div className="faint">
              Signed in as {row.member.name} ({row.member.email}) · {row.member.role}
            </div>
          )}
          {row.sharesWith.length > 0 && (
            <div className="faint">Shares its corpus with {row.sharesWith.map((id) => names.get(id) ?? id).join(", ")}.</div>
          )}
        </div>
        <div className="team-actions">
          {!row.pending && (
            <Button size="sm" variant={connected ? "default" : "primary"} busy={busyWith === "sign-in"} disabled={busy}
              onClick={() => void submit(() => teamActions.signIn(row.workspaceId, false), "sign-in")}>
              {connected ? "Sign in again" : "Sign in to zuf"}
            </Button>
          )}
          {connected && !row.pending && (
            <Button size="sm" variant="ghost" busy={busyWith === "change"} disabled={busy}
              onClick={() => void submit(() => teamActions.signIn(row.workspaceId, true), "change")}>
              Change zuf workspace
            </Button>
          )}
          {(row.state === "connected" || row.pending) && (
            <Button size="sm" variant="danger" busy={busyWith === "sign-out"} disabled={busy}
              onClick={() => void submit(() => teamActions.signOut(row.workspaceId), "sign-out")}>
              Sign out
            </Button>
          )}
          {row.state === "signedOut" && !row.pending && (
            <Button size="sm" variant="ghost" busy={busyWith === "forget"} disabled={busy}
              title="Disconnect this workspace from zuf for good: the notice goes and zuf is not asked"
              onClick={() => void submit(() => teamActions.forget(row.workspaceId), "forget")}>
              Forget this connection
            </Button>
          )}
        </div>
      </div>
      <ErrorText>{error}</ErrorText>
      <Notice workspaceId={row.workspaceId} />
      {row.pending && <SignInCard signIn={row.pending} workspaceId={row.workspaceId} />}
      {connected && (
        <div className="team-columns">
          <TeamPanel workspaceId={row.workspaceId} />
          <IndexPanel workspaceId={row.workspaceId} />
        </div>
      )}
      <CodeSearchPanel workspaceId={row.workspaceId} />
    </section>
  );
}

function useNow(periodMs: number) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), periodMs);
    return () => window.clearInterval(timer);
  }, [periodMs]);
  return now;
}

function SignInCard({ signIn, workspaceId }: { signIn: DeviceSignIn; workspaceId: string }) {
  const now = useNow(1000);
  const left = Math.max(0, signIn.expiresAt - Math.floor(now / 1000));
  const { busy, error, submit } = useSubmit();
  return (
    <div className="team-sign-in" role="group" aria-label="Device sign-in">
      <div className="team-code" aria-label="Sign-in code">
        {signIn.userCode}
      </div>
      <div className="team-sign-in-text">
        <div>
          Confirm this code for <strong>{signIn.deviceName}</strong> on the page that opened in your browser.
        </div>
        {signIn.expects && <div className="faint">Choose {signIn.expects} to reconnect this workspace.</div>}
        {signIn.avoids && <div className="faint">Choose another zuf workspace than {signIn.avoids}.</div>}
        <div className="faint mono team-url">{signIn.verificationUrl}</div>
        <div className="faint" aria-live="polite">
          {left > 0 ? `Waiting for the confirmation · ${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")} left` : "The code has expired."}
        </div>
        <ErrorText>{error}</ErrorText>
      </div>
      <div className="team-actions">
        <Button size="sm" onClick={() => void submit(() => teamActions.reopen(signIn.verificationUrl))}>
          Open the page again
        </Button>
        <Button size="sm" variant="ghost" busy={busy} onClick={() => void submit(() => teamActions.cancel(workspaceId))}>
          Cancel
        </Button>
      </div>
    </div>
  );
}

// "used 5 min ago", measured against when the view opened.
function lastUse(device: TeamDevice, openedAt: number): string {
  if (device.lastUsedAt === null) return "not used yet";
  const minutes = Math.max(0, Math.floor((openedAt - device.lastUsedAt) / 60000));
  if (minutes < 1) return "used just now";
  if (minutes < 60) return `used ${minutes} min ago`;
  if (minutes < 1440) return `used ${Math.floor(minutes / 60)} h ago`;
  const days = Math.floor(minutes / 1440);
  return `used ${days} ${days === 1 ? "day" : "days"} ago`;
}

function TeamPanel({ workspaceId }: { workspaceId: string }) {
  const team = useStore(teamStore, (s) => s.team[workspaceId]);
  const teamError = useStore(teamStore, (s) => s.teamError[workspaceId]);
  const [filter, setFilter] = useState("");
  const [openedAt] = useState(() => Date.now());
  const [status, setStatus] = useState<string | null>(null);
  const { busy, error, submit } = useSubmit();
  useEffect(() => {
    void teamActions.loadTeam(workspaceId);
  }, [workspaceId]);
  if (teamError) return <div className="team-panel"><ErrorText>{teamError}</ErrorText></div>;
  if (!team) return <div className="team-panel"><Spinner label="Reading the team from zuf…" /></div>;
  const needle = filter.trim().toLowerCase();
  const members = team.members.filter((m) => !needle || `${m.name} ${m.email} ${m.role}`.toLowerCase().includes(needle));
  const revoke = (device: TeamDevice) =>
    void submit(async () => {
      await teamActions.revokeDevice(workspaceId, device.id);
      setStatus(`${device.label} was signed out. Its next request is refused.`);
    });
  return (
    <div className="team-panel" aria-label="Team">
      <h3 className="team-panel-title">Members · {team.members.length}</h3>
      {team.members.length > 10 && (
        <input className="input" aria-label="Filter members" placeholder="Filter by name, e-mail or role" value={filter} onChange={(e) => setFilter(e.target.value)} />
      )}
      {!team.canManage && <p className="faint">Owners and admins manage the team. You can see who is here and which of your computers are connected.</p>}
      <ul className="team-members">
        {members.map((member) => {
          const you = member.userId === team.you;
          const showDevices = team.canManage || you;
          return (
            <li key={member.id} className="team-member">
              <div>
                <span className="team-member-name">{you ? `You · ${member.name}` : member.name}</span>{" "}
                <span className="faint">{member.role}</span>
              </div>
              <div className="faint">
                {member.email}
                {showDevices &&
                  ` · ${member.devices.length === 0 ? "Not connected from quorvel yet" : `${member.devices.length} ${member.devices.length === 1 ? "computer" : "computers"} · ${member.devices.map((d) => d.label).join(", ")}`}`}
              </div>
              {showDevices && member.devices.length > 0 && (
                <ul className="team-devices">
                  {member.devices.map((device) => (
                    <li key={device.id} className="team-device">
                      <span>
                        {device.current ? `This computer · ${device.label}` : device.label} <span className="faint">· {lastUse(device, openedAt)}</span>
                      </span>
                      {!device.current && (
                        <Button size="sm" variant="ghost" disabled={busy} aria-label={`Revoke ${device.label}`} onClick={() => revoke(device)}>
                          Revoke
                        </Button>
                      )}
                    </li>
                  ))}
                </ul>
              )}
            </li>
          );
        })}
      </ul>
      {status && <p className="team-notice" role="status">{status}</p>}
      <ErrorText>{error}</ErrorText>
    </div>
  );
}

function IndexPanel({ workspaceId }: { workspaceId: string }) {
  const index = useStore(teamStore, (s) => s.index[workspaceId]);
  const status = useStore(teamStore, (s) => s.indexStatus[workspaceId]);
  const indexError = useStore(teamStore, (s) => s.indexError[workspaceId]);
  const { busy, error, submit } = useSubmit();
  useEffect(() => {
    void teamActions.loadIndex(workspaceId);
  }, [workspaceId]);
  return (
    <div className="team-panel" aria-label="Hosted index">
      <div className="team-panel-head">
        <h3 className="team-panel-title">Hosted index</h3>
        {index && !index.unavailable && (
          <Button size="sm" busy={busy} onClick={() => void submit(() => teamActions.refreshIndex(workspaceId, null))}>
            Refresh all
          </Button>
        )}
      </div>
      {indexError ? <ErrorText>{indexError}</ErrorText> : !index ? <Spinner label="Reading the hosted index…" /> : <IndexBody index={index} status={status} refresh={(repo) => void submit(() => teamActions.refreshIndex(workspaceId, repo))} busy={busy} />}
      <ErrorText>{error}</ErrorText>
    </div>
  );
}

// Asks the workspace's code index (the hosted one, or the local CocoIndex
// server) for its status, as the agent's tool would.
function CodeSearchPanel({ workspaceId }: { workspaceId: string }) {
  const [answer, setAnswer] = useState<string | null>(null);
  const { busy, error, submit } = useSubmit();
  const check = () =>
    void submit(async () => {
      setAnswer(null);
      const reply = (await teamActions.corpusStatus(workspaceId)) as { result?: unknown; corpusRoot?: string };
      const where = reply.corpusRoot ? `the local CocoIndex server in ${reply.corpusRoot}` : "zuf's hosted index";
      setAnswer(`Code search answers from ${where}.`);
    });
  return (
    <div className="team-panel team-code-search" aria-label="Code search">
      <div className="team-panel-head">
        <h3 className="team-panel-title">Code search</h3>
        <Button size="sm" busy={busy} onClick={check}>
          Check code search
        </Button>
      </div>
      <p className="faint">What the agent's workspace_corpus tool searches in this workspace.</p>
      {answer && <p className="team-notice" role="status">{answer}</p>}
      <ErrorText>{error}</ErrorText>
    </div>
  );
}

// The service's timestamps come as it keeps them: seconds since the epoch,
// or milliseconds once they are too large to be seconds of this era.
function serviceTime(stamp: number): string {
  return new Date(stamp < 1e11 ? stamp * 1000 : stamp).toLocaleString();
}

function IndexBody({ index, status, refresh, busy }: { index: IndexRepositories; status: IndexStatus | undefined; refresh: (repo: string) => void; busy: boolean }) {
  if (index.unavailable) return <p className="faint">zuf does not host an index for this workspace; search stays on this computer.</p>;
  const limit = index.limits.repositories;
  return (
    <>
      <p className="faint">
        {status?.indexed ? "Indexed" : "Not indexed yet"}
        {status?.refresh ? ` · refresh ${status.refresh}` : ""}
        {status?.refreshedAt != null ? ` · last refreshed ${serviceTime(status.refreshedAt)}` : ""}
        {status?.embeddingVersion ? ` · embeddings ${status.embeddingVersion}` : ""}
        {` · ${index.repositories.length}${limit !== null ? ` of ${limit}` : ""} repositories`}
        {index.github.connected ? ` · GitHub ${index.github.account ?? "linked"}` : " · GitHub not linked"}
      </p>
      <table className="data-table team-repos" aria-label="Indexed repositories">
        <thead>
          <tr>
            <th>Repository</th>
            <th>State</th>
            <th>Files</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {index.repositories.map((repo) => (
            <tr key={repo.repository}>
              <td className="mono">{repo.repository}</td>
              <td>
                <span className={`team-state team-state-${repo.stale ? "stale" : repo.status}`}>{repo.status}</span>
                {repo.error && <span className="faint"> · {repo.error}</span>}
              </td>
              <td className="faint">{repo.files}</td>
              <td className="cell-actions">
                <Button size="sm" variant="ghost" disabled={busy} aria-label={`Refresh ${repo.repository}`} onClick={() => refresh(repo.repository)}>
                  Refresh
                </Button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}

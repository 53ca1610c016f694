import { useEffect, useRef, useState } from "react";
import { GitPullRequest } from "lucide-react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { TextInput } from "../../components/Field";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { Segmented } from "../../components/Segmented";
import { useStore } from "../../app/store";
import { ago } from "../git/HistoryPane";
import { pullRequestActions, pullRequestsStore, type PullRequestState } from "./pull_requests";
import "./pull_requests.css";

const kSearchPauseMs = 250;

// The project's pull requests on GitHub: open, closed or merged, searched
// by title, page after page.
export function PullRequestsDialog({ project, name, onClose }: { project: string; name: string; onClose: () => void }) {
  const state = useStore(pullRequestsStore, (s) => s.state);
  const rows = useStore(pullRequestsStore, (s) => s.rows);
  const repository = useStore(pullRequestsStore, (s) => s.repository);
  const cursor = useStore(pullRequestsStore, (s) => s.cursor);
  const loading = useStore(pullRequestsStore, (s) => s.loading);
  const error = useStore(pullRequestsStore, (s) => s.error);
  const [search, setSearch] = useState(pullRequestsStore.get().search);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => {
    pullRequestActions.open(project);
    return () => {
      window.clearTimeout(timer.current);
      pullRequestActions.close();
    };
  }, [project]);

  return (
    <Dialog title={`Pull requests of ${name}`} onClose={onClose} width={Math.min(760, window.innerWidth - 48)}>
      <div className="pr-bar">
        <Segmented<PullRequestState>
          label="Pull requests shown"
          value={state}
          onChange={pullRequestActions.filter}
          options={[
            { id: "open", label: "Open" },
            { id: "merged", label: "Merged" },
            { id: "closed", label: "Closed" },
          ]}
        />
        <TextInput
          aria-label="Search the titles"
          placeholder="Search the titles"
          value={search}
          onChange={(event) => {
            const text = event.target.value;
            setSearch(text);
            window.clearTimeout(timer.current);
            timer.current = window.setTimeout(() => pullRequestActions.search(text), kSearchPauseMs);
          }}
        />
        {repository && (
          <span className="faint mono pr-repo">
            {repository.owner}/{repository.name}
          </span>
        )}
      </div>
      <div className="pr-body">
        {error && <ErrorText>{error}</ErrorText>}
        {rows === null ? (
          loading && <Spinner label="Asking GitHub…" />
        ) : rows.length === 0 && !error ? (
          <EmptyState icon={<GitPullRequest size={24} />} title={search.trim() ? `No ${state} pull request has “${search.trim()}” in its title.` : `No ${state} pull requests.`} />
        ) : (
          <ul className="pr-list" aria-label="Pull requests">
            {rows.map((row) => (
              <li key={row.number} className="pr-row">
                <a href={row.url} target="_blank" rel="noreferrer" className="pr-title">
                  <span className="faint mono">#{row.number}</span> {row.title}
                </a>
                {row.draft && <span className="pr-draft">draft</span>}
                <span className="pr-meta faint">
                  {row.author} · <span className="mono">{row.head}</span> → <span className="mono">{row.base}</span> · {ago(row.updatedAt)}
                </span>
              </li>
            ))}
          </ul>
        )}
        {cursor && rows && (
          <Button size="sm" busy={loading} onClick={pullRequestActions.more}>
            More
          </Button>
        )}
      </div>
    </Dialog>
  );
}

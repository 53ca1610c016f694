import { useEffect, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { ExternalLink, Play, RefreshCw } from "lucide-react";
import { Button, IconButton } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { TextArea, TextInput } from "../../components/Field";
import { Markdown } from "../../components/Markdown";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { Segmented } from "../../components/Segmented";
import type { Project } from "../../client/commands";
import type { CloudCommitAction } from "../../client/cloud_work";
import type { IssueKind, IssueTask, OpenIssue, TriageRun } from "../../client/issue_tasks";
import { useActions } from "../../app/actions";
import { navigate } from "../../app/router";
import { useStore } from "../../app/store";
import { StatusBadge } from "../workflows/StatusBadge";
import "../workflows/workflows.css";
import { ago } from "../git/HistoryPane";
import { kCloudActions, needsBranch, needsMessage } from "../sandbox/CloudChanges";
import { filterIssues, issueActions, issuesStore, kindOfIssue, kTriageFailed, taskOfIssue } from "./store";
import "../../components/table.css";
import "./issues.css";

// Shows the task's workflow run in the Workflows view.
function showRun(task: IssueTask) {
  navigate.workflows();
  void import("../workflows/store").then((m) => {
    m.workflowActions.show("runs");
    m.workflowActions.filterSession(task.sessionId);
  });
}

function RunCell({ task }: { task: IssueTask }) {
  if (!task.runStatus) {
    const state = task.pullRequest.state;
    return <span className="issue-muted">{state === "waiting" ? "Starting…" : state === "refused" ? "Did not start" : "No run"}</span>;
  }
  return (
    <button type="button" className="issue-run link-button" onClick={() => showRun(task)} title={task.runReason ?? undefined}>
      <StatusBadge status={task.runStatus} />
    </button>
  );
}

function PullRequestCell({ task }: { task: IssueTask }) {
  const opening = useStore(issuesStore, (s) => s.opening === task.id);
  const openError = useStore(issuesStore, (s) => (s.openError?.id === task.id ? s.openError.message : null));
  const pr = task.pullRequest;
  const again = (label: string) => (
    <Button size="sm" busy={opening} onClick={() => void issueActions.openPullRequest(task.id)}>
      {label}
    </Button>
  );
  return (
    <div className="issue-pr">
      {pr.state === "waiting" && <span className="issue-muted">Opens when the run completes</span>}
      {pr.state === "opening" && <span className="issue-muted">Opening from {pr.branch}…</span>}
      {pr.state === "opened" && (
        <a href={pr.url} target="_blank" rel="noreferrer" className="issue-link">
          Draft #{pr.number} <ExternalLink size={12} aria-hidden />
        </a>
      )}
      {pr.state === "maybeOpened" && (
        <>
          <span className="issue-reason">{pr.reason}</span>
          {again("Check again")}
        </>
      )}
      {pr.state === "refused" && (
        <>
          <span className="issue-reason">{pr.reason}</span>
          {pr.retryable && task.runStatus === "completed" && again("Try again")}
        </>
      )}
      {openError && <ErrorText>{openError}</ErrorText>}
    </div>
  );
}

function StartForm({ inputRef, kind, setKind }: { inputRef: RefObject<HTMLInputElement | null>; kind: IssueKind; setKind: (kind: IssueKind) => void }) {
  const [text, setText] = useState("");
  const check = useStore(issuesStore, (s) => s.check);
  const checking = useStore(issuesStore, (s) => s.checking);
  const starting = useStore(issuesStore, (s) => s.starting);
  const startError = useStore(issuesStore, (s) => s.startError);
  const refusal = check?.refusal ?? null;
  const submit = async () => {
    if (!text.trim()) return;
    if (await issueActions.start(text, kind)) setText("");
  };
  return (
    <form
      className="issue-start"
      aria-label="Start an issue task"
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
    >
      <div className="issue-start-row">
        <TextInput
          ref={inputRef}
          aria-label="Issue"
          placeholder="#123, owner/repo#123 or an issue URL"
          value={text}
          onChange={(event) => setText(event.target.value)}
        />
        <Segmented<IssueKind>
          label="Kind of change"
          small
          value={kind}
          onChange={setKind}
          options={[
            { id: "bug", label: "Fix a bug" },
            { id: "feature", label: "Build a feature" },
          ]}
        />
        <Button type="submit" size="sm" variant="primary" icon={<Play size={13} />} busy={starting} disabled={!text.trim() || !!refusal}>
          Start task
        </Button>
      </div>
      {checking && !check ? (
        <Spinner label="Reading what the task would start from…" />
      ) : (
        <>
          {check?.notice && <p className="issue-notice">{check.notice}</p>}
          {!check?.notice && check?.base && (
            <p className="issue-notice">
              A task starts from {check.base} as it is on origin{check.commit ? ` (${check.commit})` : ""}, in a cloud task, and ends in a draft pull request.
            </p>
          )}
          {refusal && <ErrorText>{refusal}</ErrorText>}
        </>
      )}
      {startError && <ErrorText>{startError}</ErrorText>}
    </form>
  );
}

function taskRowId(task: IssueTask) {
  return `issue-task-${task.id}`;
}

// An issue's task: its run (linked to the run detail) and where its pull
// request stands, in a line.
function IssueTaskSummary({ task }: { task: IssueTask }) {
  const pr = task.pullRequest;
  const reason = pr.state === "refused" || pr.state === "maybeOpened" ? pr.reason : undefined;
  return (
    <span className="open-issue-task" title={reason}>
      <RunCell task={task} />
      {pr.state === "opened" && (
        <a href={pr.url} target="_blank" rel="noreferrer" className="issue-link">
          Draft #{pr.number}
        </a>
      )}
      {pr.state === "opening" && <span className="issue-muted">Opening pull request…</span>}
      {pr.state === "maybeOpened" && <span className="issue-muted">Pull request unsure</span>}
      {pr.state === "refused" && task.runStatus && <span className="issue-muted">No pull request</span>}
    </span>
  );
}

// Enter on an issue: its task when there is one (the run detail, else the
// task's row), otherwise a new task through the form's start.
function actOnIssue(issue: OpenIssue, kind: IssueKind) {
  const task = taskOfIssue(issue, issuesStore.get().tasks);
  if (!task) {
    void issueActions.start(`#${issue.number}`, kindOfIssue(issue, kind));
    return;
  }
  if (task.runStatus) {
    showRun(task);
    return;
  }
  document.getElementById(taskRowId(task))?.scrollIntoView({ block: "nearest" });
}

function OpenIssues({ kind, filterRef }: { kind: IssueKind; filterRef: RefObject<HTMLInputElement | null> }) {
  const issues = useStore(issuesStore, (s) => s.openIssues);
  const error = useStore(issuesStore, (s) => s.issuesError);
  const loading = useStore(issuesStore, (s) => s.loadingIssues);
  const tasks = useStore(issuesStore, (s) => s.tasks);
  const starting = useStore(issuesStore, (s) => s.starting);
  const refusal = useStore(issuesStore, (s) => s.check?.refusal ?? null);
  const [filter, setFilter] = useState("");
  const [selected, setSelected] = useState<number | null>(null);
  const shown = issues ? filterIssues(issues, filter) : [];
  const index = shown.findIndex((i) => i.number === selected);
  const current = index >= 0 ? index : shown.length ? 0 : -1;

  const currentNumber = current >= 0 ? shown[current].number : null;
  useEffect(() => {
    if (currentNumber !== null) document.getElementById(`open-issue-${currentNumber}`)?.scrollIntoView({ block: "nearest" });
  }, [currentNumber]);

  const onKeyDown = (event: KeyboardEvent) => {
    const move = (by: number) => {
      if (!shown.length) return;
      const next = Math.min(shown.length - 1, Math.max(0, current + by));
      setSelected(shown[next].number);
    };
    if (event.key === "ArrowDown") move(1);
    else if (event.key === "ArrowUp") move(-1);
    else if (event.key === "PageDown") move(10);
    else if (event.key === "PageUp") move(-10);
    else if (event.key === "Enter" && current >= 0) {
      if (!starting) actOnIssue(shown[current], kind);
    } else return;
    event.preventDefault();
  };

  return (
    <section className="open-issues" aria-label="Open issues">
      <div className="open-issues-bar">
        <h2 className="issue-section-title">Open issues{issues ? ` (${issues.length})` : ""}</h2>
        {issues?.length !== 0 && (
          <TextInput
            ref={filterRef}
            className="open-issues-filter"
            aria-label="Filter issues"
            aria-controls="open-issues-list"
            placeholder="Filter by title or number"
            value={filter}
            onChange={(event) => setFilter(event.target.value)}
            onKeyDown={onKeyDown}
          />
        )}
        {loading && issues && <Spinner label="Refreshing…" />}
      </div>
      {/* The start form already says why origin cannot be read. */}
      {error && error !== refusal && <ErrorText>{error}</ErrorText>}
      {issues === null && !error ? (
        <Spinner label="Reading the repository's open issues…" />
      ) : issues && issues.length === 0 ? (
        <p className="issue-muted">The repository has no open issues.</p>
      ) : (
        issues && (
          <div
            id="open-issues-list"
            className="open-issue-list"
            role="listbox"
            aria-label="Open issues of the repository"
            tabIndex={0}
            aria-activedescendant={current >= 0 ? `open-issue-${shown[current].number}` : undefined}
            onKeyDown={onKeyDown}
          >
            {shown.length === 0 && <p className="issue-muted open-issue-none">No open issue matches “{filter.trim()}”.</p>}
            {shown.map((issue, i) => {
              const task = taskOfIssue(issue, tasks);
              return (
                <div
                  key={issue.number}
                  id={`open-issue-${issue.number}`}
                  role="option"
                  aria-selected={i === current}
                  className={`open-issue-row${i === current ? " focused" : ""}`}
                  onClick={() => setSelected(issue.number)}
                  onDoubleClick={() => !starting && actOnIssue(issue, kind)}
                >
                  <a href={issue.url} target="_blank" rel="noreferrer" className="issue-link issue-reference" tabIndex={-1}>
                    #{issue.number}
                  </a>
                  <span className="open-issue-title">
                    <span className="issue-title" title={issue.title}>{issue.title}</span>
                    {issue.labels.map((label) => (
                      <span key={label} className="open-issue-label">{label}</span>
                    ))}
                  </span>
                  <span className="open-issue-meta">
                    {issue.author && <span>{issue.author}</span>}
                    <span title={issue.updatedAt}>{ago(issue.updatedAt)}</span>
                  </span>
                  <span className="open-issue-state">
                    {task ? (
                      <IssueTaskSummary task={task} />
                    ) : (
                      <Button size="sm" variant="ghost" icon={<Play size={12} />} disabled={starting || !!refusal} tabIndex={-1}
                        onClick={() => void issueActions.start(`#${issue.number}`, kindOfIssue(issue, kind))}>
                        Start task
                      </Button>
                    )}
                  </span>
                </div>
              );
            })}
          </div>
        )
      )}
    </section>
  );
}

const kPhaseWords: Record<TriageRun["phase"], string> = {
  preparing: "Preparing",
  queued: "Queued",
  running: "Running",
  done: "Done",
  error: "Failed",
};

function TriageRuns() {
  const runs = useStore(issuesStore, (s) => s.triageRuns);
  const error = useStore(issuesStore, (s) => s.triageError);
  const deleting = useStore(issuesStore, (s) => s.deleting);
  if (!runs?.length && !error) return null;
  return (
    <section className="issue-triage" aria-label="Triage runs">
      <h2 className="issue-section-title">Triage runs</h2>
      {error && <ErrorText>{error}</ErrorText>}
      {runs && runs.length > 0 && (
        <table className="data-table issue-table" aria-label="Triage runs of this project">
          <thead>
            <tr>
              <th scope="col">Issue</th>
              <th scope="col">State</th>
              <th scope="col">Result</th>
              <th scope="col" className="cell-actions"><span className="visually-hidden">Actions</span></th>
            </tr>
          </thead>
          <tbody>
            {runs.map((run) => (
              <tr key={run.id}>
                <td>
                  <div className="issue-title-cell">
                    <a href={run.issue.url} target="_blank" rel="noreferrer" className="issue-link">
                      <span className="issue-reference">{run.issue.identifier}</span>
                    </a>
                    <button type="button" className="issue-title link-button" onClick={() => void issueActions.showTriage(run.id)} title="Show the whole run">
                      {run.issue.title}
                    </button>
                  </div>
                </td>
                <td className="issue-run-cell">{kPhaseWords[run.phase]}</td>
                <td>
                  <span className="issue-reason">{run.phase === "error" ? run.error || kTriageFailed : (run.answer ?? "")}</span>
                </td>
                <td className="cell-actions">
                  <Button size="sm" variant="ghost" onClick={() => void issueActions.showTriage(run.id)}>
                    Open
                  </Button>
                  <Button size="sm" variant="ghost" busy={deleting === run.id} onClick={() => void issueActions.deleteTriage(run.id)}>
                    Delete
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <TriageRunDialog />
    </section>
  );
}

// A unified diff as text, its lines marked as added, removed or a hunk.
function PatchText({ diff }: { diff: string }) {
  const lines = diff.replace(/\n$/, "").split("\n");
  const kind = (line: string) =>
    line.startsWith("@@") ? "hunk" : line.startsWith("+") && !line.startsWith("+++") ? "added" : line.startsWith("-") && !line.startsWith("---") ? "removed" : "context";
  return (
    <pre className="triage-diff" aria-label="Proposed change">
      {lines.map((line, i) => (
        <span key={i} className={`triage-diff-line triage-diff-${kind(line)}`}>
          {line}
          {"\n"}
        </span>
      ))}
    </pre>
  );
}

// One triage run whole: its answer and proposed change as the record holds
// them now, and, once it has finished, the menu that brings the change into
// the project's checkout.
function TriageRunDialog() {
  const shown = useStore(issuesStore, (s) => s.shown);
  const [action, setAction] = useState<CloudCommitAction>("apply");
  const [message, setMessage] = useState("");
  const [branch, setBranch] = useState("");
  if (!shown) return null;
  const run = shown.run;
  const working = run !== null && (run.phase === "preparing" || run.phase === "queued" || run.phase === "running");
  const chosen = kCloudActions.find((a) => a.id === action)!;
  const ready = run !== null && !working && (!needsMessage(action) || message.trim() !== "") && (!needsBranch(action) || branch.trim() !== "");
  const close = () => void issueActions.showTriage(null);
  const submit = async () => {
    if (!ready) return;
    if (await issueActions.commitTriage(action, message, branch)) {
      setMessage("");
      setBranch("");
    }
  };
  return (
    <Dialog title={run ? `Triage of ${run.issue.identifier}` : "Triage run"} onClose={close} onSubmit={() => void submit()} width={720}
      footer={
        <>
          <Button onClick={close}>Close</Button>
          {run && !working && (
            <Button type="submit" variant="primary" disabled={!ready} busy={shown.committing}>
              {chosen.button}
            </Button>
          )}
        </>
      }
    >
      {shown.error && <ErrorText>{shown.error}</ErrorText>}
      {!run ? (
        !shown.error && <Spinner label="Reading the triage run…" />
      ) : (
        <div className="triage-run">
          <p className="triage-run-head">
            <a href={run.issue.url} target="_blank" rel="noreferrer" className="issue-link">
              {run.issue.identifier} <ExternalLink size={12} aria-hidden />
            </a>{" "}
            <span className="issue-title">{run.issue.title}</span>
          </p>
          <dl className="triage-facts">
            <dt>State</dt>
            <dd>{kPhaseWords[run.phase]}</dd>
            <dt>Started</dt>
            <dd title={new Date(run.startedAt).toLocaleString()}>{ago(new Date(run.startedAt).toISOString())}</dd>
            {run.finishedAt !== null && (
              <>
                <dt>Finished</dt>
                <dd title={new Date(run.finishedAt).toLocaleString()}>{ago(new Date(run.finishedAt).toISOString())}</dd>
              </>
            )}
            {run.branch && (
              <>
                <dt>Task branch</dt>
                <dd className="mono">{run.branch}</dd>
              </>
            )}
          </dl>
          {(run.phase === "error" || shown.failure) && <ErrorText>{shown.failure ?? (run.error || kTriageFailed)}</ErrorText>}
          {shown.output && (
            <pre className="triage-output mono" aria-label="Run output" role="log">
              {shown.output}
            </pre>
          )}
          {run.answer ? <Markdown className="triage-answer" text={run.answer} /> : <p className="issue-muted">{working ? "The run has not answered yet." : "The run gave no answer."}</p>}
          {run.diff ? <PatchText diff={run.diff} /> : <p className="issue-muted">No change proposed.</p>}
          {working ? (
            <p className="issue-muted">The change can be brought into the checkout once the run finishes.</p>
          ) : (
            <div className="triage-commit" aria-label="Bring the run's change into the checkout" role="group">
              <select className="input" aria-label="What to do with the change" value={action} onChange={(event) => setAction(event.target.value as CloudCommitAction)}>
                {kCloudActions.map((a) => (
                  <option key={a.id} value={a.id}>
                    {a.label}
                  </option>
                ))}
              </select>
              {needsBranch(action) && <TextInput mono aria-label="New branch name" placeholder="New branch name" value={branch} onChange={(event) => setBranch(event.target.value)} />}
              {needsMessage(action) && <TextArea rows={3} aria-label="Commit message" placeholder="Commit message: a summary line, then details" value={message} onChange={(event) => setMessage(event.target.value)} />}
            </div>
          )}
          {shown.done && <p className="triage-done" role="status">{shown.done}</p>}
          <ErrorText>{shown.commitError}</ErrorText>
        </div>
      )}
    </Dialog>
  );
}

// The issue tasks of a project: start one from an issue, follow its workflow
// run, and reach the draft pull request it opened.
export function IssuesView({ project }: { project: Project }) {
  const tasks = useStore(issuesStore, (s) => s.tasks);
  const listError = useStore(issuesStore, (s) => s.listError);
  const inputRef = useRef<HTMLInputElement>(null);
  const filterRef = useRef<HTMLInputElement>(null);
  const [kind, setKind] = useState<IssueKind>("bug");

  useEffect(() => {
    void issueActions.open(project.path);
  }, [project.path]);

  const refresh = () => {
    void issueActions.refresh();
    void issueActions.refreshIssues();
    void issueActions.check();
    void issueActions.refreshTriage();
  };

  useActions(
    () => [
      { id: "issues.start", title: "Start an issue task…", group: "Issues", keywords: "bug feature github", run: () => inputRef.current?.focus() },
      { id: "issues.filter", title: "Filter open issues", group: "Issues", keywords: "find search github", run: () => filterRef.current?.focus() },
      { id: "issues.refresh", title: "Refresh issue tasks", group: "Issues", shortcut: "Ctrl+R", inFields: true, run: refresh },
    ],
    [project.path],
  );

  return (
    <section className="issues-view" aria-label={`Issues of ${project.name}`}>
      <header className="view-header">
        <div className="view-title">
          <h1 className="project-title">Issues</h1>
          <span className="project-title-path">{project.name}</span>
        </div>
        <div className="view-actions">
          <IconButton label="Refresh" shortcut="Ctrl+R" icon={<RefreshCw size={14} />} onClick={refresh} />
        </div>
      </header>
      <div className="view-body issues-body">
        <StartForm inputRef={inputRef} kind={kind} setKind={setKind} />
        <OpenIssues kind={kind} filterRef={filterRef} />
        {listError && <ErrorText>{listError}</ErrorText>}
        {tasks === null && !listError ? (
          <Spinner label="Reading the issue tasks…" />
        ) : tasks && tasks.length === 0 ? (
          <EmptyState title="No issue tasks yet. Type an issue above: its task reproduces it with a failing test, fixes it in a cloud task and opens a draft pull request." />
        ) : (
          tasks && (
            <>
              <h2 className="issue-section-title">Issue tasks</h2>
              <table className="data-table issue-table" aria-label="Issue tasks">
                <thead>
                  <tr>
                    <th scope="col">Issue</th>
                    <th scope="col">Workflow run</th>
                    <th scope="col">Pull request</th>
                  </tr>
                </thead>
                <tbody>
                  {tasks.map((task) => (
                    <tr key={task.id} id={taskRowId(task)}>
                      <td>
                        <div className="issue-title-cell">
                          <a href={task.issue.url} target="_blank" rel="noreferrer" className="issue-link">
                            <span className="issue-reference">{task.issue.reference}</span>
                          </a>
                          <span className="issue-title">{task.issue.title}</span>
                          <span className="issue-kind">{task.issue.kind === "bug" ? "Bug" : "Feature"}</span>
                        </div>
                      </td>
                      <td className="issue-run-cell">
                        <RunCell task={task} />
                      </td>
                      <td>
                        <PullRequestCell task={task} />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </>
          )
        )}
        <TriageRuns />
      </div>
    </section>
  );
}

import { useEffect, useState } from "react";
import { ArrowUp, ChevronDown, CloudUpload, GitBranch, GitPullRequest, RefreshCw } from "lucide-react";
import { Button, IconButton } from "../../components/Button";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { Tabs } from "../../components/Tabs";
import { ViewBoundary } from "../../components/ViewBoundary";
import type { Project } from "../../client/commands";
import { useActions } from "../../app/actions";
import { navigate, routerStore, type GitTab } from "../../app/router";
import { useStore } from "../../app/store";
import { BranchPicker } from "./BranchPicker";
import { ChangesPane } from "./ChangesPane";
import { HistoryPane } from "./HistoryPane";
import { PullRequestPane } from "./PullRequestPane";
import { FilesPane } from "../files/FilesPane";
import { InitializeDialog } from "./InitializeDialog";
import { gitActions, gitStore } from "./store";
import { useFollowCheckout } from "./touched";
import { mergeActions, mergeInProgress, mergeStore } from "./merge";
import { BeginMergeDialog, MergeView } from "./MergeView";
import { PullRequestsDialog } from "../projects/PullRequestsDialog";
import "./git.css";

const kPaneNames: Record<GitTab, string> = {
  changes: "the changes",
  history: "the history",
  pull: "the pull request",
  files: "the files",
  merge: "the merge",
};

export function GitView({ project }: { project: Project }) {
  const tab = useStore(routerStore, (s) => s.gitTab);
  const status = useStore(gitStore, (s) => s.status);
  const cwd = useStore(gitStore, (s) => s.cwd);
  const stored = useStore(gitStore, (s) => s.repo);
  // Until the store has moved to this project, nothing of the last one shows.
  const repo = cwd === project.path ? stored : null;
  const files = useStore(gitStore, (s) => s.files);
  const loading = useStore(gitStore, (s) => s.loading);
  const storedError = useStore(gitStore, (s) => s.error);
  const error = cwd === project.path ? storedError : null;
  const busy = useStore(gitStore, (s) => s.busy);
  const actionError = useStore(gitStore, (s) => s.actionError);
  const [picker, setPicker] = useState(false);
  const [initializing, setInitializing] = useState(false);
  const [merging, setMerging] = useState(false);
  const [pulls, setPulls] = useState(false);
  const mergeState = useStore(mergeStore, (s) => (s.cwd === project.path ? s.state : null));
  const inMerge = mergeInProgress(mergeState);

  // The merge state follows every status read.
  useEffect(() => {
    if (status) void mergeActions.read(project.path);
  }, [project.path, status]);
  // A merge that starts or stops brings its tab with it.
  useEffect(() => {
    if (inMerge) navigate.project("merge");
    else if (routerStore.get().gitTab === "merge") navigate.project("changes");
  }, [inMerge]);

  useEffect(() => gitActions.revisit(project.path), [project.path]);

  // A command ended in a terminal, or an agent's tool call: the checkout may have changed.
  useFollowCheckout(project.path, gitActions.follow);

  // Coming back to the window is when files have most likely changed.
  useEffect(() => {
    const again = () => {
      if (document.visibilityState === "visible") void gitActions.refresh();
    };
    window.addEventListener("focus", again);
    document.addEventListener("visibilitychange", again);
    return () => {
      window.removeEventListener("focus", again);
      document.removeEventListener("visibilitychange", again);
    };
  }, []);

  const isRepo = repo?.repository === true;
  // Without an upstream the branch is published to origin, which may not exist.
  const noRemote = !!status && !status.upstream && !status.hasOrigin;
  const canPush = isRepo && !!status?.branch && busy === null && !noRemote;
  // A branch origin already has is pushed there, not published anew.
  const untracked = !!status && !status.upstream && status.onOrigin && !!status.branch;
  const pushLabel = status?.upstream || untracked ? "Push" : "Publish branch";
  useActions(
    () => [
      { id: "git.refresh", title: "Refresh status", group: "Git", shortcut: "Ctrl+R", inFields: true, run: () => void gitActions.refresh() },
      ...(isRepo
        ? [
            { id: "git.changes", title: "Show changes", group: "Git", shortcut: "Ctrl+1", inFields: true, run: () => navigate.project("changes") },
            { id: "git.history", title: "Show history", group: "Git", shortcut: "Ctrl+2", inFields: true, run: () => navigate.project("history") },
            { id: "git.pull-request", title: "Show the branch's pull request", group: "Git", shortcut: "Ctrl+3", inFields: true, keywords: "github pr", run: () => navigate.project("pull") },
            { id: "git.files", title: "Show the project's files", group: "Git", shortcut: "Ctrl+4", inFields: true, keywords: "explorer tree folders", run: () => navigate.project("files") },
            { id: "git.pull-requests", title: "Pull requests of the project…", group: "Git", keywords: "github pr", run: () => setPulls(true) },
            { id: "git.branch", title: "Switch branch…", group: "Git", shortcut: "Ctrl+B", inFields: true, run: () => setPicker(true) },
            { id: "git.push", title: pushLabel, group: "Git", shortcut: "Ctrl+Shift+P", inFields: true, run: () => canPush && void gitActions.push() },
            ...(inMerge
              ? [{ id: "git.merge-tool", title: "Show the merge", group: "Git", shortcut: "Ctrl+5", inFields: true, run: () => navigate.project("merge") }]
              : mergeState && status?.branch
                ? [{ id: "git.merge", title: `Merge a branch into ${status.branch}…`, group: "Git", run: () => setMerging(true) }]
                : []),
          ]
        : []),
    ],
    [isRepo, canPush, pushLabel, status?.branch, inMerge, mergeState !== null],
  );

  const changeCount = files?.length ?? status?.dirty ?? 0;

  return (
    <section className="git-view" aria-label={`${project.name} repository`}>
      <header className="view-header">
        <div className="view-title">
          <h1 className="project-title" title={project.name}>{project.name}</h1>
          <span className="project-title-path mono" title={project.path}>
            {project.path}
          </span>
        </div>
        {isRepo && (
          <div className="view-actions">
            <button
              type="button"
              className="branch-button"
              title="Switch branch (Ctrl+B)"
              aria-haspopup="dialog"
              onClick={() => setPicker(true)}
              disabled={busy === "switch" || busy === "create"}
            >
              <GitBranch size={14} />
              <span className="branch-name mono">{status?.branch ?? "detached HEAD"}</span>
              <ChevronDown size={12} />
            </button>
            <span
              className="upstream"
              title={
                status?.upstream
                  ? `Tracking ${status.upstream}`
                  : untracked
                    ? `origin has ${status!.branch}, but this branch does not track it; pushing sets it to track origin/${status!.branch}`
                    : "No upstream branch"
              }
            >
              {status?.upstream ? (
                <>
                  <span className="mono">{status.upstream}</span>
                  {status.ahead > 0 && (
                    <span className="ahead" aria-label={`${status.ahead} commits ahead`}>
                      <ArrowUp size={12} />
                      {status.ahead}
                    </span>
                  )}
                </>
              ) : untracked ? (
                <>
                  <span className="mono">origin/{status!.branch}</span>
                  <span className="faint">not tracked</span>
                </>
              ) : noRemote ? (
                <span className="faint">no remote to publish to</span>
              ) : (
                <span className="faint">not published</span>
              )}
            </span>
            <Button
              size="sm"
              icon={<CloudUpload size={14} />}
              onClick={() => void gitActions.push()}
              disabled={!canPush}
              busy={busy === "push"}
              title={noRemote ? "This repository has no remote named origin: add one (git remote add origin <address>) to publish the branch." : `${pushLabel} (Ctrl+Shift+P)`}
            >
              {pushLabel}
            </Button>
            <IconButton label="Pull requests" icon={<GitPullRequest size={14} />} onClick={() => setPulls(true)} />
            <IconButton
              label="Refresh status"
              shortcut="Ctrl+R"
              icon={loading ? <span className="spinner" /> : <RefreshCw size={14} />}
              onClick={() => void gitActions.refresh()}
            />
          </div>
        )}
      </header>

      {actionError?.kind === "push" && (
        <div className="inline-error">
          <ErrorText>{actionError.message}</ErrorText>
          <Button size="sm" variant="ghost" onClick={gitActions.dismissError}>
            Dismiss
          </Button>
        </div>
      )}

      {error ? (
        <div className="view-error">
          <ErrorText>{error}</ErrorText>
        </div>
      ) : !repo ? (
        <div className="view-loading">
          <Spinner label="Reading the repository…" />
        </div>
      ) : !isRepo ? (
        <EmptyState
          icon={<GitBranch size={28} />}
          title="This folder is not a git repository yet; record a first commit to start."
          action="Initialize repository…"
          onAction={() => setInitializing(true)}
        />
      ) : (
        <>
          <div className="view-tabs">
            <Tabs<GitTab>
              label="Repository views"
              value={tab}
              onChange={(id) => navigate.project(id)}
              // Numbered as they stand, Ctrl+1 to Ctrl+5.
              tabs={[
                { id: "changes", label: "Changes", count: changeCount, shortcut: "Ctrl+1" },
                { id: "history", label: "History", shortcut: "Ctrl+2" },
                { id: "pull", label: "Pull request", shortcut: "Ctrl+3" },
                { id: "files", label: "Files", shortcut: "Ctrl+4" },
                ...(inMerge ? [{ id: "merge" as GitTab, label: "Merge", count: mergeState?.conflicts.length, shortcut: "Ctrl+5" }] : []),
              ]}
            />
          </div>
          <div className="view-body">
            {/* A pane that fails to draw keeps the header and the other tabs. */}
            <ViewBoundary name={kPaneNames[tab]} resetKey={tab} onRetry={tab === "history" ? gitActions.reloadLog : () => void gitActions.refresh()}>
              {tab === "merge" && inMerge ? (
                <MergeView />
              ) : tab === "history" ? (
                <HistoryPane />
              ) : tab === "files" ? (
                <FilesPane root={project.path} />
              ) : tab === "pull" ? (
                <PullRequestPane cwd={project.path} branch={status?.branch ?? null} noRemote={noRemote} />
              ) : (
                <ChangesPane />
              )}
            </ViewBoundary>
          </div>
        </>
      )}

      {picker && <BranchPicker onClose={() => setPicker(false)} />}
      {merging && status?.branch && <BeginMergeDialog cwd={project.path} into={status.branch} onClose={() => setMerging(false)} />}
      {pulls && <PullRequestsDialog project={project.path} name={project.name} onClose={() => setPulls(false)} />}
      {initializing && repo && <InitializeDialog repo={repo} onClose={() => setInitializing(false)} />}
    </section>
  );
}

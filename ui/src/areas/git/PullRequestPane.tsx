import { useCallback, useEffect, useState } from "react";
import { Check, CircleDot, GitMerge, GitPullRequest, MessageSquare, X } from "lucide-react";
import { Button } from "../../components/Button";
import { Field, TextArea, TextInput } from "../../components/Field";
import { Markdown } from "../../components/Markdown";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { Segmented } from "../../components/Segmented";
import {
  githubQueryIsLasting,
  githubQuerySentence,
  kNoRemoteSentence,
  pullRequests,
  type MergeMethod,
  type PullRequestCheck,
  type PullRequestDetail,
  type ReviewComment,
} from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { useActions } from "../../app/actions";
import { useSubmit } from "../../app/submit";
import { ago } from "./HistoryPane";
import { refreshPrMarks } from "./pr_marks";
import "./pull_request.css";

const kRefreshMs = 30_000;

type Loaded = { rows: PullRequestDetail[]; error: null } | { rows: null; error: string; lasting: boolean } | null;

// The pull requests of the checked-out branch on GitHub: the newest open one
// in full (state, checks, conversation) with what can be done to it, the
// others of the branch to pick from, and a form to open one when there is none.
export function PullRequestPane({ cwd, branch, noRemote }: { cwd: string; branch: string | null; noRemote: boolean }) {
  const [loaded, setLoaded] = useState<Loaded>(null);
  const [chosen, setChosen] = useState<number | null>(null);
  const load = useCallback(async () => {
    if (!branch || noRemote) return;
    try {
      setLoaded({ rows: await pullRequests.forBranch(cwd, branch), error: null });
    } catch (reason) {
      const sentence = errorSentence(reason);
      setLoaded((last) => (last?.rows ? last : { rows: null, error: githubQuerySentence(sentence), lasting: githubQueryIsLasting(sentence) }));
    }
  }, [cwd, branch, noRemote]);
  useEffect(() => {
    setLoaded(null);
    setChosen(null);
    void load();
    const timer = window.setInterval(() => document.hasFocus() && void load(), kRefreshMs);
    return () => window.clearInterval(timer);
  }, [load]);
  useActions(
    () => [{ id: "git.pr.refresh", title: "Refresh the branch's pull request", group: "Git", keywords: "github pr", run: () => void load() }],
    [load],
  );

  if (!branch) return <EmptyState icon={<GitPullRequest size={28} />} title="A detached HEAD has no pull request; switch to a branch first." />;
  if (noRemote) return <EmptyState icon={<GitPullRequest size={28} />} title={kNoRemoteSentence} />;
  if (!loaded) return <Spinner label="Asking GitHub…" />;
  // Asking again would get the same answer until something changes here.
  if (loaded.error !== null && loaded.lasting) return <EmptyState icon={<GitPullRequest size={28} />} title={loaded.error} />;
  if (loaded.error !== null)
    return (
      <div className="prd view-error">
        <ErrorText>{loaded.error}</ErrorText>
        <Button size="sm" variant="ghost" onClick={() => void load()}>
          Try again
        </Button>
      </div>
    );
  const rows = loaded.rows;
  if (rows.length === 0)
    return (
      <div className="prd">
        <CreatePullRequest cwd={cwd} branch={branch} onCreated={load} />
      </div>
    );
  const shown = rows.find((r) => r.number === chosen) ?? rows[0];
  return (
    <div className="prd">
      {rows.length > 1 && (
        <nav className="prd-others" aria-label="Pull requests of this branch">
          {rows.map((r) => (
            <button key={r.number} type="button" className="prd-other" aria-current={r.number === shown.number} onClick={() => setChosen(r.number)}>
              #{r.number} <span className={`prd-state prd-state-${stateWord(r).toLowerCase()}`}>{stateWord(r)}</span>
            </button>
          ))}
        </nav>
      )}
      <PullRequestDetailView cwd={cwd} pr={shown} onChanged={load} />
    </div>
  );
}

function stateWord(pr: PullRequestDetail): string {
  if (pr.state === "OPEN") return pr.isDraft ? "Draft" : "Open";
  if (pr.state === "MERGED") return "Merged";
  if (pr.state === "CLOSED") return "Closed";
  return pr.state;
}

// What stands between the pull request and a merge, in words; null when ready.
function mergeBlock(pr: PullRequestDetail): string | null {
  if (pr.mergeable === "CONFLICTING" || pr.mergeStateStatus === "DIRTY") return "It has conflicts with its base branch.";
  if (pr.isDraft) return "It is a draft: mark it ready first.";
  if (pr.mergeable === "UNKNOWN" || !pr.mergeable) return "GitHub has not yet worked out whether it can merge.";
  if (pr.mergeStateStatus === "BEHIND") return "It is behind its base branch.";
  if (pr.mergeStateStatus === "BLOCKED") return "It is blocked by the base branch's rules (reviews or checks).";
  if (pr.mergeStateStatus === "UNSTABLE") return "Some checks are not passing.";
  return null;
}

function PullRequestDetailView({ cwd, pr, onChanged }: { cwd: string; pr: PullRequestDetail; onChanged: () => Promise<void> }) {
  const [method, setMethod] = useState<MergeMethod>("squash");
  const { busyWith: busy, error, submit } = useSubmit<"merge" | "ready" | "reopen" | "delete">();
  const act = (what: "merge" | "ready" | "reopen" | "delete", run: () => Promise<unknown>) =>
    submit(async () => {
      await run();
      refreshPrMarks([cwd]);
      await onChanged();
    }, what);
  const open = pr.state === "OPEN";
  const block = open ? mergeBlock(pr) : null;
  const canDelete = (pr.state === "MERGED" || pr.state === "CLOSED") && pr.headRefExists && !pr.isCrossRepository;
  const merge = () => act("merge", () => pullRequests.merge(cwd, pr.number, method, pr.headRefOid));
  useActions(
    () => [
      ...(open && !block ? [{ id: "git.pr.merge", title: `Merge pull request #${pr.number}`, group: "Git", keywords: "github pr", run: () => void merge() }] : []),
      ...(open && pr.isDraft ? [{ id: "git.pr.ready", title: `Mark #${pr.number} ready for review`, group: "Git", run: () => void act("ready", () => pullRequests.markReady(cwd, pr.number)) }] : []),
      ...(pr.state === "CLOSED" ? [{ id: "git.pr.reopen", title: `Reopen #${pr.number}`, group: "Git", run: () => void act("reopen", () => pullRequests.reopen(cwd, pr.number)) }] : []),
      ...(canDelete ? [{ id: "git.pr.delete-branch", title: `Delete the branch ${pr.headRefName} on GitHub`, group: "Git", run: () => void act("delete", () => pullRequests.deleteBranch(cwd, pr.number)) }] : []),
    ],
    [pr.number, pr.state, pr.isDraft, block, canDelete, method, pr.headRefOid],
  );

  return (
    <article className="prd-detail" aria-label={`Pull request #${pr.number}`}>
      <header className="prd-head">
        <span className={`prd-state prd-state-${stateWord(pr).toLowerCase()}`}>{stateWord(pr)}</span>
        <a className="prd-title" href={pr.url} target="_blank" rel="noreferrer">
          {pr.title || "(no title)"} <span className="faint">#{pr.number}</span>
        </a>
      </header>
      <div className="prd-meta faint">
        <span className="mono">
          {pr.baseRefName} ← {pr.headRefName}
        </span>
        {pr.author && <span>by {pr.author}</span>}
        <span>
          <span className="prd-add">+{pr.additions}</span> <span className="prd-del">−{pr.deletions}</span> in {pr.changedFiles}{" "}
          {pr.changedFiles === 1 ? "file" : "files"}
        </span>
        {pr.reviewDecision && <span>{reviewWords(pr.reviewDecision)}</span>}
        {pr.updatedAt && <span>updated {ago(pr.updatedAt)}</span>}
      </div>

      <div className="prd-actions">
        {open && (
          <>
            <Segmented<MergeMethod>
              small
              label="Merge method"
              value={method}
              onChange={setMethod}
              options={[
                { id: "squash", label: "Squash" },
                { id: "merge", label: "Merge commit" },
                { id: "rebase", label: "Rebase" },
              ]}
            />
            <Button size="sm" icon={<GitMerge size={14} />} disabled={!!block || busy !== null} busy={busy === "merge"} onClick={() => void merge()} title={block ?? "Merge on GitHub"}>
              Merge
            </Button>
            {pr.isDraft && (
              <Button size="sm" variant="ghost" busy={busy === "ready"} disabled={busy !== null} onClick={() => void act("ready", () => pullRequests.markReady(cwd, pr.number))}>
                Mark ready
              </Button>
            )}
          </>
        )}
        {pr.state === "CLOSED" && (
          <Button size="sm" variant="ghost" busy={busy === "reopen"} disabled={busy !== null} onClick={() => void act("reopen", () => pullRequests.reopen(cwd, pr.number))}>
            Reopen
          </Button>
        )}
        {canDelete && (
          <Button size="sm" variant="ghost" busy={busy === "delete"} disabled={busy !== null} onClick={() => void act("delete", () => pullRequests.deleteBranch(cwd, pr.number))}>
            Delete branch on GitHub
          </Button>
        )}
        {block && <span className="faint">{block}</span>}
      </div>
      {error && <ErrorText>{error}</ErrorText>}

      <section className="prd-checks" aria-label="Checks">
        <h2 className="prd-h">
          Checks{" "}
          <span className="faint">
            {pr.checksState === "RUNNING" ? "running" : pr.checksState === "FAILING" ? "checks failing" : "clear"}
            {pr.checksTotal > pr.checks.length ? ` · ${pr.checks.length} of ${pr.checksTotal} shown` : ""}
          </span>
        </h2>
        {pr.checks.length === 0 ? (
          <p className="faint">No checks reported for the last commit.</p>
        ) : (
          <ul className="prd-check-list">
            {pr.checks.map((c, i) => (
              <CheckRow key={`${c.name}-${i}`} check={c} />
            ))}
          </ul>
        )}
      </section>

      <section className="prd-conversation" aria-label="Conversation">
        <h2 className="prd-h">
          Conversation <span className="faint">{pr.comments.length}</span>
        </h2>
        {pr.comments.length === 0 ? <p className="faint">Nobody has commented yet.</p> : pr.comments.map((c, i) => <CommentRow key={i} comment={c} />)}
      </section>
    </article>
  );
}

function reviewWords(decision: string): string {
  if (decision === "APPROVED") return "approved";
  if (decision === "CHANGES_REQUESTED") return "changes requested";
  if (decision === "REVIEW_REQUIRED") return "review required";
  return decision.toLowerCase().replace(/_/g, " ");
}

function CheckRow({ check }: { check: PullRequestCheck }) {
  const icon =
    check.state === "success" ? <Check size={12} /> : check.state === "failure" ? <X size={12} /> : <CircleDot size={12} />;
  return (
    <li className={`prd-check prd-check-${check.state}`}>
      {icon}
      {check.url ? (
        <a href={check.url} target="_blank" rel="noreferrer">
          {check.name}
        </a>
      ) : (
        <span>{check.name}</span>
      )}
      {check.workflow && <span className="faint">{check.workflow}</span>}
      <span className="faint prd-check-state">{check.state}</span>
    </li>
  );
}

const kKindWords: Record<ReviewComment["kind"], string> = {
  comment: "commented",
  approved: "approved",
  changes_requested: "requested changes",
  reviewed: "reviewed",
};

function CommentRow({ comment, depth = 0 }: { comment: ReviewComment; depth?: number }) {
  return (
    <div className={`prd-comment prd-comment-${comment.kind}`} style={{ marginLeft: depth * 16 }}>
      <div className="prd-comment-head">
        <MessageSquare size={12} />
        <strong>{comment.author || "someone"}</strong>
        <span className="faint">{kKindWords[comment.kind]}</span>
        {comment.path && <span className="mono faint">{comment.path}</span>}
        {comment.resolved && <span className="faint">resolved</span>}
        {comment.createdAt && <span className="faint">{ago(comment.createdAt)}</span>}
      </div>
      {comment.body.trim() && <Markdown className="prd-comment-body" text={comment.body} />}
      {comment.replies.map((r, i) => (
        <CommentRow key={i} comment={r} depth={depth + 1} />
      ))}
    </div>
  );
}

function CreatePullRequest({ cwd, branch, onCreated }: { cwd: string; branch: string; onCreated: () => Promise<void> }) {
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const { busy, error, submit } = useSubmit();
  const create = async () => {
    if (!title.trim() || busy) return;
    await submit(async () => {
      await pullRequests.create(cwd, title, body);
      refreshPrMarks([cwd]);
      await onCreated();
    });
  };
  return (
    <form
      className="prd-create"
      aria-label="Open a pull request"
      onSubmit={(event) => {
        event.preventDefault();
        void create();
      }}
      onKeyDown={(event) => {
        if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
          event.preventDefault();
          void create();
        }
      }}
    >
      <p className="faint">
        <span className="mono">{branch}</span> has no pull request on GitHub. Push the branch first, then open one here.
      </p>
      <Field label="Title">
        {(id, describedBy) => (
          <TextInput id={id} aria-describedby={describedBy} value={title} onChange={(e) => setTitle(e.target.value)} placeholder="What the change does" />
        )}
      </Field>
      <Field label="Description" hint="Optional; Markdown.">
        {(id, describedBy) => <TextArea id={id} aria-describedby={describedBy} rows={6} value={body} onChange={(e) => setBody(e.target.value)} />}
      </Field>
      {error && <ErrorText>{error}</ErrorText>}
      <div>
        <Button type="submit" size="sm" icon={<GitPullRequest size={14} />} disabled={!title.trim()} busy={busy} title="Open the pull request (Ctrl+Enter)">
          Open pull request
        </Button>
      </div>
    </form>
  );
}

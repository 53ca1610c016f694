import { useEffect, useState } from "react";
import { CheckCheck, FileDiff, Laptop, RefreshCw } from "lucide-react";
import { Button, IconButton } from "../../components/Button";
import { FileChangeDiff, LineCounts } from "../../components/FileChangeDiff";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { TextArea, TextInput } from "../../components/Field";
import { git, type FileChange, type SessionItem } from "../../client/commands";
import type { CloudCommitAction } from "../../client/cloud_work";
import { workflows, type PullRequestDraft } from "../../client/workflows";
import { errorSentence } from "../../client/transport";
import { useStore } from "../../app/store";
import { cloudWorkActions, cloudWorkStore } from "./cloud_work";
import "../git/git.css";
import "./cloud_work.css";

// The commit menu, in the order a user reaches for it.
export const kCloudActions: { id: CloudCommitAction; label: string; button: string }[] = [
  { id: "apply", label: "Stage in the checkout", button: "Stage the changes" },
  { id: "commit", label: "Commit", button: "Commit" },
  { id: "commit-push", label: "Commit and push", button: "Commit and push" },
  { id: "branch-commit", label: "Commit on a new branch", button: "Commit on the branch" },
  { id: "branch-commit-push", label: "Commit on a new branch and push", button: "Commit and push the branch" },
  { id: "commit-pr", label: "Open a pull request", button: "Open the pull request" },
  { id: "branch", label: "Stage on a new branch", button: "Create the branch" },
  { id: "push", label: "Push the current branch", button: "Push" },
];

export const needsMessage = (a: CloudCommitAction) => a !== "apply" && a !== "push" && a !== "branch";
export const needsBranch = (a: CloudCommitAction) => a === "branch" || a === "branch-commit" || a === "branch-commit-push" || a === "commit-pr";

// What a cloud session's task changed, as the last checkpoint brought it
// home: the files and their diffs, the commit menu, and carrying the task
// on here.
export function CloudChanges({ item }: { item: SessionItem }) {
  const review = useStore(cloudWorkStore, (s) => (s.sessionId === item.sessionId ? s.review : null));
  const error = useStore(cloudWorkStore, (s) => s.error);
  const loading = useStore(cloudWorkStore, (s) => s.loading);
  const busy = useStore(cloudWorkStore, (s) => s.busy);
  const actionError = useStore(cloudWorkStore, (s) => s.actionError);
  const [focused, setFocused] = useState<string | null>(null);
  const [change, setChange] = useState<FileChange | null>(null);
  const [diffError, setDiffError] = useState<string | null>(null);
  const [action, setAction] = useState<CloudCommitAction>("apply");
  const [message, setMessage] = useState("");
  const [branch, setBranch] = useState("");
  const [prBody, setPrBody] = useState("");
  const [draft, setDraft] = useState<{ sessionId: string; value: PullRequestDraft | null; error: string | null } | null>(null);

  useEffect(() => {
    void cloudWorkActions.load(item.sessionId);
  }, [item.sessionId]);

  // A pull request starts from the draft of the task's newest finished
  // workflow run, when there is one; what the user typed stays.
  useEffect(() => {
    if (action !== "commit-pr") return;
    let live = true;
    workflows
      .pullRequestDraft(item.sessionId, null, [])
      .then((value) => {
        if (!live) return;
        setDraft({ sessionId: item.sessionId, value, error: null });
        if (!value) return;
        setMessage((typed) => (typed.trim() ? typed : value.runTitle));
        setPrBody((typed) => (typed.trim() ? typed : value.body));
      })
      .catch((reason) => live && setDraft({ sessionId: item.sessionId, value: null, error: errorSentence(reason) }));
    return () => {
      live = false;
    };
  }, [action, item.sessionId]);
  const drafted = draft?.sessionId === item.sessionId ? draft : null;

  const files = review?.changes.files ?? [];
  const file = files.find((f) => f.path === focused) ?? files[0] ?? null;
  useEffect(() => {
    setChange(null);
    setDiffError(null);
    if (!review || !file) return;
    let live = true;
    git
      .fileChange(review.cwd, review.changes.base, review.changes.head, file.path, file.oldPath)
      .then((c) => live && setChange(c))
      .catch((reason) => live && setDiffError(errorSentence(reason)));
    return () => {
      live = false;
    };
  }, [review, file?.path]);

  if (error && !review) return <div className="view-error"><ErrorText>{error}</ErrorText></div>;
  if (!review) return <div className="view-loading"><Spinner label="Reading the cloud task's changes…" /></div>;

  const fetched = review.changes.head !== "";
  const chosen = kCloudActions.find((a) => a.id === action)!;
  const ready = fetched && (!needsMessage(action) || message.trim() !== "") && (!needsBranch(action) || branch.trim() !== "");
  const submit = async () => {
    if (!ready || busy) return;
    if (await cloudWorkActions.commit(item.sessionId, { action, message, branch, prBody })) {
      setMessage("");
      setBranch("");
      setPrBody("");
    }
  };

  return (
    <div className="session-changes cloud-changes">
      <div className="changes-side">
        <div className="changes-toolbar">
          <span className="faint">
            {!fetched
              ? "Nothing fetched from the cloud task yet"
              : files.length === 1
                ? "1 file changed by the cloud task"
                : `${files.length} files changed by the cloud task`}
          </span>
          {review.applied && (
            <span className="staged-badge" title="The checkout holds exactly these changes from the last apply">
              <CheckCheck size={11} /> staged here
            </span>
          )}
          <IconButton label="Read the cloud task's changes again" icon={<RefreshCw size={13} />} disabled={loading} onClick={() => void cloudWorkActions.load(item.sessionId)} />
        </div>
        {files.length === 0 ? (
          <EmptyState
            icon={<FileDiff size={24} />}
            title={fetched ? "The cloud task has not changed any files." : "No checkpoint has brought the task's work here yet."}
          />
        ) : (
          <ul className="changed-files" role="listbox" aria-label="Cloud task changes">
            {files.map((f, index) => (
              <li
                key={f.path}
                role="option"
                aria-selected={f.path === file?.path}
                className={`changed-file${f.path === file?.path ? " selected" : ""}`}
                onClick={() => setFocused(f.path)}
                tabIndex={f.path === file?.path ? 0 : -1}
                onKeyDown={(event) => {
                  if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
                  event.preventDefault();
                  const next = Math.max(0, Math.min(files.length - 1, index + (event.key === "ArrowDown" ? 1 : -1)));
                  setFocused(files[next].path);
                  (event.currentTarget.parentElement?.children[next] as HTMLElement | undefined)?.focus();
                }}
              >
                <span className={`change-letter change-${f.status}`}>{f.status[0].toUpperCase()}</span>
                <span className="changed-path mono" title={f.oldPath ? `Renamed from ${f.oldPath}` : undefined}>{f.path}</span>
                <LineCounts added={f.added} removed={f.removed} />
              </li>
            ))}
          </ul>
        )}
        <form
          className="commit-box cloud-commit"
          aria-label="Bring the cloud task's work into the checkout"
          onSubmit={(event) => {
            event.preventDefault();
            void submit();
          }}
          onKeyDown={(event) => {
            if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
              event.preventDefault();
              void submit();
            }
          }}
        >
          <label className="cloud-action">
            <span className="faint">Into {review.cwd.split("/").pop()}</span>
            <select className="input" aria-label="What to do with the changes" value={action} onChange={(event) => setAction(event.target.value as CloudCommitAction)}>
              {kCloudActions.map((a) => (
                <option key={a.id} value={a.id}>
                  {a.label}
                </option>
              ))}
            </select>
          </label>
          {needsBranch(action) && (
            <TextInput mono aria-label="New branch name" placeholder="New branch name" value={branch} onChange={(event) => setBranch(event.target.value)} />
          )}
          {needsMessage(action) && (
            <TextArea rows={3} aria-label="Commit message" placeholder="Commit message: a summary line, then details" value={message} onChange={(event) => setMessage(event.target.value)} />
          )}
          {action === "commit-pr" && (
            <TextArea rows={3} aria-label="Pull request description" placeholder="Pull request description (the message's details when empty)" value={prBody} onChange={(event) => setPrBody(event.target.value)} />
          )}
          {action === "commit-pr" && drafted?.value && (
            <p className="faint cloud-draft-note">
              Drafted from the workflow run “{drafted.value.runTitle}”, {drafted.value.tier} risk.
            </p>
          )}
          {action === "commit-pr" && drafted?.error && <p className="faint cloud-draft-note">No draft from the task's workflow runs: {drafted.error}</p>}
          <div className="commit-actions">
            <Button type="submit" size="sm" variant="primary" disabled={!ready} busy={busy === "commit"} title="Ctrl+Enter">
              {chosen.button}
            </Button>
            <Button
              size="sm"
              icon={<Laptop size={13} />}
              disabled={!fetched || busy !== null}
              busy={busy === "handoff"}
              title="Carry the task on in a session on this machine, on a branch of its work"
              onClick={() => void cloudWorkActions.handOff(item)}
            >
              Continue here
            </Button>
          </div>
          <ErrorText>{actionError}</ErrorText>
        </form>
      </div>
      <div className="changes-diff">
        {diffError ? (
          <div className="view-error"><ErrorText>{diffError}</ErrorText></div>
        ) : (
          <FileChangeDiff path={file?.path ?? null} change={change} />
        )}
      </div>
    </div>
  );
}

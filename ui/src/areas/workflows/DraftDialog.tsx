import { useEffect, useRef, useState } from "react";
import { Copy, RefreshCw, TriangleAlert } from "lucide-react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { Markdown } from "../../components/Markdown";
import { ErrorText, Spinner } from "../../components/Notice";
import { Tabs } from "../../components/Tabs";
import type { RunSummary } from "../../client/workflows";
import { useStore } from "../../app/store";
import { say } from "../../app/status";
import { noDraftReason } from "./reports";
import { reportActions, reportsStore } from "./reports_store";

type BodyView = "preview" | "markdown";

async function copy(text: string, what: string) {
  try {
    await navigator.clipboard.writeText(text);
    say(`Copied the ${what}.`, "success");
  } catch {
    say("The clipboard is not available here; select the text to copy it.", "error");
  }
}

// The pull-request text of a task's finished runs: title and body to copy,
// its risk tier, and whether the checkout still holds what the checks saw.
export function DraftDialog({ sessionId, cwd, runs, onClose }: { sessionId: string; cwd: string | null; runs: RunSummary[]; onClose: () => void }) {
  const draft = useStore(reportsStore, (s) => s.draft);
  const [view, setView] = useState<BodyView>("preview");
  useEffect(() => {
    void reportActions.loadDraft(sessionId, cwd);
  }, [sessionId, cwd]);

  const mine = draft.sessionId === sessionId;
  const value = mine ? draft.value : undefined;
  // The draft arrives after the dialog opened: the keyboard goes to Copy,
  // with its ring showing although the page moved it there.
  const copyBoth = useRef<HTMLButtonElement>(null);
  const arrived = !!value;
  useEffect(() => {
    if (arrived) copyBoth.current?.focus();
  }, [arrived]);
  const body = () => {
    if (mine && draft.error && value === undefined) return <ErrorText>{draft.error}</ErrorText>;
    if (value === undefined) return <Spinner label="Writing the draft from the run's evidence…" />;
    if (value === null)
      return (
        <div className="wf-draft-none">
          <p>No pull request to draft yet.</p>
          <p className="faint">{noDraftReason(runs)}</p>
        </div>
      );
    return (
      <div className="wf-draft">
        <div className="wf-draft-title">
          <input className="input" readOnly aria-label="Title" value={value.runTitle} onFocus={(e) => e.target.select()} />
          <Button size="sm" icon={<Copy size={14} />} onClick={() => void copy(value.runTitle, "title")}>
            Copy title
          </Button>
        </div>
        <div className="wf-draft-facts">
          <span className={`wf-tier tier-${value.tier}`}>{value.tier.charAt(0).toUpperCase() + value.tier.slice(1)} risk</span>
          {value.stale ? (
            <span className="wf-caution">
              <TriangleAlert size={14} aria-hidden />
              <span>Files the checks verified have changed since; run the checks again before opening the pull request.</span>
            </span>
          ) : value.compared ? (
            <span className="tone-good">The checkout still holds what the checks verified.</span>
          ) : (
            <span className="faint">The checkout was not compared with what the checks verified.</span>
          )}
        </div>
        <div className="wf-draft-tabs">
          <Tabs<BodyView>
            label="Body"
            value={view}
            onChange={setView}
            tabs={[
              { id: "preview", label: "Preview" },
              { id: "markdown", label: "Markdown" },
            ]}
          />
          <Button size="sm" variant="ghost" icon={<Copy size={14} />} onClick={() => void copy(value.body, "body")}>
            Copy body
          </Button>
        </div>
        <div className="wf-draft-body" tabIndex={0} aria-label="Pull request body">
          {view === "preview" ? <Markdown text={value.body} /> : <pre className="mono">{value.body}</pre>}
        </div>
      </div>
    );
  };

  return (
    <Dialog
      title="Pull request draft"
      width={720}
      onClose={onClose}
      footer={
        <>
          <Button icon={<RefreshCw size={14} />} busy={draft.loading} onClick={() => void reportActions.loadDraft(sessionId, cwd)}>
            Draft again
          </Button>
          {value && (
            <Button ref={copyBoth} className="wf-draft-copy" variant="primary" icon={<Copy size={14} />} onClick={() => void copy(`${value.runTitle}\n\n${value.body}`, "title and body")}>
              Copy both
            </Button>
          )}
          <Button onClick={onClose}>Close</Button>
        </>
      }
    >
      {body()}
      {mine && value !== undefined && <ErrorText>{draft.error}</ErrorText>}
    </Dialog>
  );
}

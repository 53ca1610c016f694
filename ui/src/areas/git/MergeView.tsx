import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Check, GitMerge, TriangleAlert } from "lucide-react";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/Dialog";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { useActions } from "../../app/actions";
import { useStore } from "../../app/store";
import type { MergeDocument, MergeState } from "../../client/commands";
import { draftPieces, draftRegions, firstConflictLines, kDefaultMarkerSize, markersLeft as keepsMarkers, mergedName, mergeMessage } from "./conflicts";
import { mergeActions, mergeStore } from "./merge";

// One side's whole text, opened at line `line` (its first conflict) with
// two lines of context above it; wrapped lines are measured as drawn.
function Side({ title, text, line }: { title: string; text: string | null; line: number }) {
  const pane = useRef<HTMLPreElement>(null);
  const anchor = useRef<HTMLSpanElement>(null);
  const lines = text?.split("\n") ?? [];
  const before = lines.slice(0, line).join("\n") + (line > 0 ? "\n" : "");
  const after = lines.slice(line).join("\n");
  useLayoutEffect(() => {
    const node = pane.current;
    if (!node || !anchor.current) return;
    const lineHeight = parseFloat(getComputedStyle(node).lineHeight) || 16;
    node.scrollTop = Math.max(0, anchor.current.offsetTop - node.offsetTop - 2 * lineHeight);
  }, [text, line]);
  return (
    <section className="merge-side" aria-label={title}>
      <h3 className="merge-side-title">{title}</h3>
      {text === null ? (
        <p className="faint merge-side-none">No version on this side.</p>
      ) : (
        <pre className="merge-side-text mono" ref={pane} tabIndex={0}>
          {before}
          <span ref={anchor} />
          {after}
        </pre>
      )}
    </section>
  );
}

// The draft of the result, opened at line `line` of the document's result
// (its first conflict) with two lines of context above it, once for each
// document read; wrapped lines are measured as drawn.
function ResultBox({ document, draft, line }: { document: MergeDocument; draft: string; line: number }) {
  const box = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const node = box.current;
    if (!node) return;
    const style = getComputedStyle(node);
    const lineHeight = parseFloat(style.lineHeight) || 16;
    // A copy of the box's text up to that line, drawn as the box draws it.
    const mirror = window.document.createElement("div");
    for (const key of ["fontFamily", "fontSize", "fontWeight", "letterSpacing", "lineHeight", "tabSize", "paddingLeft", "paddingRight"] as const)
      mirror.style[key] = style[key];
    Object.assign(mirror.style, { position: "absolute", visibility: "hidden", boxSizing: "border-box", whiteSpace: "pre-wrap", overflowWrap: "break-word", width: `${node.clientWidth}px`, top: "0", left: "-10000px" });
    // The lines above, then one more: its top is where the line begins.
    mirror.textContent = (document.result ?? "").split("\n").slice(0, line).join("\n") + "\nx";
    window.document.body.appendChild(mirror);
    const above = line > 0 ? mirror.getBoundingClientRect().height - lineHeight : 0;
    mirror.remove();
    node.scrollTop = Math.max(0, (parseFloat(style.paddingTop) || 0) + above - 2 * lineHeight);
  }, [document, line]);
  return (
    <textarea
      id="merge-result"
      ref={box}
      className="merge-result mono"
      spellCheck={false}
      value={draft}
      onChange={(event) => mergeActions.setDraft(event.target.value)}
    />
  );
}

// What keeps the tool out, named as it is.
const kUnderWay: Record<NonNullable<MergeState["underWay"]>, string> = {
  rebase: "A rebase is under way; finish or abort it in an external Git client.",
  am: "Patches are being applied (git am); finish or abort it in an external Git client.",
  "cherry-pick": "A cherry-pick is under way; finish or abort it in an external Git client.",
  revert: "A revert is under way; finish or abort it in an external Git client.",
  sequence: "A series of cherry-picks or reverts is under way; finish or abort it in an external Git client.",
  octopus: "Several branches are being merged at once; finish that merge in an external Git client.",
  unmerged:
    "These files are unmerged, but no merge or other Git operation is under way (a git stash pop that conflicted leaves them so). Resolve them in an editor and stage them, or use an external Git client.",
};

function UnderWay({ state }: { state: MergeState }) {
  const title = state.underWay ? kUnderWay[state.underWay] : "Another Git operation is under way; finish it in an external Git client.";
  return (
    <div className="merge-under-way">
      <EmptyState icon={<TriangleAlert size={28} />} title={title} />
      {state.underWay === "unmerged" && state.conflicts.length > 0 && (
        <ul className="merge-unmerged" aria-label="Unmerged files">
          {state.conflicts.map((c) => (
            <li key={c.path} className="mono">
              {c.path}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// The merge in progress: its conflicted files, the three sides of the open
// one, and its result to choose and edit; then the merge commit, or an abort.
export function MergeView() {
  const m = useStore(mergeStore, (s) => s);
  const [aborting, setAborting] = useState(false);
  const [message, setMessage] = useState("");
  const state = m.state;

  // Opened (a merge begun elsewhere, or the tab come back to): the state as it is now.
  useEffect(() => {
    if (m.cwd) void mergeActions.readState(m.cwd);
  }, [m.cwd]);

  useEffect(() => {
    if (state) setMessage((old) => old || mergeMessage(state.message));
  }, [state?.message]);

  const markerSize = m.document?.markerSize ?? kDefaultMarkerSize;
  // Where the sides open: the first conflict of the file as git wrote it.
  const firstLines = useMemo(
    () => (m.document ? firstConflictLines(m.document, m.document.result ?? "", markerSize, m.document.markerLines) : { ours: 0, base: 0, theirs: 0 }),
    [m.document, markerSize],
  );
  // The Result box opens at the file's first conflict as git wrote it.
  const firstResultLine = useMemo(() => {
    let line = 0;
    for (const piece of draftPieces(m.document?.result ?? "", m.document?.markerLines, markerSize)) {
      if (piece.region) return line;
      line += piece.text.split("\n").length - 1;
    }
    return 0;
  }, [m.document, markerSize]);
  // The regions git wrote that are still in the draft as git wrote them.
  const blocks = draftRegions(m.pieces);
  // A marker line outside any region still keeps the file unresolved, as
  // the core judges it.
  const markersLeft = useMemo(
    () => blocks.length > 0 || keepsMarkers(m.document?.result ?? "", m.document?.markerLines, m.draft, markerSize),
    [blocks.length, m.document, m.draft, markerSize],
  );
  const choose = (index: number, side: "ours" | "theirs" | "both") => mergeActions.choose(index, side);
  useActions(
    () => [
      ...(m.document && !m.document.unsupported
        ? [{ id: "merge.resolve", title: "Mark the file resolved", group: "Merge", shortcut: "Ctrl+Enter", inFields: true, run: () => !markersLeft && void mergeActions.resolve() }]
        : []),
      { id: "merge.abort", title: "Abort the merge…", group: "Merge", run: () => setAborting(true) },
    ],
    [m.document, markersLeft],
  );

  if (!state) return <div className="view-loading"><Spinner label="Reading the merge…" /></div>;
  if (state.operation === "unsupported") return <UnderWay state={state} />;

  const into = state.branch ?? "HEAD";
  // The branch or tag the merge message names, else the incoming commit.
  const from = mergedName(state.message ?? "") ?? (state.incoming ? state.incoming.slice(0, 10) : "another commit");
  const doc = m.document;

  return (
    <div className="merge-view">
      <div className="merge-head">
        <GitMerge size={14} />
        <span>
          Merging <span className="mono" title={state.incoming ?? undefined}>{from}</span> into <span className="mono">{into}</span>
        </span>
        <span className="faint">
          {state.conflicts.length === 0 ? "no conflicts left" : state.conflicts.length === 1 ? "1 conflicted file" : `${state.conflicts.length} conflicted files`}
        </span>
        <span className="merge-spacer" />
        <Button size="sm" variant="danger" onClick={() => setAborting(true)} busy={m.busy === "abort"}>
          Abort merge…
        </Button>
      </div>
      <ErrorText>{m.error}</ErrorText>
      <div className="merge-body">
        <ul className="merge-files" role="listbox" aria-label="Conflicted files">
          {state.conflicts.map((c) => (
            <li
              key={c.path}
              role="option"
              aria-selected={c.path === m.path}
              tabIndex={0}
              className={`merge-file${c.path === m.path ? " selected" : ""}`}
              onClick={() => void mergeActions.openFile(c.path)}
              onKeyDown={(event) => {
                if (event.key === "Enter" || event.key === " ") {
                  event.preventDefault();
                  void mergeActions.openFile(c.path);
                }
              }}
            >
              <TriangleAlert size={12} className="merge-conflict-icon" />
              <span className="mono">{c.path}</span>
            </li>
          ))}
          {state.staged.map((path) => (
            <li key={`staged-${path}`} className="merge-file resolved" aria-disabled>
              <Check size={12} className="merge-resolved-icon" />
              <span className="mono">{path}</span>
            </li>
          ))}
        </ul>
        <div className="merge-main">
          {state.conflicts.length === 0 ? (
            <form
              className="merge-complete"
              onSubmit={(event) => {
                event.preventDefault();
                if (message.trim()) void mergeActions.complete(message.trim());
              }}
            >
              <p>Every conflict is resolved. Commit the merge with this message:</p>
              <textarea className="input merge-message mono" aria-label="Merge commit message" value={message} onChange={(event) => setMessage(event.target.value)} rows={4} />
              <div>
                <Button type="submit" variant="primary" busy={m.busy === "complete"} disabled={!message.trim()}>
                  Commit the merge
                </Button>
              </div>
            </form>
          ) : !doc ? (
            m.busy === "document" ? <div className="view-loading"><Spinner label="Reading the file…" /></div> : null
          ) : doc.unsupported ? (
            <EmptyState icon={<TriangleAlert size={24} />} title={doc.unsupported} />
          ) : (
            <>
              <div className="merge-sides">
                <Side title="Ours (current branch)" text={doc.ours} line={firstLines.ours} />
                <Side title="Base" text={doc.base} line={firstLines.base} />
                <Side title="Theirs (incoming)" text={doc.theirs} line={firstLines.theirs} />
              </div>
              {blocks.length > 0 && (
                <ol className="merge-blocks" aria-label="Conflict blocks">
                  {blocks.map((_, index) => (
                    <li key={index} className="merge-block">
                      <span>Conflict {index + 1}</span>
                      <Button size="sm" onClick={() => choose(index, "ours")}>
                        Use ours
                      </Button>
                      <Button size="sm" onClick={() => choose(index, "theirs")}>
                        Use theirs
                      </Button>
                      <Button size="sm" onClick={() => choose(index, "both")}>
                        Use both
                      </Button>
                    </li>
                  ))}
                </ol>
              )}
              <label className="merge-result-label" htmlFor="merge-result">
                Result
              </label>
              <ResultBox document={doc} draft={m.draft} line={firstResultLine} />
              <div className="merge-actions">
                <span className="faint">
                  {blocks.length > 0
                    ? `${blocks.length === 1 ? "1 conflict" : `${blocks.length} conflicts`} left in this file`
                    : markersLeft
                      ? "A conflict marker line is left in this file"
                      : "No conflict markers left"}
                </span>
                <Button variant="primary" size="sm" disabled={markersLeft} busy={m.busy === "resolve"} onClick={() => void mergeActions.resolve()} title="Mark resolved (Ctrl+Enter)">
                  Mark resolved
                </Button>
              </div>
            </>
          )}
        </div>
      </div>
      {aborting && (
        <ConfirmDialog
          title="Abort the merge?"
          message={<p>Every file goes back to how it was before the merge; the versions it replaces are backed up inside the repository's Git folder.</p>}
          confirm="Abort merge"
          onConfirm={() => mergeActions.abort()}
          onClose={() => setAborting(false)}
        />
      )}
    </div>
  );
}

// Chooses a branch to merge into the current one; the commit it names is
// what the user confirms, so a branch that moves meanwhile is refused.
export function BeginMergeDialog({ cwd, into, onClose }: { cwd: string; into: string; onClose: () => void }) {
  const all = useStore(mergeStore, (s) => (s.cwd === cwd ? s.refs : null));
  const readError = useStore(mergeStore, (s) => (s.cwd === cwd ? s.readError : null));
  const error = readError;
  const [target, setTarget] = useState("");
  // The refs as they are now, read with the merge state.
  useEffect(() => {
    void mergeActions.read(cwd);
  }, [cwd]);
  const refs = useMemo(() => all?.filter((r) => (r.kind === "branch" && r.name !== into) || r.kind === "remote") ?? null, [all, into]);
  useEffect(() => {
    if (refs && !target) setTarget(refs[0]?.name ?? "");
  }, [refs, target]);
  const chosen = refs?.find((r) => r.name === target);
  return (
    <ConfirmDialog
      title={`Merge into ${into}`}
      danger={false}
      confirm="Start the merge"
      message={
        <>
          {error && <ErrorText>{error}</ErrorText>}
          {refs === null && !error ? (
            <Spinner label="Reading the branches…" />
          ) : refs && refs.length === 0 ? (
            <p>There is no other branch to merge.</p>
          ) : refs ? (
            <label className="field-label">
              Branch
              <select className="input" value={target} onChange={(event) => setTarget(event.target.value)} data-autofocus>
                {refs.map((r) => (
                  <option key={`${r.kind}-${r.name}`} value={r.name}>
                    {r.name}
                  </option>
                ))}
              </select>
            </label>
          ) : null}
          {chosen && (
            <p className="faint">
              The merge stops before committing, at commit <span className="mono">{chosen.sha.slice(0, 10)}</span> of {chosen.name}.
            </p>
          )}
        </>
      }
      onConfirm={async () => {
        if (!chosen) throw new Error("Choose a branch to merge.");
        await mergeActions.begin(chosen.name, chosen.sha);
      }}
      onClose={onClose}
    />
  );
}

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { AlertTriangle, Bot, Brain, Check, ChevronDown, ChevronRight, CircleDot, FileEdit, GitFork, Info, Pencil, RotateCcw, ShieldCheck, ShieldX, Terminal, Undo2, Wrench, X } from "lucide-react";
import { IconButton } from "../../components/Button";
import { Markdown } from "../../components/Markdown";
import { streamingBlocks } from "../../components/streaming";
import { DiffView } from "../../components/DiffView";
import { field, kTurnOutcomes, promptFold, promptPieces, refusalOf, retryText, toolSummary, type Row, type Preview } from "./conversation";
import { useStore } from "../../app/store";
import { navigate } from "../../app/router";
import "../permissions/rules.css";
import { findSession, openStore, sessionActions, sessionsStore } from "./store";
import { revealProjectOf } from "./notifications";
import { chatSearchActions, foldedText, revealStore } from "../chat_search/store";
import { SentAttachments } from "./SentAttachments";
import { fileActions } from "../files/store";
import { workflowOutcome } from "../workflows/runs";
import { runWithId, workflowActions, workflowSeatsOf, workflowsStore } from "../workflows/store";

// Live preview of the block being written: plain text for reasoning and
// tool input, Markdown for reply text.
const PreviewBlock = memo(function PreviewBlock({ preview }: { preview: Preview }) {
  if (preview.blockType === "text")
    return (
      <div className="turn-row assistant-row streaming" aria-live="off">
        {streamingBlocks(preview.text).map((block, index) => (
          <Markdown key={index} text={block} />
        ))}
      </div>
    );
  if (preview.blockType === "thinking")
    return (
      <div className="turn-row reasoning-row streaming">
        <div className="reasoning-head">
          <Brain size={13} /> Thinking…
        </div>
      </div>
    );
  return (
    <div className="turn-row tool-row streaming">
      <div className="tool-head">
        <Wrench size={13} />
        <span className="tool-name">{preview.toolName}</span>
        <span className="spinner" aria-hidden />
      </div>
    </div>
  );
});

function inputText(input: unknown): string {
  if (input === null || input === undefined) return "";
  if (typeof input === "string") return input;
  return JSON.stringify(input, null, 2);
}


// An edit's before and after, when the input carries them.
function editOf(row: Extract<Row, { kind: "tool" }>): { path: string; oldText: string; newText: string } | null {
  if (row.toolType !== "file_edit") return null;
  const path = field(row.input, "path", "file_path", "filePath") ?? "";
  const oldText = field(row.input, "oldText", "old_string", "oldString");
  const newText = field(row.input, "newText", "new_string", "newString");
  if (oldText !== null && newText !== null) return { path, oldText, newText };
  const content = field(row.input, "content");
  if (content !== null) return { path, oldText: "", newText: content };
  return null;
}

const kToolIcon = { shell: Terminal, file_edit: FileEdit } as Record<string, typeof Wrench>;

function ToolRow({ row }: { row: Extract<Row, { kind: "tool" }> }) {
  const [open, setOpen] = useState(false);
  const Icon = kToolIcon[row.toolType] ?? Wrench;
  // A refused call never ran: it has no diff to show, only why.
  const refusal = refusalOf(row.result);
  const edit = refusal ? null : editOf(row);
  const failed = row.result?.isError === true && !refusal;
  // A workflow's card that did not go on says why, as the run view does.
  const workflowCard = row.callId.startsWith("workflow:");
  const runId = workflowCard ? field(row.input, "runId") : null;
  const known = useStore(workflowsStore, (s) => (runId ? runWithId(s, runId) !== undefined : false));
  const seats = useStore(workflowsStore, (s) => {
    const run = runId ? runWithId(s, runId) : undefined;
    return run ? workflowSeatsOf(s, run.workflow) : null;
  });
  const outcome = failed && workflowCard ? workflowOutcome(row.result?.text ?? "", seats) : null;
  // Which seat ran the failed step depends on the run's workflow: read the
  // session's runs and the roster when this page has not yet (a reload, a
  // restart, the Workflows view not opened).
  const sessionId = useStore(openStore, (s) => s.sessionId);
  const needsSeats = outcome !== null && runId !== null;
  useEffect(() => {
    if (!needsSeats) return;
    void workflowActions.readRosterOnce();
    if (!known && sessionId) workflowActions.follow([sessionId]);
  }, [needsSeats, known, sessionId]);
  // While a card asks, the call has not begun: there is nothing to move yet.
  const asking = useStore(openStore, (s) => s.conversation.permissions.length > 0);
  return (
    <div className={`turn-row tool-row${failed ? " failed" : ""}${refusal ? " refused" : ""}`}>
      <button type="button" className="tool-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
        <Icon size={13} />
        <span className="tool-name">{row.name}</span>
        <span className="tool-summary mono">{toolSummary(row)}</span>
        {row.result?.exitCode !== undefined && row.result?.exitCode !== null && row.result.exitCode !== 0 && (
          <span className="tool-exit mono">exit {row.result.exitCode}</span>
        )}
        {row.result?.durationMs !== undefined && row.result?.durationMs !== null && <span className="tool-duration">{formatDuration(row.result.durationMs)}</span>}
        {row.result === null ? (
          <span className="spinner" aria-label="Running" />
        ) : refusal ? (
          <ShieldX size={13} className="tool-refused" aria-label={refusal.by === "user" ? "Not allowed" : "Refused"} />
        ) : failed ? (
          <X size={13} className="tool-failed" aria-label="Failed" />
        ) : (
          <Check size={13} className="tool-done" aria-label="Done" />
        )}
      </button>
      {row.result === null && row.toolType === "shell" && !asking && (
        <button type="button" className="tool-background link-button" onClick={() => void sessionActions.toBackground(row.callId)}>
          Move to the background
        </button>
      )}
      {refusal && (
        <p className="tool-refusal">
          {refusal.by === "user" ? "Not run: " : "Refused by Quorvel: "}
          {refusal.sentence}
        </p>
      )}
      {outcome && <p className="tool-outcome">{outcome}</p>}
      {edit && !open && (
        <div className="tool-diff">
          <DiffView oldText={edit.oldText} newText={edit.newText} label={`Edit of ${edit.path}`} />
        </div>
      )}
      {open && (
        <div className="tool-body">
          <div className="tool-label">Input</div>
          <pre className="tool-pre mono">{inputText(row.input)}</pre>
          {row.result && (
            <>
              <div className="tool-label">
                Result{row.result.exitCode !== undefined && row.result.exitCode !== null ? ` (exit ${row.result.exitCode})` : ""}
              </div>
              <pre className="tool-pre mono">{row.result.text}</pre>
            </>
          )}
        </div>
      )}
    </div>
  );
}

// A long prompt shows its first lines; the rest is a click away.
// A passage the chat search found in it shows it whole.
function PromptText({ text, found, cwd }: { text: string; found: boolean; cwd: string | null }) {
  const [whole, setWhole] = useState(found);
  useEffect(() => {
    if (found) setWhole(true);
  }, [found]);
  const fold = useMemo(() => promptFold(text), [text]);
  if (!fold) return <MentionedText text={text} cwd={cwd} />;
  return (
    <>
      <MentionedText text={whole ? text : `${fold.head}…`} cwd={cwd} />
      <button type="button" className="prompt-fold link-button" aria-expanded={whole} onClick={() => setWhole(!whole)}>
        {whole ? "Show less" : `Show all ${fold.lines.toLocaleString()} ${fold.lines === 1 ? "line" : "lines"} (${text.length.toLocaleString()} characters)`}
      </button>
    </>
  );
}

// A prompt's text with each file it mentions as a link that opens the file.
function MentionedText({ text, cwd }: { text: string; cwd: string | null }) {
  const pieces = useMemo(() => promptPieces(text, cwd), [text, cwd]);
  return (
    <>
      {pieces.map((piece, i) =>
        "path" in piece && cwd ? (
          <button key={i} type="button" className="prompt-mention link-button mono" title={`Open ${piece.path}`} onClick={() => void fileActions.open(cwd, piece.path)}>
            {piece.text}
          </button>
        ) : (
          piece.text
        ),
      )}
    </>
  );
}

// The session that sent a prompt, opened in its project.
function openSender(sessionId: string) {
  revealProjectOf(findSession(sessionsStore.get(), sessionId));
  void sessionActions.open(sessionId);
  navigate.session("conversation");
}

function ReasoningRow({ row }: { row: Extract<Row, { kind: "reasoning" }> }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="turn-row reasoning-row">
      <button type="button" className="reasoning-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
        <Brain size={13} /> Reasoning
      </button>
      {open && <Markdown className="reasoning-text" text={row.text} />}
    </div>
  );
}

function formatDuration(ms: number | null): string {
  if (ms === null) return "";
  if (ms < 1000) return `${ms} ms`;
  const s = Math.round(ms / 100) / 10;
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${Math.round(s % 60)} s`;
}

// What the last prompt offers: edit or retry it, take it back, or fork the
// conversation it ends.
export type PromptAction = "edit" | "retry" | "rewind" | "fork";

const RowView = memo(function RowView({
  row,
  onOffer,
  onPrompt,
  found = false,
  cwd = null,
}: {
  row: Row;
  onOffer: (message: string) => void;
  onPrompt?: (action: PromptAction) => void;
  found?: boolean;
  // The session's folder, where a prompt that names none mentions files.
  cwd?: string | null;
}) {
  switch (row.kind) {
    case "user":
      return (
        <div className="turn-row user-row">
          {onPrompt && (
            <span className="prompt-actions">
              <IconButton label="Edit the last prompt" icon={<Pencil size={13} />} onClick={() => onPrompt("edit")} />
              <IconButton label="Retry the last prompt" icon={<RotateCcw size={13} />} onClick={() => onPrompt("retry")} />
              <IconButton label="Rewind the last turn" icon={<Undo2 size={13} />} onClick={() => onPrompt("rewind")} />
              <IconButton label="Fork the session" icon={<GitFork size={13} />} onClick={() => onPrompt("fork")} />
            </span>
          )}
          <div className={`user-bubble${row.pending ? " pending" : ""}`}>
            <SentAttachments pictures={row.pictures} files={row.files} />
            <PromptText text={row.text} found={found} cwd={row.cwd ?? cwd} />
            {row.from && (
              <button type="button" className="user-queued user-from link-button" title="Open the session that sent this prompt" onClick={() => openSender(row.from!.sessionId)}>
                Sent from “{row.from.title}”
              </button>
            )}
            {row.web && <span className="user-queued">Sent from the web by {row.web}</span>}
            {row.queued && <span className="user-queued">Sent from the queue</span>}
            {row.pending && <span className="user-queued">Sending…</span>}
          </div>
        </div>
      );
    case "assistant":
      return (
        <div className="turn-row assistant-row">
          <Markdown text={row.text} pictures={row.pictures} />
        </div>
      );
    case "reasoning":
      return <ReasoningRow row={row} />;
    case "tool":
      return <ToolRow row={row} />;
    case "subagent":
      return (
        <div className="turn-row subagent-row">
          <Bot size={13} />
          <span className="subagent-label">{row.label}</span>
          <span className="faint">{row.summary ?? row.description ?? row.lastTool ?? ""}</span>
          {row.tokens !== null && <span className="subagent-tokens faint">{row.tokens.toLocaleString()} tokens</span>}
          <span className="subagent-status">{row.status ?? "working"}</span>
        </div>
      );
    case "plan":
      return (
        <div className="turn-row plan-row">
          <div className="tool-label">Plan</div>
          <ol className="plan-steps">
            {row.steps.map((step, i) => (
              <li key={i} className={`plan-step plan-${step.status}`}>
                {step.status === "completed" ? <Check size={12} /> : <CircleDot size={12} />} {step.content}
              </li>
            ))}
          </ol>
        </div>
      );
    case "next":
      return (
        <div className="turn-row next-row">
          <Markdown text={row.recap} />
          {row.question && <p className="next-question">{row.question}</p>}
          <div className="next-actions">
            {row.actions.map((action) => (
              <button key={action.label} type="button" className="btn btn-default btn-sm" onClick={() => onOffer(action.message)}>
                {action.label}
              </button>
            ))}
          </div>
        </div>
      );
    case "turn": {
      // The user's own interrupt ends the turn "aborted": it stopped, it did not fail.
      const stopped = row.stopReason === "aborted";
      const failed = row.status === "error" && !stopped;
      return (
        <div className={`turn-row turn-end${failed ? " failed" : ""}`}>
          <span>{stopped ? "Stopped" : failed ? `The turn ended with an error${row.cause ? `: ${row.cause}` : ""}` : "Turn finished"}</span>
          {row.outcome && (
            <span className={`turn-outcome outcome-${row.outcome}`} title="How the reply reads, as the intake classifier judged it">
              {kTurnOutcomes[row.outcome]}
            </span>
          )}
          {row.durationMs !== null && <span>{formatDuration(row.durationMs)}</span>}
          {row.usage?.model ? <span className="mono">{row.usage.model}</span> : null}
          {row.usage?.totalTokens ? <span>{row.usage.totalTokens.toLocaleString()} tokens</span> : null}
          {row.usage?.costUsd ? <span>${row.usage.costUsd.toFixed(4)}</span> : null}
        </div>
      );
    }
    case "notice":
      return (
        <div className={`turn-row notice-row notice-${row.tone}`} role={row.tone === "error" ? "alert" : undefined}>
          {row.tone === "info" ? <Info size={13} /> : <AlertTriangle size={13} />}
          <span>{row.text}</span>
        </div>
      );
    case "decided":
      return (
        <div className={`turn-row decided-row decided-${row.behavior}`}>
          {row.behavior === "allow" ? <ShieldCheck size={13} /> : <ShieldX size={13} />}
          <span>
            {row.label}
            {row.automatic ? " (by rule)" : ""}
          </span>
          {row.rule && (
            <button type="button" className="decided-rule" onClick={() => navigate.settings("permissions")}>
              {row.rule === "session" ? "A rule now allows this for the session" : "A rule now always allows this"}: manage rules
            </button>
          )}
        </div>
      );
  }
});

// The block being written, or that the agent works: the only part of the
// conversation a streaming reply changes, so only this draws each frame.
function LivePreview({ working, follow }: { working: boolean; follow: () => void }) {
  const preview = useStore(openStore, (s) => s.conversation.preview);
  const retry = useStore(openStore, (s) => s.conversation.retry);
  const model = useStore(openStore, (s) => s.conversation.turnModel);
  const tokens = useStore(openStore, (s) => s.conversation.requestTokens);
  useLayoutEffect(follow, [preview?.text.length, retry, follow]);
  const notice = working && retry && (
    <div className="turn-row notice-row notice-warning retry-row" role="status">
      <AlertTriangle size={13} />
      <span>{retryText(retry)}</span>
    </div>
  );
  if (preview)
    return (
      <>
        {notice}
        <PreviewBlock preview={preview} />
      </>
    );
  if (!working) return null;
  return (
    <>
      {notice}
      <div className="turn-row working-row" role="status">
        <span className="spinner" aria-hidden /> Working…
        {model && <span className="working-model mono">{model}</span>}
        {tokens > 0 && <span className="working-tokens faint">{tokens.toLocaleString()} tokens</span>}
      </div>
    </>
  );
}

// The row holding the passage the chat search found in this session, once
// its rows are there: brought into view (through `show`) and marked.
function useFoundPassage(sessionId: string | undefined, rows: Row[], show: (index: number) => void): string | null {
  const target = useStore(revealStore, (s) => s.target);
  const [found, setFound] = useState<string | null>(null);
  useEffect(() => {
    if (!target || target.sessionId !== sessionId || rows.length === 0) return;
    chatSearchActions.revealed();
    const passage = foldedText(target.passage.replace(/^\u2026|\u2026$/gu, "")).slice(0, 80);
    const index = rows.findIndex((r) => (r.kind === "user" || r.kind === "assistant") && foldedText(r.text).includes(passage));
    if (index < 0) return;
    show(index);
    setFound(rows[index].id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [target, sessionId, rows.length]);
  return found;
}

const estimateRowSize = () => 64;

// The conversation, virtualised: only the rows in view are in the page.
// It follows the newest row while the user is at the bottom, and stays
// where the user scrolled to otherwise.
// `onPrompt` is offered on the last prompt while no turn runs.
export function ConversationList({
  rows,
  working,
  onOffer,
  onPrompt,
  sessionId,
  cwd = null,
  busy = false,
}: {
  rows: Row[];
  working: boolean;
  // Only the newest rows, while the rest are read.
  busy?: boolean;
  // The session's folder.
  cwd?: string | null;
  // The session shown, for bringing a passage found by the chat search into view.
  sessionId?: string;
  onOffer: (message: string) => void;
  onPrompt?: (row: Extract<Row, { kind: "user" }>, action: PromptAction) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  // The same function while the rows stay: a new one makes the virtualizer
  // lay out all the rows again, ten thousand of them in a long session, on
  // every render.
  const getItemKey = useCallback((index: number) => rows[index].id, [rows]);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: estimateRowSize,
    overscan: 6,
    getItemKey,
    // The first rows drawn are the newest, where the view opens.
    initialOffset: () => rows.length * 64,
  });

  // Opening a session shows its newest part first.
  useLayoutEffect(() => {
    if (rows.length > 0) virtualizer.scrollToIndex(rows.length - 1, { align: "end" });
    atBottom.current = true;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const found = useFoundPassage(sessionId, rows, (index) => {
    atBottom.current = false;
    virtualizer.scrollToIndex(index, { align: "center" });
  });

  const lastPrompt = useMemo(() => {
    for (let i = rows.length - 1; i >= 0; i--) if (rows[i].kind === "user") return i;
    return -1;
  }, [rows]);
  const last = lastPrompt >= 0 ? (rows[lastPrompt] as Extract<Row, { kind: "user" }>) : null;
  const promptAction = useMemo(() => (onPrompt && last && !working ? (action: PromptAction) => onPrompt(last, action) : undefined), [onPrompt, last, working]);

  const follow = useCallback(() => {
    const element = scroller.current;
    if (element && atBottom.current) element.scrollTop = element.scrollHeight;
  }, []);
  useEffect(follow, [rows.length, working, virtualizer.getTotalSize()]);
  // The user's own prompt brings the end into view, wherever the view was
  // (scrolled up, or opened at a passage the chat search found).
  const prompted = useStore(openStore, (s) => s.prompted);
  const promptedSeen = useRef(prompted);
  useLayoutEffect(() => {
    if (promptedSeen.current === prompted) return;
    promptedSeen.current = prompted;
    atBottom.current = true;
    if (rows.length > 0) virtualizer.scrollToIndex(rows.length - 1, { align: "end" });
    follow();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [prompted]);
  // The log's own box shrinks as what sits under it settles (the composer,
  // cards, jobs): the end stays in view when it was.
  useEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const observer = new ResizeObserver(follow);
    observer.observe(element);
    return () => observer.disconnect();
  }, [follow]);

  return (
    <div
      ref={scroller}
      className="conversation"
      role="log"
      aria-label="Conversation"
      aria-busy={busy || undefined}
      tabIndex={0}
      onScroll={(event) => {
        const element = event.currentTarget;
        atBottom.current = element.scrollHeight - element.scrollTop - element.clientHeight < 24;
      }}
    >
      <div className="conversation-inner">
        <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
          {virtualizer.getVirtualItems().map((item) => (
            <div
              key={item.key}
              data-index={item.index}
              ref={virtualizer.measureElement}
              className={`conversation-item${found === rows[item.index].id ? " conversation-item-found" : ""}`}
              style={{ transform: `translateY(${item.start}px)` }}
            >
              <RowView
                row={rows[item.index]}
                onOffer={onOffer}
                onPrompt={item.index === lastPrompt ? promptAction : undefined}
                found={found === rows[item.index].id}
                cwd={cwd}
              />
            </div>
          ))}
        </div>
        <LivePreview working={working} follow={follow} />
      </div>
    </div>
  );
}

import { useEffect, useState } from "react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { Tabs } from "../../components/Tabs";
import { useStore } from "../../app/store";
import { contextActions, contextStore, type ContextBreakdown } from "./store";

type ContextUse = { used: number; max: number };
import "./context.css";

type ContextTab = "window" | "notes";

const kCategoryNames: Record<string, string> = {
  system: "System prompt",
  tools: "Tools",
  mcp: "MCP tools",
  skills: "Skills",
  guide: "Project guide",
  messages: "Conversation",
  summary: "Summary of earlier windows",
  recovery: "Recovered work",
  pages: "Pages",
  reminder: "Reminders",
};

const kReserve: Record<ContextBreakdown["reserve"], string> = {
  rollover: "moves to a new window when full",
  compaction: "compacts when full",
  none: "keeps no reserve",
};

const tokens = (n: number) => `${n.toLocaleString()} tokens`;
// The header's meter rounds the same way.
const share = (used: number, max: number) => Math.round(Math.min(1, used / Math.max(1, max)) * 100);

// The session's context: what fills its window, by kind, and the notes the
// agent keeps across windows.
// `live`: the open session's latest reading, which the header's meter shows;
// `meter`: the meter's figure, which the provider's count gives when no
// breakdown holds (after a restart or a rewind).
export function ContextDialog({ sessionId, live, meter, onClose }: { sessionId: string; live: ContextBreakdown | null; meter: ContextUse | null; onClose: () => void }) {
  const [tab, setTab] = useState<ContextTab>("window");
  useEffect(() => {
    contextActions.open(sessionId);
    return () => contextActions.close();
  }, [sessionId]);
  return (
    <Dialog title="Context" onClose={onClose} width={Math.min(820, window.innerWidth - 48)}>
      <Tabs<ContextTab>
        label="Context views"
        value={tab}
        onChange={setTab}
        tabs={[
          { id: "window", label: "What fills the window" },
          { id: "notes", label: "Notes" },
        ]}
      />
      <div className="context-body">{tab === "window" ? <Breakdown live={live} meter={meter} /> : <Notes />}</div>
    </Dialog>
  );
}

function Breakdown({ live, meter }: { live: ContextBreakdown | null; meter: ContextUse | null }) {
  const read = useStore(contextStore, (s) => s.breakdown);
  const error = useStore(contextStore, (s) => s.breakdownError);
  const breakdown = live ?? read;
  if (error && !live) return <ErrorText>{error}</ErrorText>;
  if (breakdown === undefined) return <Spinner label="Reading the breakdown…" />;
  if (breakdown === null)
    return (
      <>
        {meter && (
          <p className="context-summary">
            {tokens(meter.used)} of {meter.max.toLocaleString()} ({share(meter.used, meter.max)}%) at the last reply, as the provider counted them.
          </p>
        )}
        <EmptyState title="The agent reports what fills its window while it works; send a prompt to see it." />
      </>
    );
  const used = breakdown.categories.reduce((sum, c) => sum + c.tokens, 0);
  const max = Math.max(1, breakdown.contextWindow);
  const categories = [...breakdown.categories].sort((a, b) => b.tokens - a.tokens);
  return (
    <div className="context-breakdown">
      <p className="context-summary">
        Window {breakdown.windowNumber}
        {breakdown.model ? ` of ${breakdown.model}` : ""}: {tokens(used)} of {breakdown.contextWindow.toLocaleString()} ({share(used, max)}%), {kReserve[breakdown.reserve]}.
      </p>
      <ul className="context-categories" aria-label="What fills the window">
        {categories.map((category) => (
          <li key={category.id} className="context-category">
            <div className="context-category-head">
              <span className="context-category-name">{kCategoryNames[category.id] ?? category.id}</span>
              {category.count !== null && <span className="faint">{category.count.toLocaleString()}</span>}
              <span className="context-tokens mono">{tokens(category.tokens)}</span>
            </div>
            <span className="context-share" aria-hidden>
              <span style={{ width: `${Math.min(100, (category.tokens / max) * 100)}%` }} />
            </span>
            {category.items.length > 0 && (
              <ul className="context-items">
                {category.items.map((item) => (
                  <li key={item.name}>
                    <span className="mono">{item.name}</span>
                    <span className="faint mono">{item.tokens.toLocaleString()}</span>
                  </li>
                ))}
              </ul>
            )}
          </li>
        ))}
      </ul>
      {breakdown.hidden && (
        <p className="faint context-hidden">
          {breakdown.hidden.count === 1 ? "1 tool result" : `${breakdown.hidden.count.toLocaleString()} tool results`} put out of view (
          {tokens(breakdown.hidden.tokens)}) {breakdown.hidden.count === 1 ? "is" : "are"} left out of the window and of the sum above.
        </p>
      )}
    </div>
  );
}

function Notes() {
  const notes = useStore(contextStore, (s) => s.notes);
  const nextCursor = useStore(contextStore, (s) => s.nextCursor);
  const partial = useStore(contextStore, (s) => s.partial);
  const error = useStore(contextStore, (s) => s.notesError);
  const note = useStore(contextStore, (s) => s.note);
  if (error && notes === null) return <ErrorText>{error}</ErrorText>;
  if (notes === null) return <Spinner label="Reading the notes…" />;
  if (notes.length === 0) return <EmptyState title="The agent keeps no notes for this session yet." />;
  return (
    <div className="context-notes">
      <div className="context-note-list" role="listbox" aria-label="Context notes">
        {notes.map((n) => (
          <button
            key={`${n.path}@${n.revision}`}
            type="button"
            role="option"
            aria-selected={note?.path === n.path && note.revision === n.revision}
            className="context-note-item mono"
            onClick={() => void contextActions.readNote(n.path, n.revision)}
          >
            {n.path}
          </button>
        ))}
        {nextCursor !== null && (
          <Button size="sm" variant="ghost" onClick={() => void contextActions.moreNotes()}>
            More notes
          </Button>
        )}
        {partial && <p className="faint context-partial">Some notes could not be read.</p>}
        <ErrorText>{error}</ErrorText>
      </div>
      <div className="context-note-text">
        {note === null ? (
          <p className="faint">Choose a note to read it.</p>
        ) : (
          <>
            {note.error && <ErrorText>{note.error}</ErrorText>}
            <pre className="mono" aria-label={`Note ${note.path}`}>
              {note.content}
            </pre>
            {note.loading && <Spinner label="Reading the note…" />}
            {note.nextOffset !== null && !note.loading && (
              <Button size="sm" onClick={() => void contextActions.readNote(note.path, note.revision, true)}>
                Read more
              </Button>
            )}
          </>
        )}
      </div>
    </div>
  );
}

// The context of the open session: what fills its window, by kind, and the
// notes its agent keeps across windows, read a page and a chunk at a time.
import { context, type ContextBreakdown, type ContextNotesPage } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";

export type { ContextBreakdown };

// A note's text shown at most this long; more is read on request.
const kNoteShownLimit = 1_000_000;

interface NoteView {
  path: string;
  revision: string;
  content: string;
  nextOffset: number | null;
  loading: boolean;
  error: string | null;
}

interface ContextState {
  sessionId: string | null;
  breakdown: ContextBreakdown | null | undefined;
  breakdownError: string | null;
  notes: ContextNotesPage["notes"] | null;
  nextCursor: number | null;
  partial: boolean;
  notesError: string | null;
  note: NoteView | null;
}

const empty: ContextState = {
  sessionId: null,
  breakdown: undefined,
  breakdownError: null,
  notes: null,
  nextCursor: null,
  partial: false,
  notesError: null,
  note: null,
};

export const contextStore = createStore<ContextState>({ ...empty });

const still = (sessionId: string) => contextStore.get().sessionId === sessionId;

export const contextActions = {
  open(sessionId: string) {
    contextStore.set({ ...empty, sessionId });
    void context.breakdown(sessionId).then(
      (breakdown) => still(sessionId) && contextStore.set({ breakdown }),
      (error) => still(sessionId) && contextStore.set({ breakdownError: errorSentence(error) }),
    );
    void contextActions.moreNotes();
  },

  close() {
    contextStore.set({ ...empty });
  },

  async moreNotes() {
    const { sessionId, nextCursor, notes } = contextStore.get();
    if (!sessionId) return;
    try {
      const page = await context.notes(sessionId, notes === null ? 0 : (nextCursor ?? 0));
      if (!still(sessionId)) return;
      contextStore.set((s) => ({ notes: [...(s.notes ?? []), ...page.notes], nextCursor: page.nextCursor, partial: s.partial || page.partial, notesError: null }));
    } catch (error) {
      if (still(sessionId)) contextStore.set({ notesError: errorSentence(error) });
    }
  },

  // Reads a note from its start, or the next chunk of the one shown.
  async readNote(path: string, revision: string, more = false) {
    const { sessionId, note } = contextStore.get();
    if (!sessionId) return;
    const continuing = more && note?.path === path && note.revision === revision && note.nextOffset !== null;
    const offset = continuing ? note!.nextOffset! : 0;
    const before = continuing ? note!.content : "";
    contextStore.set({ note: { path, revision, content: before, nextOffset: continuing ? note!.nextOffset : null, loading: true, error: null } });
    const same = () => {
      const n = contextStore.get().note;
      return still(sessionId) && n?.path === path && n.revision === revision;
    };
    try {
      const chunk = await context.readNote(sessionId, path, revision, offset);
      if (!same()) return;
      const content = (before + chunk.content).slice(0, kNoteShownLimit);
      contextStore.set({ note: { path, revision, content, nextOffset: chunk.nextOffset, loading: false, error: null } });
    } catch (error) {
      if (same()) contextStore.set({ note: { path, revision, content: before, nextOffset: null, loading: false, error: errorSentence(error) } });
    }
  },
};

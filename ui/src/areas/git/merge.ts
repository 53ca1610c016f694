// The merge tool's state for the selected project: the merge state the core
// reports (with the revision every change sends back), the open conflict's
// document and the user's draft of its result.
import { merge, type GitRef, type MergeDocument, type MergeState } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";
import { say } from "../../app/status";
import { gitActions } from "./store";
import { chooseSide, draftPieces, draftText, editPieces, kDefaultMarkerSize, type DraftPiece } from "./conflicts";

interface MergeToolState {
  cwd: string | null;
  state: MergeState | null;
  // The refs and the working tree's fingerprint of the last read.
  refs: GitRef[] | null;
  observation: string | null;
  // The sentence of a failed read; the tool stays hidden while it is set.
  readError: string | null;
  path: string | null;
  document: MergeDocument | null;
  draft: string;
  // The draft as text and git's regions not yet chosen or edited.
  pieces: DraftPiece[];
  busy: "document" | "resolve" | "complete" | "abort" | "begin" | null;
  error: string | null;
}

export const mergeStore = createStore<MergeToolState>({
  cwd: null,
  state: null,
  refs: null,
  observation: null,
  readError: null,
  path: null,
  document: null,
  draft: "",
  pieces: [],
  busy: null,
  error: null,
});

// The core's refusal of a revision the view read before the index changed.
const kRepositoryChanged = "The repository changed.";

// What the view shows of a merge state: all of it but its revision.
function seenOf(state: MergeState): string {
  const { revision: _, ...shown } = state;
  return JSON.stringify(shown);
}

export function mergeInProgress(state: MergeState | null): boolean {
  return state !== null && state.operation !== "none";
}

function current(cwd: string) {
  return mergeStore.get().cwd === cwd;
}

let openings = 0;
// Reads of the state are numbered as they start; an answer to a read older
// than the state shown is dropped.
let reads = 0;
let shownRead = 0;

// Whether read `asked`'s answer is the newest yet; if so it becomes the shown one.
function newest(cwd: string, asked: number): boolean {
  if (!current(cwd) || asked < shownRead) return false;
  shownRead = asked;
  return true;
}

// A state a change replied with is newer than every read started before it.
async function take(cwd: string, next: MergeState, asked = ++reads) {
  if (!newest(cwd, asked)) return;
  const { path } = mergeStore.get();
  mergeStore.set({ state: next, readError: null });
  const stillConflicted = path && next.conflicts.some((c) => c.path === path);
  if (!stillConflicted) {
    const first = next.conflicts[0]?.path ?? null;
    mergeStore.set({ path: first, document: null, draft: "", pieces: [] });
    if (first) await mergeActions.openFile(first);
  }
}

export const mergeActions = {
  async read(cwd: string | null) {
    if (mergeStore.get().cwd !== cwd)
      mergeStore.set({ cwd, state: null, refs: null, observation: null, path: null, document: null, draft: "", pieces: [], error: null, readError: null });
    if (!cwd) return;
    const asked = ++reads;
    try {
      const read = await merge.workspace(cwd);
      if (!current(cwd)) return;
      // The refs are the merge dialog's even when a newer state is shown.
      mergeStore.set({ refs: read.refs });
      if (!newest(cwd, asked)) return;
      const before = mergeStore.get();
      // Nothing moved since the last read: the tool stays as it is drawn.
      if (before.state && before.observation === read.observation && before.state.revision === read.state.revision) return;
      mergeStore.set({ observation: read.observation });
      await take(cwd, read.state, asked);
    } catch (error) {
      if (newest(cwd, asked)) mergeStore.set({ state: null, readError: errorSentence(error) });
    }
  },

  // The merge state alone, read afresh: when the tool opens, and when a
  // change was refused because the repository moved under it.
  async readState(cwd: string) {
    if (!current(cwd)) return;
    const asked = ++reads;
    try {
      const next = await merge.state(cwd);
      await take(cwd, next, asked);
    } catch (error) {
      // The tool keeps what it shows, the user's draft included, and says why it could not look again.
      if (newest(cwd, asked)) mergeStore.set({ error: errorSentence(error) });
    }
  },

  async openFile(path: string) {
    const { cwd, state } = mergeStore.get();
    if (!cwd || !state) return;
    // Only the last opening's answer is taken: an earlier one of the same
    // file, answered late, would put its text over the user's choices.
    const asked = ++openings;
    const latest = () => current(cwd) && asked === openings && mergeStore.get().path === path;
    mergeStore.set({ path, document: null, draft: "", pieces: [], busy: "document", error: null });
    try {
      const document = await merge.document(cwd, state.revision, path);
      if (!latest()) return;
      const pieces = draftPieces(document.result ?? "", document.markerLines, document.markerSize ?? kDefaultMarkerSize);
      mergeStore.set({ document, draft: draftText(pieces), pieces, busy: null });
    } catch (error) {
      if (latest()) mergeStore.set({ busy: null, error: errorSentence(error) });
    }
  },

  // An edit by hand: the regions it touches become text.
  setDraft(draft: string) {
    mergeStore.set({ draft, pieces: editPieces(mergeStore.get().pieces, draft) });
  },

  // Region `index` of the draft replaced by the chosen side(s).
  choose(index: number, side: "ours" | "theirs" | "both") {
    const { document, pieces } = mergeStore.get();
    const next = chooseSide(pieces, index, side, { ours: document?.ours, theirs: document?.theirs });
    mergeStore.set({ draft: draftText(next), pieces: next });
  },

  async resolve() {
    const { cwd, state, document, draft } = mergeStore.get();
    if (!cwd || !state || !document) return;
    await mergeActions.change("resolve", (revision) => merge.resolve(cwd, revision, document.path, document.fingerprint, draft), `Resolved ${document.path}.`);
  },

  async complete(message: string) {
    const { cwd, state } = mergeStore.get();
    if (!cwd || !state) return;
    await mergeActions.change("complete", (revision) => merge.complete(cwd, revision, message), "Committed the merge.");
  },

  // Rejects with the sentence, for the confirmation dialog to show.
  async abort() {
    const { cwd, state } = mergeStore.get();
    if (!cwd || !state) return;
    const next = await merge.abort(cwd, state.revision);
    say("Aborted the merge; the files are as they were before it.", "success");
    await take(cwd, next);
    void gitActions.refresh();
  },

  // Rejects with the sentence, for the merge dialog to show.
  async begin(target: string, targetOid: string) {
    const { cwd, state } = mergeStore.get();
    if (!cwd || !state) return;
    const next = await merge.begin(cwd, state.revision, target, targetOid);
    say(next.operation === "none" ? `${target} is already merged.` : `Merging ${target}.`, "success");
    await take(cwd, next);
    void gitActions.refresh();
  },

  // `work` is asked with the revision the view shows; refused because the
  // index changed under it (a plain `git status` rewrites its stat data)
  // while everything the view shows stayed, it is asked once more with the
  // revision read again.
  async change(kind: "resolve" | "complete", work: (revision: string) => Promise<MergeState>, done: string) {
    const { cwd, state: shown } = mergeStore.get();
    if (!cwd || !shown) return;
    mergeStore.set({ busy: kind, error: null });
    const again = async (error: unknown) => {
      if (!errorSentence(error).startsWith(kRepositoryChanged)) throw error;
      await mergeActions.readState(cwd);
      const read = mergeStore.get().state;
      if (!current(cwd) || !read || read.revision === shown.revision || seenOf(read) !== seenOf(shown)) throw error;
      return work(read.revision);
    };
    try {
      const next = await work(shown.revision).catch(again);
      say(done, "success");
      mergeStore.set({ busy: null });
      if (kind === "resolve") mergeStore.set({ path: null });
      await take(cwd, next);
      void gitActions.refresh();
      if (kind === "complete") void gitActions.loadLog(true);
    } catch (error) {
      if (!current(cwd)) return;
      const sentence = errorSentence(error);
      mergeStore.set({ busy: null, error: sentence });
      // The index changed under the view (a plain `git status` rewrites its
      // stat data): read the state again, so that the next press carries
      // its revision.
      if (sentence.startsWith(kRepositoryChanged)) await mergeActions.readState(cwd);
    }
  },
};

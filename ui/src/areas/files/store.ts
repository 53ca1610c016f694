// Files of a project: the finder's index warmed for the folders the user
// works in, searches that keep up with typing, and the file the user chose
// to look at.
import { files, git, kEmptyTreeId, type FileChange, type FileHit } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";
import { navigate, routerStore } from "../../app/router";
import { gitActions, gitStore } from "../git/store";

export type { FileHit };

// Time from the first request for a folder to its warm-up, unless a field
// that searches it takes the focus first.
export const kWarmDelayMs = 1500;
// Once a word has had an answer, later keystrokes wait this long for the next.
const kTypingPauseMs = 60;
// Folders remembered as warmed; the core keeps its own few indexes.
const kWarmedLimit = 32;

const warmed = new Set<string>();

interface ViewedFile {
  cwd: string;
  path: string;
  change: FileChange | null;
  // Whether the file differs from its last commit (null while reading).
  changed: boolean | null;
  error: string | null;
}

export const filesStore = createStore<{ viewed: ViewedFile | null }>({ viewed: null });

export const fileActions = {
  // Builds the folder's index now, once per folder.
  warm(cwd: string) {
    if (warmed.has(cwd)) return;
    if (warmed.size >= kWarmedLimit) warmed.clear();
    warmed.add(cwd);
    void files.warm(cwd).catch((error) => {
      warmed.delete(cwd);
      console.warn(errorSentence(error));
    });
  },

  // Builds the folder's index now, whether or not this page warmed it
  // before: the core keeps only a few and may have let it go.
  warmAgain(cwd: string) {
    if (warmed.size >= kWarmedLimit) warmed.clear();
    warmed.add(cwd);
    void files.warm(cwd).catch((error) => console.warn(errorSentence(error)));
  },

  // A changed file of the project on show opens in its changes; any other
  // file opens in the file viewer, with what changed in it since its commit.
  async open(cwd: string, path: string) {
    const git_ = gitStore.get();
    if (routerStore.get().view === "project" && git_.cwd === cwd && git_.files?.some((f) => f.path === path)) {
      navigate.project("changes");
      gitActions.focus(path);
      return;
    }
    filesStore.set({ viewed: { cwd, path, change: null, changed: null, error: null } });
    const still = () => {
      const viewed = filesStore.get().viewed;
      return viewed?.cwd === cwd && viewed.path === path;
    };
    try {
      const headTree = (await git.headTree(cwd)) ?? kEmptyTreeId;
      const working = await git.changesSince(cwd, headTree);
      const entry = working.files.find((f) => f.path === path);
      const change = await git.fileChange(cwd, headTree, working.head, path, entry?.oldPath ?? null);
      if (still()) filesStore.set({ viewed: { cwd, path, change, changed: entry !== undefined, error: null } });
    } catch (error) {
      if (still()) filesStore.set({ viewed: { cwd, path, change: null, changed: null, error: errorSentence(error) } });
    }
  },

  close() {
    filesStore.set({ viewed: null });
  },
};

// Searches of one folder as the user types: the first query of a word is
// sent at once, later ones after a short pause, and only the answer to the
// latest query is delivered.
export class FileQuery {
  private timer: number | undefined;
  private sent = 0;
  private answered = false;

  constructor(
    private readonly cwd: string,
    private readonly limit: number,
    private readonly onHits: (hits: FileHit[], query: string) => void,
    private readonly onError: (sentence: string) => void = (sentence) => console.warn(sentence),
  ) {}

  ask(query: string) {
    window.clearTimeout(this.timer);
    if (!this.answered) this.send(query);
    else this.timer = window.setTimeout(() => this.send(query), kTypingPauseMs);
  }

  // A new word starts: its first query goes out at once again.
  reset() {
    window.clearTimeout(this.timer);
    this.answered = false;
    this.sent++;
  }

  stop() {
    this.reset();
  }

  private send(query: string) {
    const ticket = ++this.sent;
    files.search(this.cwd, query, this.limit).then(
      (hits) => {
        if (ticket !== this.sent) return;
        this.answered = true;
        this.onHits(hits, query);
      },
      (error) => {
        if (ticket === this.sent) this.onError(errorSentence(error));
      },
    );
  }
}

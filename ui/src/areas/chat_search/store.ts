// The chat search's state: the latest answer for the latest query over the
// current workspace's sessions, asked as the user types (a newer question stops the one running in the core),
// and the passage to bring into view once a found session opens.
import { chatSearch, kSearchCancelled, type ChatSearchResult } from "../../client/attachments";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";
import { projectsStore } from "../projects/store";

const kTypingPauseMs = 120;

export const chatSearchStore = createStore<{
  query: string;
  result: ChatSearchResult | null;
  // The query the result answers.
  answered: string | null;
  error: string | null;
  includeArchived: boolean;
}>({ query: "", result: null, answered: null, error: null, includeArchived: false });

// The session to show at a passage: its id and the passage's text.
export const revealStore = createStore<{ target: { sessionId: string; passage: string } | null }>({ target: null });

let timer: number | undefined;
let asked = 0;

// A search the page still wants can come back cancelled: the core's
// workers may start two searches in the other order than they were sent
// (the later-started one stops the other), and another window's search
// stops this one's. It is asked again, a few times at most.
const kCancelledRetries = 3;

async function ask(query: string) {
  const mine = ++asked;
  for (let attempt = 0; ; attempt++) {
    try {
      // The sessions of the workspace the window is in.
      const result = await chatSearch.search(query, chatSearchStore.get().includeArchived, null, projectsStore.get().workspaceId);
      if (mine === asked) chatSearchStore.set({ result, answered: query, error: null });
      return;
    } catch (error) {
      const sentence = errorSentence(error);
      if (mine !== asked) return;
      if (sentence !== kSearchCancelled) return chatSearchStore.set({ error: sentence });
      if (attempt >= kCancelledRetries) return;
    }
  }
}

export const chatSearchActions = {
  type(query: string) {
    chatSearchStore.set({ query });
    window.clearTimeout(timer);
    timer = window.setTimeout(() => void ask(query), kTypingPauseMs);
  },
  setIncludeArchived(includeArchived: boolean) {
    chatSearchStore.set({ includeArchived });
    void ask(chatSearchStore.get().query);
  },
  revealed() {
    revealStore.set({ target: null });
  },
  close() {
    window.clearTimeout(timer);
    asked++;
    void chatSearch.cancel().catch(() => {});
  },
  reveal(sessionId: string, passage: string) {
    revealStore.set({ target: { sessionId, passage } });
  },
};

// The query's words, lower-cased, as the core splits them.
export function queryWords(query: string): string[] {
  return query
    .toLowerCase()
    .split(/\s+/u)
    .filter((word) => word.length > 0);
}

// Text with white space collapsed and lower-cased, for finding a passage.
export function foldedText(text: string): string {
  return text.replace(/\s+/gu, " ").trim().toLowerCase();
}

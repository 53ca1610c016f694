import { useEffect, useState, type ReactNode } from "react";
import { MessageSquare, Search } from "lucide-react";
import { Picker, PickerKeys, type PickerItem } from "../../components/Picker";
import type { ChatSearchMatch } from "../../client/attachments";
import { useStore } from "../../app/store";
import { navigate } from "../../app/router";
import { sessionActions } from "../sessions/store";
import { chatSearchActions, chatSearchStore, queryWords } from "./store";
import "./chat_search.css";

// `text` with every occurrence of the words marked.
export function markedWords(text: string, words: string[]): ReactNode[] {
  const wanted = words.filter((w) => w.length > 0).map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
  if (wanted.length === 0) return [text];
  const parts = text.split(new RegExp(`(${wanted.join("|")})`, "giu"));
  return parts.map((part, i) => (i % 2 === 1 ? <mark key={i}>{part}</mark> : part));
}

function whereWords(match: ChatSearchMatch): string {
  return [match.projectName, match.branch, match.archived ? "archived" : null].filter(Boolean).join(" · ");
}

// Search every session's conversation: results as the user types, best
// first, the matched words marked; Enter opens the session at the match.
export function ChatSearch({ onClose }: { onClose: () => void }) {
  const result = useStore(chatSearchStore, (s) => s.result);
  const answered = useStore(chatSearchStore, (s) => s.answered);
  const error = useStore(chatSearchStore, (s) => s.error);
  const includeArchived = useStore(chatSearchStore, (s) => s.includeArchived);
  const [active, setActive] = useState<string | undefined>();
  useEffect(() => {
    chatSearchActions.type("");
    return () => chatSearchActions.close();
  }, []);

  const words = queryWords(answered ?? "");
  const matches = result?.matches ?? [];
  const items: PickerItem[] = matches.map((m) => ({
    id: m.sessionId,
    label: m.title || "Untitled session",
    detail: whereWords(m),
    icon: <MessageSquare size={13} />,
  }));
  const shown = matches.find((m) => m.sessionId === active) ?? matches[0];
  const more = result && result.total > matches.length ? `${matches.length} of ${result.total} sessions` : null;

  return (
    <Picker
      label="Search chats"
      placeholder="Search every session's conversation"
      items={items}
      filter={false}
      onQuery={(query) => chatSearchActions.type(query)}
      onActive={(item) => setActive(item?.id)}
      error={error}
      emptyText={(query) => (result === null ? "Searching…" : query.trim() ? `No conversation mentions “${query.trim()}”.` : "No sessions yet.")}
      render={(item) => {
        const match = matches.find((m) => m.sessionId === item.id);
        return (
          <>
            <span className="picker-label chat-hit">{markedWords(item.label, words)}</span>
            <span className="picker-detail chat-hit">
              {match && match.matchedIn !== "Recent chat" && <span className="chat-found-in">{match.matchedIn}</span>}
              {markedWords(item.detail ?? "", words)}
            </span>
          </>
        );
      }}
      aside={
        shown?.snippet ? (
          <p className="chat-snippet" aria-label="Where it matched">
            {markedWords(shown.snippet, words)}
          </p>
        ) : undefined
      }
      onChoose={(item) => {
        const match = matches.find((m) => m.sessionId === item.id);
        onClose();
        if (match?.snippet) chatSearchActions.reveal(item.id, match.snippet);
        void sessionActions.open(item.id);
        navigate.session("conversation");
      }}
      onClose={onClose}
      footer={
        <>
          <PickerKeys enter="open at the match" />
          <label className="chat-archived">
            <input type="checkbox" checked={includeArchived} onChange={(event) => chatSearchActions.setIncludeArchived(event.target.checked)} />
            Archived too
          </label>
          {more && <span className="faint">{more}</span>}
          {result?.partial && (
            <span className="faint" title="Some conversations were too long or changed while they were read">
              <Search size={11} /> Not every conversation was read
            </span>
          )}
        </>
      }
    />
  );
}

import { Dialog } from "../components/Dialog";
import { Kbd } from "../components/Kbd";
import { actionStore } from "./actions";
import { routerStore } from "./router";
import { useStore } from "./store";

// Keys that belong to a list rather than to an action of the frame.
const kListKeys = [
  { group: "Lists", title: "Move through files or commits", shortcut: "ArrowUp+ArrowDown" },
  { group: "Lists", title: "Choose the file for the commit", shortcut: "Space" },
  { group: "Lists", title: "Stage the file", shortcut: "S" },
  { group: "Lists", title: "Unstage the file", shortcut: "U" },
  { group: "Lists", title: "Commit the chosen files", shortcut: "Ctrl+Enter" },
  { group: "Lists", title: "Open an item's menu", shortcut: "Shift+F10" },
];

// Keys of the prompt box and of the cards, shown with a session.
const kConversationKeys = [
  { group: "Conversation", title: "Send the prompt (queued during a turn)", shortcut: "Enter" },
  { group: "Conversation", title: "New line in the prompt", shortcut: "Shift+Enter" },
  { group: "Conversation", title: "Mention a file of the project", shortcut: "@" },
  // Listed while no turn runs too; during one the action itself has it.
  { group: "Sessions", title: "Interrupt the turn", shortcut: "Escape" },
  { group: "Conversation", title: "Choose a card's option by its number", shortcut: "1" },
];

export function ShortcutSheet({ onClose }: { onClose: () => void }) {
  const actions = useStore(actionStore, (s) => s.actions);
  const inSession = useStore(routerStore, (s) => s.view === "session");
  // One row per action, with every key that runs it.
  const rows: { group: string; title: string; shortcuts: string[] }[] = [];
  for (const entry of [...actions.filter((a) => a.shortcut), ...(inSession ? kConversationKeys : []), ...kListKeys]) {
    const row = rows.find((r) => r.title === entry.title && r.group === entry.group);
    if (!row) rows.push({ group: entry.group, title: entry.title, shortcuts: [entry.shortcut!] });
    else if (!row.shortcuts.includes(entry.shortcut!)) row.shortcuts.push(entry.shortcut!);
  }
  const groups = [...new Set(rows.map((r) => r.group))];
  return (
    <Dialog title="Keyboard shortcuts" onClose={onClose} width={620}>
      <div className="shortcut-grid">
        {groups.map((group) => (
          <section key={group} className="shortcut-group">
            <h3>{group}</h3>
            <dl>
              {rows
                .filter((r) => r.group === group)
                .map((r) => (
                  <div key={r.title} className="shortcut-row">
                    <dt>{r.title}</dt>
                    <dd>
                      {r.shortcuts.map((keys, i) => (
                        <span key={keys}>
                          {i > 0 && <span className="shortcut-or">or</span>}
                          <Kbd keys={keys} />
                        </span>
                      ))}
                    </dd>
                  </div>
                ))}
            </dl>
          </section>
        ))}
      </div>
    </Dialog>
  );
}

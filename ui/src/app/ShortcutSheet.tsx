import { Dialog } from "../components/Dialog";
import { Kbd } from "../components/Kbd";
import { actionStore } from "./actions";
import { useStore } from "./store";

// Keys that belong to a list rather than to an action of the frame.
const kListKeys = [
  { group: "Lists", title: "Move through files or commits", shortcut: "↑/↓" },
  { group: "Lists", title: "Choose the file for the commit", shortcut: "Space" },
  { group: "Lists", title: "Stage the file", shortcut: "S" },
  { group: "Lists", title: "Unstage the file", shortcut: "U" },
  { group: "Lists", title: "Commit the chosen files", shortcut: "Ctrl+Enter" },
  { group: "Lists", title: "Open an item's menu", shortcut: "Shift+F10" },
];

export function ShortcutSheet({ onClose }: { onClose: () => void }) {
  const actions = useStore(actionStore, (s) => s.actions);
  const seen = new Set<string>();
  const rows = [...actions.filter((a) => a.shortcut && !seen.has(a.shortcut) && seen.add(a.shortcut)), ...kListKeys];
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
                  <div key={`${r.title}${r.shortcut}`} className="shortcut-row">
                    <dt>{r.title}</dt>
                    <dd>
                      <Kbd keys={r.shortcut!} />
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

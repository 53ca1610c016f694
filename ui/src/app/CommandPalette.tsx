import { Picker, PickerKeys } from "../components/Picker";
import { actionStore } from "./actions";
import { useStore } from "./store";

// Every action of the frame, by name, with its shortcut.
export function CommandPalette({ onClose }: { onClose: () => void }) {
  const actions = useStore(actionStore, (s) => s.actions);
  const seen = new Set<string>();
  const items = actions
    .filter((a) => a.id !== "app.palette" && !seen.has(a.title) && seen.add(a.title))
    .map((a) => ({ id: a.id, label: a.title, group: a.group, shortcut: a.shortcut, keywords: a.keywords }))
    .sort((a, b) => a.group.localeCompare(b.group));
  return (
    <Picker
      label="Command palette"
      placeholder="Type a command"
      items={items}
      onChoose={(item) => {
        onClose();
        // After the palette has closed and handed focus back.
        window.setTimeout(() => actions.find((a) => a.id === item.id)?.run(), 0);
      }}
      onClose={onClose}
      footer={<PickerKeys enter="run" />}
    />
  );
}

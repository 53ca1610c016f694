import "./controls.css";

const kKeyNames: Record<string, string> = {
  ArrowUp: "↑",
  ArrowDown: "↓",
  ArrowLeft: "←",
  ArrowRight: "→",
  Escape: "Esc",
};

// A shortcut such as "Ctrl+Shift+P", drawn key by key.
export function Kbd({ keys }: { keys: string }) {
  return (
    <span className="kbd-group">
      {keys.split("+").map((key, index) => (
        <kbd key={index} className="kbd">
          {kKeyNames[key] ?? key}
        </kbd>
      ))}
    </span>
  );
}

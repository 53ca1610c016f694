import "./controls.css";

// A shortcut such as "Ctrl+Shift+P", drawn key by key.
export function Kbd({ keys }: { keys: string }) {
  return (
    <span className="kbd-group">
      {keys.split("+").map((key, index) => (
        <kbd key={index} className="kbd">
          {key}
        </kbd>
      ))}
    </span>
  );
}

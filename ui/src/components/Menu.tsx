import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Kbd } from "./Kbd";
import "./overlays.css";

export interface MenuItem {
  id: string;
  label: string;
  icon?: ReactNode;
  shortcut?: string;
  danger?: boolean;
  checked?: boolean;
  disabled?: boolean;
  onSelect: () => void;
}

export type MenuEntry = MenuItem | "separator" | { heading: string };

// A popup menu below its anchor: arrows move, Enter chooses, Escape or a
// click outside closes and gives focus back to the anchor. `initial`: the
// id of the item that is active first, else the first that can be chosen.
export function Menu({
  anchor,
  entries,
  onClose,
  align = "start",
  label,
  initial,
}: {
  anchor: HTMLElement | null;
  entries: MenuEntry[];
  onClose: () => void;
  align?: "start" | "end";
  label: string;
  initial?: string | null;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const items = entries.filter((e): e is MenuItem => typeof e === "object" && "onSelect" in e);
  const [active, setActive] = useState(() => {
    const chosen = items.findIndex((item) => item.id === initial && !item.disabled);
    return chosen >= 0 ? chosen : Math.max(0, items.findIndex((item) => !item.disabled));
  });
  const [position, setPosition] = useState<{ top: number; left: number }>({ top: 0, left: 0 });

  useLayoutEffect(() => {
    if (!anchor || !ref.current) return;
    const box = anchor.getBoundingClientRect();
    const menu = ref.current.getBoundingClientRect();
    let left = align === "end" ? box.right - menu.width : box.left;
    left = Math.max(8, Math.min(left, window.innerWidth - menu.width - 8));
    let top = box.bottom + 4;
    if (top + menu.height > window.innerHeight - 8) top = Math.max(8, box.top - menu.height - 4);
    setPosition({ top, left });
    ref.current.focus();
  }, [anchor, align]);

  useEffect(() => {
    const outside = (event: MouseEvent) => {
      if (!ref.current?.contains(event.target as Node) && !anchor?.contains(event.target as Node)) onClose();
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [anchor, onClose]);

  const close = () => {
    onClose();
    anchor?.focus();
  };
  const choose = (item: MenuItem) => {
    if (item.disabled) return;
    close();
    item.onSelect();
  };
  const move = (step: number) => {
    if (items.length === 0) return;
    let next = active;
    for (let i = 0; i < items.length; i++) {
      next = (next + step + items.length) % items.length;
      if (!items[next].disabled) break;
    }
    setActive(next);
  };

  return (
    <div
      ref={ref}
      className="menu"
      role="menu"
      aria-label={label}
      tabIndex={-1}
      style={{ top: position.top, left: position.left }}
      aria-activedescendant={items[active] ? `menu-item-${items[active].id}` : undefined}
      onKeyDown={(event) => {
        if (event.key === "ArrowDown") move(1);
        else if (event.key === "ArrowUp") move(-1);
        else if (event.key === "Home") setActive(0);
        else if (event.key === "End") setActive(items.length - 1);
        else if (event.key === "Enter" || event.key === " ") {
          if (items[active]) choose(items[active]);
        } else if (event.key === "Escape" || event.key === "Tab") close();
        else return;
        event.preventDefault();
        event.stopPropagation();
      }}
    >
      {entries.map((entry, index) => {
        if (entry === "separator") return <div key={`s${index}`} className="menu-separator" role="separator" />;
        if ("heading" in entry)
          return (
            <div key={`h${index}`} className="menu-heading" role="presentation">
              {entry.heading}
            </div>
          );
        const itemIndex = items.indexOf(entry);
        return (
          <div
            key={entry.id}
            id={`menu-item-${entry.id}`}
            role={entry.checked === undefined ? "menuitem" : "menuitemradio"}
            aria-checked={entry.checked}
            aria-disabled={entry.disabled || undefined}
            className={`menu-item${itemIndex === active ? " active" : ""}${entry.danger ? " danger" : ""}`}
            onMouseEnter={() => setActive(itemIndex)}
            onClick={() => choose(entry)}
          >
            <span className="menu-icon">{entry.icon}</span>
            <span className="menu-label">{entry.label}</span>
            {entry.shortcut && <Kbd keys={entry.shortcut} />}
          </div>
        );
      })}
    </div>
  );
}

// A button that opens a menu.
export function useMenu() {
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  return {
    anchor,
    open: (element: HTMLElement) => setAnchor(element),
    close: () => setAnchor(null),
    toggle: (element: HTMLElement) => setAnchor((current) => (current ? null : element)),
  };
}

import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { fuzzyScore } from "./fuzzy";
import { Kbd } from "./Kbd";
import "./picker.css";

export interface PickerItem {
  id: string;
  label: string;
  detail?: string;
  group?: string;
  shortcut?: string;
  icon?: ReactNode;
  disabled?: boolean;
  keywords?: string;
}

type Row = { kind: "group"; label: string } | { kind: "item"; item: PickerItem; index: number };

const kRowHeight = 32;
const kGroupHeight = 26;

// A filter field over a list, for the command palette, the branch picker
// and the file finder: type to narrow, arrows to move, Enter to choose,
// Escape to close. With `filter` off the items come already matched (the
// file finder asks the core) and are shown in their given order.
export function Picker({
  label,
  placeholder,
  items,
  onChoose,
  onClose,
  extra,
  footer,
  error,
  filter = true,
  onQuery,
  render,
  emptyText,
  onActive,
  aside,
}: {
  label: string;
  placeholder: string;
  items: PickerItem[];
  onChoose: (item: PickerItem, query: string) => void;
  onClose: () => void;
  // Items that depend on the query (such as "Create branch …"), shown first.
  extra?: (query: string) => PickerItem[];
  footer?: ReactNode;
  error?: string | null;
  filter?: boolean;
  onQuery?: (query: string) => void;
  // The row's text in place of its label and detail (marked matches).
  render?: (item: PickerItem, query: string) => ReactNode;
  emptyText?: (query: string) => string;
  // Told of the highlighted item as it changes, for `aside` to show more of it.
  onActive?: (item: PickerItem | undefined) => void;
  aside?: ReactNode;
}) {
  const dialog = useRef<HTMLDialogElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);

  useEffect(() => {
    const node = dialog.current;
    const before = document.activeElement as HTMLElement | null;
    node?.showModal();
    node?.querySelector<HTMLInputElement>(".picker-input")?.focus();
    return () => {
      node?.close();
      before?.focus?.();
    };
  }, []);

  const { rows, choices } = useMemo(() => {
    const scored = items
      .map((item) => ({ item, score: filter ? fuzzyScore(query, `${item.label} ${item.keywords ?? ""} ${item.group ?? ""}`) : 1 }))
      .filter((entry) => entry.score > 0);
    if (filter && query.trim()) scored.sort((a, b) => b.score - a.score);
    const choices = [...(extra?.(query) ?? []), ...scored.map((entry) => entry.item)];
    const rows: Row[] = [];
    let group: string | undefined;
    choices.forEach((item, index) => {
      // Groups head the list only while it is not filtered.
      if (!query.trim() && item.group && item.group !== group) rows.push({ kind: "group", label: item.group });
      group = item.group;
      rows.push({ kind: "item", item, index });
    });
    return { rows, choices };
  }, [items, query, extra, filter]);

  useEffect(() => setActive(0), [query]);
  const activeId = choices[active]?.id;
  useEffect(() => onActive?.(choices[active]), [activeId]); // eslint-disable-line react-hooks/exhaustive-deps

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: (i) => (rows[i].kind === "group" ? kGroupHeight : kRowHeight),
    overscan: 8,
  });

  useEffect(() => {
    const rowIndex = rows.findIndex((row) => row.kind === "item" && row.index === active);
    if (rowIndex >= 0) virtualizer.scrollToIndex(rowIndex, { align: "auto" });
  }, [active, rows, virtualizer]);

  const move = (step: number) => {
    if (choices.length === 0) return;
    setActive((current) => (current + step + choices.length) % choices.length);
  };
  const choose = (item: PickerItem | undefined) => {
    if (item && !item.disabled) onChoose(item, query);
  };
  const listId = `${label.replace(/\W+/g, "-").toLowerCase()}-list`;

  return (
    <dialog
      ref={dialog}
      className="picker"
      aria-label={label}
      onCancel={(event) => {
        event.preventDefault();
        onClose();
      }}
      onMouseDown={(event) => {
        if (event.target === dialog.current) onClose();
      }}
    >
      <input
        className="picker-input"
        autoFocus
        value={query}
        placeholder={placeholder}
        aria-label={placeholder}
        role="combobox"
        aria-expanded="true"
        aria-controls={listId}
        aria-activedescendant={choices[active] ? `${listId}-${active}` : undefined}
        onChange={(event) => {
          setQuery(event.target.value);
          onQuery?.(event.target.value);
        }}
        onKeyDown={(event) => {
          if (event.key === "ArrowDown") move(1);
          else if (event.key === "ArrowUp") move(-1);
          else if (event.key === "PageDown") move(8);
          else if (event.key === "PageUp") move(-8);
          else if (event.key === "Enter") choose(choices[active]);
          else return;
          event.preventDefault();
        }}
      />
      {error && (
        <p className="picker-error" role="alert">
          {error}
        </p>
      )}
      <div ref={scroller} className="picker-list" id={listId} role="listbox" aria-label={label}>
        {choices.length === 0 ? (
          <p className="picker-empty">{emptyText ? emptyText(query) : `Nothing matches “${query}”.`}</p>
        ) : (
          <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
            {virtualizer.getVirtualItems().map((virtual) => {
              const row = rows[virtual.index];
              const style = { transform: `translateY(${virtual.start}px)`, height: virtual.size };
              if (row.kind === "group")
                return (
                  <div key={virtual.key} className="picker-group" style={style} role="presentation">
                    {row.label}
                  </div>
                );
              const { item, index } = row;
              return (
                <div
                  key={virtual.key}
                  id={`${listId}-${index}`}
                  role="option"
                  aria-selected={index === active}
                  aria-disabled={item.disabled || undefined}
                  className={`picker-item${index === active ? " active" : ""}`}
                  style={style}
                  onMouseMove={() => index !== active && setActive(index)}
                  onClick={() => choose(item)}
                >
                  {item.icon && <span className="picker-icon">{item.icon}</span>}
                  {render ? (
                    render(item, query)
                  ) : (
                    <>
                      <span className="picker-label">{item.label}</span>
                      {item.detail && <span className="picker-detail">{item.detail}</span>}
                    </>
                  )}
                  {item.shortcut && <Kbd keys={item.shortcut} />}
                </div>
              );
            })}
          </div>
        )}
      </div>
      {aside && <div className="picker-aside">{aside}</div>}
      {footer && <div className="picker-footer">{footer}</div>}
    </dialog>
  );
}

// The footer's key hints: move (when the list is long enough to move in),
// what Enter does, and close.
export function PickerKeys({ enter, move = true }: { enter: string; move?: boolean }) {
  return (
    <>
      {move && (
        <span>
          <Kbd keys="↑" /> <Kbd keys="↓" /> move
        </span>
      )}
      <span>
        <Kbd keys="Enter" /> {enter}
      </span>
      <span>
        <Kbd keys="Esc" /> close
      </span>
    </>
  );
}
